// Sender transfers end to end: a real tree of files, its manifests from the maker, the sender
// transfer's steps over a lossy in-memory link to the scripted receiver, in virtual time. What
// arrives must be the set's bytes; restores from the state file must resume, rewind or start
// over as the receiver answers, and lose nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "arch/byteorder.h"
#include "arch/clock.h"
#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "server/events/triggermanager.h"
#include "server/manifests/manifestmaker.h"
#include "server/net/protocol.h"
#include "server/sender/senderdestination.h"
#include "server/sender/sendertransfer.h"
#include "server/sender/subtransferhandler.h"
#include "server/sender/transferdata.h"
#include "server/users/superusers.h"
#include "server/users/user.h"
#include "support/datagrampair.h"
#include "support/logcapture.h"
#include "support/testsupport.h"
#include "support/transfer/pairdatagramsender.h"
#include "support/transfer/scriptedreceiver.h"
#include "sendertransfertest.h"
#include "transferfixture.h"

namespace {

using qvtest::DatagramPair;
using vq::SenderTransfer;
using vq::testtransfer::PairDatagramSender;
using vq::testtransfer::ScriptedReceiver;

constexpr u64 kInstance = 0xA11CE5EED0001ull;
constexpr u64 kTimeBase = 999000000000ull;
constexpr u64 kStepMicros = 10000;
constexpr u32 kBudget = 64 * 1024;
constexpr u32 kTransferFlags =
    vq::SenderTransferFlag_ReadsEnabled | vq::SenderTransferFlag_WritesEnabled;
const std::string kTransferId = "0123456789abcdef20000000000000c4";
const std::string kDestinationId = "00000000000000013000000000000002";

using vq::sendertest::gNow;


// The blocks of a file data packet, whatever the stream: every record but a stream's last
// holds 256 bytes.
u32 fileBlockRecords(const u8* data, u32 length) {
    if (length <= vq::PacketHeaderSize || (data[1] & vq::PacketTypeMask) != vq::Packet_FileBlock)
        return 0;
    const u32 entry = vq::BlockEntryHeaderSize + vq::StreamBlockSize;
    return (length - vq::PacketHeaderSize + entry - 1) / entry;
}

std::vector<u32> fileBlockNumbers(const u8* data, u32 length, u64 streamSize) {
    std::vector<u32> out;
    if (length <= vq::PacketHeaderSize || (data[1] & vq::PacketTypeMask) != vq::Packet_FileBlock)
        return out;
    vq::BlockEntryReader reader(data + vq::PacketHeaderSize, length - vq::PacketHeaderSize,
                                streamSize);
    while (reader.next() == vq::BlockEntryReader::Status_Ok)
        out.push_back(reader.blockNumber());
    return out;
}

// One sub-transfer, the link and the receiver, stepped together: the sender's step, the
// receiver takes what arrived and ticks, the sender takes the answers of its session; a
// session the sender must close is restarted under the next session id, as the engine does.
class Driver {
public:
    explicit Driver(u64 seed) : pair(seed), socket(pair, DatagramPair::A) {
        pair.setDropObserver([this](DatagramPair::End from, const u8* data, u32 length) {
            if (from == DatagramPair::A)
                droppedFileBlocks += fileBlockRecords(data, length);
        });
    }

    void begin(SenderTransfer& t) {
        t.restart();
        ++session;
        t.beginSending(gNow);
    }

