// The receiver session's data path: block records, duplicates, the range acknowledgements and
// their levels, checkpoints against the real writer, checksums, the stream-status mapping, the
// completion check's modes, the transfer-complete packet and the read/write-error bookkeeping.
// Each test runs a real session behind the packet check, with a real file manager, writer and
// manifest processor in a temp dir, answering through a capture socket; times are passed in.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "arch/clock.h"
#include "server/destinations/destinationmanager.h"
#include "server/cloud/uploadtransfer.h"
#include "server/events/triggermanager.h"
#include "server/framework/requestprocessor.h"
#include "server/manifests/manifest.h"
#include "server/net/acks.h"
#include "server/net/datagram.h"
#include "server/net/datagramsender.h"
#include "server/net/errorpacket.h"
#include "server/net/manifeststream.h"
#include "server/net/packetcheck.h"
#include "server/receiver/pathlocks.h"
#include "server/receiver/receiverstaging.h"
#include "server/receiverengine/receiverfilewriter.h"
#include "server/receiverengine/receiverrpc.h"
#include "server/receiverengine/receiversource.h"
#include "server/receiverengine/receivertransfer.h"
#include "server/users/sandbox.h"
#include "server/users/superusers.h"
#include "support/logcapture.h"
#include "support/testsupport.h"

namespace vq {

struct ReceiverTransferForTest {
    static const BlockRangeTracker& tracker(const ReceiverTransfer& t) { return t.mRangeTracker; }
    static i32 handleStreamStatus(ReceiverTransfer& t, const StreamStatus& s) {
        return t.handleStreamStatus(s);
    }
    static void sendBusyAck(ReceiverTransfer& t, u64 now, u64 done, u64 total) {
        t.sendBusyAck(now, 0, done, total, "file creation");
    }
    static u32 confirmationsLeft(ReceiverTransfer& t) {
        w4::MutexLock lock(t.mCheckpointLock);
        return t.mConfirmationsLeft;
    }
    static std::map<u64, std::string> readErrorReports(const ReceiverTransfer& t) {
        return t.mReadErrorReports;
    }
    static void addOutstandingWriteError(ReceiverTransfer& t, u64 index) {
        t.mOutstandingWriteErrors.insert(index);
    }
    static u32 fileFlag(const ReceiverTransfer& t, u64 index) {
        return t.mFileManager->fileFlagWord(index);
    }
    static std::vector<BlockChecksum> checksums(const ReceiverTransfer& t) { return t.mChecksums; }
    // Every entry of the set is created (or the task failed).
    static bool filesCreated(const ReceiverTransfer& t) {
        const CreateFilesTask& task = *t.mCreateFilesTask;
        return task.progress() >= task.entryCount();
    }
    static u32 createFilesState(const ReceiverTransfer& t) { return t.mCreateFilesTask->state(); }
    static u64 streamId(const ReceiverTransfer& t) { return t.mFileManager->streamId(); }
    static void setUpload(ReceiverTransfer& t, std::shared_ptr<s3::UploadTransfer> upload) {
        t.mCloudUpload = std::move(upload);
    }
};

namespace {

using T = ReceiverTransfer;
using ForTest = ReceiverTransferForTest;
namespace fs = boost::filesystem;

const NetAddress kSender(0x0A010203, 4000);
constexpr u16 kSession = 7;
constexpr u64 kStart = 1000000000;  // the tests' monotonic clock starts here
const std::string kTransferId = "0123456789abcdef20000000000000a7";

// The receiver's socket as the tests see it: every datagram sent, with its channel value.
class CaptureReplies : public DatagramReplySender {
public:
    struct Sent {
        std::vector<u8> bytes;
        u32 channel;
    };
    i64 sendTo(const u8* data, u32 length, const NetAddress&, u32 channel) override {
        if (failWith != 0)
            return failWith;
        sent.push_back({std::vector<u8>(data, data + length), channel});
        return length;
    }
    u32 payloadSize() const override { return MaxTransferDatagramSize; }
    bool isSecure() const override { return secure; }
    u32 socketError() const override { return 0; }
    std::string resultText(i64) const override { return "injected"; }

    std::vector<Sent> take() {
        std::vector<Sent> out;
        out.swap(sent);
        return out;
    }

    std::vector<Sent> sent;
    bool secure = false;
    i64 failWith = 0;
};

class NoLimits : public PacketSourceLimits {
public:
    bool hasRecvRateLimit(const NetAddress&) const override { return false; }
};

class ErrorReplies : public PacketReplySender {
public:
    void sendErrorPacket(const u8*, u32, const NetAddress&) override { ++count; }
    u32 count = 0;
};

// The engine's table reduced to one session.
class OneSessionTable : public ReceiverSessionTable {
public:
    OneSessionTable(const ReceiverTransferContext& context, ReceiverSource& source)
        : mContext(context), mSource(source) {}

    ReceiverSession* findSession(u16 id, const NetAddress& from) override {
        return session && id == kSession && from == kSender ? session.get() : nullptr;
    }
    ReceiverSession* openSession(const PacketHeader&, const NetAddress& from,
                                 u32 streamSize) override {
        session = std::make_unique<T>(PacketSource{from, 8886, kSession}, mContext, &mSource,
                                      now);
        if (!session->prepareManifestStream(streamSize))
            session.reset();
        return session.get();
    }
    ReceiverSession* replaceSession(ReceiverSession&, const PacketHeader& h, const NetAddress& from,
                                    u32 streamSize) override {
        session.reset();
        return openSession(h, from, streamSize);
    }
    bool preemptOthers(ReceiverSession&, const NetAddress&) override { return true; }
    void onErrorDue(ReceiverSession&, const NetAddress&) override { ++errorsDue; }
    void onComplete(ReceiverSession&, const NetAddress&) override { ++completed; }
    void onPing(const NetAddress&, const u8*, u32, const PingListView&,
                const PacketOrigin&) override {}

    std::unique_ptr<T> session;
    u64 now = kStart;
    u32 errorsDue = 0;
    u32 completed = 0;

private:
    const ReceiverTransferContext& mContext;
    ReceiverSource& mSource;
};

class IgnoreBytes : public ProcessedBytesSink {
public:
    void onProcessedBytes(u64, u64, u32, u64, u64) override {}
};

// One decoded range acknowledgement packet.
struct RangeAck {
    AckView view;
    std::vector<BlockRange> ranges;
};

RangeAck readRangeAck(const std::vector<u8>& bytes) {
    RangeAck out;
    EXPECT_EQ(AckParse_Ok, parseAck(bytes.data(), u32(bytes.size()), &out.view));
    for (u32 i = 0; i < out.view.rangeCount(); ++i)
        out.ranges.push_back(out.view.rangeAt(i));
    return out;
}

class BlockSession : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(nullptr, TriggerManager::sManager);
        TriggerManager::sManager = new TriggerManager();
        Superusers::resetForTest();
        SandboxMappings::resetForTest();
        User::initialize("", {}, {});
        resetThreadImpersonationName();
        ASSERT_TRUE(processor.start(1, "recv proc"));
        if (lineLimit != 0)
            writer.setLineLimit(lineLimit);
        ASSERT_TRUE(writer.start().ok());
        context.fileWriter = &writer;
        context.fileMapper = nullptr;
        context.manifestProcessor = &processor;
        context.staging = &staging;
        context.rpc = &rpc;
        context.replies = &replies;
        context.instanceId = 0x1234;
        // The manifests name the process's own account; the check stands for its logon.
        context.credentialCheck = [](const std::string&, const std::string&) { return true; };
        dst = tmp.path() + "/dst";
        fs::create_directories(dst);
    }
    void TearDown() override {
        table.session.reset();
        processor.stop();
        (void)revertThreadImpersonation();
        Superusers::resetForTest();
        SandboxMappings::resetForTest();
        delete TriggerManager::sManager;
        TriggerManager::sManager = nullptr;
    }

