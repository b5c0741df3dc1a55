// The receiver session: its snapshot, the check before dispatch, states and time limits,
// error recording, and manifest receipt, over a real file manager, writer and manifest
// processor in a temp dir, answering through a capture socket.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include <gtest/gtest.h>

#include "arch/alarm.h"
#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "server/destinations/destinationmanager.h"
#include "server/cloud/s3manager.h"
#include "server/cloud/uploadregistry.h"
#include "server/cloud/uploadtransfer.h"
#include "server/events/triggermanager.h"
#include "server/manifests/manifest.h"
#include "server/net/manifeststream.h"
#include "server/net/packetcheck.h"
#include "server/framework/requestprocessor.h"
#include "server/net/datagramsender.h"
#include "server/receiver/receiverstaging.h"
#include "server/receiverengine/receiverfilewriter.h"
#include "server/receiverengine/receiverrpc.h"
#include "server/receiverengine/receiversource.h"
#include "server/receiverengine/receivertransfer.h"
#include "server/receiverengine/receivertransferrecord.h"
#include "server/users/sandbox.h"
#include "server/users/superusers.h"
#include "support/logcapture.h"
#include "support/testsupport.h"

namespace vq {

struct ReceiverTransferForTest {
    struct Fields {
        u32 state;
        u32 mode;
        double progress;
        double rate;
    };
    static void set(ReceiverTransfer& t, const Fields& f,
                    std::shared_ptr<ReceiverTransfer::TransferInfo> info) {
        t.mState = f.state;
        t.mMode = f.mode;
        t.mProgress = f.progress;
        t.mRate = f.rate;
        t.mLastSendTime = 900;
        t.mLastRecvTime = 1000;
        t.mLastErrorTime = 800;
        t.mErrorMessage = "disk full";
        t.mTransferInfo = std::move(info);
    }

    // The manifest stream as the block path leaves it: every block written, each under a
    // cipher that encrypts or not.
    static void receiveStream(ReceiverTransfer& t, const std::vector<u8>& stream, bool encrypted) {
        ASSERT_TRUE(t.prepareManifestStream(static_cast<u32>(stream.size())));
        for (u64 b = 0; b < t.mManifestStream.blockCount(); ++b) {
            std::vector<u8> block(DataStream::BLOCK_SIZE, 0);
            const u64 offset = b * DataStream::BLOCK_SIZE;
            std::copy(stream.begin() + offset,
                      stream.begin() + std::min<u64>(stream.size(), offset + block.size()),
                      block.begin());
            ASSERT_TRUE(t.mManifestStream.writeBlock(static_cast<u32>(b), block.data()).ok());
        }
        t.mManifestEncrypted = encrypted;
    }
    // Manifest processing as a data packet asks for it, until the job has been judged.
    static i32 processManifest(ReceiverTransfer& t, u64 now) {
        t.mNow = now;
        i32 r = t.processManifest(now);
        for (int i = 0; r == ReceiverTransfer::Result_Ignore && t.mManifestJob && i < 5000; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            r = t.processManifest(now);
        }
        return r;
    }
    static i32 progressCheck(ReceiverTransfer& t, u64 now) {
        t.mNow = now;
        i32 r = t.onProgressCheckPacket(now);
        for (int i = 0; r == ReceiverTransfer::Result_Ignore && t.mManifestJob && i < 5000; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            r = t.onProgressCheckPacket(now);
        }
        return r;
    }
    static i32 processManifestOnce(ReceiverTransfer& t, u64 now) {
        t.mNow = now;
        return t.processManifest(now);
    }
    static i32 activate(ReceiverTransfer& t, u64 now) {
        t.mNow = now;
        return t.activate(now);
    }
    static void setError(ReceiverTransfer& t, u64 now, u8 code, const std::string& message) {
        t.mNow = now;
        t.setError(code, message);
    }
    static void setTimes(ReceiverTransfer& t, u64 recv, u64 send) {
        t.mLastRecvTime = recv;
        t.mLastSendTime = send;
    }
    static void setMode(ReceiverTransfer& t, u32 mode) { t.mMode = mode; }
    static void setBlocksReceived(ReceiverTransfer& t, u32 blocks) { t.mBlocksReceived = blocks; }
    static void setLastAckReady(ReceiverTransfer& t, bool ready) { t.mLastAckReady = ready; }
    // Blocks received that no ack has reported yet.
    static void addNewRange(ReceiverTransfer& t, u32 start, u32 end) {
        (void)addBlockRange(t.mNewRanges, start, end);
    }
    static void setUpload(ReceiverTransfer& t, std::shared_ptr<s3::UploadTransfer> upload) {
        t.mCloudUpload = std::move(upload);
    }
    static const std::shared_ptr<s3::UploadTransfer>& upload(const ReceiverTransfer& t) {
        return t.mCloudUpload;
    }
    static u64 parkedUploadId(const ReceiverTransfer& t) { return t.mCloudUploadId; }
    static const CreateFilesTask& createFilesTask(const ReceiverTransfer& t) {
        return *t.mCreateFilesTask;
    }
    static double rate(const ReceiverTransfer& t) { return t.mRate; }
    static u32 trackedBlocks(const ReceiverTransfer& t) {
        u32 n = 0;
        for (u32 b = 0; b < 100000; ++b)
            n += t.mRangeTracker.contains(b) ? 1 : 0;
        return n;
    }
};

namespace {

using Fields = ReceiverTransferForTest::Fields;

const NetAddress kSender(0x0A010203, 4000);
// The S3 manager's client purge needs the alarm thread.
const bool kAlarmsRunning = w4::AlarmManager::initialize();

// The receiver's socket as the tests see it: every datagram sent, with its channel value.
class CaptureReplies : public DatagramReplySender {
public:
    struct Sent {
        std::vector<u8> bytes;
        NetAddress to;
        u32 channel;
    };
    std::vector<Sent> sent;
    i64 sendTo(const u8* data, u32 length, const NetAddress& to, u32 channel) override {
        sent.push_back({std::vector<u8>(data, data + length), to, channel});
        return length;
    }
    u32 payloadSize() const override { return 1200; }
    bool isSecure() const override { return false; }
    u32 socketError() const override { return 0; }
    std::string resultText(i64) const override { return "?"; }
};

// What the receiver engine gives its sessions: the writer, a started "recv proc" processor,
// staging, RPC, the capture socket and the sender's source record, with the trigger manager
// and user state the create-files task and the manifest loader expect.
class SessionFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(nullptr, TriggerManager::sManager);
        TriggerManager::sManager = new TriggerManager();
        Superusers::resetForTest();
        SandboxMappings::resetForTest();
        User::initialize("", {}, {});
        resetThreadImpersonationName();
        ASSERT_TRUE(processor.start(1, "recv proc"));
        context.fileWriter = &writer;
        context.manifestProcessor = &processor;
        context.staging = &staging;
        context.rpc = &rpc;
        context.replies = &replies;
        context.instanceId = 0x1234;
    }
    void TearDown() override {
        processor.stop();
        (void)revertThreadImpersonation();
        Superusers::resetForTest();
        SandboxMappings::resetForTest();
        delete TriggerManager::sManager;
        TriggerManager::sManager = nullptr;
    }

