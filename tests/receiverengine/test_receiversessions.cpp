// The receiver engine's sessions as senders meet them: a receiver on 127.0.0.1 driven by real
// sender engines in this process, and by raw senders (a secure client socket sending packets
// built with the protocol's own builders) where a case needs what a real sender never sends.
// Covered: the write cache held full, a transfer's part files cleaned up by a cancel, a second
// sender that must not disturb the first, pre-emption between sessions of one transfer, and
// the finished-transfer record.
//
// Credentials: the receiver requires authentication in every test (as root it always does, and
// CI runs as root), and the manifests name the local-token user; over the secure channel with its
// password, on the plain socket of the write-cache case with an empty one (a manifest in the
// clear may not carry a password).
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "arch/byteorder.h"
#include "arch/clock.h"
#include "arch/socket.h"
#include "server/destinations/destinationmanager.h"
#include "server/events/eventlog.h"
#include "server/events/triggermanager.h"
#include "server/manifests/manifestmaker.h"
#include "server/net/acks.h"
#include "server/net/errorpacket.h"
#include "server/net/id.h"
#include "server/net/manifeststream.h"
#include "server/net/protocol.h"
#include "server/receiver/receiverstaging.h"
#include "server/receiverengine/receiver.h"
#include "server/secure/qorsocketsecure.h"
#include "server/secure/securesession.h"
#include "server/sender/ratebalancer.h"
#include "server/sender/sender.h"
#include "server/sender/sendertransfer.h"
#include "support/testsupport.h"
#include "support/transfer/testidentity.h"
#include "support/transfer/udprelay.h"
#include "support/users/testusers.h"

namespace vq {
namespace {

namespace fs = boost::filesystem;
using qvtest::eventuallyWithinMs;
using testtransfer::Identity;
using testtransfer::makeIdentity;
using T = ReceiverTransfer;

constexpr u32 kLoopback = 0x7F000001;
constexpr u32 kOtherLoopback = 0x7F000002;
// Bounds on waits for another thread or the loopback link; none measures speed.
constexpr u64 kWaitMs = 30000;
constexpr u64 kTransferMs = 120000;
const std::string kOtherSenderText = "Transfer is being received from another sender.";
constexpr u32 kManifestFlags =
    Manifest::ManifestFlags_Checksums | Manifest::ManifestFlags_WaitForFiles;

NetAddress loopback(u16 port) { return NetAddress(kLoopback, port); }

// A monotonic clock a test may step forward: the receiver's silence limits without the wait.
std::atomic<u64> gClockStep{0};
u64 steppedMonotonic() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return u64(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) +
           gClockStep.load();
}

// Holds every job of the writer pools at its start while closed; installed for the test's whole
// life, so it must outlive every receiver.
class WriterGate {
public:
    WriterGate() { ReceiverFileWriter::setJobHook(&WriterGate::hook, this); }
    ~WriterGate() {
        open();
        ReceiverFileWriter::setJobHook(nullptr, nullptr);
    }
    WriterGate(const WriterGate&) = delete;
    WriterGate& operator=(const WriterGate&) = delete;

    void close() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = false;
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mOpen = true;
        }
        mChanged.notify_all();
    }
    // Jobs that found the gate closed.
    u64 held() const { return mHeld.load(); }

private:
    static void hook(void* self, u64) { static_cast<WriterGate*>(self)->pass(); }
    void pass() {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mOpen)
            ++mHeld;
        mChanged.wait(lock, [this] { return mOpen; });
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mOpen = true;
    std::atomic<u64> mHeld{0};
};

// A relay between one sender and a plain receiver, reading the file-range acknowledgements on
// their way back: what the sender was told about the receiver's readiness.
class AckTap {
public:
    explicit AckTap(const NetAddress& receiver)
        : mRelay(receiver, nullptr, [this](const u8* data, i64 n) {
              if (n >= i64(PacketHeaderSize) && (data[1] & PacketTypeMask) == AckFileRanges)
                  ++((data[1] & PacketFlag_Ready) ? mReady : mNotReady);
          }) {}

    NetAddress address() const { return mRelay.address(); }
    u64 readyAcks() const { return mReady.load(); }
    u64 notReadyAcks() const { return mNotReady.load(); }

private:
    std::atomic<u64> mReady{0};
    std::atomic<u64> mNotReady{0};
    testtransfer::UdpRelay mRelay;  // last: its thread stops before the counters go
};

// What came back to a raw sender in an error packet.
struct ErrorReply {
    bool received = false;
    u8 code = 0;
    std::string text;
    std::string senderText;  // how a sender shows it
};