    T& session() { return *table.session; }

    PacketCheckResult send(const std::vector<u8>& packet, u64 at) {
        now = at;
        table.now = at;
        return check.check(packet.data(), u32(packet.size()), kSender, at, origin);
    }

    static std::vector<u8> header(u8 type, u32 value = 0) {
        std::vector<u8> p(PacketHeaderSize);
        PacketHeader{ProtocolVersion, type, kSession, value}.encode(p.data());
        return p;
    }
    static void addRecord(std::vector<u8>& p, u32 block, const u8* data, u32 length) {
        const size_t at = p.size();
        p.resize(at + 4 + length);
        storeLe32(p.data() + at, block);
        std::memcpy(p.data() + at + 4, data, length);
    }
    // A file data packet with the given blocks of `data` (the set's bytes).
    std::vector<u8> filePacket(const std::vector<u32>& blocks, u8 flags = 0, u32 value = 0) const {
        std::vector<u8> p = header(u8(Packet_FileBlock | flags), value);
        for (u32 b : blocks) {
            const u64 start = u64(b) * StreamBlockSize;
            const u32 len = u32(std::min<u64>(StreamBlockSize, data.size() - start));
            addRecord(p, b, reinterpret_cast<const u8*>(data.data()) + start, len);
        }
        return p;
    }

    // The receiver engine's pass over the writer.
    void pass() {
        writer.pushWriteRequests();
        writer.collectCompletions(sink);
    }

    // A session in FileMode for one set of files (sizes; bytes from `seed`), the files created
    // and ready for data. setIndex/setCount as the sender's split gives them.
    // edit, when given, changes the write manifest's text before it is sent.
    void openFileSession(const std::vector<u64>& sizes, u32 flags = 0, u32 setIndex = 0,
                         u32 setCount = 1,
                         const std::function<std::string(const std::string&)>& edit = {}) {
        ManifestSet set;
        set.type = 0;
        data.clear();
        for (size_t i = 0; i < sizes.size(); ++i) {
            data += qvtest::randomBytes(sizes[i], u32(i + 11));
            set.sources.push_back("/nonexistent/f" + std::to_string(i));
            set.destinations.push_back("f" + std::to_string(i));
            set.sizes.push_back(sizes[i]);
            set.times.push_back(1000 + i);
            set.flags.push_back(0);
            set.indexes.push_back(i);
            set.size += sizes[i];
        }
        ManifestOptions options;
        options.destinationRoot = dst;
        options.transferId = kTransferId;
        options.flags = flags;
        options.overwriteMode = overwriteMode;
        options.creationTime = 1700000000000000;
        const ManifestPair pair = writeSetManifests(set, options, setIndex, setCount);
        std::vector<u8> stream;
        ASSERT_TRUE(encodeManifestStream(edit ? edit(pair.write) : pair.write, &stream));
        u64 t = kStart;
        for (u32 b = 0; u64(b) * StreamBlockSize < stream.size(); b += 4) {
            std::vector<u8> p = header(Packet_Manifest);
            p.resize(ManifestDataHeaderSize);
            storeLe32(p.data() + PacketHeaderSize, u32(stream.size()));
            for (u32 k = b; k < b + 4 && u64(k) * StreamBlockSize < stream.size(); ++k) {
                const u64 start = u64(k) * StreamBlockSize;
                addRecord(p, k, stream.data() + start,
                          u32(std::min<u64>(StreamBlockSize, stream.size() - start)));
            }
            ASSERT_EQ(PacketCheck_Accepted, send(p, t += 10));
        }
        ASSERT_NE(nullptr, table.session);
        ASSERT_EQ(T::ManifestMode, session().mode());
        // The completed stream is acknowledged at once.
        ASSERT_FALSE(replies.sent.empty());
        EXPECT_EQ(AckManifestRanges, replies.sent.back().bytes[1] & PacketTypeMask);
        // Progress checks move the manifest through its job.
        ASSERT_TRUE(qvtest::eventually([&] {
            (void)send(header(Packet_ProgressCheck), t += 10);
            return session().mode() != T::ManifestMode || session().state() == T::State_Error;
        }));
        if (!refusalExpected) {
            ASSERT_NE(T::State_Error, session().state())
                << int(session().errorCode()) << " " << session().errorMessage();
        }
        if (session().mode() != T::FileMode || !awaitCreation)
            return;
        // Writes wait for their file's creation: the tests send blocks of every file at once.
        ASSERT_TRUE(qvtest::eventually([&] { return ForTest::filesCreated(session()); }));
        ASSERT_TRUE(qvtest::eventually([&] { return session().fileSide()->canAcceptData(); }));
        replies.take();
        now = t;
    }

    // Sends blocks [first, last) in packets of four.
    void sendBlocks(u32 first, u32 last, u64 step = 10) {
        for (u32 b = first; b < last; b += 4) {
            std::vector<u32> blocks;
            for (u32 k = b; k < std::min(last, b + 4); ++k)
                blocks.push_back(k);
            ASSERT_EQ(PacketCheck_Accepted, send(filePacket(blocks), now + step));
        }
    }

    std::string fileText(size_t i) const { return qvtest::readFile(dst + "/f" + std::to_string(i)); }
    // The complete ack's groups of a set's bytes, as the sender keeps them.
    static std::vector<BlockChecksum> checksumGroupsOf(const std::string& bytes) {
        const u32 blocks = u32((bytes.size() + 255) / 256);
        std::vector<BlockChecksum> groups(ackTransferCompleteChecksumCount(blocks));
        for (u32 b = 0; b < blocks; ++b)
            accumulateBlockChecksum(groups[ackTransferCompleteChecksumIndex(b, blocks)], b,
                                    reinterpret_cast<const u8*>(bytes.data()) + 256 * b,
                                    u32(std::min<size_t>(256, bytes.size() - 256 * b)));
        return groups;
    }
    // The ack the next tick repeats in CompleteMode, parsed; it points into lastAck.
    void nextCompleteAck(AckView* view) {
        replies.take();
        ASSERT_TRUE(session().tick(now += 1000000));
        auto sent = replies.take();
        ASSERT_EQ(1u, sent.size());
        lastAck = std::move(sent[0].bytes);
        ASSERT_EQ(AckParse_Ok, parseAck(lastAck.data(), u32(lastAck.size()), view));
        ASSERT_EQ(AckTransferComplete, view->header.type);
    }
    // Between rows: no session, and an empty destination.
    void endSessionAndEmptyDestination() {
        table.session.reset();
        fs::remove_all(dst);
        fs::create_directories(dst);
    }