    std::unique_ptr<ReceiverTransfer> make(u64 now = 1000) {
        return std::make_unique<ReceiverTransfer>(PacketSource{kSender, 8886, 7}, context,
                                                  &source, now);
    }

    qvtest::TempDir tmp;
    ReceiverFileWriter writer;
    RequestProcessor processor{true};
    ReceiverStaging staging{tmp.path()};
    DestinationManager destinations{0x77, nullptr, nullptr};
    ReceiverRPC rpc{&staging, &destinations};
    CaptureReplies replies;
    ReceiverSource source{kSender, 0};
    ReceiverTransferContext context;
};

using ReceiverTransferSnapshot = SessionFixture;

std::shared_ptr<ReceiverTransfer::TransferInfo> sampleInfo() {
    auto i = std::make_shared<ReceiverTransfer::TransferInfo>();
    i->transferId = "00000000000000012000000000000007";
    i->sourceAddr = "10.1.2.3";
    i->sourcePort = 4000;
    i->destPath = "/srv/in";
    i->size = 5000000000;
    i->startTime = 1700000000000000;
    i->filePaths = {"a.bin"};
    i->fileSizes = {5000000000};
    return i;
}

// A snapshot as the API shows it, with both clocks fixed: monotonic 1000 is wall 1.7e15.
std::string snapshotText(const ReceiverTransfer& t, bool withInfo) {
    ReceiverTransfer::TransferState s;
    t.getTransferState(&s, withInfo);
    w4::json::Writer w;
    ReceiverTransfer::writeTransferState(w, s, 1000, 1700000000000000);
    return w.getString();
}

TEST_F(ReceiverTransferSnapshot, StatusOfEveryState) {
    struct Row {
        u32 state;
        u32 status;
        const char* name;
    };
    const Row rows[] = {
        {ReceiverTransfer::State_Inactive, 0, "stalled"},
        {ReceiverTransfer::State_Active, 1, "receiving"},
        {ReceiverTransfer::State_Error, 3, "error"},
        {ReceiverTransfer::State_Complete, 2, "complete"},
        {ReceiverTransfer::State_Preempted, 1, "receiving"},
        {ReceiverTransfer::State_Suspended, 5, "suspended"},
        {ReceiverTransfer::State_Canceled, 4, "canceled"},
        {ReceiverTransfer::State_Deleted, 3, "error"},
    };
    for (u32 i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        EXPECT_EQ(r.state, i);  // the state values are the table's positions
        EXPECT_EQ(ReceiverTransfer::statusOfState(r.state), r.status) << r.state;
        auto session = make();
        ReceiverTransfer& t = *session;
        ReceiverTransferForTest::set(t, {r.state, ReceiverTransfer::FileMode, 0.5, 8.0},
                                     sampleInfo());
        ReceiverTransfer::TransferState s;
        t.getTransferState(&s, false);
        EXPECT_EQ(s.status, r.status) << r.state;
        EXPECT_STREQ(receiverTransferStatusName(s.status), r.name);
    }
    EXPECT_EQ(ReceiverTransfer::ManifestMode, 0u);
    EXPECT_EQ(ReceiverTransfer::FileMode, 1u);
    EXPECT_EQ(ReceiverTransfer::WaitFilesMode, 2u);
    EXPECT_EQ(ReceiverTransfer::CompleteMode, 3u);
    EXPECT_EQ(ReceiverTransfer::RPCMode, 5u);
}

// Before the manifest is accepted the snapshot shows no info, even when asked and even when
// the session holds one, and no progress; every field of a reused snapshot is replaced.
TEST_F(ReceiverTransferSnapshot, ManifestModeSnapshotHasNoInfoNorProgress) {
    auto session = make();
    ReceiverTransfer& t = *session;
    ReceiverTransferForTest::set(t, {ReceiverTransfer::State_Active, ReceiverTransfer::ManifestMode,
                                     0.5, 8.0},
                                 sampleInfo());
    ReceiverTransfer::TransferState s;
    s.progress = 0.9;
    s.rate = 3;
    s.totalSize = 7;
    s.info = sampleInfo();
    t.getTransferState(&s, true);
    EXPECT_EQ(s.status, ReceiverTransferStatus_Receiving);
    EXPECT_EQ(s.progress, 0);
    EXPECT_EQ(s.rate, 0);
    EXPECT_EQ(s.totalSize, 0u);
    EXPECT_EQ(s.info, nullptr);
    EXPECT_TRUE(s.getTransferInfo);
    EXPECT_EQ(s.lastSendTime, 900u);
    EXPECT_EQ(s.lastRecvTime, 1000u);
    EXPECT_EQ(s.lastErrorTime, 800u);
    EXPECT_EQ(s.lastErrorMsg, "disk full");

    w4::JsonReader reader(false);
    ASSERT_TRUE(reader.parse(snapshotText(t, true)));
    const w4::JsonNode& n = reader.root();
    EXPECT_EQ(n["transferId"].string(), "");
    EXPECT_EQ(n["sourceIP"].string(), "");
    EXPECT_EQ(n["totalSize"].uintValue(), 0u);
    EXPECT_EQ(n.find("info"), nullptr);
    EXPECT_EQ(n["progress"].doubleValue(), 0);
    EXPECT_EQ(n["rate"].doubleValue(), 0);
    EXPECT_EQ(n["lastSendTime"].uintValue(), 1700000000000000u - 100);
    EXPECT_EQ(n["lastErrorTime"].uintValue(), 1700000000000000u - 200);
    EXPECT_EQ(n["lastErrorMsg"].string(), "disk full");
}

// Past the manifest the snapshot reports progress and rate and its own copy of the info: a
// later change of the session's record is not seen through a snapshot already taken.
TEST_F(ReceiverTransferSnapshot, SnapshotPastTheManifestCopiesTheInfo) {
    for (u32 mode : {ReceiverTransfer::FileMode, ReceiverTransfer::WaitFilesMode,
                     ReceiverTransfer::CompleteMode}) {
        SCOPED_TRACE(mode);
        const auto info = sampleInfo();
        auto session = make();
        ReceiverTransfer& t = *session;
        ReceiverTransferForTest::set(t, {ReceiverTransfer::State_Active, mode, 0.25, 812.5}, info);
        ReceiverTransfer::TransferState s;
        t.getTransferState(&s, true);
        EXPECT_EQ(s.progress, 0.25);
        EXPECT_EQ(s.rate, 812.5);
        EXPECT_EQ(s.totalSize, 5000000000u);
        ASSERT_NE(s.info, nullptr);
        EXPECT_NE(s.info, info);
        EXPECT_EQ(*s.info, *info);
        info->endTime = 1700000000500000;
        EXPECT_EQ(s.info->endTime, TRANSFER_TIME_UNSET);
    }

    auto session = make();
    ReceiverTransfer& t = *session;
    ReceiverTransferForTest::set(t, {ReceiverTransfer::State_Active, ReceiverTransfer::FileMode,
                                     0.25, 812.5},
                                 sampleInfo());
    for (bool withInfo : {true, false}) {
        w4::JsonReader reader(false);
        ASSERT_TRUE(reader.parse(snapshotText(t, withInfo)));
        const w4::JsonNode& n = reader.root();
        EXPECT_EQ(n["transferId"].string(), "00000000000000012000000000000007");
        EXPECT_EQ(n["sourceIP"].string(), "10.1.2.3");
        EXPECT_EQ(n["destinationPath"].string(), "/srv/in");
        EXPECT_EQ(n["status"].string(), "receiving");
        EXPECT_EQ(n["progress"].doubleValue(), 0.25);
        EXPECT_EQ(n["rate"].doubleValue(), 812.5);
        EXPECT_EQ(n.find("info") != nullptr, withInfo);
    }
}

