// The receiver session: its snapshot, the check before dispatch, states and time limits,
// error recording, and manifest receipt, over a real file manager, writer and manifest
// processor in a temp dir, answering through a capture socket.
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "server/events/triggermanager.h"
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
};

namespace {

using Fields = ReceiverTransferForTest::Fields;

const NetAddress kSender(0x0A010203, 4000);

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
    ReceiverRPC rpc{&staging, nullptr};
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

} // namespace
} // namespace vq