    qvtest::TempDir tmp;
    std::string dst;
    ReceiverFileWriter writer;
    RequestProcessor processor{true};
    ReceiverStaging staging{tmp.path()};
    DestinationManager destinations{0x77, nullptr, nullptr};
    ReceiverRPC rpc{&staging, &destinations};
    CaptureReplies replies;
    ReceiverSource source{kSender, kStart};
    ReceiverTransferContext context;
    OneSessionTable table{context, source};
    NoLimits limits;
    ErrorReplies errorReplies;
    PacketCheck check{8886, 0x1234, table, limits, errorReplies};
    PacketOrigin origin;
    IgnoreBytes sink;
    std::string data;  // the set's bytes
    u64 now = kStart;
    u64 lineLimit = 0;  // the writer's, when not 0
    bool awaitCreation = true;  // openFileSession waits until the files exist
    std::vector<u8> lastAck;    // nextCompleteAck's
    u32 overwriteMode = 3;      // the manifests' "ow"
    bool refusalExpected = false;  // openFileSession lets the manifest be refused
};

// ---- block records -------------------------------------------------------------------------

// A record 100 bytes short of a full block that is not the last: the packet is dropped as bad
// with the line naming 256 and 156, and the record before it is stored.
TEST_F(BlockSession, ShortRecordDropsTheRestOfThePacket) {
    openFileSession({1000});
    std::vector<u8> p = filePacket({0});
    const std::vector<u8> block1(data.begin() + 256, data.begin() + 512);
    addRecord(p, 1, block1.data(), 156);
    qvtest::LogCapture log(w4::LogLevel_DebugError, qvtest::LogCapture::Add);
    EXPECT_EQ(PacketCheck_Malformed, send(p, now + 10));
    EXPECT_TRUE(log.contains("Bad packet size; block needs 256 bytes, only 156 transferred."));
    EXPECT_EQ(1u, session().blocksReceived());
    EXPECT_EQ(T::State_Active, session().state());
    EXPECT_TRUE(ForTest::tracker(session()).entries().empty());  // not yet merged
    // The stored block is acknowledged with the next range ack.
    ASSERT_TRUE(session().tick(now + 1000000));
    const auto sent = replies.take();
    ASSERT_EQ(1u, sent.size());
    const RangeAck ack = readRangeAck(sent[0].bytes);
    ASSERT_EQ(1u, ack.ranges.size());
    EXPECT_EQ((BlockRange{0, 0}), ack.ranges[0]);
}

// A block that comes twice counts once as received and once as repeated, in the same packet,
// in a later one, and after the ranges went into the tracker; the files hold the data.
TEST_F(BlockSession, DuplicatesCountOnceAndAreNotWrittenAgain) {
    openFileSession({700, 300});  // blocks 0-3: block 2 spans both files
    ASSERT_EQ(PacketCheck_Accepted, send(filePacket({0, 2, 2}), now + 10));
    EXPECT_EQ(2u, session().blocksReceived());
    EXPECT_EQ(1u, session().repeatedBlocks());
    ASSERT_EQ(PacketCheck_Accepted, send(filePacket({2}), now + 10));
    EXPECT_EQ(2u, session().repeatedBlocks());
    ASSERT_TRUE(session().tick(now + 1000000));  // merges into the tracker
    now += 1000000;
    ASSERT_EQ(PacketCheck_Accepted, send(filePacket({0, 1}), now + 10));
    EXPECT_EQ(3u, session().blocksReceived());
    EXPECT_EQ(3u, session().repeatedBlocks());
    ASSERT_EQ(PacketCheck_Accepted, send(filePacket({3}), now + 10));
    EXPECT_EQ(4u, session().blocksReceived());
    // The last block completes the stream: the files are final once the writer is through.
    ASSERT_TRUE(qvtest::eventually([&] {
        pass();
        if (!session().tick(now += 500000))
            return true;
        return session().mode() == T::CompleteMode;
    }));
    ASSERT_EQ(T::CompleteMode, session().mode()) << session().errorMessage();
    EXPECT_EQ(data.substr(0, 700), fileText(0));
    EXPECT_EQ(data.substr(700), fileText(1));
}


// ---- range acknowledgements ----------------------------------------------------------------

const BlockRange& headOf(const BlockRangeTracker& t, u32 level) {
    static const BlockRange none{~0u, ~0u};
    static BlockRange r;
    const auto* node = t.levelList(level).head;
    if (node == nullptr)
        return none;
    r = BlockRange{node->start, node->end};
    return r;
}

// 250 separate ranges over a secure socket of 1,200 bytes (room 1,173): 146 ranges after the
// 12-byte fixed part, then 104; twice at levels 0 and 1, then only the first packet while they
// sit at level 2, which rotate. A new range in a round that reaches level 2 climbs one level
// only, and the level-2 ranges written behind it go to the tail in the order written.
TEST_F(BlockSession, RangeAcksSplitClimbAndRotate) {
    replies.secure = true;
    openFileSession({160000});  // 625 blocks
    std::vector<u32> even;
    for (u32 b = 0; b < 500; b += 2)
        even.push_back(b);
    for (size_t i = 0; i < even.size(); i += 4) {
        std::vector<u32> blocks(even.begin() + i, even.begin() + std::min(even.size(), i + 4));
        ASSERT_EQ(PacketCheck_Accepted, send(filePacket(blocks), now + 1));
    }
    const BlockRangeTracker& tracker = ForTest::tracker(session());
    auto round = [&] {
        now += 1000000;
        EXPECT_TRUE(session().tick(now));
        std::vector<RangeAck> acks;
        for (const auto& sent : replies.take()) {
            acks.push_back(readRangeAck(sent.bytes));
            EXPECT_EQ(PacketCipher_Plain, sent.channel);
        }
        return acks;
    };
    auto range = [](u32 i) { return BlockRange{2 * i, 2 * i}; };

    for (u32 level : {1u, 2u}) {
        SCOPED_TRACE(level);
        const std::vector<RangeAck> acks = round();
        ASSERT_EQ(2u, acks.size());
        EXPECT_EQ(12u, acks[0].view.headerSize);
        EXPECT_FALSE(acks[0].view.hasCheckpoint);
        EXPECT_FALSE(acks[0].view.hasLimit());
        ASSERT_EQ(146u, acks[0].ranges.size());
        ASSERT_EQ(104u, acks[1].ranges.size());
        EXPECT_EQ(12u + 146 * 8, acks[0].view.headerSize + acks[0].view.bodyLength);
        EXPECT_EQ(range(0), acks[0].ranges[0]);
        EXPECT_EQ(range(146), acks[1].ranges[0]);
        EXPECT_EQ(range(249), acks[1].ranges[103]);
        EXPECT_EQ(250u, tracker.levelList(level).count);
    }
    {
        const std::vector<RangeAck> acks = round();
        ASSERT_EQ(1u, acks.size());
        ASSERT_EQ(146u, acks[0].ranges.size());
        EXPECT_EQ(range(0), acks[0].ranges[0]);
        EXPECT_EQ(range(146), headOf(tracker, 2));  // the unsent ones first now
    }
    ASSERT_EQ(PacketCheck_Accepted, send(filePacket({600}), now + 1));
    {
        const std::vector<RangeAck> acks = round();
        ASSERT_EQ(1u, acks.size());
        ASSERT_EQ(146u, acks[0].ranges.size());
        EXPECT_EQ((BlockRange{600, 600}), acks[0].ranges[0]);
        EXPECT_EQ(range(146), acks[0].ranges[1]);
        EXPECT_EQ(range(40), acks[0].ranges[145]);
        EXPECT_EQ(1u, tracker.levelList(1).count);
        EXPECT_EQ((BlockRange{600, 600}), headOf(tracker, 1));
        EXPECT_EQ(250u, tracker.levelList(2).count);
        EXPECT_EQ(range(41), headOf(tracker, 2));
    }
    {
        // Level 1 before level 2; the level-2 turn goes on where it stopped.
        const std::vector<RangeAck> acks = round();
        ASSERT_EQ(1u, acks.size());
        EXPECT_EQ((BlockRange{600, 600}), acks[0].ranges[0]);
        EXPECT_EQ(range(41), acks[0].ranges[1]);
        EXPECT_EQ(251u, tracker.levelList(2).count);
    }
}