// --- The check before dispatch, states and time limits. ------------------------------------

using ReceiverSessionCore = SessionFixture;

constexpr u64 kSecond = 1000000;

PacketHeader packetOf(u8 type) {
    return PacketHeader{ProtocolVersion, type, 7, 0};
}

TEST_F(ReceiverSessionCore, ConstructionCountsAnInactiveSessionAndDestructionItsFinalState) {
    source.sessionErrorNotices[7] = 5;
    source.sessionErrorNotices[8] = 5;
    {
        auto t = make();
        EXPECT_EQ(source.inactiveSessions, 1u);
        EXPECT_EQ(source.sessionErrorNotices.count(7), 0u);  // a session exists now
        EXPECT_EQ(source.sessionErrorNotices.count(8), 1u);
        EXPECT_EQ(ReceiverTransferForTest::activate(*t, 2000), ReceiverTransfer::Result_Handled);
        EXPECT_EQ(source.inactiveSessions, 0u);
        EXPECT_EQ(source.activeSessions, 1u);
        ReceiverTransferForTest::setError(*t, 3000, ErrorCode_DestinationIo, "disk gone");
        EXPECT_EQ(source.activeSessions, 0u);
        EXPECT_EQ(source.errorSessions, 1u);
    }
    EXPECT_EQ(source.errorSessions, 0u);
    EXPECT_EQ(source.inactiveSessions + source.activeSessions + source.completeSessions, 0u);
}

// The rules in their order: a failed session repeats its error, finished ones drop, other
// packets go on, and a manifest packet must fit the stream the session is receiving.
TEST_F(ReceiverSessionCore, CheckBeforeDispatch) {
    struct Row {
        const char* name;
        u32 state;
        u32 mode;
        u8 senderState;
        u8 type;
        u32 manifestSize;  // the session's stream is 1000 bytes
        u32 expect;
    };
    const u32 Manifest = Packet_Manifest, Files = Packet_FileBlock;
    const Row rows[] = {
        {"error", ReceiverTransfer::State_Error, ReceiverTransfer::FileMode, 0, Files, 0,
         ReceiverTransfer::Check_ErrorDue},
        {"complete", ReceiverTransfer::State_Complete, ReceiverTransfer::CompleteMode, 0, Files, 0,
         ReceiverTransfer::Check_Drop},
        {"pre-empted", ReceiverTransfer::State_Preempted, ReceiverTransfer::FileMode, 0, Manifest,
         1000, ReceiverTransfer::Check_Drop},
        {"file data", ReceiverTransfer::State_Inactive, ReceiverTransfer::ManifestMode, 4, Files,
         0, ReceiverTransfer::Check_Dispatch},
        {"active, past the manifest", ReceiverTransfer::State_Active, ReceiverTransfer::FileMode,
         0, Manifest, 1000, ReceiverTransfer::Check_Drop},
        {"active, same size", ReceiverTransfer::State_Active, ReceiverTransfer::ManifestMode, 0,
         Manifest, 1000, ReceiverTransfer::Check_Dispatch},
        {"active, other size", ReceiverTransfer::State_Active, ReceiverTransfer::ManifestMode, 0,
         Manifest, 999, ReceiverTransfer::Check_ErrorDue},
        {"idle, past the manifest", ReceiverTransfer::State_Suspended, ReceiverTransfer::FileMode,
         0, Manifest, 1000, ReceiverTransfer::Check_Replace},
        {"idle, other size", ReceiverTransfer::State_Inactive, ReceiverTransfer::ManifestMode, 0,
         Manifest, 999, ReceiverTransfer::Check_Replace},
        {"idle, deleted by the sender", ReceiverTransfer::State_Inactive,
         ReceiverTransfer::ManifestMode, 4, Manifest, 1000, ReceiverTransfer::Check_Replace},
        {"idle, same size", ReceiverTransfer::State_Inactive, ReceiverTransfer::ManifestMode, 2,
         Manifest, 1000, ReceiverTransfer::Check_Dispatch},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qvtest::LogCapture log(w4::LogLevel_Error);
        auto t = make();
        ASSERT_TRUE(t->prepareManifestStream(1000));
        ReceiverTransferForTest::set(*t, {row.state, row.mode, 0, 0}, nullptr);
        t->setSenderState(row.senderState);
        EXPECT_EQ(t->checkPacket(packetOf(row.type), row.manifestSize, 5 * kSecond), row.expect);
        if (row.manifestSize == 999 && row.state == ReceiverTransfer::State_Active) {
            EXPECT_EQ(t->state(), ReceiverTransfer::State_Error);
            EXPECT_EQ(t->errorCode(), ErrorCode_Session);
            EXPECT_TRUE(t->isErrorPacketPending());
            EXPECT_EQ(log.texts(), (std::vector<std::string>{"Session error: Inconsistent manifest."}));
        }
    }
}

// Every packet to a failed session records the error again; the packet goes out at most
// once a second and the first error's code and message stay.
TEST_F(ReceiverSessionCore, AnErrorIsRepeatedAtMostOnceASecond) {
    auto t = make();
    ReceiverTransferForTest::setError(*t, 10 * kSecond, ErrorCode_DestinationIo, "disk gone");
    ASSERT_TRUE(t->isErrorPacketPending());
    t->clearErrorPacketPending();
    struct Step {
        u64 at;
        bool pending;
    };
    const Step steps[] = {{10 * kSecond + 500000, false},
                          {11 * kSecond, false},
                          {11 * kSecond + 1, true},
                          {11 * kSecond + 900000, false},
                          {12 * kSecond + 2, true}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at);
        EXPECT_EQ(t->checkPacket(packetOf(Packet_FileBlock), 0, step.at),
                  ReceiverTransfer::Check_ErrorDue);
        EXPECT_EQ(t->isErrorPacketPending(), step.pending);
        t->clearErrorPacketPending();
    }
    ReceiverTransferForTest::setError(*t, 20 * kSecond, ErrorCode_Internal, "other");
    EXPECT_EQ(t->errorCode(), ErrorCode_DestinationIo);
    EXPECT_EQ(t->errorMessage(), "disk gone");
    // Each packet renewed the last receive time: the session lives 300 s past the last one.
    EXPECT_EQ(t->checkTimeouts(20 * kSecond + 299 * kSecond), 1000);
}