// A sender that is only a secure client socket: the test builds each packet.
class RawSender {
public:
    RawSender(const Identity& identity, u32 bindIp, const NetAddress& receiver) {
        EXPECT_TRUE(mSocket.setupClient(identity.privateText, identity.publicText, MinCipher_None));
        mSocket.setPeerAddress(receiver);
        EXPECT_TRUE(mSocket.open(NetAddress(bindIp, 0)));
        EXPECT_TRUE(connect());
    }

    const NetAddress& address() const { return mSocket.localAddress(); }

    // Encrypted (cipher 0 or 1) like a manifest with credentials must be.
    void send(const u8* data, u32 length) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const i64 r = mSocket.sendTo(data, length, NetAddress(), std::string(),
                                         MinCipher_Encrypted128, nullptr);
            if (r >= 0)
                return;
            (void)connect();  // the client started over
        }
        ADD_FAILURE() << "raw sender cannot send";
    }

    // A cancel list of one transfer id, and the receiver's response to it.
    void ping(u8 kind, const std::string& destinationId, const std::string& transferId) {
        u8 packet[PingMaxSize];
        const std::string entries = transferId + '\0';
        const u32 n = writePing(packet, ProtocolVersion, 1, kind, destinationId.c_str(),
                                reinterpret_cast<const u8*>(entries.data()), u32(entries.size()));
        ASSERT_GT(n, 0u);
        const u64 before = mPingResponses;
        send(packet, n);
        EXPECT_TRUE(readUntil([&] { return mPingResponses > before; }, kWaitMs))
            << "no ping response for kind " << int(kind);
    }

    // Sends the manifest text under sessionId, then file-block probes (or progress checks)
    // that move it through its job, until `done` holds or an error packet of the session comes
    // back. False when neither happened in time.
    bool openSession(u16 sessionId, const std::string& manifestText,
                     const std::function<bool()>& done, ErrorReply* error,
                     bool progressChecks = false) {
        std::vector<u8> stream;
        EXPECT_TRUE(encodeManifestStream(manifestText, &stream));
        const u32 room = datagramCapacity(true);
        const u32 count = u32(streamBlockCount(stream.size()));
        u8 buffer[MaxTransferDatagramSize];
        DataPacketBuilder builder;
        for (u32 next = 0; next < count;) {
            builder.beginManifest(buffer, room, ProtocolVersion, sessionId, 1, u32(stream.size()));
            while (next < count &&
                   builder.addBlock(next, stream.data() + u64(next) * StreamBlockSize,
                                    streamBlockLength(stream.size(), next)))
                ++next;
            send(buffer, builder.size());
        }
        *error = ErrorReply();
        mLastError = error;
        mErrorSession = sessionId;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            u32 size;
            if (progressChecks) {
                size = writeHeaderOnlyPacket(buffer, ProtocolVersion, Packet_ProgressCheck,
                                             sessionId, 2);
            } else {
                builder.beginFileBlocks(buffer, room, ProtocolVersion, sessionId, 2, false);
                size = builder.size();  // a probe
            }
            send(buffer, size);
            if (readUntil([&] { return error->received || done(); }, 20))
                break;
        }
        mLastError = nullptr;
        return error->received || done();
    }

    // Reads what arrives until `until` holds (true) or timeoutMs passed (false).
    bool readUntil(const std::function<bool()>& until, u64 timeoutMs) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (until())
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            u8 buffer[Socket::kMaxDatagramSize];
            NetAddress from;
            const i64 n = mSocket.recvFrom(buffer, sizeof buffer, &from);
            if (n <= 0) {
                pollfd p{mSocket.socket().handle(), POLLIN, 0};
                (void)::poll(&p, 1, 5);
                continue;
            }
            const i64 payload = mSocket.handleClientPacket(buffer, u64(n), from, nullptr, nullptr);
            if (payload >= i64(PacketHeaderSize))
                take(buffer, u32(payload));
        }
    }

private:
    bool connect() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (mSocket.clientState()->connectionState() == SecureClientState::Connected)
                return true;
            mSocket.startHandshake(NetAddress(), kSecureProtocolVersion);
            (void)readUntil([] { return false; }, 20);
        }
        return false;
    }

    void take(const u8* packet, u32 length) {
        const u8 type = packet[1] & PacketTypeMask;
        if (type == AckPing) {
            ++mPingResponses;
            return;
        }
        ErrorPacketView view;
        if (type != AckError || mLastError == nullptr ||
            !parseErrorPacketHeader(packet, length, &view) || view.sessionId != mErrorSession ||
            ErrorPacketHeaderSize + view.messageLength != length)
            return;
        mLastError->received = true;
        mLastError->code = view.code;
        mLastError->text.assign(reinterpret_cast<const char*>(view.message), view.messageLength);
        mLastError->senderText = errorPacketFailureText(view, nullptr);
    }

    QorSocketSecure mSocket;
    u64 mPingResponses = 0;
    ErrorReply* mLastError = nullptr;
    u16 mErrorSession = 0;
};