// The busy acknowledgement of a long file creation: 35,000 of 70,000 scaled to 16 bits, on
// the channel of the packet answered.
TEST_F(BlockSession, BusyAckScalesLargeCounts) {
    origin.cipher = 2;
    openFileSession({1000});
    ForTest::sendBusyAck(session(), now, 35000, 70000);
    const auto sent = replies.take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(2u, sent[0].channel);
    AckView view;
    ASSERT_EQ(AckParse_Ok, parseAck(sent[0].bytes.data(), u32(sent[0].bytes.size()), &view));
    EXPECT_EQ(BusyAckSize, sent[0].bytes.size());
    EXPECT_EQ(AckBusy, view.header.type);
    EXPECT_EQ(kSession, view.header.sessionId);
    EXPECT_EQ(32767u, view.busyDone);
    EXPECT_EQ(65535u, view.busyTotal);
}

// A failed ack send is logged and not counted as sent: the next tick tries again.
TEST_F(BlockSession, FailedAckIsRetriedAtTheNextTick) {
    openFileSession({1000});
    ASSERT_EQ(PacketCheck_Accepted, send(filePacket({0}), now + 10));
    replies.failWith = -4;
    qvtest::LogCapture log;
    ASSERT_TRUE(session().tick(now + 1000000));
    EXPECT_TRUE(log.contains("Failed to send ack: injected"));
    replies.failWith = 0;
    ASSERT_TRUE(session().tick(now + 1000001));
    EXPECT_EQ(1u, replies.take().size());
}

// ---- checksums -----------------------------------------------------------------------------

// A stream of 1,000 blocks keeps 128 slots; the complete ack carries them as the sender's own
// check accepts them, and the checksum line holds 128 groups of 10 characters.
TEST_F(BlockSession, ChecksumSlotsOfAThousandBlocks) {
    openFileSession({256000}, Manifest::ManifestFlags_Checksums);
    ASSERT_EQ(128u, ForTest::checksums(session()).size());
    qvtest::LogCapture log(w4::LogLevel_DebugInfo, qvtest::LogCapture::Add);
    sendBlocks(0, 1000);
    ASSERT_TRUE(qvtest::eventually([&] {
        pass();
        return !session().tick(now += 500000) || session().mode() == T::CompleteMode;
    }));
    ASSERT_EQ(T::CompleteMode, session().mode()) << session().errorMessage();
    std::string line;
    for (const std::string& text : log.texts(w4::LogLevel_DebugInfo))
        if (text.rfind("Transfer checksum: ", 0) == 0)
            line = text.substr(19);
    ASSERT_EQ(1280u, line.size());
    EXPECT_EQ('[', line[0]);
    EXPECT_EQ(']', line[9]);
    EXPECT_EQ('[', line[1270]);

    std::vector<BlockChecksum> groups = checksumGroupsOf(data);
    AckView view;
    ASSERT_NO_FATAL_FAILURE(nextCompleteAck(&view));
    EXPECT_EQ(TransferChecksum_Passed, checkTransferCompleteChecksums(view, groups.data(), 1000));
    groups[124].crcSum ^= 1;
    EXPECT_EQ(TransferChecksum_Failed, checkTransferCompleteChecksums(view, groups.data(), 1000));
}

// ---- the stream status mapping -------------------------------------------------------------

TEST_F(BlockSession, StreamStatusMapping) {
    struct Row {
        u32 status;
        i32 result;
        u8 errorCode;  // recorded error; 0 none
    };
    const Row rows[] = {
        {StreamError_Success, T::Result_Handled, 0},
        {StreamError_CreationPending, T::Result_Ignore, 0},
        {StreamError_CacheFull, T::Result_Ignore, 0},
        {StreamError_UserPermissions, T::Result_ErrorDue, ErrorCode_Impersonation},
        {StreamError_FileChanged, T::Result_ErrorDue, ErrorCode_Incompatible},
        {StreamError_IoError, T::Result_ErrorDue, ErrorCode_DestinationIo},
        {StreamError_Resources, T::Result_ErrorDue, ErrorCode_Resources},
        {StreamError_Sandbox, T::Result_ErrorDue, ErrorCode_Internal},
        {StreamError_Aborted, T::Result_ErrorDue, ErrorCode_Internal},
    };
    openFileSession({1000});
    for (const Row& r : rows) {
        SCOPED_TRACE(r.status);
        auto t = std::make_unique<T>(PacketSource{kSender, 8886, 9}, context, nullptr, now);
        const u64 ignored = t->ignoredBlocks();
        EXPECT_EQ(r.result, ForTest::handleStreamStatus(*t, StreamStatus(r.status, "", 3)));
        EXPECT_EQ(ignored + (r.result == T::Result_Ignore ? 1 : 0), t->ignoredBlocks());
        if (r.errorCode == 0) {
            EXPECT_NE(T::State_Error, t->state());
            continue;
        }
        EXPECT_EQ(T::State_Error, t->state());
        EXPECT_EQ(r.errorCode, t->errorCode());
        EXPECT_EQ(streamErrorText(r.status), t->errorMessage());
        EXPECT_EQ(3u, t->errorFileIndex());
    }
    auto t = std::make_unique<T>(PacketSource{kSender, 8886, 9}, context, nullptr, now);
    qvtest::LogCapture log(w4::LogLevel_Error);
    EXPECT_EQ(T::Result_ErrorDue,
              ForTest::handleStreamStatus(*t, StreamStatus(StreamError_IoError, "disk gone", 1)));
    EXPECT_EQ("disk gone", t->errorMessage());
    // The receiving side logs the failure once, not again while the error is repeated.
    EXPECT_EQ(T::Result_ErrorDue,
              ForTest::handleStreamStatus(*t, StreamStatus(StreamError_IoError, "again", 1)));
    EXPECT_EQ((std::vector<std::string>{"Receive error in transfer : disk gone"}), log.texts());
}


// ---- checkpoints ---------------------------------------------------------------------------

// Holds every "recv writer" job at its start while closed.
class WriterGate {
public:
    WriterGate() { ReceiverFileWriter::setJobHook(&WriterGate::hook, this); }
    ~WriterGate() {
        open();
        ReceiverFileWriter::setJobHook(nullptr, nullptr);
    }
    void close() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = false;
    }
    void open() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mChanged.notify_all();
    }
    u32 held() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mHeld;
    }

private:
    static void hook(void* context, u64) {
        auto* gate = static_cast<WriterGate*>(context);
        std::unique_lock<std::mutex> lock(gate->mMutex);
        ++gate->mHeld;
        gate->mChanged.wait(lock, [&] { return gate->mOpen; });
        --gate->mHeld;
    }
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mOpen = true;
    u32 mHeld = 0;
};

// Counts the syncs of the stream's file that found every block written before the marker
// on disk, and can make every sync fail.
class FlushWatch {
public:
    FlushWatch(std::string path, std::string expected, std::vector<u32> blocks)
        : mPath(std::move(path)), mExpected(std::move(expected)), mBlocks(std::move(blocks)) {
        SharedFile::setFlushHook(&FlushWatch::onFlush, this);
        SharedFile::setFlushResultHook(&FlushWatch::onResult, this);
    }
    ~FlushWatch() {
        SharedFile::setFlushHook(nullptr, nullptr);
        SharedFile::setFlushResultHook(nullptr, nullptr);
    }
    u32 completeSyncs() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCompleteSyncs;
    }
    std::atomic<bool> fail{false};