// 59 s of silence leave an active session alone; at 60 s it stops, by what the sender said.
TEST_F(ReceiverSessionCore, SilenceStopsAnActiveSessionAfterSixtySeconds) {
    struct Row {
        u8 senderState;
        u32 state;
        u32 status;
    };
    const Row rows[] = {
        {SenderState_None, ReceiverTransfer::State_Inactive, ReceiverTransferStatus_Stalled},
        {SenderState_Suspended, ReceiverTransfer::State_Suspended, ReceiverTransferStatus_Suspended},
        {SenderState_Canceled, ReceiverTransfer::State_Canceled, ReceiverTransferStatus_Canceled},
        {SenderState_Deleted, ReceiverTransfer::State_Deleted, ReceiverTransferStatus_Error},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.state);
        qvtest::LogCapture log(w4::LogLevel_Info);
        auto t = make(0);
        ASSERT_EQ(ReceiverTransferForTest::activate(*t, kSecond), ReceiverTransfer::Result_Handled);
        t->setSenderState(row.senderState);
        EXPECT_GE(t->checkTimeouts(kSecond + 59 * kSecond), 0);
        EXPECT_EQ(t->state(), ReceiverTransfer::State_Active);
        EXPECT_EQ(t->checkTimeouts(kSecond + 60 * kSecond), -1);
        EXPECT_EQ(t->state(), row.state);
        EXPECT_EQ(source.activeSessions, 0u);
        EXPECT_EQ(source.inactiveSessions, 1u);
        ReceiverTransfer::TransferState s;
        t->getTransferState(&s, false);
        EXPECT_EQ(s.status, row.status);
        EXPECT_TRUE(log.contains("Stopping session since no packets were received in 60.000000 seconds."));
        // Silent states need no wake-up; a block makes the session active again.
        EXPECT_EQ(t->checkTimeouts(kSecond + 100 * kSecond), -1);
        if (row.state != ReceiverTransfer::State_Canceled) {
            EXPECT_EQ(ReceiverTransferForTest::activate(*t, 200 * kSecond),
                      ReceiverTransfer::Result_Handled);
            EXPECT_EQ(t->state(), ReceiverTransfer::State_Active);
        }
    }
}

// A suspended session parks its upload in the registry; activation takes it back, and fails
// the session with code 15 when the registry let it go meanwhile.
TEST_F(ReceiverSessionCore, AParkedUploadIsTakenBackOrTheSessionFails) {
    ASSERT_TRUE(kAlarmsRunning);
    S3Manager s3;
    ASSERT_TRUE(s3.initCloudCache("", 64 * s3::CHUNK_SIZE, 2 * s3::CHUNK_SIZE,
                                  8 * s3::CHUNK_SIZE, 1, 1)
                    .success);
    context.s3Manager = &s3;
    for (bool lost : {false, true}) {
        SCOPED_TRACE(lost);
        auto t = make(0);
        auto upload = std::make_shared<s3::UploadTransfer>(User::makeAnonymousUser(), 0, 0, 0,
                                                           nullptr);
        ReceiverTransferForTest::setUpload(*t, upload);
        ASSERT_EQ(ReceiverTransferForTest::activate(*t, kSecond), ReceiverTransfer::Result_Handled);
        t->setSenderState(SenderState_Suspended);
        EXPECT_EQ(t->checkTimeouts(61 * kSecond), -1);
        ASSERT_EQ(t->state(), ReceiverTransfer::State_Suspended);
        EXPECT_EQ(ReceiverTransferForTest::upload(*t), nullptr);
        EXPECT_EQ(ReceiverTransferForTest::parkedUploadId(*t), upload->uploadId());
        EXPECT_EQ(s3.uploadRegistry()->size(), 1u);
        if (lost) {
            ASSERT_TRUE(s3.uploadRegistry()->remove(upload));
        }
        const i32 r = ReceiverTransferForTest::activate(*t, 70 * kSecond);
        EXPECT_EQ(s3.uploadRegistry()->size(), 0u);
        EXPECT_EQ(ReceiverTransferForTest::parkedUploadId(*t), 0u);
        if (lost) {
            EXPECT_EQ(r, ReceiverTransfer::Result_ErrorDue);
            EXPECT_EQ(t->state(), ReceiverTransfer::State_Error);
            EXPECT_EQ(t->errorCode(), ErrorCode_NotResumable);
            EXPECT_EQ(t->errorMessage(),
                      "Transfer cannot be resumed: underlying file system does not allow resuming");
        } else {
            EXPECT_EQ(r, ReceiverTransfer::Result_Handled);
            EXPECT_EQ(t->state(), ReceiverTransfer::State_Active);
            EXPECT_EQ(ReceiverTransferForTest::upload(*t), upload);
        }
    }
}

TEST_F(ReceiverSessionCore, FinishedSessionsExpireThreeHundredSecondsAfterTheirLastPacket) {
    for (u32 state : {ReceiverTransfer::State_Complete, ReceiverTransfer::State_Error}) {
        SCOPED_TRACE(state);
        auto t = make(0);
        ReceiverTransferForTest::set(*t, {state, ReceiverTransfer::CompleteMode, 0, 0}, nullptr);
        ReceiverTransferForTest::setTimes(*t, 10 * kSecond, 10 * kSecond);
        struct Step {
            u64 elapsed;
            i32 expect;
        };
        const Step steps[] = {{0, 300000}, {1, 300000}, {999, 300000}, {1000, 299999},
                              {123456789, 176544}, {299999999, 1}, {300000000, -2}};
        for (const Step& step : steps)
            EXPECT_EQ(t->checkTimeouts(10 * kSecond + step.elapsed), step.expect) << step.elapsed;
    }
    // A completed session's packets are dropped without renewing its time.
    auto t = make(0);
    ReceiverTransferForTest::set(*t, {ReceiverTransfer::State_Complete, ReceiverTransfer::CompleteMode, 0, 0},
                                 nullptr);
    ReceiverTransferForTest::setTimes(*t, 10 * kSecond, 10 * kSecond);
    for (u64 at = 11; at < 310; at += 7)
        EXPECT_EQ(t->checkPacket(packetOf(Packet_ProgressCheck), 0, at * kSecond),
                  ReceiverTransfer::Check_Drop);
    EXPECT_EQ(t->checkTimeouts(310 * kSecond), -2);
}

TEST_F(ReceiverSessionCore, AcknowledgementDueTimes) {
    struct Row {
        u32 mode;
        u64 since;  // since the last send
        bool fresh;  // blocks received since the last ack
        i32 expect;
        bool held = false;  // the last ack told the sender to hold back
    };
    const Row rows[] = {
        {ReceiverTransfer::WaitFilesMode, 200000, false, 300},
        {ReceiverTransfer::RPCMode, 200000, false, 300},
        {ReceiverTransfer::WaitFilesMode, 499001, false, 1},
        {ReceiverTransfer::WaitFilesMode, 500000, false, 0},
        {ReceiverTransfer::FileMode, 200000, false, 800},
        {ReceiverTransfer::ManifestMode, 999999, false, 1},
        {ReceiverTransfer::FileMode, 1000000, false, 0},
        {ReceiverTransfer::FileMode, 5000000, false, 0},
        // New file or manifest data is acknowledged 10 ms after the last ack: a new connection
        // sends slowly until its first ack. Elsewhere it waits.
        {ReceiverTransfer::FileMode, 3000, true, 7},
        {ReceiverTransfer::FileMode, 10000, true, 0},
        {ReceiverTransfer::ManifestMode, 3000, true, 7},
        {ReceiverTransfer::ManifestMode, 10000, true, 0},
        {ReceiverTransfer::WaitFilesMode, 3000, true, 497},
        // A sender held back hears within 10 ms that it may send again.
        {ReceiverTransfer::FileMode, 3000, false, 7, true},
        {ReceiverTransfer::FileMode, 200000, false, 0, true},
    };
    for (const Row& row : rows) {
        auto t = make(0);
        ReceiverTransferForTest::set(*t, {ReceiverTransfer::State_Active, row.mode, 0, 0}, nullptr);
        ReceiverTransferForTest::setTimes(*t, 10 * kSecond, 10 * kSecond);
        if (row.fresh)
            ReceiverTransferForTest::addNewRange(*t, 5, 9);
        ReceiverTransferForTest::setLastAckReady(*t, !row.held);
        EXPECT_EQ(t->checkTimeouts(10 * kSecond + row.since), row.expect)
            << row.mode << " " << row.since << " " << row.fresh;
    }
}