    // Steps until the sub-transfer completes or fails, `until` holds, or maxSteps ran out.
    // True when it ended for one of the first two reasons.
    bool run(SenderTransfer& t, u32 maxSteps,
             const std::function<bool()>& until = std::function<bool()>()) {
        for (u32 i = 0; i < maxSteps; ++i) {
            if (t.state() == SenderTransfer::State_Complete ||
                t.state() == SenderTransfer::State_Error)
                return true;
            if (until && until())
                return true;
            if (t.state() == SenderTransfer::State_Init)
                t.beginSending(gNow);
            const SenderTransfer::SendResult r =
                t.send(socket, "", session, kTimeBase, budget, 20.0f, true);
            EXPECT_EQ(r.sendResult, 0);
            blocksResent += r.blocksResent;
            blocksResentRefused += r.blocksResentRefused;
            std::vector<u8> packet;
            while (pair.receive(DatagramPair::B, &packet))
                receiver.take(packet.data(), static_cast<u32>(packet.size()), gNow);
            receiver.tick(gNow);
            while (pair.receive(DatagramPair::A, &packet)) {
                if (packet.size() < 4 || vq::loadLe16(packet.data() + 2) != session) {
                    ++staleAnswers;  // for a session the sender has closed
                    continue;
                }
                const SenderTransfer::AckResult a =
                    t.processAck(packet.data(), static_cast<u32>(packet.size()));
                if (a.code == SenderTransfer::Ack_CloseSession) {
                    ++closedSessions;
                    begin(t);
                }
            }
            gNow += kStepMicros;
        }
        return false;
    }

    DatagramPair pair;
    PairDatagramSender socket;
    ScriptedReceiver receiver{kInstance, [this](const u8* d, u32 n) {
                                  pair.send(DatagramPair::B, d, n);
                              }};
    u32 budget = kBudget;
    u16 session = 0;
    u64 droppedFileBlocks = 0;
    u64 blocksResent = 0;
    u64 blocksResentRefused = 0;
    u64 closedSessions = 0;
    u64 staleAnswers = 0;
};

// The sender transfer fixture's account, temp tree, trigger manager and virtual clock.
class TransferFlowTest : public vq::sendertest::SenderTransferTest {
protected:
    // A tree of files around the block size, empty files, an empty folder and one large file,
    // in a temp dir; the maker's one set of it. `expected` gets the set's data: the files'
    // bytes in manifest order.
    void makeTree(u64 largeSize, const std::string& password = "") {
        const std::string src = root + "/src";
        struct File {
            const char* name;
            u64 size;
        };
        const File files[] = {
            {"a/empty", 0},    {"a/f255", 255},   {"a/f256", 256}, {"a/f257", 257},
            {"b/f511", 511},   {"b/f512", 512},   {"b/f513", 513}, {"b/c/empty", 0},
            {"f300", 300},     {"large", largeSize},
        };
        u32 seed = 1;
        for (const File& f : files) {
            const std::string path = src + "/" + f.name;
            boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
            qvtest::writeFile(path, qvtest::randomBytes(f.size, seed++));
        }
        boost::filesystem::create_directories(src + "/d/emptydir");

        vq::ManifestMaker::FileLists lists;
        std::string error;
        ASSERT_TRUE(vq::ManifestMaker::collectFiles(lists, {{src, "/", {}, {}}}, *user, 0, 0,
                                                    &error))
            << error;
        vq::Outcome<vq::ManifestMaker::TransferManifest> out("unset", 99);
        // Flag 4: integrity checksums in the transfer-complete ack.
        vq::ManifestMaker::createTransferManifest(lists, out, root + "/dst", "", password, "", "",
                                                  "", 4, 0, 1, 0, kTransferId, {}, "",
                                                  u64{1} << 40);
        ASSERT_TRUE(out.success) << out.message;
        ASSERT_EQ(out.value.manifests.size(), 1u);
        sets = out.value.manifests;
        completion = out.value.completion;

        w4::JsonReader reader(true);
        ASSERT_TRUE(reader.parse(sets[0].read));
        std::vector<std::string> paths;
        ASSERT_TRUE(reader.root().getRequired("fp", paths));
        expected.clear();
        fileStarts.clear();
        for (const std::string& p : paths) {
            fileStarts.push_back(expected.size());
            expected += qvtest::readFile(p);
        }
        fileStarts.push_back(expected.size());
        ASSERT_EQ(expected.size(), largeSize + 255 + 256 + 257 + 511 + 512 + 513 + 300);
    }

    std::unique_ptr<SenderTransfer> make(u32 flags = kTransferFlags, u32 checkpoint = 0) {
        auto t = std::make_unique<SenderTransfer>(&mapper, nullptr, sets[0], flags, checkpoint,
                                                  0, user);
        EXPECT_EQ(t->state(), SenderTransfer::State_Init) << t->lastErrorMessage();
        return t;
    }