private:
    static void onFlush(SharedFile*, void* context) {
        auto* w = static_cast<FlushWatch*>(context);
        const std::string now = qvtest::readFile(w->mPath);
        bool complete = now.size() == w->mExpected.size();
        for (u32 b : w->mBlocks)
            complete = complete && now.compare(256 * u64(b), 256, w->mExpected, 256 * u64(b), 256) == 0;
        std::lock_guard<std::mutex> lock(w->mMutex);
        if (complete)
            ++w->mCompleteSyncs;
    }
    static bool onResult(SharedFile*, void* context) {
        return !static_cast<FlushWatch*>(context)->fail.load();
    }
    const std::string mPath;
    const std::string mExpected;
    const std::vector<u32> mBlocks;
    std::mutex mMutex;
    u32 mCompleteSyncs = 0;
};

class CheckpointSession : public BlockSession {
protected:
    // One tick a second later with a writer pass first; the checkpoint ids the acks carried.
    std::vector<i64> ackRound() {
        pass();
        now += 1000000;
        EXPECT_TRUE(session().tick(now));
        std::vector<i64> ids;
        for (const auto& sent : replies.take()) {
            const RangeAck ack = readRangeAck(sent.bytes);
            ids.push_back(ack.view.hasCheckpoint ? i64(ack.view.checkpointValue) : -1);
        }
        return ids;
    }
    std::vector<u8> marker(u32 block, u32 id) const {
        return filePacket({block}, PacketFlag_Checkpoint, id);
    }
};

// Writer threads are held while lines of the stream wait in the pool and in the line table
// and the marker arrives: no ack carries the checkpoint until those lines are written and the
// file synced; then exactly five acks carry it. The same id again flushes nothing more; a new
// one does.
TEST_F(CheckpointSession, ConfirmedOnlyAfterTheLinesAreSynced) {
    openFileSession({(2u << 20) + 1000});
    const std::vector<u32> before = {0, 1, 2, 3, 4096, 4097, 4, 5};
    FlushWatch watch(dst + "/f0", data, before);
    WriterGate gate;
    gate.close();
    ASSERT_EQ(PacketCheck_Accepted, send(filePacket({0, 1, 2, 3}), now + 10));
    pass();  // line 0 goes to the pool, where the gate holds it
    ASSERT_TRUE(qvtest::eventually([&] { return gate.held() == 1; }));
    ASSERT_EQ(PacketCheck_Accepted, send(filePacket({4096, 4097}), now + 10));  // in the table
    ASSERT_EQ(PacketCheck_Accepted, send(marker(4, 7), now + 10));
    ASSERT_EQ(PacketCheck_Accepted, send(marker(5, 7), now + 10));  // asks again
    for (int i = 0; i < 3; ++i) {
        for (i64 id : ackRound())
            EXPECT_EQ(-1, id);
    }
    EXPECT_EQ(0u, watch.completeSyncs());
    EXPECT_EQ(0u, ForTest::confirmationsLeft(session()));

    gate.open();
    std::vector<i64> ids;
    ASSERT_TRUE(qvtest::eventually([&] {
        ids = ackRound();
        return !ids.empty() && ids[0] != -1;
    }));
    EXPECT_GE(watch.completeSyncs(), 1u);
    EXPECT_EQ(std::vector<i64>{7}, ids);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(std::vector<i64>{7}, ackRound());
    EXPECT_EQ(std::vector<i64>{-1}, ackRound());

    const u64 jobs = writer.counters().checkpointJobs.load();
    ASSERT_EQ(PacketCheck_Accepted, send(marker(6, 7), now + 10));
    EXPECT_EQ(std::vector<i64>{-1}, ackRound());
    EXPECT_EQ(jobs, writer.counters().checkpointJobs.load());
    ASSERT_EQ(PacketCheck_Accepted, send(marker(7, 8), now + 10));
    std::vector<i64> later;
    ASSERT_TRUE(qvtest::eventually([&] {
        later = ackRound();
        return !later.empty() && later[0] != -1;
    }));
    EXPECT_EQ(std::vector<i64>{8}, later);
}

// A marked packet of several records asks the writer for one checkpoint, not one per record.
TEST_F(CheckpointSession, OneFlushPerMarkedPacket) {
    openFileSession({100000});
    auto asked = [&] {
        return writer.counters().checkpointsConfirmed.load() +
               writer.counters().checkpointsRefused.load();
    };
    const u64 before = asked();
    ASSERT_EQ(PacketCheck_Accepted,
              send(filePacket({0, 1, 2, 3}, PacketFlag_Checkpoint, 4), now + 10));
    std::vector<i64> ids;
    ASSERT_TRUE(qvtest::eventually([&] {
        ids = ackRound();
        return !ids.empty() && ids[0] != -1;
    }));
    EXPECT_EQ(std::vector<i64>{4}, ids);
    ASSERT_TRUE(qvtest::eventually([&] {
        pass();
        return writer.isStreamFinished(ForTest::streamId(session()));
    }));
    EXPECT_EQ(before + 1, asked());
}

// A sync that fails confirms nothing, however long the session goes on.
TEST_F(CheckpointSession, FailedSyncConfirmsNothing) {
    openFileSession({100000});
    FlushWatch watch(dst + "/f0", data, {0});
    watch.fail = true;
    ASSERT_EQ(PacketCheck_Accepted, send(filePacket({0, 1}), now + 10));
    ASSERT_EQ(PacketCheck_Accepted, send(marker(2, 9), now + 10));
    EXPECT_TRUE(qvtest::eventually([&] {
        for (i64 id : ackRound())
            EXPECT_EQ(-1, id);
        return writer.counters().checkpointsRefused.load() > 0;
    }));
    for (i64 id : ackRound())
        EXPECT_EQ(-1, id);
    EXPECT_EQ(0u, ForTest::confirmationsLeft(session()));
}


// ---- completion ----------------------------------------------------------------------------

class CompletionSession : public BlockSession {
protected:
    // Writer passes and ticks until the session leaves WaitFilesMode (or fails).
    void runToCompletion() {
        ASSERT_TRUE(qvtest::eventually([&] {
            pass();
            return !session().tick(now += 500000) || session().mode() != T::WaitFilesMode;
        }));
        ASSERT_EQ(T::CompleteMode, session().mode()) << session().errorMessage();
    }
    u8 lastAckType() const {
        return replies.sent.empty() ? 0xFF : replies.sent.back().bytes[1] & PacketTypeMask;
    }
    // One 1,000-byte file with checksums, resumed by another receiver instance than the one
    // whose ranges the manifest names: blocks 0-1 count as kept.
    void openResumedSession();
};

// Flag bit 0: the blocks are counted and acknowledged, nothing is written and the check does
// not wait for file work: the last block leads straight to CompleteMode.
TEST_F(CompletionSession, NoWriteCompletesWithoutFileWork) {
    openFileSession({1000}, Manifest::ManifestFlags_NoWrite);
    ASSERT_EQ(T::FileMode, session().mode());
    sendBlocks(0, 4);
    EXPECT_EQ(4u, session().blocksReceived());
    EXPECT_EQ(T::CompleteMode, session().mode());
    EXPECT_EQ(AckTransferComplete, lastAckType());
    EXPECT_NE(data, fileText(0));
}