// A pre-empted session waits 60 s for silence, then fails and expires like any error.
TEST_F(ReceiverSessionCore, APreemptedSessionFailsAfterSixtySecondsOfSilence) {
    auto t = make(0);
    ReceiverTransferForTest::set(*t, {ReceiverTransfer::State_Preempted, ReceiverTransfer::FileMode, 0, 0},
                                 nullptr);
    ReceiverTransferForTest::setTimes(*t, 10 * kSecond, 10 * kSecond);
    EXPECT_EQ(t->checkTimeouts(10 * kSecond + 30 * kSecond), 30000);
    EXPECT_EQ(t->checkTimeouts(10 * kSecond + 60 * kSecond), 60000000);
    EXPECT_EQ(t->state(), ReceiverTransfer::State_Error);
    EXPECT_EQ(t->errorCode(), ErrorCode_Session);
    EXPECT_EQ(t->checkTimeouts(10 * kSecond + 60 * kSecond + 300 * kSecond), -2);
}

// The rate is bits over milliseconds of the step. A second step at the same time keeps the
// figure instead of dividing by zero.
TEST_F(ReceiverSessionCore, TheReceiveRateSurvivesAStepOfZeroLength) {
    auto t = make(0);
    ReceiverTransferForTest::set(*t, {ReceiverTransfer::State_Active, ReceiverTransfer::ManifestMode, 0, 0},
                                 nullptr);
    ReceiverTransferForTest::setTimes(*t, 2 * kSecond, 2 * kSecond);
    ReceiverTransferForTest::setBlocksReceived(*t, 500);  // 128,000 bytes
    (void)t->checkTimeouts(2 * kSecond);
    EXPECT_DOUBLE_EQ(ReceiverTransferForTest::rate(*t), 500.0 * 256 * 8 / 2000);
    for (int i = 0; i < 2; ++i) {
        (void)t->checkTimeouts(2 * kSecond);
        EXPECT_TRUE(std::isfinite(ReceiverTransferForTest::rate(*t)));
        EXPECT_DOUBLE_EQ(ReceiverTransferForTest::rate(*t), 512.0);
    }
    ReceiverTransferForTest::setBlocksReceived(*t, 1000);
    (void)t->checkTimeouts(3 * kSecond);
    EXPECT_DOUBLE_EQ(ReceiverTransferForTest::rate(*t), 1024.0);
}

// --- Manifest receipt. ---------------------------------------------------------------------

constexpr const char* kTransferId = "0123456789abcdef20000000000000a7";

std::vector<u8> streamOf(const std::string& text) {
    std::vector<u8> stream;
    EXPECT_TRUE(encodeManifestStream(text, &stream));
    return stream;
}

// A manifest stream session: each test receives one stream and runs manifest processing as
// the first file data packet would. The credential and token checks count their calls; the
// token check gives a token user of the word `tokenWord`.
class ManifestReceipt : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        root = boost::filesystem::canonical(tmp.path()).string();
        context.credentialCheck = [this](const std::string&, const std::string&) {
            ++credentialChecks;
            return credentialsGood;
        };
        context.tokenCheck = [this](const std::string&, const std::string&,
                                    Manifest::TokenData* data) {
            ++tokenChecks;
            RootPath path;
            path.path = root;
            data->user = User::makeTokenUser(Superusers::processAccountName(),
                                             Superusers::processAccountSid(),
                                             SharedTokenSessionId{"TOKENTEXT", "s1"}, path, 0);
            data->user->setPermissions(tokenWord);
            return true;
        };
        // Credentials are used whether or not the process runs elevated.
        context.authenticationRequired = true;
    }

    // The file of fileManifest as an earlier session of a resumed set left it (the user's root
    // holds the destination path).
    void keepEarlierFile() {
        boost::filesystem::create_directories(root + root + "/dst");
        qvtest::writeFile(root + root + "/dst/f0", std::string(1000, '\0'));
    }

    // One file set of `size` bytes into <root>/dst, with these credentials.
    std::string fileManifest(u64 size, const std::string& password, const std::string& token,
                             const std::string& userName = "") {
        ManifestSet set;
        set.type = 0;
        set.destinations = {"f0"};
        set.sources = {"/nowhere/f0"};
        set.sizes = {size};
        set.times = {1000};
        set.flags = {0};
        set.indexes = {0};
        set.size = size;
        ManifestOptions options;
        options.destinationRoot = root + "/dst";
        options.transferId = kTransferId;
        options.creationTime = 1700000000000000;
        options.password = password;
        options.token = token;
        options.userName = userName;
        options.senderUser = "alice";
        options.senderToken = "SENDERTOKEN";
        return writeSetManifests(set, options, 0, 1).write;
    }

    // Receives `text` (or the raw stream) and processes it; the processing's result.
    i32 receive(ReceiverTransfer& t, const std::vector<u8>& stream, bool encrypted = true) {
        ReceiverTransferForTest::receiveStream(t, stream, encrypted);
        return ReceiverTransferForTest::processManifest(t, 2 * kSecond);
    }

    std::string root;
    int credentialChecks = 0;
    int tokenChecks = 0;
    bool credentialsGood = false;  // the credential check logs on as the process's account
    Permission tokenWord = Permission_Default;
};

// Each failure with its code, message and log line.
TEST_F(ManifestReceipt, RefusedManifests) {
    std::vector<u8> short999;
    {
        // States 1,000 bytes of text but inflates to 999: zlib itself reports success.
        const std::string text(999, 'x');
        uLongf bound = compressBound(999);
        short999.resize(4 + bound);
        ASSERT_EQ(compress(short999.data() + 4, &bound,
                           reinterpret_cast<const Bytef*>(text.data()), 999),
                  Z_OK);
        short999.resize(4 + bound);
        storeLe32(short999.data(), 1000);
    }
    const std::string rpc = std::string(R"({"v":3,"t":1,"g":32,"id":")") + kTransferId +
                            R"(","ud":{},"u":"me","p":"pw","su":"","sk":"","sm":0,"c":"x","cp":{}})";
    struct Row {
        const char* name;
        std::vector<u8> stream;
        u8 code;
        std::string message;
        std::string line;  // an ERROR line expected among the session's
    };
    const Row rows[] = {
        {"three bytes", {1, 2, 3}, ErrorCode_Session, "",
         "Session error: Manifest has an invalid size."},
        {"1,000 stated, 999 inflated", short999, ErrorCode_Session, "",
         "Session error: Manifest failed to decompress: 0."},
        {"not a manifest", streamOf("{}"), ErrorCode_InvalidManifest,
         "Failed to retrieve version.", ""},
        {"remote command", streamOf(rpc), ErrorCode_RemoteCommand, "Unknown RPC command: x",
         "Failed to run RPC command: Unknown RPC command: x"},
        {"a token without a user", streamOf(fileManifest(10, "", "T")), ErrorCode_Credentials,
         "user does not have permissions to receive files",
         "Permission error: user: " + Superusers::processAccountName() +
             " does not have permission to receive files."},
    };
    credentialsGood = true;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tokenWord = 0;
        qvtest::LogCapture log(w4::LogLevel_Error);
        auto t = make();
        EXPECT_EQ(receive(*t, row.stream), ReceiverTransfer::Result_ErrorDue);
        EXPECT_EQ(t->state(), ReceiverTransfer::State_Error);
        EXPECT_EQ(t->errorCode(), row.code);
        EXPECT_EQ(t->errorMessage(), row.message);
        EXPECT_TRUE(t->isErrorPacketPending());
        if (!row.line.empty()) {
            const std::vector<std::string> lines = log.texts();
            EXPECT_NE(std::find(lines.begin(), lines.end(), row.line), lines.end())
                << ::testing::PrintToString(lines);
        }
    }

    // A stream not yet complete: the files-complete packet that asks for processing fails it.
    qvtest::LogCapture log(w4::LogLevel_Error);
    auto t = make();
    ASSERT_TRUE(t->prepareManifestStream(1000));
    EXPECT_EQ(ReceiverTransferForTest::processManifest(*t, kSecond), ReceiverTransfer::Result_ErrorDue);
    EXPECT_EQ(t->errorCode(), ErrorCode_Session);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"Session error: Incomplete manifest."}));
}