// A transfer of a source tree: its id, folders and manifests.
struct TestTransfer {
    std::string id;
    std::string src;
    std::string dst;
    ManifestMaker::TransferManifest manifests;
    u64 entryCount = 0;
};

class ReceiverSessionsTest : public testusers::ProcessUserTest {
protected:
    void SetUp() override {
        // The user state is set before the log thread starts reading it.
        ProcessUserTest::SetUp();
        ASSERT_EQ(nullptr, TriggerManager::sManager);
        testusers::setAtRestKeys(41);
        TriggerManager::sManager = new TriggerManager();
        EventLog::sEventLog = new EventLog();
        ASSERT_TRUE(EventLog::sEventLog->start());
        fs::create_directories(root + "/staging");
        fs::create_directories(root + "/state");
        staging = std::make_unique<ReceiverStaging>(root + "/staging");
    }
    void TearDown() override {
        // Writers held at the gate must finish before their engines stop.
        gate.open();
        for (auto& s : senders)
            s->stop();
        senders.clear();
        for (auto& r : receivers)
            r->stop();
        receivers.clear();
        staging.reset();
        if (EventLog::sEventLog)
            (void)EventLog::sEventLog->stop();
        delete EventLog::sEventLog;
        EventLog::sEventLog = nullptr;
        delete TriggerManager::sManager;
        TriggerManager::sManager = nullptr;
        wipeAtRestKeys();
        ProcessUserTest::TearDown();
    }

    // A receiver on 127.0.0.1 that requires authentication and takes the local token
    // (this account, `password`); secure with its own key unless plain; a write cache of
    // `cacheLines` lines when not 0.
    Receiver& startReceiver(bool secure, const std::string& password = kPassword,
                            u64 cacheLines = 0) {
        receivers.push_back(std::make_unique<Receiver>(staging.get(), &destinations));
        Receiver& r = *receivers.back();
        r.setRateBalancer(balancer);
        if (cacheLines != 0)
            r.setWriteCacheLinesForTest(cacheLines);
        ReceiverSettings s;
        s.persistentStateDirectory = root + "/state";
        for (u32 i = 0; i < ServerUidBytes; ++i)
            s.serverUid[i] = u8(i + 1);
        s.instanceId = makeInstanceId();
        s.authRequired = true;
        s.bindAddress = loopback(0);
        s.secure.enabled = secure;
        s.secure.privateKeyText = receiverIdentity.privateText;
        s.secure.publicKeyText = receiverIdentity.publicText;
        s.localToken.enabled = true;
        s.localToken.userName = user->getUserName();
        s.localToken.password = password;
        s.writerThreads = 2;
        EXPECT_TRUE(r.start(s));
        return r;
    }

    // Files of the given sizes (pseudo-random bytes) under src-<tag>, sent to dst-<tag> with
    // part files as the local-token user.
    TestTransfer makeTransfer(const std::string& tag, const std::vector<u64>& sizes,
                              const std::string& password = kPassword) {
        TestTransfer t;
        t.id = formatObjectId(ObjectType_Transfer, kTransferInstance, ++mTransfers);
        t.src = root + "/src-" + tag;
        t.dst = root + "/dst-" + tag;
        fs::create_directories(t.src);
        for (size_t i = 0; i < sizes.size(); ++i)
            qvtest::writeFile(t.src + "/f" + std::to_string(i),
                              qvtest::randomBytes(sizes[i], u32(31 + i + 10 * mTransfers)));
        ManifestMaker::FileLists lists;
        std::string error;
        EXPECT_TRUE(ManifestMaker::collectFiles(lists, {{t.src, "", {}, {}}}, *user, 0, 0, &error))
            << error;
        for (const auto& list : lists.lists)
            t.entryCount += list.size();
        Outcome<ManifestMaker::TransferManifest> made("unset", ErrorType_OperationFailed);
        ManifestMaker::createTransferManifest(lists, made, t.dst, user->getUserName(), password, "",
                                              user->getUserName(), "", kManifestFlags, 1, 3, 0,
                                              t.id, {}, "", u64{1} << 40);
        EXPECT_TRUE(made.success) << made.message;
        EXPECT_EQ(1u, made.value.manifests.size());
        t.manifests = std::move(made.value);
        return t;
    }