// Flag bit 3: while the writer is held, the check finds the file work running and does not
// wait for it: WaitFilesMode with busy acks ("file creation", done below total) and ticks that
// return; once the writer is through a tick completes.
TEST_F(CompletionSession, PollingWaitsInWaitFilesMode) {
    openFileSession({1000}, Manifest::ManifestFlags_WaitForFiles);
    WriterGate gate;
    gate.close();
    sendBlocks(0, 4);
    ASSERT_EQ(T::WaitFilesMode, session().mode());
    ASSERT_EQ(AckBusy, lastAckType());
    AckView view;
    ASSERT_EQ(AckParse_Ok, parseAck(replies.sent.back().bytes.data(),
                                    u32(replies.sent.back().bytes.size()), &view));
    EXPECT_LT(view.busyDone, view.busyTotal);
    for (int i = 0; i < 3; ++i) {
        pass();
        ASSERT_TRUE(session().tick(now += 500000));
        EXPECT_EQ(T::WaitFilesMode, session().mode());
    }
    EXPECT_EQ(T::State_Active, session().state());
    gate.open();
    runToCompletion();
    EXPECT_EQ(AckTransferComplete, lastAckType());
    EXPECT_EQ(data, fileText(0));
}

// The transfer-complete packet: result 5 for the last sub-transfer (the table removes it),
// 0 for another one; the end time is the packet's arrival on the wall clock; outside
// CompleteMode it fails the session.
TEST_F(CompletionSession, TransferCompleteOfTheLastSubTransfer) {
    struct Row {
        u32 setIndex;
        u32 setCount;
        u32 completed;
    };
    for (const Row& r : {Row{0, 1, 1}, Row{0, 2, 0}}) {
        SCOPED_TRACE(r.setCount);
        table.completed = 0;
        openFileSession({1000}, 0, r.setIndex, r.setCount);
        sendBlocks(0, 4);
        if (session().mode() == T::WaitFilesMode)
            runToCompletion();
        const u64 arrival = now + 10;
        ASSERT_EQ(PacketCheck_Accepted, send(header(Packet_TransferComplete), arrival));
        EXPECT_EQ(r.completed, table.completed);
        EXPECT_EQ(T::State_Complete, session().state());
        // The arrival on the tests' monotonic clock, as wall-clock time.
        const i64 expected =
            i64(w4::wallClockMicros()) - (i64(w4::monotonicMicros()) - i64(arrival));
        ASSERT_NE(nullptr, session().transferInfo());
        EXPECT_NEAR(double(expected), double(session().transferInfo()->endTime), 1000000.0);
        endSessionAndEmptyDestination();
    }

    openFileSession({1000});
    qvtest::LogCapture log;
    EXPECT_EQ(PacketCheck_Refused, send(header(Packet_TransferComplete), now + 10));
    EXPECT_TRUE(log.contains("Session error: Transfer complete message received unexpectedly."));
    EXPECT_EQ(T::State_Error, session().state());
    EXPECT_EQ(ErrorCode_Session, session().errorCode());
    EXPECT_EQ(1u, table.errorsDue);
}

// The last block with a cloud upload beside the files: an upload that began only some of its
// files fails the session; one that began none counts its files down itself (their data was
// all there before); one that began all goes on.
TEST_F(CompletionSession, CloudUploadFilesBegunAtCompletion) {
    struct Row {
        u64 begun;
        bool fails;
        i64 pending;  // the upload's pending count afterwards (3 entries, 2 of them files)
    };
    for (const Row& r : {Row{1, true, 3}, Row{0, false, 1}, Row{2, false, 3}}) {
        SCOPED_TRACE(r.begun);
        openFileSession({1000});
        auto upload = std::make_shared<s3::UploadTransfer>(User::Ptr(), 3, 2, 2, nullptr);
        upload->filesBegun = r.begun;
        ForTest::setUpload(session(), upload);
        qvtest::LogCapture log;
        sendBlocks(0, 4);
        EXPECT_EQ(r.fails, log.contains("Session error: Trying to complete a transfer while "
                                        "files are still pending."));
        if (r.fails) {
            EXPECT_EQ(T::State_Error, session().state());
            EXPECT_EQ(ErrorCode_Session, session().errorCode());
            EXPECT_EQ(1u, table.errorsDue);
        } else {
            EXPECT_NE(T::State_Error, session().state()) << session().errorMessage();
            EXPECT_NE(T::FileMode, session().mode());
        }
        EXPECT_EQ(r.pending, upload->pendingCount.load());
        table.session.reset();
        table.errorsDue = 0;
        fs::remove_all(dst);
        fs::create_directories(dst);
    }
}

// ---- read errors and write-error confirmations ---------------------------------------------

std::vector<u8> readErrorPacket(u32 code, u64 fileIndex, const std::string& text) {
    std::vector<u8> p(MaxTransferDatagramSize);
    p.resize(writeReadErrorReport(p.data(), u32(p.size()), ProtocolVersion, kSession, 0, code,
                                  fileIndex, reinterpret_cast<const u8*>(text.data()),
                                  u32(text.size())));
    return p;
}

std::vector<u8> writeErrorAckPacket(const std::vector<u64>& indexes) {
    std::vector<u8> p(MaxTransferDatagramSize);
    u32 taken = 0;
    p.resize(writeWriteErrorAck(p.data(), u32(p.size()), ProtocolVersion, kSession, 0,
                                indexes.data(), u32(indexes.size()), &taken));
    EXPECT_EQ(indexes.size(), taken);
    return p;
}

// With failed files skipped, a read error marks the file's word (16 for an I/O error, 32 for
// a changed file) and keeps the first text per file; a write-error confirmation that leaves
// none outstanding lets WaitFilesMode complete. Without skipping both are ignored.
TEST_F(CompletionSession, ReadErrorAndWriteErrorBookkeeping) {
    openFileSession({500, 500});
    ASSERT_EQ(PacketCheck_Accepted, send(readErrorPacket(8, 1, "gone"), now + 10));
    EXPECT_EQ(0u, ForTest::fileFlag(session(), 1) & FileFailure_ReadError);
    EXPECT_TRUE(ForTest::readErrorReports(session()).empty());
    table.session.reset();
    fs::remove_all(dst);
    fs::create_directories(dst);

    openFileSession({500, 500}, Manifest::ManifestFlags_SkipFailedFiles);
    ASSERT_EQ(PacketCheck_Accepted, send(readErrorPacket(8, 1, "gone"), now + 10));
    ASSERT_EQ(PacketCheck_Accepted, send(readErrorPacket(8, 1, "later text"), now + 10));
    ASSERT_EQ(PacketCheck_Accepted, send(readErrorPacket(7, 0, "changed"), now + 10));
    EXPECT_NE(0u, ForTest::fileFlag(session(), 1) & FileFailure_ReadError);
    EXPECT_NE(0u, ForTest::fileFlag(session(), 0) & FileFailure_SourceChanged);
    EXPECT_EQ((std::map<u64, std::string>{{0, "changed"}, {1, "gone"}}),
              ForTest::readErrorReports(session()));
    EXPECT_TRUE(replies.take().empty());  // no ack outside CompleteMode

    ForTest::addOutstandingWriteError(session(), 0);
    ForTest::addOutstandingWriteError(session(), 1);
    sendBlocks(0, 4);
    ASSERT_EQ(T::WaitFilesMode, session().mode());
    for (int i = 0; i < 3; ++i) {
        pass();
        ASSERT_TRUE(session().tick(now += 500000));
    }
    ASSERT_EQ(T::WaitFilesMode, session().mode());
    ASSERT_EQ(PacketCheck_Accepted, send(writeErrorAckPacket({1}), now + 10));
    EXPECT_EQ(T::WaitFilesMode, session().mode());
    replies.take();
    ASSERT_EQ(PacketCheck_Accepted, send(writeErrorAckPacket({0}), now + 10));
    EXPECT_EQ(T::CompleteMode, session().mode());
    EXPECT_EQ(AckTransferComplete, lastAckType());

    // In CompleteMode a read error is answered at once.
    replies.take();
    ASSERT_EQ(PacketCheck_Accepted, send(readErrorPacket(8, 0, "again"), now + 10));
    EXPECT_EQ(AckTransferComplete, lastAckType());
}