    std::string received(const ScriptedReceiver& r) const {
        return std::string(r.fileData().begin(), r.fileData().end());
    }

    std::vector<vq::ManifestPair> sets;
    vq::ManifestPair completion;
    std::string expected;
    std::vector<u64> fileStarts;  // offset of each file with data in the set, then the end
    vq::FileMapper mapper{false, 16};
};

TEST_F(TransferFlowTest, LossyLinkDeliversTheTreeWithBoundedRetransmission) {
    makeTree(20u << 20);
    qvtest::LogCapture log(0x7f);
    Driver d(20261217);
    d.pair.setRates({0.10, 0.01, 0.01, 3});
    auto t = make();
    d.begin(*t);
    ASSERT_TRUE(d.run(*t, 200000));

    ASSERT_EQ(t->state(), SenderTransfer::State_Complete) << t->lastErrorMessage();
    EXPECT_EQ(d.receiver.mode(), ScriptedReceiver::Mode_Complete);
    EXPECT_TRUE(received(d.receiver) == expected) << "the set's bytes differ";
    EXPECT_EQ(d.receiver.manifestFlags() & 4, 4u);
    EXPECT_GT(d.receiver.counters().completeAcks, 0u);
    EXPECT_EQ(d.receiver.counters().invalidPackets, 0u);
    EXPECT_EQ(d.receiver.counters().sessionErrors, 0u);

    // The checksums were compared and matched.
    bool passed = false;
    for (const auto& [level, line] : log.lines())
        passed |= line.find("integrity check passed") != std::string::npos;
    EXPECT_TRUE(passed);

    const u64 dropped = d.droppedFileBlocks;
    const u64 resent = t->fileStreamData().blocksRetransmitted;
    RecordProperty("droppedFileBlocks", std::to_string(dropped));
    RecordProperty("blocksRetransmitted", std::to_string(resent));
    EXPECT_GT(dropped, 1000u);
    EXPECT_LE(resent * 2, dropped * 3) << resent << " resent for " << dropped << " dropped";
    EXPECT_GT(d.pair.counters(DatagramPair::A).duplicated, 0u);
    EXPECT_GT(d.pair.counters(DatagramPair::A).reordered, 0u);
}

TEST_F(TransferFlowTest, ReadsDisabledSendZerosOfTheRightLength) {
    makeTree(300000);
    Driver d(7);
    d.pair.setRates({0.10, 0.01, 0.01, 3});
    auto t = make(vq::SenderTransferFlag_WritesEnabled);
    d.begin(*t);
    ASSERT_TRUE(d.run(*t, 100000));
    ASSERT_EQ(t->state(), SenderTransfer::State_Complete) << t->lastErrorMessage();
    EXPECT_EQ(d.receiver.dataSize(), expected.size());
    EXPECT_TRUE(received(d.receiver) == std::string(expected.size(), '\0'));
    EXPECT_EQ(d.receiver.counters().invalidPackets, 0u);
}

// A receiver that is busy at first, stops taking data for a while and reports a write error on
// one file: the sender waits, only probes and resends while refused, acknowledges the error and
// delivers the rest; the failed file's blocks go as zeros.
TEST_F(TransferFlowTest, ScriptedAnswersDelayButDoNotStopTheTransfer) {
    makeTree(2u << 20);
    Driver d(5);
    d.pair.setRates({0.05, 0, 0, 1});
    d.receiver.setBusyManifestPackets(3);
    d.receiver.addWriteError(2);
    auto t = make();
    d.begin(*t);
    ASSERT_TRUE(d.run(*t, 100000, [&] { return d.receiver.held().size() > 0; }));
    ASSERT_EQ(t->state(), SenderTransfer::State_SendingFiles) << t->lastErrorMessage();

    d.receiver.setReady(false);
    ASSERT_TRUE(d.run(*t, 100, [&] { return !t->maySendNewBlocks(); }));
    const u32 newBlock = t->fileStreamData().blockState.mCurrBlock;
    u32 probes = 0;
    d.socket.onSend = [&](const u8* p, u32 n) {
        probes += n == vq::PacketHeaderSize && (p[1] & vq::PacketTypeMask) == vq::Packet_FileBlock;
    };
    ASSERT_FALSE(d.run(*t, 1000));  // ten seconds refused
    d.socket.onSend = nullptr;
    EXPECT_EQ(t->fileStreamData().blockState.mCurrBlock, newBlock) << "new blocks while refused";
    EXPECT_GE(probes, 1u);
    EXPECT_LE(probes, 2u);

    d.receiver.setReady(true);
    ASSERT_TRUE(d.run(*t, 100000));
    ASSERT_EQ(t->state(), SenderTransfer::State_Complete) << t->lastErrorMessage();
    std::string want = expected;
    std::fill(want.begin() + fileStarts[2], want.begin() + fileStarts[3], '\0');
    EXPECT_TRUE(received(d.receiver) == want) << "the set's bytes differ";
    EXPECT_EQ(d.receiver.counters().busyAcks, 3u);
    EXPECT_TRUE(d.receiver.pendingWriteErrors().empty());
    ASSERT_GT(t->fileFlagWords().size(), 2u);
    EXPECT_EQ(t->fileFlagWords()[2] & 64, 64u);
    EXPECT_EQ(d.receiver.counters().invalidPackets, 0u);
}

// A receiver drops the blocks it cannot take yet (its files are still being created) and says
// "not ready": once it says "ready" again, everything that was in flight, also what went again
// while refused, goes again at once, not after the in-flight time-out of two seconds and more.
TEST_F(TransferFlowTest, BlocksDroppedWhileNotReadyGoAgainAsSoonAsTheReceiverIsReady) {
    makeTree(2u << 20);
    Driver d(9);
    d.receiver.setIgnoresWhileNotReady(true);
    auto t = make();
    d.begin(*t);
    ASSERT_TRUE(d.run(*t, 100000, [&] { return d.receiver.held().size() > 0; }));
    d.receiver.setReady(false);
    ASSERT_TRUE(d.run(*t, 1000, [&] { return !t->maySendNewBlocks(); }));
    // What the sender sends again while refused is dropped too.
    ASSERT_FALSE(d.run(*t, 20));
    ASSERT_GT(d.receiver.counters().ignoredBlocks, 0u);
    d.receiver.setReady(true);
    const u64 from = gNow;
    ASSERT_TRUE(d.run(*t, 100000, [&] { return t->maySendNewBlocks(); }));
    const u64 resumed = gNow;
    ASSERT_TRUE(d.run(*t, 100000));
    ASSERT_EQ(t->state(), SenderTransfer::State_Complete) << t->lastErrorMessage();
    EXPECT_TRUE(received(d.receiver) == expected) << "the set's bytes differ";
    // The rest of the data at the step budget, plus a few acks: far below the time-out.
    EXPECT_LT(gNow - resumed, 1000000u) << "ready after " << resumed - from << " us";
    // The link lost nothing: every resend made up for a refusal, which the rate controller
    // must not read as loss on the path.
    EXPECT_GT(d.blocksResent, 0u);
    EXPECT_EQ(d.blocksResentRefused, d.blocksResent);
    EXPECT_EQ(d.pair.counters(DatagramPair::A).dropped, 0u);
}

TEST_F(TransferFlowTest, CredentialsNeverGoOverAPlainLink) {
    makeTree(1000, "secret");
    Driver d(1);
    auto t = std::make_unique<SenderTransfer>(&mapper, nullptr, sets[0], kTransferFlags, 0, 0,
                                              user);
    d.begin(*t);
    (void)d.run(*t, 10);
    EXPECT_EQ(t->state(), SenderTransfer::State_Error);
    EXPECT_EQ(t->lastErrorMessage(), vq::CredentialsNeedEncryptionText);
    EXPECT_EQ(d.socket.sends, 0u);
    EXPECT_EQ(d.receiver.counters().packetsTaken, 0u);
}

// --- Restore from the state file. --------------------------------------------------------------

class TransferFlowRestoreTest : public TransferFlowTest {
protected:
    void SetUp() override {
        TransferFlowTest::SetUp();
        vq::testsender::setAtRestKeys(41);  // the state file seals the manifests
    }
    void TearDown() override {
        vq::wipeAtRestKeys();
        TransferFlowTest::TearDown();
    }