    // A sender engine towards `to` with one destination; secure with `identity` unless null.
    Sender& startSender(const NetAddress& to, const Identity* identity) {
        const u64 instance = makeInstanceId();
        senders.push_back(std::make_unique<Sender>(
            instance, formatObjectId(ObjectType_Connection, instance, 1), to, loopback(0),
            nullptr, balancer, nullptr));
        Sender& s = *senders.back();
        Sender::SecuritySettings security;
        if (identity) {
            security.secure = true;
            security.privateKeyText = identity->privateText;
            security.publicKeyText = identity->publicText;
        }
        const Response started = s.start(security, NetAddress());
        EXPECT_TRUE(started.success) << started.message;
        // Starting near what loopback takes keeps each transfer to a second or two.
        Sender::ConnectionParams params;
        params.hasSendRate = true;
        params.sendRate = 20e6f;  // bytes/s
        const AsyncResponse<std::string> applied = s.updateConnectionParams(params);
        EXPECT_TRUE(applied.success && applied.requestData);
        EXPECT_TRUE(applied.requestData &&
                    eventuallyWithinMs([&] { return applied.requestData->isFinished(); }, kWaitMs));
        EXPECT_TRUE(s.addDestination(kDestinationId, -1.0f, "", {}).success);
        return s;
    }

    void send(Sender& s, const TestTransfer& t) {
        TransferRequest request;
        request.transferId = t.id;
        request.destinationId = kDestinationId;
        request.manifestId = formatObjectId(ObjectType_Manifest, kTransferInstance, mTransfers);
        request.destinationPath = t.dst;
        request.transferConfiguration.minCipher = MinCipher_Encrypted128;
        request.userName = user->getUserName();
        request.userId = user->getSid();
        request.transferUserName = user->getUserName();
        SenderDestination::TransferSource source;
        source.sets = t.manifests.manifests;
        source.completion = t.manifests.completion;
        source.handlerFlags = SenderTransferFlag_ReadsEnabled;
        source.fileCount = t.entryCount;
        source.user = user;
        const Response added = s.addTransfer(request, std::move(source), nullptr);
        ASSERT_TRUE(added.success) << added.message;
        const AsyncResponse<std::string> resumed = s.resumeTransfer(kDestinationId, t.id, false);
        ASSERT_TRUE(resumed.success) << resumed.message;
    }

    static TransferStatus status(Sender& s, const TestTransfer& t) {
        TransferStatus out;
        EXPECT_TRUE(s.getTransferStatus(kDestinationId, t.id, &out, false).success);
        return out;
    }

    // Waits for the sender's verdict; true when the transfer completed.
    static bool completes(Sender& s, const TestTransfer& t) {
        TransferStatus st;
        const bool ended = eventuallyWithinMs(
            [&] {
                st = status(s, t);
                return st.progressState == ProgressState_Complete ||
                       st.progressState == ProgressState_Error;
            },
            kTransferMs);
        EXPECT_TRUE(ended) << "blocks acked " << st.blocksAcked << " of " << st.totalBlocks;
        EXPECT_EQ(ProgressState_Complete, st.progressState) << st.errorMessage;
        return st.progressState == ProgressState_Complete;
    }

    static void expectSameTree(const TestTransfer& t) { qvtest::expectSameTree(t.src, t.dst); }

    // Files under dir that are part files: the marker in their name or a directory's. A walk
    // that meets a file or folder another thread removed starts over.
    static std::vector<std::string> partFiles(const std::string& dir) {
        std::vector<std::string> out;
        for (int attempt = 0; attempt < 100; ++attempt) {
            out.clear();
            boost::system::error_code ec;
            if (!fs::exists(dir, ec))
                return out;
            for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
                 it.increment(ec)) {
                const std::string path = it->path().string();
                boost::system::error_code statusError;
                const bool marked = path.find(ReceiverLifetimeManager::PART_MARKER,
                                              dir.size()) != std::string::npos;
                if (marked && fs::is_regular_file(it->symlink_status(statusError)))
                    out.push_back(path);
            }
            if (!ec)
                return out;
        }
        ADD_FAILURE() << "cannot list " << dir;
        return out;
    }

    // The sessions of one transfer; from one sending address only, when given.
    static std::vector<Receiver::SessionProbe> sessionsOf(const Receiver& r, const std::string& id,
                                                          const NetAddress& from = NetAddress()) {
        std::vector<Receiver::SessionProbe> out;
        for (Receiver::SessionProbe& p : r.sessionsForTest())
            if (p.transferId == id && (!from.isValid() || p.address == from))
                out.push_back(std::move(p));
        return out;
    }
    static std::vector<Receiver::SessionProbe> sessionsAt(const Receiver& r, const NetAddress& from,
                                                          u16 sessionId) {
        std::vector<Receiver::SessionProbe> out;
        for (Receiver::SessionProbe& p : r.sessionsForTest())
            if (p.address == from && p.sessionId == sessionId)
                out.push_back(std::move(p));
        return out;
    }

    static inline const std::string kPassword = "local-token-pw-7";
    static inline const std::string kDestinationId =
        formatObjectId(ObjectType_Destination, 0x5E55000000000ull, 1);
    static constexpr u64 kTransferInstance = 0x7E57000000000ull;

    WriterGate gate;  // before the engines: it outlives them
    Identity receiverIdentity = makeIdentity();
    std::shared_ptr<RateBalancer> balancer =
        std::make_shared<RateBalancer>(std::vector<Receiver*>{}, nullptr, nullptr);
    std::unique_ptr<ReceiverStaging> staging;
    // The receivers' RPC executor needs the sending side; it never calls it here.
    DestinationManager destinations{0x77, nullptr, nullptr};
    std::vector<std::unique_ptr<Receiver>> receivers;
    std::vector<std::unique_ptr<Sender>> senders;
    u64 mTransfers = 0;
};