// A file the receiving side cannot create, with failed files skipped: it goes to the sender
// again each second until confirmed, and the receiving server's own log names it once.
TEST_F(CompletionSession, ReceiveSideFileFailureIsLoggedOnce) {
    fs::create_directories(dst + "/f1/inside");  // a directory stands where file f1 goes
    qvtest::LogCapture log(w4::LogLevel_Error, qvtest::LogCapture::Add);
    openFileSession({500, 500}, Manifest::ManifestFlags_SkipFailedFiles);
    std::vector<T::FileErrorReport> errors;
    ASSERT_TRUE(qvtest::eventually([&] {
        session().collectFileErrors(now, &errors);
        return !errors.empty();
    }));
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(1u, errors[0].fileIndex);
    EXPECT_NE(std::string::npos, errors[0].text.find("(file: f1)")) << errors[0].text;
    const std::string line = "Receive error in transfer " + std::string(kTransferId) +
                             ", file skipped: " + errors[0].text;
    EXPECT_EQ(1, log.count(line)) << log.text();

    session().collectFileErrors(now + 10, &errors);
    EXPECT_TRUE(errors.empty());
    session().collectFileErrors(now + 1500000, &errors);
    EXPECT_EQ(1u, errors.size());  // the repeat to the sender
    EXPECT_EQ(1, log.count("Receive error in transfer "));
}

// ---- resumed manifests ---------------------------------------------------------------------

BlockRangeList rangeList(std::initializer_list<BlockRange> ranges) {
    BlockRangeList list;
    for (const BlockRange& r : ranges)
        (void)addBlockRange(list, r.startBlock, r.endBlock);
    return list;
}

// "by" counts when "bi" names this instance, "bn" otherwise; a resume that covers every block
// goes straight to the completion check without any file block.
TEST_F(CompletionSession, ResumedRanges) {
    struct Row {
        u64 instance;
        u32 received;
    };
    // A resumed session finds the file that the earlier one wrote, and keeps it.
    overwriteMode = 1;
    for (const Row& r : {Row{0x1234, 4}, Row{0x9999, 2}}) {
        SCOPED_TRACE(r.instance);
        qvtest::writeFile(dst + "/f0", std::string(1000, '\0'));
        openFileSession({1000}, 0, 0, 1, [&](const std::string& text) {
            std::string out;
            EXPECT_TRUE(addInitialBlockRanges(&out, text, r.instance, rangeList({{0, 3}}),
                                              rangeList({{0, 1}})));
            return out;
        });
        EXPECT_EQ(r.received, session().blocksReceived());
        if (r.received == 4) {
            EXPECT_NE(T::FileMode, session().mode());
            if (session().mode() == T::WaitFilesMode)
                runToCompletion();
            EXPECT_EQ(T::CompleteMode, session().mode());
        } else {
            ASSERT_EQ(T::FileMode, session().mode());
            sendBlocks(0, 2);
            EXPECT_EQ(2u, session().repeatedBlocks());
            sendBlocks(2, 4);
            EXPECT_EQ(4u, session().blocksReceived());
            if (session().mode() == T::WaitFilesMode)
                runToCompletion();
            EXPECT_EQ(T::CompleteMode, session().mode());
            EXPECT_EQ(data.substr(512), fileText(0).substr(512));
        }
        endSessionAndEmptyDestination();
    }
}

void CompletionSession::openResumedSession() {
    openFileSession({1000}, Manifest::ManifestFlags_Checksums, 0, 1, [&](const std::string& text) {
        std::string out;
        BlockRangeList mine, others;
        (void)addBlockRange(mine, 0, 3);
        (void)addBlockRange(others, 0, 1);
        EXPECT_TRUE(addInitialBlockRanges(&out, text, 0x9999, mine, others));
        return out;
    });
}

// A resumed session never receives the blocks it kept: it reads them back from the file before
// it completes, and its complete ack says that its checksums cover the whole set. What it read
// is what decides: a byte changed in a kept block between the sessions fails the sender's check.
TEST_F(CompletionSession, AResumedSessionFoldsTheBlocksItKept) {
    overwriteMode = 1;
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged" : "intact");
        qvtest::writeFile(dst + "/f0", std::string(1000, '\0'));
        openResumedSession();
        ASSERT_EQ(T::FileMode, session().mode());
        // What the earlier session had put on disk, one byte changed since when damaged.
        std::string kept = data.substr(0, 512);
        if (damaged)
            kept[300] ^= 0x20;
        {
            std::fstream file(dst + "/f0", std::ios::in | std::ios::out | std::ios::binary);
            ASSERT_TRUE(file.good());
            file.write(kept.data(), std::streamsize(kept.size()));
        }
        sendBlocks(2, 4);
        ASSERT_TRUE(qvtest::eventually([&] {
            pass();
            if (session().takeEndedWork(now += 1000) == T::Result_ErrorDue)
                return true;
            return !session().tick(now) || session().mode() == T::CompleteMode;
        }));
        ASSERT_EQ(T::CompleteMode, session().mode()) << session().errorMessage();
        EXPECT_EQ(512u, session().foldedBytes());
        AckView view;
        ASSERT_NO_FATAL_FAILURE(nextCompleteAck(&view));
        EXPECT_EQ(int(TransferComplete_WholeSet), transferCompleteFormat(view));
        EXPECT_EQ(damaged ? TransferChecksum_Failed : TransferChecksum_Passed,
                  checkTransferCompleteChecksums(view, checksumGroupsOf(data).data(), 4));
        endSessionAndEmptyDestination();
    }
}

// Resume ranges are only as good as the files that hold them: a file that is gone (a finished
// session moved it, or it was removed) or that its creation makes anew (written in place and
// replaced) refuses the resume, so the sender starts the set again instead of the receiver
// delivering zeros where the kept blocks were.
TEST_F(CompletionSession, KeptBlocksThatAreNotOnDiskRefuseTheResume) {
    struct Row {
        const char* name;
        bool fileThere;
        u32 overwriteMode;
        bool refused;
    };
    const Row rows[] = {
        {"file gone", false, 1, true},
        {"written in place, replaced", true, 3, true},
        {"written in place, moved aside", true, 2, true},
        {"written in place, reused", true, 1, false},
    };
    awaitCreation = false;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        overwriteMode = row.overwriteMode;
        refusalExpected = row.refused;
        if (row.fileThere)
            qvtest::writeFile(dst + "/f0", std::string(1000, 'k'));
        openResumedSession();
        if (row.refused) {
            EXPECT_EQ(T::State_Error, session().state());
            EXPECT_EQ(ErrorCode_NotResumable, session().errorCode());
            EXPECT_EQ(row.fileThere, fs::exists(dst + "/f0"));
        } else {
            EXPECT_EQ(T::FileMode, session().mode()) << session().errorMessage();
            EXPECT_EQ(2u, session().blocksReceived());
        }
        endSessionAndEmptyDestination();
    }
}