// A password or token travels in the manifest: unless every block of the stream came under
// an encrypting cipher the manifest is refused before anything logs on, and neither secret
// reaches a log line.
TEST_F(ManifestReceipt, CredentialsMustTravelEncrypted) {
    struct Row {
        const char* name;
        std::string password;
        std::string token;
        bool encrypted;
        bool refused;
    };
    const Row rows[] = {
        {"password in the clear", "s3cret-pw", "", false, true},
        {"token in the clear", "", "TOKENTEXT", false, true},
        {"both in the clear", "s3cret-pw", "TOKENTEXT", false, true},
        {"token encrypted", "", "TOKENTEXT", true, false},
        {"password encrypted", "s3cret-pw", "", true, false},
        {"none in the clear", "", "", false, false},
    };
    credentialsGood = true;  // no logon delay for the rows that get that far
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tokenWord = Permission_Default;
        credentialChecks = tokenChecks = 0;
        qvtest::LogCapture log(0x7f);
        auto t = make();
        (void)receive(*t, streamOf(fileManifest(10, row.password, row.token, "nobody")),
                      row.encrypted);
        if (row.refused) {
            EXPECT_EQ(t->state(), ReceiverTransfer::State_Error);
            EXPECT_EQ(t->errorCode(), ErrorCode_Credentials);
            EXPECT_EQ(t->errorMessage(), "Credentials must travel encrypted.");
            EXPECT_EQ(credentialChecks + tokenChecks, 0);
        } else {
            EXPECT_NE(t->errorMessage(), "Credentials must travel encrypted.");
            EXPECT_EQ(credentialChecks + tokenChecks, 1);
        }
        EXPECT_FALSE(log.contains("s3cret-pw"));
        EXPECT_FALSE(log.contains("TOKENTEXT"));
    }
}