    vq::TransferRequest request() const {
        vq::TransferRequest r;
        r.transferId = kTransferId;
        r.destinationId = kDestinationId;
        r.manifestId = "m-1";
        r.destinationPath = root + "/dst";
        r.userName = user->getUserName();
        r.transferConfiguration.checkpointFrequencySeconds = 1;
        return r;
    }

    vq::TransferData::Ptr makeRecord() {
        auto handler = std::make_unique<vq::FileSubTransferHandler>(sets, completion, 0);
        vq::TransferData::Ptr record(new vq::TransferData(nullptr, kDestinationId,
                                                          std::move(handler), request(), nullptr,
                                                          10, 0, user));
        EXPECT_TRUE(record->addSubTransfer(sets[0], kTransferFlags).success);
        EXPECT_EQ(record->subTransfers().size(), 1u);
        return record;
    }

    // Sends until a checkpoint has flushed a third of the blocks and more are acknowledged,
    // then saves the record to its state file and returns the file's text.
    std::string sendAndSave(Driver& d, vq::BlockRangeList* flushedAtSave) {
        vq::TransferData::Ptr record = makeRecord();
        SenderTransfer& t = *record->subTransfers()[0];
        d.budget = 16 * 1024;  // slow enough for a few checkpoints before the end
        d.begin(t);
        const u32 blocks = static_cast<u32>(vq::streamBlockCount(expected.size()));
        const bool stopped = d.run(t, 100000, [&] {
            const SenderTransfer::BlockState& s = t.fileStreamData().blockState;
            return vq::countBlocks(s.flushed) > blocks / 3 &&
                   s.acknowledgedCount > vq::countBlocks(s.flushed) + 100;
        });
        EXPECT_TRUE(stopped);
        EXPECT_EQ(t.state(), SenderTransfer::State_SendingFiles) << t.lastErrorMessage();
        *flushedAtSave = t.fileStreamData().blockState.flushed;
        EXPECT_GT(d.receiver.counters().checkpointsConfirmed, 0u);

        w4::json::Writer w;
        EXPECT_TRUE(record->writeJson(w, request()));
        const std::string text(w.getString(), w.getSize());
        qvtest::writeFile(root + "/" + kTransferId + ".json", text);
        return text;
    }