// --- The write cache. ---------------------------------------------------------------------------

// Writers held with every line of a two-line cache in their jobs: the next write finds no line
// (the stream answers "cache full", code 11), the session ignores the blocks and tells the
// sender it is not ready. Once the writers go on, the transfer recovers and completes.
TEST_F(ReceiverSessionsTest, AFullWriteCacheHoldsTheSenderBackUntilTheWritersCatchUp) {
    Receiver& receiver = startReceiver(false, "", 2);
    AckTap tap(receiver.localAddress());
    const TestTransfer t = makeTransfer("cache", {(3u << 20) + 333, 70000}, "");
    gate.close();
    Sender& sender = startSender(tap.address(), nullptr);
    send(sender, t);

    const ReceiverFileWriter& writer = receiver.fileWriterForTest();
    auto ignored = [&] {
        u64 n = 0;
        for (const auto& p : sessionsOf(receiver, t.id))
            n += p.ignoredBlocks;
        return n;
    };
    ASSERT_TRUE(eventuallyWithinMs(
        [&] { return writer.outOfCacheLines() && ignored() > 0 && tap.notReadyAcks() >= 2; },
        kWaitMs))
        << "cache full " << writer.outOfCacheLines() << ", ignored " << ignored()
        << ", not-ready acks " << tap.notReadyAcks() << ", jobs held " << gate.held();
    EXPECT_EQ(2u, writer.allocatedCacheLines());
    EXPECT_GT(gate.held(), 0u);
    EXPECT_EQ(0u, writer.counters().lineJobs.load());  // nothing written while held

    const u64 readyBefore = tap.readyAcks();
    gate.open();
    ASSERT_TRUE(completes(sender, t));
    expectSameTree(t);
    EXPECT_TRUE(partFiles(t.dst).empty());
    EXPECT_GT(tap.readyAcks(), readyBefore);
    EXPECT_FALSE(writer.outOfCacheLines());
    EXPECT_TRUE(eventuallyWithinMs([&] { return receiver.sessionCount() == 0; }, kWaitMs));
    EXPECT_EQ(0u, receiver.counters().errorPacketsSent.load());
}

// --- Cancel. -----------------------------------------------------------------------------------

// A kind-1 ping deletes the part files of a transfer only for the sender whose session recorded
// their list; the same ping from another key leaves them.
TEST_F(ReceiverSessionsTest, AFailedTransfersPartFilesGoOnlyAtItsOwnSendersCancel) {
    Receiver& receiver = startReceiver(true, kPassword, 2);
    const TestTransfer t = makeTransfer("cancel", {(5u << 20) + 17, 3000});
    gate.close();  // the transfer stays under way with its part files
    const Identity senderKey = makeIdentity();
    Sender& sender = startSender(receiver.localAddress(), &senderKey);
    send(sender, t);

    const ReceiverLifetimeManager& lifetime = receiver.lifetimeForTest();
    const fs::path list = lifetime.listFilePath(t.id);
    ASSERT_TRUE(eventuallyWithinMs(
        [&] {
            return partFiles(t.dst).size() == 2 && fs::exists(list) &&
                   receiver.fileWriterForTest().outOfCacheLines();
        },
        kWaitMs))
        << partFiles(t.dst).size() << " part files";

    RawSender other(makeIdentity(), kLoopback, receiver.localAddress());
    other.ping(PingKindFileList, kDestinationId, t.id);
    EXPECT_TRUE(eventuallyWithinMs(
        [&] { return lifetime.counters().cleanupsRefusedSender.load() == 1; }, kWaitMs));
    EXPECT_EQ(0u, lifetime.counters().partFilesRemoved.load());
    EXPECT_EQ(2u, partFiles(t.dst).size());
    EXPECT_TRUE(fs::exists(list));

    const AsyncResponse<std::string> failed = sender.failTransfer(kDestinationId, t.id, "by test");
    ASSERT_TRUE(failed.success) << failed.message;
    EXPECT_TRUE(eventuallyWithinMs(
        [&] { return partFiles(t.dst).empty() && !fs::exists(list); }, kWaitMs))
        << partFiles(t.dst).size() << " part files left";
    // The session's own end may take one of them first; either way none is left.
    EXPECT_GE(lifetime.counters().partFilesRemoved.load(), 1u);
    EXPECT_EQ(0u, lifetime.counters().partFileFailures.load());
    EXPECT_EQ(1u, lifetime.counters().cleanupsRefusedSender.load());
}