// The weakest cipher of the stream's blocks decides: one block in the clear is enough.
TEST_F(ManifestReceipt, TheSessionTracksTheWeakestCipherOfTheManifestBlocks) {
    const std::vector<u8> stream(600, 0x5A);  // three blocks
    struct Row {
        const char* name;
        std::vector<u32> ciphers;  // one packet of one block each
        bool encrypted;
    };
    const Row rows[] = {
        {"AES-GCM 128 and 256", {0, 1, 0}, true},
        {"one block with cipher 2", {0, 2, 1}, false},
        {"one block authenticated only (3)", {1, 1, 3}, false},
        {"one block authenticated only (4)", {4, 0, 0}, false},
        {"a plain socket", {PacketCipher_Plain, PacketCipher_Plain, PacketCipher_Plain}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto t = make();
        ASSERT_TRUE(t->prepareManifestStream(static_cast<u32>(stream.size())));
        for (u32 b = 0; b < row.ciphers.size(); ++b) {
            const PacketHeader h = packetOf(Packet_Manifest);
            ASSERT_EQ(t->beginPacket(h, 12 + 4 + 256, 600, PacketOrigin{row.ciphers[b], {}},
                                     kSecond + b),
                      SessionVerdict_Dispatch);
            (void)t->onBlock(true, b, stream.data() + 256 * b, b == 2 ? 88 : 256);
            (void)t->endPacket(true);
        }
        EXPECT_EQ(t->manifestArrivedEncrypted(), row.encrypted);
    }
}

// With credentials in use, a named user that cannot log on is refused with code 5 and its
// audit line; a superuser's word passes without the receive bit, any other word needs it.
TEST_F(ManifestReceipt, AuthenticationAndTheReceivePermission) {
    {
        qvtest::LogCapture log(w4::LogLevel_Error);
        auto t = make();
        EXPECT_EQ(receive(*t, streamOf(fileManifest(10, "pw", "", "qv_no_such_user_zz"))),
                  ReceiverTransfer::Result_ErrorDue);
        EXPECT_EQ(t->errorCode(), ErrorCode_Credentials);
        EXPECT_EQ(t->errorMessage(), "");
        EXPECT_EQ(credentialChecks, 1);
        EXPECT_TRUE(log.contains("Auth error: Failed to authenticate user: qv_no_such_user_zz."));
    }
    if (User::isServerElevated()) {
        // Elevated, the receiver logs on with the manifest's credentials even when its own
        // setting does not ask for authentication.
        context.authenticationRequired = false;
        auto t = make();
        EXPECT_EQ(receive(*t, streamOf(fileManifest(10, "pw", "", "qv_no_such_user_zz"))),
                  ReceiverTransfer::Result_ErrorDue);
        EXPECT_EQ(t->errorCode(), ErrorCode_Credentials);
        EXPECT_EQ(credentialChecks, 2);
        context.authenticationRequired = true;
    }
    struct Row {
        const char* name;
        Permission word;
        bool accepted;
    };
    const Row rows[] = {
        {"superuser without the receive bit", Permission_Superuser, true},
        {"the receive bit", Permission_ReceiveFiles, true},
        {"every bit but the receive bit", Permission_Default & ~Permission_ReceiveFiles, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tokenWord = row.word;
        auto t = make();
        const i32 r = receive(*t, streamOf(fileManifest(10, "", "TOKENTEXT")));
        if (row.accepted) {
            EXPECT_EQ(r, ReceiverTransfer::Result_Handled);
            EXPECT_EQ(t->mode(), ReceiverTransfer::FileMode);
            EXPECT_EQ(t->state(), ReceiverTransfer::State_Active);
        } else {
            EXPECT_EQ(r, ReceiverTransfer::Result_ErrorDue);
            EXPECT_EQ(t->errorCode(), ErrorCode_Credentials);
            EXPECT_EQ(t->errorMessage(), "user does not have permissions to receive files");
        }
    }
}

// An accepted file manifest: the transfer key, the log context, the transfer info with token
// identifiers in place of token texts, and a stream reset for the files.
TEST_F(ManifestReceipt, AnAcceptedFileManifest) {
    tokenWord = Permission_ReceiveFiles;
    auto t = make();
    ASSERT_EQ(receive(*t, streamOf(fileManifest(1000, "", "TOKENTEXT"))),
              ReceiverTransfer::Result_Handled);
    EXPECT_EQ(t->mode(), ReceiverTransfer::FileMode);
    EXPECT_EQ(t->transferId(), kTransferId);
    EXPECT_EQ(t->subTransferIndex(), 0u);
    EXPECT_EQ(t->logContext(),
              "[8886] 10.1.2.3:4000(7)[xfer: " + std::string(kTransferId) + "]");
    EXPECT_EQ(t->fileStreamSize(), 1000u);
    EXPECT_EQ(t->manifestStreamSize(), 0u);  // freed for the file stream
    EXPECT_EQ(t->blocksReceived(), 0u);
    ASSERT_NE(t->transferInfo(), nullptr);
    const ReceiverTransfer::TransferInfo& info = *t->transferInfo();
    EXPECT_EQ(info.transferId, kTransferId);
    EXPECT_EQ(info.sourceAddr, "10.1.2.3");
    EXPECT_EQ(info.sourcePort, 4000);
    EXPECT_EQ(info.sessionId, 7);
    EXPECT_TRUE(info.tokenUser);
    EXPECT_EQ(info.user, w4::tokenIdentifier("TOKENTEXT"));
    EXPECT_EQ(info.token, w4::tokenIdentifier("TOKENTEXT"));
    EXPECT_EQ(info.senderUser, "alice");
    EXPECT_EQ(info.senderToken, w4::tokenIdentifier("SENDERTOKEN"));
    EXPECT_EQ(info.startTime, 1700000000000000u);
    EXPECT_EQ(info.destPath, root + "/dst");
    EXPECT_EQ(info.subtransferCount, 1u);
    EXPECT_EQ(info.size, 1000u);
    EXPECT_EQ(info.filePaths, (std::vector<std::string>{"f0"}));
    EXPECT_EQ(info.fileSizes, (std::vector<u64>{1000}));
    EXPECT_EQ(info.fileErrors.size(), 1u);
    EXPECT_EQ(info.fileOverallIndexes, (std::vector<u64>{0}));
}

// Initial ranges for this receiver's instance ("by") or for any other ("bn").
TEST_F(ManifestReceipt, ResumeRangesForThisInstanceOrAnother) {
    tokenWord = Permission_ReceiveFiles;
    BlockRangeList mine, others;
    (void)addBlockRange(mine, 0, 1);
    (void)addBlockRange(others, 3, 3);
    struct Row {
        u64 instance;
        u32 blocks;
        bool block0;
    };
    for (const Row& row : {Row{0x1234, 2, true}, Row{0x9999, 1, false}}) {
        SCOPED_TRACE(row.instance);
        std::string text;
        ASSERT_TRUE(addInitialBlockRanges(&text, fileManifest(1000, "", "TOKENTEXT"),
                                          row.instance, mine, others));
        keepEarlierFile();
        auto t = make();
        ASSERT_EQ(receive(*t, streamOf(text)), ReceiverTransfer::Result_Handled);
        EXPECT_EQ(t->blocksReceived(), row.blocks);
        EXPECT_EQ(ReceiverTransferForTest::trackedBlocks(*t), row.blocks);
        EXPECT_FALSE(t->cannotResume());
    }
}

// Ranges that cover every block leave nothing to receive: the completion check runs at once,
// and the session is past FileMode without a single file block.
TEST_F(ManifestReceipt, AFullResumeGoesStraightToTheCompletionCheck) {
    tokenWord = Permission_ReceiveFiles;
    BlockRangeList all, none;
    (void)addBlockRange(all, 0, 3);
    std::string text;
    ASSERT_TRUE(addInitialBlockRanges(&text, fileManifest(1000, "", "TOKENTEXT"), 0x1234, all,
                                      none));
    keepEarlierFile();
    auto t = make();
    ASSERT_EQ(receive(*t, streamOf(text)), ReceiverTransfer::Result_Handled);
    EXPECT_EQ(t->blocksReceived(), 4u);
    EXPECT_TRUE(t->mode() == ReceiverTransfer::WaitFilesMode ||
                t->mode() == ReceiverTransfer::CompleteMode)
        << t->mode();
    EXPECT_EQ(t->state(), ReceiverTransfer::State_Active);
}

// The sender's progress check may be what makes the session judge a fully resumed manifest.
TEST_F(ManifestReceipt, AFullResumeJudgedOnAProgressCheckIsNoError) {
    tokenWord = Permission_ReceiveFiles;
    BlockRangeList all, none;
    (void)addBlockRange(all, 0, 3);
    std::string text;
    ASSERT_TRUE(addInitialBlockRanges(&text, fileManifest(1000, "", "TOKENTEXT"), 0x1234, all,
                                      none));
    keepEarlierFile();
    auto t = make();
    ReceiverTransferForTest::receiveStream(*t, streamOf(text), true);
    const i32 r = ReceiverTransferForTest::progressCheck(*t, 2 * kSecond);
    for (int i = 0; t->mode() == ReceiverTransfer::WaitFilesMode && i < 5000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(t->tick(2 * kSecond + 600000));
    }
    EXPECT_EQ(t->mode(), ReceiverTransfer::CompleteMode);
    EXPECT_NE(r, ReceiverTransfer::Result_ErrorDue);
    EXPECT_NE(t->state(), ReceiverTransfer::State_Error) << t->errorMessage();
}

// The engine may remove a session whose manifest job still runs (a replacing manifest, the
// sender deleted the transfer): the job goes on with what it owns and the session's memory
// is not touched.
TEST_F(ManifestReceipt, ASessionRemovedWhileItsJobRunsLeavesTheJobWhatItOwns) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    context.credentialCheck = [&](const std::string&, const std::string&) {
        entered.set_value();
        released.wait();
        return true;
    };
    auto t = make();
    ReceiverTransferForTest::receiveStream(*t, streamOf(fileManifest(10, "pw", "", "me")), true);
    ASSERT_EQ(ReceiverTransferForTest::processManifestOnce(*t, kSecond),
              ReceiverTransfer::Result_Ignore);
    entered.get_future().wait();
    t.reset();
    release.set_value();
    // One worker runs in order: once the marker has run, so has the job.
    auto marker = RequestData<void>::create();
    ASSERT_TRUE(submitRequest(processor, marker, [] { return RequestHandlerResult(); }));
    EXPECT_TRUE(qvtest::eventuallyWithinMs([&] { return marker->isFinished(); }, 10000));
}

// The receive rate counts the file stream's own arrivals: neither the manifest's blocks
// (counted before the reset) nor blocks taken as received from resume ranges.
TEST_F(ManifestReceipt, TheRateAfterTheManifestCountsOnlyNewFileBlocks) {
    tokenWord = Permission_ReceiveFiles;
    BlockRangeList mine, none;
    (void)addBlockRange(mine, 0, 1);
    for (bool resumed : {false, true}) {
        SCOPED_TRACE(resumed);
        std::string text = fileManifest(1000, "", "TOKENTEXT");
        if (resumed) {
            ASSERT_TRUE(addInitialBlockRanges(&text, std::string(text), 0x1234, mine, none));
            keepEarlierFile();
        }
        auto t = make(0);
        ReceiverTransferForTest::receiveStream(*t, streamOf(text), true);
        ReceiverTransferForTest::setBlocksReceived(*t, 4);  // the manifest's blocks
        ASSERT_EQ(ReceiverTransferForTest::activate(*t, kSecond), ReceiverTransfer::Result_Handled);
        (void)t->checkTimeouts(kSecond);
        EXPECT_DOUBLE_EQ(ReceiverTransferForTest::rate(*t), 4.0 * 256 * 8 / 1000);
        ASSERT_EQ(ReceiverTransferForTest::processManifest(*t, kSecond + 1),
                  ReceiverTransfer::Result_Handled);
        (void)t->checkTimeouts(2 * kSecond);
        EXPECT_EQ(ReceiverTransferForTest::rate(*t), 0.0);
    }
}

// --- The session behind the packet check. ------------------------------------------------

// A table of one session, recording what the session reported through the check.
class OneSessionTable : public ReceiverSessionTable, public PacketSourceLimits,
                        public PacketReplySender {
public:
    explicit OneSessionTable(std::function<std::unique_ptr<ReceiverTransfer>()> make)
        : mMake(std::move(make)) {}

    ReceiverSession* findSession(u16 id, const NetAddress& from) override {
        return session && id == 7 && from == kSender ? session.get() : nullptr;
    }
    ReceiverSession* openSession(const PacketHeader&, const NetAddress&, u32 size) override {
        session = mMake();
        return session->prepareManifestStream(size) ? session.get() : nullptr;
    }
    ReceiverSession* replaceSession(ReceiverSession&, const PacketHeader& h, const NetAddress& a,
                                    u32 size) override {
        events.push_back("replace");
        return openSession(h, a, size);
    }
    bool preemptOthers(ReceiverSession&, const NetAddress&) override {
        events.push_back("preempt with " + std::to_string(session->blocksReceived()) + " blocks");
        return true;
    }
    void onErrorDue(ReceiverSession&, const NetAddress&) override {
        events.push_back("error due " + std::to_string(session->errorCode()));
    }
    void onComplete(ReceiverSession&, const NetAddress&) override { events.push_back("complete"); }
    void onPing(const NetAddress&, const u8*, u32, const PingListView&,
                const PacketOrigin&) override {}
    bool hasRecvRateLimit(const NetAddress&) const override { return false; }
    void sendErrorPacket(const u8*, u32, const NetAddress&) override {}

    std::unique_ptr<ReceiverTransfer> session;
    std::vector<std::string> events;

private:
    std::function<std::unique_ptr<ReceiverTransfer>()> mMake;
};

// Manifest data packets of one block each, then file data of block 0.
std::vector<std::vector<u8>> manifestPackets(const std::vector<u8>& stream) {
    std::vector<std::vector<u8>> packets;
    for (u64 offset = 0; offset < stream.size(); offset += DataStream::BLOCK_SIZE) {
        const u32 length = static_cast<u32>(std::min<u64>(DataStream::BLOCK_SIZE, stream.size() - offset));
        std::vector<u8> p(ManifestDataHeaderSize + BlockEntryHeaderSize + length);
        PacketHeader{ProtocolVersion, Packet_Manifest, 7, 0}.encode(p.data());
        storeLe32(p.data() + PacketHeaderSize, static_cast<u32>(stream.size()));
        EXPECT_EQ(writeBlockEntry(p.data() + ManifestDataHeaderSize, length + 4,
                                  static_cast<u32>(offset / DataStream::BLOCK_SIZE),
                                  stream.data() + offset, length),
                  length + 4);
        packets.push_back(std::move(p));
    }
    return packets;
}

TEST_F(ManifestReceipt, ThroughThePacketCheckTheManifestPreemptsBeforeAnyFileBlockIsStored) {
    tokenWord = Permission_ReceiveFiles;
    OneSessionTable table([this] { return make(); });
    PacketCheck check(8886, 0x1234, table, table, table);
    const PacketOrigin encrypted{0, "peer"};
    u64 now = kSecond;
    for (const std::vector<u8>& p : manifestPackets(streamOf(fileManifest(1000, "", "TOKENTEXT"))))
        ASSERT_EQ(check.check(p.data(), static_cast<u32>(p.size()), kSender, now += 1000, encrypted),
                  PacketCheck_Accepted);
    ASSERT_NE(table.session, nullptr);
    EXPECT_EQ(table.session->state(), ReceiverTransfer::State_Active);
    EXPECT_TRUE(table.session->manifestArrivedEncrypted());

    std::vector<u8> block(PacketHeaderSize + BlockEntryHeaderSize + DataStream::BLOCK_SIZE, 0x42);
    PacketHeader{ProtocolVersion, Packet_FileBlock, 7, 0}.encode(block.data());
    storeLe32(block.data() + PacketHeaderSize, 0);
    // The job runs: the packet is ignored meanwhile; once it has been judged the packet
    // pre-empts older sessions and is then offered again.
    for (int i = 0; i < 5000 && table.events.empty(); ++i) {
        (void)check.check(block.data(), static_cast<u32>(block.size()), kSender, now += 1000,
                          encrypted);
        if (table.events.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(table.events, (std::vector<std::string>{"preempt with 0 blocks"}));
    EXPECT_EQ(table.session->mode(), ReceiverTransfer::FileMode);

    // Past the manifest, an active session drops manifest data, whatever its size.
    std::vector<u8> other = manifestPackets(std::vector<u8>(300, 1))[0];
    EXPECT_EQ(check.check(other.data(), static_cast<u32>(other.size()), kSender, now += 1000,
                          encrypted),
              PacketCheck_Refused);
    EXPECT_EQ(table.events.size(), 1u);
    EXPECT_EQ(table.session->state(), ReceiverTransfer::State_Active);
}

// Silence parks the file side: the create-files task pauses, and the next activation lets it
// go on.
TEST_F(ManifestReceipt, SilencePausesTheCreateFilesTaskAndActivationResumesIt) {
    tokenWord = Permission_ReceiveFiles;
    auto t = make(0);
    ASSERT_EQ(receive(*t, streamOf(fileManifest(1000, "", "TOKENTEXT"))),
              ReceiverTransfer::Result_Handled);
    const CreateFilesTask& task = ReceiverTransferForTest::createFilesTask(*t);
    ASSERT_TRUE(task.isStarted());
    EXPECT_EQ(task.state(), CreateFilesTask::State_Running);
    EXPECT_EQ(t->checkTimeouts(2 * kSecond + 60 * kSecond), -1);
    EXPECT_EQ(t->state(), ReceiverTransfer::State_Inactive);
    EXPECT_EQ(task.state(), CreateFilesTask::State_Paused);
    ASSERT_EQ(ReceiverTransferForTest::activate(*t, 70 * kSecond), ReceiverTransfer::Result_Handled);
    EXPECT_EQ(task.state(), CreateFilesTask::State_Running);
    // A failure cancels the stream: the task is stopped.
    ReceiverTransferForTest::setError(*t, 71 * kSecond, ErrorCode_DestinationIo, "disk gone");
    EXPECT_EQ(task.state(), CreateFilesTask::State_Stopped);
}

} // namespace
} // namespace vq