    // A fresh record with its sub-transfer re-created, restored from the file.
    vq::TransferData::Ptr reload() {
        vq::TransferData::Ptr record = makeRecord();
        w4::JsonReader reader(true);
        EXPECT_TRUE(reader.parse(qvtest::readFile(root + "/" + kTransferId + ".json")));
        EXPECT_TRUE(record->readJson(reader.root()));
        return record;
    }

    // Schedules the restored sub-transfer again and runs it to its end; the file blocks sent
    // after the restore are collected.
    void resume(Driver& d, vq::TransferData& record, std::vector<u32>* sentBlocks) {
        SenderTransfer& t = *record.subTransfers()[0];
        const u64 streamSize = expected.size();
        d.socket.onSend = [&](const u8* data, u32 length) {
            for (u32 b : fileBlockNumbers(data, length, streamSize))
                sentBlocks->push_back(b);
        };
        d.begin(t);
        EXPECT_TRUE(d.run(t, 200000));
        d.socket.onSend = nullptr;
        EXPECT_EQ(t.state(), SenderTransfer::State_Complete) << t.lastErrorMessage();
    }

    // The interruption the restore tests share: a lossy run up to a confirmed checkpoint, saved;
    // the receiver forgets what was not flushed and the link drops what is under way. The
    // flushed ranges at the save come back.
    vq::BlockRangeList interruptAfterCheckpoint(Driver& d) {
        d.pair.setRates({0.05, 0, 0, 1});
        vq::BlockRangeList flushed;
        (void)sendAndSave(d, &flushed);
        d.receiver.forgetUnflushed();
        d.pair.clear();
        return flushed;
    }

    // Reloads the transfer from its file and runs it to its end; the file blocks it sent.
    std::vector<u32> resumeFromFile(Driver& d) {
        vq::TransferData::Ptr record = reload();
        std::vector<u32> sent;
        resume(d, *record, &sent);
        return sent;
    }