// --- A second sender. ----------------------------------------------------------------------------

// The first sender's transfer held under way, writers at the gate, with a second sender
// (another key, the same address) beside it: while the first session receives files (a
// two-line cache kept full), and once every block is in and it waits for its file work.
enum class FirstStage { ReceivingFiles, WaitingForFiles };

class ReceiverSecondSenderTest : public ReceiverSessionsTest,
                                 public ::testing::WithParamInterface<FirstStage> {
protected:
    void SetUp() override {
        ReceiverSessionsTest::SetUp();
        const bool receiving = GetParam() == FirstStage::ReceivingFiles;
        receiver = &startReceiver(true, kPassword, receiving ? 2 : 0);
        t = makeTransfer("second", receiving ? std::vector<u64>{(4u << 20) + 99, 12345}
                                             : std::vector<u64>{200000, 12345});
        gate.close();
        first = &startSender(receiver->localAddress(), &firstKey);
        send(*first, t);
        firstAddress = loopback(first->localAddress().port());
        const u32 mode = receiving ? T::FileMode : T::WaitFilesMode;
        ASSERT_TRUE(eventuallyWithinMs(
            [&] {
                const Receiver::SessionProbe p = firstSession();
                return p.mode == mode && p.state == T::State_Active &&
                       (!receiving || receiver->fileWriterForTest().outOfCacheLines());
            },
            kWaitMs));
        second = std::make_unique<RawSender>(makeIdentity(), kLoopback, receiver->localAddress());
    }
    void TearDown() override {
        second.reset();
        ReceiverSessionsTest::TearDown();
    }

    Receiver::SessionProbe firstSession() const {
        for (const auto& p : sessionsOf(*receiver, t.id, firstAddress))
            if (p.subTransferIndex == 0)
                return p;
        return Receiver::SessionProbe();
    }

    // The second sender's manifest of the transfer, refused as another sender's.
    void expectManifestRefused() {
        ErrorReply error;
        auto accepted = [&] {
            const auto p = sessionsAt(*receiver, second->address(), 5);
            return p.size() == 1 && p[0].mode != T::ManifestMode && p[0].state == T::State_Active;
        };
        ASSERT_TRUE(second->openSession(5, t.manifests.manifests[0].write, accepted, &error));
        EXPECT_TRUE(error.received)
            << "its session: " << describe(sessionsAt(*receiver, second->address(), 5));
        EXPECT_EQ(ErrorCode_Session, error.code);
        EXPECT_EQ(kOtherSenderText, error.text);
        EXPECT_EQ("Session error: " + kOtherSenderText, error.senderText);
        const auto refused = sessionsAt(*receiver, second->address(), 5);
        ASSERT_EQ(1u, refused.size());
        EXPECT_EQ(T::State_Error, refused[0].state);
        EXPECT_EQ(1u, receiver->counters().sessionsRefusedOtherSender.load());
        EXPECT_EQ(T::State_Active, firstSession().state);
    }

    // The writers go on: the first sender's transfer completes as if alone.
    void expectFirstCompletes() {
        gate.open();
        ASSERT_TRUE(completes(*first, t));
        expectSameTree(t);
        EXPECT_TRUE(partFiles(t.dst).empty());
        EXPECT_TRUE(eventuallyWithinMs(
            [&] { return sessionsOf(*receiver, t.id, firstAddress).empty(); }, kWaitMs));
        const ReceiverCounters& c = receiver->counters();
        EXPECT_EQ(0u, c.sessionsPreempted.load());
        EXPECT_EQ(0u, c.sessionsRemoved.load());
        EXPECT_EQ(2u, c.sessionsCompleted.load());  // the set and the completion manifest
    }

    static std::string describe(const std::vector<Receiver::SessionProbe>& probes) {
        std::string out;
        for (const auto& p : probes)
            out += "state " + std::to_string(p.state) + " mode " + std::to_string(p.mode) +
                   " error " + std::to_string(p.errorCode) + " '" + p.errorMessage + "'; ";
        return out.empty() ? "none" : out;
    }

    Receiver* receiver = nullptr;
    TestTransfer t;
    Identity firstKey = makeIdentity();
    Sender* first = nullptr;
    NetAddress firstAddress;
    std::unique_ptr<RawSender> second;
};