// ---- activation after silence --------------------------------------------------------------

// After 60 s of silence a session stops; which packets make it active again depends on the
// state the silence left: a stalled one wakes on an empty probe, a progress check or data; a
// suspended one only on data.
TEST_F(BlockSession, PacketsThatWakeASilentSession) {
    struct Row {
        const char* name;
        u8 senderState;
        u8 type;
        bool withData;
        u32 state;  // afterwards
    };
    const Row rows[] = {
        {"probe", SenderState_None, Packet_FileBlock, false, T::State_Active},
        {"progress check", SenderState_None, Packet_ProgressCheck, false, T::State_Active},
        {"data", SenderState_None, Packet_FileBlock, true, T::State_Active},
        {"suspended, progress check", SenderState_Suspended, Packet_ProgressCheck, false,
         T::State_Suspended},
        {"suspended, probe", SenderState_Suspended, Packet_FileBlock, false, T::State_Suspended},
        {"suspended, data", SenderState_Suspended, Packet_FileBlock, true, T::State_Active},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        openFileSession({1000});
        ASSERT_EQ(PacketCheck_Accepted, send(filePacket({0}), now + 10));
        session().setSenderState(r.senderState);
        now += 60000001;
        EXPECT_EQ(-1, session().checkTimeouts(now));
        ASSERT_EQ(r.senderState == SenderState_None ? u32(T::State_Inactive)
                                                    : u32(T::State_Suspended),
                  session().state());
        const std::vector<u8> p = r.withData ? filePacket({1}) : header(r.type);
        (void)send(p, now + 10);
        EXPECT_EQ(r.state, session().state());
        EXPECT_EQ(r.withData ? 2u : 1u, session().blocksReceived());
        endSessionAndEmptyDestination();
    }
}


// ---- a sender held back by file creation ---------------------------------------------------

// The first set of two whose only file goes on into the next set: its creation waits for the
// transfer's path lock, which the test holds, so the file side cannot take data and the
// sender only probes.
class HeldCreationSession : public BlockSession {
protected:
    HeldCreationSession() {
        awaitCreation = false;
        context.lockTable = &locks;
    }
    void SetUp() override {
        BlockSession::SetUp();
        held.emplace(&locks, kTransferId);
        openFileSession({1000}, 0, 0, 2, [](const std::string& text) {
            std::string out = text;
            const std::string size = "\"s\": 1000";
            const size_t at = out.find(size);
            EXPECT_NE(std::string::npos, at) << text;
            if (at != std::string::npos)
                out.replace(at, size.size(), "\"s\": 512");
            return out;
        });
    }
    void TearDown() override {
        held.reset();  // the session's task must get past the lock before it is joined
        BlockSession::TearDown();
    }
    FileLockTable locks;
    std::optional<ScopedPathLock> held;
};

// Probes alone keep the session alive while its files are being created.
TEST_F(HeldCreationSession, ProbesKeepTheSessionActive) {
    ASSERT_EQ(T::FileMode, session().mode());
    ASSERT_EQ(T::State_Active, session().state());
    // An empty file block every 5 s, with the engine's timeout pass after each.
    for (u64 s = 5; s <= 70; s += 5) {
        SCOPED_TRACE(s);
        now += 5000000;
        (void)send(header(Packet_FileBlock), now);
        EXPECT_LE(0, session().checkTimeouts(now));  // -1: stopped for silence
        ASSERT_EQ(T::State_Active, session().state());
        ASSERT_FALSE(session().fileSide()->canAcceptData());
    }
    EXPECT_EQ(u32(CreateFilesTask::State_Running), ForTest::createFilesState(session()));
}

// A session that went silent paused its create-files task, so its file side cannot take data
// until the task goes on: a probe wakes it, the task resumes, and the transfer completes.
TEST_F(HeldCreationSession, ProbeWakesASessionWhosePauseHoldsCreation) {
    now += 60000001;
    EXPECT_EQ(-1, session().checkTimeouts(now));
    ASSERT_EQ(T::State_Inactive, session().state());
    ASSERT_EQ(u32(CreateFilesTask::State_Paused), ForTest::createFilesState(session()));
    ASSERT_FALSE(session().fileSide()->canAcceptData());

    ASSERT_EQ(PacketCheck_Accepted, send(header(Packet_FileBlock), now + 10));
    EXPECT_EQ(T::State_Active, session().state());
    EXPECT_EQ(u32(CreateFilesTask::State_Running), ForTest::createFilesState(session()));

    held.reset();
    ASSERT_TRUE(qvtest::eventually([&] { return session().fileSide()->canAcceptData(); }));
    sendBlocks(0, 2);
    ASSERT_EQ(2u, session().blocksReceived());
    ASSERT_TRUE(qvtest::eventually([&] {
        pass();
        return !session().tick(now += 500000) || session().mode() == T::CompleteMode;
    }));
    EXPECT_EQ(T::CompleteMode, session().mode()) << session().errorMessage();
}


// ---- a file side that cannot take data -----------------------------------------------------

class SmallCacheSession : public BlockSession {
protected:
    SmallCacheSession() { lineLimit = 10; }
};

// While the writer's lines are all held, the check ignores the records of a data packet: they
// count as ignored, are neither stored nor acknowledged, and still wake a silent session; the
// range acks say the receiver cannot take data. Once lines come back the block is stored.
TEST_F(SmallCacheSession, IgnoredBlocksWakeTheSessionAndAreSentAgain) {
    openFileSession({10u << 20});
    WriterGate gate;
    gate.close();
    for (u32 k = 0; k < 10; ++k)
        ASSERT_EQ(PacketCheck_Accepted, send(filePacket({4096 * k}), now + 10));
    pass();
    ASSERT_FALSE(session().fileSide()->canAcceptData());
    now += 60000001;
    EXPECT_EQ(-1, session().checkTimeouts(now));
    ASSERT_EQ(T::State_Inactive, session().state());

    ASSERT_EQ(PacketCheck_Accepted, send(filePacket({1, 2}), now + 10));
    EXPECT_EQ(T::State_Active, session().state());
    EXPECT_EQ(2u, session().ignoredBlocks());
    EXPECT_EQ(10u, session().blocksReceived());
    replies.take();
    ASSERT_TRUE(session().tick(now += 1000000));
    auto sent = replies.take();
    ASSERT_EQ(1u, sent.size());
    RangeAck ack = readRangeAck(sent[0].bytes);
    EXPECT_FALSE(ack.view.header.ready);
    EXPECT_EQ(10u, ack.ranges.size());  // block 1 is not among them

    gate.open();
    ASSERT_TRUE(qvtest::eventually([&] {
        pass();
        return session().fileSide()->canAcceptData();
    }));
    ASSERT_EQ(PacketCheck_Accepted, send(filePacket({1}), now + 10));
    EXPECT_EQ(11u, session().blocksReceived());
    ASSERT_TRUE(session().tick(now += 1000000));
    sent = replies.take();
    ASSERT_EQ(1u, sent.size());
    ack = readRangeAck(sent[0].bytes);
    EXPECT_TRUE(ack.view.header.ready);
    EXPECT_EQ((BlockRange{0, 1}), ack.ranges[0]);  // grown by block 1: fresh again, first
}

} // namespace
} // namespace vq