    static bool logged(const qvtest::LogCapture& log, const std::string& text) {
        for (const auto& [level, line] : log.lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    static bool anyIn(const std::vector<u32>& blocks, const vq::BlockRangeList& ranges) {
        for (u32 b : blocks)
            for (const vq::BlockRange& r : ranges.ranges())
                if (b >= r.startBlock && b <= r.endBlock)
                    return true;
        return false;
    }
};

TEST_F(TransferFlowRestoreTest, SameReceiverResumesWithoutResendingFlushedBlocks) {
    makeTree(4u << 20);
    Driver d(11);
    const vq::BlockRangeList flushed = interruptAfterCheckpoint(d);

    qvtest::LogCapture log(0x7f);
    const std::vector<u32> sent = resumeFromFile(d);
    EXPECT_TRUE(received(d.receiver) == expected) << "the set's bytes differ";
    EXPECT_TRUE(logged(log, "Resuming transfer."));
    EXPECT_FALSE(anyIn(sent, flushed)) << "a flushed block went out again";
    EXPECT_EQ(d.receiver.counters().resumedManifests, 1u);
    EXPECT_EQ(d.receiver.counters().invalidPackets, 0u);
}

// A restored transfer's status goes on from the counters its file saved, before its first
// session sends anything, and once it runs again they only grow: a restart does not show as a
// transfer that starts over.
TEST_F(TransferFlowRestoreTest, ARestoredTransfersStatusGoesOnFromItsSavedCounters) {
    makeTree(4u << 20);
    Driver d(14);
    const vq::BlockRangeList flushed = interruptAfterCheckpoint(d);
    vq::TransferData::Ptr record = reload();
    vq::computeTransferStatus(*record, gNow);
    const vq::TransferStatus restored = record->status();
    const SenderTransfer::StreamData& files = record->subTransfers()[0]->fileStreamData();
    EXPECT_EQ(restored.totalBlocks, vq::streamBlockCount(expected.size()));
    EXPECT_EQ(restored.blocksAcked, vq::countBlocks(flushed));
    EXPECT_GT(restored.blocksSent, restored.blocksAcked);
    EXPECT_EQ(restored.blocksSent, files.blocksSent);
    EXPECT_EQ(restored.bytesSent, files.bytesSent);

    std::vector<u32> sent;
    resume(d, *record, &sent);
    vq::computeTransferStatus(*record, gNow);
    EXPECT_GE(record->status().blocksSent, restored.blocksSent + restored.totalBlocks -
                                               restored.blocksAcked);
    EXPECT_EQ(record->status().blocksAcked, restored.totalBlocks);
}

TEST_F(TransferFlowRestoreTest, NewReceiverRewindsToTheLastCheckpoint) {
    makeTree(4u << 20);
    Driver d(12);
    const vq::BlockRangeList flushed = interruptAfterCheckpoint(d);
    d.receiver.setInstanceId(kInstance + 1);

    qvtest::LogCapture log(0x7f);
    const std::vector<u32> sent = resumeFromFile(d);
    EXPECT_TRUE(received(d.receiver) == expected) << "the set's bytes differ";
    EXPECT_TRUE(logged(log, "Rewinding transfer to last checkpoint: new receiver detected."));
    EXPECT_FALSE(anyIn(sent, flushed)) << "a flushed block went out again";
}

TEST_F(TransferFlowRestoreTest, ReceiverThatCannotResumeGetsEverythingAgain) {
    makeTree(4u << 20);
    Driver d(13);
    (void)interruptAfterCheckpoint(d);
    d.receiver.setRefuseResume(true);

    qvtest::LogCapture log(0x7f);
    const std::vector<u32> sent = resumeFromFile(d);
    EXPECT_TRUE(received(d.receiver) == expected) << "the set's bytes differ";
    EXPECT_TRUE(logged(log, "Resetting transfer since resuming is not supported."));
    const std::set<u32> distinct(sent.begin(), sent.end());
    EXPECT_EQ(distinct.size(), vq::streamBlockCount(expected.size()));
}

} // namespace