INSTANTIATE_TEST_SUITE_P(FirstSession, ReceiverSecondSenderTest,
                         ::testing::Values(FirstStage::ReceivingFiles, FirstStage::WaitingForFiles),
                         [](const auto& info) {
                             return info.param == FirstStage::ReceivingFiles ? "ReceivingFiles"
                                                                             : "WaitingForFiles";
                         });

// Its announcements that the transfer was suspended, canceled and deleted, and its manifest of
// the transfer: none of them touch the first sender's session; it is told the transfer is
// someone else's.
TEST_P(ReceiverSecondSenderTest, NeitherStopsNorTakesOverTheFirstSendersTransfer) {
    for (const u8 kind : {SenderState_Suspended, SenderState_Canceled, SenderState_Deleted}) {
        second->ping(kind, kDestinationId, t.id);
        // The announcement is applied in the pass that answered it; a job runs after that pass.
        ASSERT_TRUE(receiver->runOnThread([] {}));
        const Receiver::SessionProbe p = firstSession();
        EXPECT_EQ(T::State_Active, p.state) << "after kind " << int(kind);
        EXPECT_EQ(SenderState_None, p.senderState) << "after kind " << int(kind);
    }
    expectManifestRefused();
    expectFirstCompletes();
}

// Its refused session must not make the part-file list its own: its cancel deletes nothing,
// and the first sender's cancel still deletes the part files.
TEST_P(ReceiverSecondSenderTest, LeavesThePartFilesToTheFirstSendersCancel) {
    expectManifestRefused();
    const ReceiverLifetimeManager& lifetime = receiver->lifetimeForTest();
    ASSERT_EQ(2u, partFiles(t.dst).size());
    second->ping(PingKindFileList, kDestinationId, t.id);
    EXPECT_TRUE(eventuallyWithinMs(
        [&] { return lifetime.counters().cleanupsRefusedSender.load() == 1; }, kWaitMs));
    EXPECT_EQ(0u, lifetime.counters().partFilesRemoved.load());
    EXPECT_EQ(2u, partFiles(t.dst).size());

    const AsyncResponse<std::string> failed = first->failTransfer(kDestinationId, t.id, "by test");
    ASSERT_TRUE(failed.success) << failed.message;
    EXPECT_TRUE(eventuallyWithinMs(
        [&] { return lifetime.counters().partFilesRemoved.load() == 2; }, kWaitMs))
        << "refused cleanups: " << lifetime.counters().cleanupsRefusedSender.load();
    EXPECT_TRUE(partFiles(t.dst).empty());
    EXPECT_EQ(1u, lifetime.counters().cleanupsRefusedSender.load());
}

// --- The finished table. ------------------------------------------------------------------------

// A completed transfer leaves its record and no session. "Deleted" from another address leaves
// the record; the sender's own deletion removes it.
TEST_F(ReceiverSessionsTest, AFinishedRecordGoesOnlyWithItsOwnSendersDeletion) {
    Receiver& receiver = startReceiver(true);
    const TestTransfer t = makeTransfer("finished", {300000, 0, 256});
    const Identity senderKey = makeIdentity();
    Sender& sender = startSender(receiver.localAddress(), &senderKey);
    send(sender, t);
    ASSERT_TRUE(completes(sender, t));
    expectSameTree(t);
    const ReceiverFinishedTable& finished = *receiver.finishedTable();
    EXPECT_TRUE(eventuallyWithinMs([&] { return receiver.sessionCount() == 0; }, kWaitMs));
    ASSERT_TRUE(finished.contains(t.id));
    EXPECT_EQ(1u, finished.size());
    EXPECT_EQ(2u, receiver.counters().sessionsCompleted.load());
    // With the last session gone the heap gave its free pages back.
    EXPECT_GE(receiver.counters().idleMemoryReleases.load(), 1u);

    RawSender elsewhere(makeIdentity(), kOtherLoopback, receiver.localAddress());
    elsewhere.ping(SenderState_Deleted, kDestinationId, t.id);
    ASSERT_TRUE(receiver.runOnThread([] {}));
    EXPECT_TRUE(finished.contains(t.id));

    const Outcome<bool> deleted =
        sender.deleteTransfer(kDestinationId, t.id, false, w4::wallClockMicros(), 0);
    ASSERT_TRUE(deleted.success) << deleted.message;
    EXPECT_TRUE(eventuallyWithinMs([&] { return !finished.contains(t.id); }, kWaitMs));
    EXPECT_EQ(0u, finished.size());
}

// --- Pre-emption. ------------------------------------------------------------------------------

// Two raw senders open sessions of one transfer, the newer once the older receives files (and,
// in some rows, after the older fell silent). Only the same key may take the transfer over.
class ReceiverPreemptionTest : public ReceiverSessionsTest {
protected:
    void SetUp() override {
        gClockStep = 0;
        w4::setClockSourcesForTest(&steppedMonotonic, nullptr);
        ReceiverSessionsTest::SetUp();
    }
    void TearDown() override {
        ReceiverSessionsTest::TearDown();
        w4::setClockSourcesForTest(nullptr, nullptr);
        gClockStep = 0;
    }

    struct Row {
        const char* name;
        bool sameKey;
        bool olderSilent;  // past the silence limit before the newer session comes
        bool progressChecks = false;  // what moves the newer manifest through its job
        // Expected:
        bool newerAccepted = true;
        bool olderKept = true;
        u32 olderState = T::State_Active;
    };

    // The older session from one raw sender, then (the clock stepped past its silence, when
    // asked) the newer one from a sender that restarted on another port, with the same key or
    // another.
    void runRow(const Row& row) {
        SCOPED_TRACE(row.name);
        Receiver& receiver = startReceiver(true);
        const TestTransfer t = makeTransfer("row" + std::to_string(++mRows), {5000});
        const std::string& manifest = t.manifests.manifests[0].write;
        auto inFileMode = [&receiver](const RawSender& s, u16 id, u32 state) {
            return [&receiver, &s, id, state] {
                const auto p = sessionsAt(receiver, s.address(), id);
                return p.size() == 1 && p[0].mode == T::FileMode && p[0].state == state;
            };
        };

        RawSender older(olderKey, kLoopback, receiver.localAddress());
        ErrorReply error;
        ASSERT_TRUE(older.openSession(3, manifest, inFileMode(older, 3, T::State_Active), &error));
        ASSERT_FALSE(error.received) << error.senderText;
        if (row.olderSilent) {
            gClockStep += 61000000;
            ASSERT_TRUE(eventuallyWithinMs(inFileMode(older, 3, T::State_Inactive), kWaitMs));
        }

        RawSender newer(row.sameKey ? olderKey : otherKey, kLoopback, receiver.localAddress());
        ASSERT_TRUE(newer.openSession(4, manifest, inFileMode(newer, 4, T::State_Active), &error,
                                      row.progressChecks));
        const ReceiverCounters& c = receiver.counters();
        if (row.newerAccepted) {
            EXPECT_FALSE(error.received) << error.senderText;
            EXPECT_EQ(0u, c.sessionsRefusedOtherSender.load());
        } else {
            EXPECT_TRUE(error.received);
            EXPECT_EQ(ErrorCode_Session, error.code);
            EXPECT_EQ(kOtherSenderText, error.text);
            const auto refused = sessionsAt(receiver, newer.address(), 4);
            ASSERT_EQ(1u, refused.size());
            EXPECT_EQ(T::State_Error, refused[0].state);
            EXPECT_EQ(1u, c.sessionsRefusedOtherSender.load());
        }
        const auto olderNow = sessionsAt(receiver, older.address(), 3);
        ASSERT_EQ(row.olderKept ? 1u : 0u, olderNow.size());
        if (row.olderKept) {
            EXPECT_EQ(row.olderState, olderNow[0].state);
        }
        EXPECT_EQ(row.olderState == T::State_Preempted ? 1u : 0u, c.sessionsPreempted.load());
        EXPECT_EQ(row.olderKept ? 0u : 1u, c.sessionsRemoved.load());

        // The clock stays stepped: it must never go back while engines run.
        receivers.back()->stop();
        receivers.pop_back();
    }

    const Identity olderKey = makeIdentity();
    const Identity otherKey = makeIdentity();
    u32 mRows = 0;
};

TEST_F(ReceiverPreemptionTest, OnlyTheSameSendersNewerSessionTakesATransferOver) {
    const Row rows[] = {
        {"same key, older active", true, false, false, true, true, T::State_Preempted},
        {"same key, older inactive", true, true, false, true, false, 0},
        {"other key, older active", false, false, false, false, true, T::State_Active},
        {"other key, older inactive", false, true, false, false, true, T::State_Inactive},
    };
    for (const Row& row : rows)
        runRow(row);
}

// A sender waiting for its manifest's judgement sends progress checks; the manifest accepted on
// one must meet the same refusal.
TEST_F(ReceiverPreemptionTest, AnotherSendersManifestJudgedOnAProgressCheckIsRefusedToo) {
    runRow({"other key, older active, progress checks", false, false, true, false, true,
            T::State_Active});
}

} // namespace
} // namespace vq
