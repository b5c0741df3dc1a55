// The engine's requests, thread operations, completion and progress. Most cases run the posted
// bodies themselves on an engine that was never started (one batch of the engine's queue);
// the cases that need the wire run the engine towards a UDP peer on 127.0.0.1.
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "arch/logwriter.h"
#include "support/logcapture.h"
#include "tests/sender/senderopstest.h"

namespace vq {
namespace {

using testsender::kDestinationId;
using Ping = testtransfer::UdpReceiver::Ping;
using testsenderops::SenderOpsTest;
using testsenderops::waitFor;
using testsenderops::waitUntil;
using Peer = SenderOpsTestPeer;

// Runs one batch of the engine's queue on the test thread.
void runBatch(Sender& s) { (void)Peer::runPending(s); }

// A request is answered twice: success in the response means that it was accepted and posted, and
// the state in requestData tells how its body ended. This helper expects acceptance followed by
// failure, so the body must have run before. A failed ASSERT leaves only the helper, and the test
// goes on.
template <typename T>
void expectRequestError(const AsyncResponse<T>& r, const std::string& message) {
    ASSERT_TRUE(r.success) << r.message;
    ASSERT_TRUE(r.requestData);
    EXPECT_EQ(RequestDataBase::State_Error, r.requestData->state());
    EXPECT_EQ(message, r.requestData->message);
    EXPECT_EQ(u32(ErrorType_OperationFailed), r.requestData->code);
}

// The counterpart for bodies that succeed. A request still waiting in the engine's queue fails
// here too, so run a batch or wait for it first.
template <typename T>
void expectComplete(const AsyncResponse<T>& r) {
    ASSERT_TRUE(r.success) << r.message;
    ASSERT_TRUE(r.requestData);
    EXPECT_EQ(RequestDataBase::State_Complete, r.requestData->state()) << r.requestData->message;
}

// These requests are refused directly on the calling thread, so the caller learns the reason from
// the response and the engine's queue stays empty.
TEST_F(SenderOpsTest, CallingThreadRefusalsPostNothing) {
    addDestination();
    const std::string id = addTransfer(1);

    Sender::ConnectionParams unflagged;
    // A negative rate without its flag is ignored, so this request is accepted.
    unflagged.sendRateMin = -5;
    EXPECT_TRUE(sender->updateConnectionParams(unflagged).success);
    // The result is 0 when the batch ran something and 1 when the queue was empty; the check at
    // the end of each row below depends on that.
    EXPECT_EQ(0, Peer::runPending(*sender));  // the accepted one ran

    // The calls are stored and made one by one in the loop, so a row can build on the one before:
    // "resume of a queued transfer" needs the transfer that "queued delete" put in the queue.
    struct Row {
        const char* name;
        std::function<Response()> call;
        std::string message;
    } rows[] = {
        {"min", [&] {
             Sender::ConnectionParams p;
             p.hasSendRateMin = true;
             p.sendRateMin = -1;
             return Response(sender->updateConnectionParams(p));
         }, "Invalid min send rate."},
        {"max", [&] {
             Sender::ConnectionParams p;
             p.hasSendRateMax = true;
             p.sendRateMax = -1;
             return Response(sender->updateConnectionParams(p));
         }, "Invalid max send rate."},
        {"rate", [&] {
             Sender::ConnectionParams p;
             p.hasSendRate = true;
             p.sendRate = -1;
             return Response(sender->updateConnectionParams(p));
         }, "Invalid send rate."},
        {"duplicate destination",
         [&] { return sender->addDestination(kDestinationId, 5000.0f, "", {}); },
         "Destination " + kDestinationId + " already exists."},
        {"unknown destination", [&] { return sender->removeDestination("nope"); },
         "Destination nope not found."},
        {"unknown destination of a transfer",
         [&] { return Response(sender->suspendTransfer("nope", id)); },
         "Destination nope not found."},
        {"unknown transfer", [&] { return Response(sender->resumeTransfer(kDestinationId, "x", false)); },
         "Transfer not found."},
        {"queued delete", [&] {
             (void)sender->resumeTransfer(kDestinationId, id, false);
             // The resume has to run before the delete is tried. This also empties the queue, so
             // the check after the row sees what the delete did.
             runBatch(*sender);
             return Response(sender->deleteTransfer(kDestinationId, id, false, 0, 0));
         }, "Transfer still in use."},
        {"resume of a queued transfer",
         [&] { return Response(sender->resumeTransfer(kDestinationId, id, false)); },
         "Transfer not suspended."},
    };
    for (const Row& row : rows) {
        const Response r = row.call();
        EXPECT_FALSE(r.success) << row.name;
        EXPECT_EQ(row.message, r.message) << row.name;
        EXPECT_EQ(u32(ErrorType_OperationFailed), r.code) << row.name;
        // An empty queue after the refusal proves that no body was left behind to run later.
        EXPECT_EQ(1, Peer::runPending(*sender)) << row.name << ": something was posted";
    }
    // The duplicate left the first destination as it was.
    EXPECT_EQ(-1.0f, destination().sendRateMax());
}

TEST_F(SenderOpsTest, ConnectionParamsClampAndKeepEarlierChanges) {
    Sender::ConnectionParams p;
    p.hasSendRateMin = true;
    // Below the smallest rate of 3000, so it is raised instead of refused.
    p.sendRateMin = 1000;
    auto r1 = sender->updateConnectionParams(p);
    runBatch(*sender);
    expectComplete(r1);
    // The value of the request is the connection's id, the same one that stands in the log lines
    // of CompletionIsReportedInOrder.
    EXPECT_EQ("00000000000000014000000000000001", r1.requestData->value);
    EXPECT_EQ(3000.0f, Peer::rateController(*sender).minRate());

    Sender::ConnectionParams q;
    q.hasSendRateMax = true;
    q.sendRateMax = 2000;
    q.hasRateControlMethod = true;
    // The method number is checked by the body, not on the calling thread, so the request itself
    // is accepted and fails when it runs.
    q.rateControlMethod = 5;
    auto r2 = sender->updateConnectionParams(q);
    runBatch(*sender);
    expectRequestError(r2, "Given rate control method does not exist.");
    // The maximum changed before the refusal and stays.
    EXPECT_EQ(3000.0f, Peer::rateController(*sender).maxRate());
    EXPECT_EQ(3000.0f, Peer::rateController(*sender).minRate());
    // With minimum and maximum both at 3000 the current rate has no room and must equal them.
    EXPECT_EQ(3000.0f, Peer::rateController(*sender).rate());
}

// All requests are posted first and then run in one batch in the order of the calls, so a later
// body sees the effect of an earlier one.
TEST_F(SenderOpsTest, BodyValues) {
    addDestination();
    const std::string id = addTransfer(1);
    auto pings1 = sender->schedulePing(65000);
    // 65000 + 1000 = 66000 does not fit into 16 bits. The count stops at 65535; wrapping round
    // would leave 464.
    auto pings2 = sender->schedulePing(1000);
    // The destination's limit follows the same rule as in the destination's own tests: -5 becomes
    // -1 and 100 becomes 3000.
    auto rateNone = sender->setSendRateMax(kDestinationId, -5);
    auto rateLow = sender->setSendRateMax(kDestinationId, 100);
    auto transferRate = sender->setTransferSendRateMax(kDestinationId, id, 2000);
    auto lanes = sender->setPriorityLanes(kDestinationId, {{"a", 0.5f}, {"b", 0.4f}});
    EXPECT_TRUE(lanes.success);  // checked only on the engine's thread
    runBatch(*sender);

    expectComplete(pings2);
    EXPECT_EQ(65000, pings1.requestData->value);
    EXPECT_EQ(65535, pings2.requestData->value);
    EXPECT_EQ(-1.0f, rateNone.requestData->value);
    EXPECT_EQ(3000.0f, rateLow.requestData->value);
    expectComplete(transferRate);
    EXPECT_EQ(3000.0f, transferRate.requestData->value);
    // The response gives 3000 while the record keeps 24, the same limit in the unit of the
    // transfer request: 3000 / 125 = 24.
    EXPECT_EQ(24.0, transfer(id)->sendRateMax());
    expectRequestError(lanes, "Priority lane rates must sum to 1.");
}

// Walks one transfer through its schedule states and checks in each of them which operations are
// turned down.
TEST_F(SenderOpsTest, ScheduleSuspendAndFailRefusals) {
    addDestination();
    const std::string id = addTransfer(1);
    const TransferData::Ptr t = transfer(id);

    auto resumed = sender->resumeTransfer(kDestinationId, id, false);
    runBatch(*sender);
    expectComplete(resumed);
    EXPECT_EQ(id, resumed.requestData->value);
    EXPECT_EQ(u32(ScheduleState_Scheduled), t->scheduleState());
    EXPECT_EQ(1, Peer::queuedCount(*sender));

    // Peer::schedule calls the engine's operation directly, past the checks that resumeTransfer
    // makes on the calling thread, so the operation needs its own refusal.
    const Response again = Peer::schedule(*sender, t);
    EXPECT_EQ("Transfer is not eligible for scheduling.", again.message);

    auto suspended = sender->suspendTransfer(kDestinationId, id);
    runBatch(*sender);
    expectComplete(suspended);
    EXPECT_EQ(u32(ScheduleState_Suspended), t->scheduleState());
    EXPECT_EQ(0, Peer::queuedCount(*sender));
    EXPECT_TRUE(Peer::suspend(*sender, t).success);  // already suspended
    // On the engine's side only a scheduled transfer can be failed this way, and this one has just
    // been suspended.
    EXPECT_EQ("Could not fail transfer: transfer no longer scheduled.",
              Peer::fail(*sender, t, "x").message);

    (void)t->exchangeScheduleState(ScheduleState_ToSchedule);
    // The state was forced to ToSchedule, which is neither scheduled nor suspended, so there is
    // nothing to take out of a queue yet.
    EXPECT_EQ("Transfer is not eligible for unscheduling", Peer::suspend(*sender, t).message);
    (void)t->exchangeScheduleState(ScheduleState_Suspended);

    // The largest possible present rules out age as the reason: the transfer has no end time, so
    // it does not count as old. That is a success with the value false, not an error.
    const auto notOld = sender->deleteTransfer(kDestinationId, id, true, ~0ull, 0);
    ASSERT_TRUE(notOld.success);
    EXPECT_FALSE(notOld.value);

    // Set by hand, because completion is final: it blocks both resuming and failing, whatever the
    // schedule state is.
    t->setProgressState(ProgressState_Complete);
    const auto completed = sender->resumeTransfer(kDestinationId, id, true);
    EXPECT_EQ("Cannot resume a transfer that has completed.", completed.message);
    const auto failCompleted = sender->failTransfer(kDestinationId, id, "x");
    EXPECT_EQ("Cannot fail a transfer that has completed.", failCompleted.message);
}

// A failure asked for by a user has to do everything that an ending does: leave the queue, set the
// error state, store the reason and the end time, and count in the telemetry.
TEST_F(SenderOpsTest, FailOnRequestOfAQueuedTransferEndsItInError) {
    addDestination();
    const std::string id = addTransfer(1);
    (void)sender->resumeTransfer(kDestinationId, id, false);
    runBatch(*sender);
    // Posted while the transfer sits in its lane, so it takes effect with the next batch.
    auto failed = sender->failTransfer(kDestinationId, id, "operator said so");
    runBatch(*sender);
    expectComplete(failed);
    const TransferData::Ptr t = transfer(id);
    EXPECT_EQ(u32(ProgressState_Error), t->progressState());
    EXPECT_EQ("Transfer failed: operator said so", t->connectionErrorMessage());
    // The end time has to be marked valid, since deleting only old transfers depends on it.
    EXPECT_TRUE(t->times().validTimes & TransferTime_End);
    EXPECT_EQ(1u, Peer::telemetry(*sender).counter(TelemetryStats::TransfersFailed));
    // Failed for good: not resumable as a suspended one would be.
    EXPECT_EQ("Cannot resume a transfer that has completed.",
              sender->resumeTransfer(kDestinationId, id, false).message);
}

// When a resume fails on the engine's thread the transfer must end in error and return to the
// suspended state, or it could be neither resumed nor deleted.
TEST_F(SenderOpsTest, QueueingRefusalsFailTheTransfer) {
    addDestination();
    // The unknown lane does not stop the transfer from being created; it is noticed when the
    // transfer is queued.
    const std::string bad = addTransfer(2, 100, "nolane");
    auto refused = sender->resumeTransfer(kDestinationId, bad, false);
    runBatch(*sender);
    expectRequestError(refused, "Transfer cannot be queued: invalid priority lane nolane.");
    EXPECT_EQ(u32(ProgressState_Error), transfer(bad)->progressState());
    EXPECT_EQ(u32(ScheduleState_Suspended), transfer(bad)->scheduleState());
    EXPECT_EQ(0, Peer::queuedCount(*sender));

    // A sub-transfer that cannot restart fails the transfer, which stays deletable.
    const std::string broken = addTransfer(5);
    // Broken before the resume, so the restart of this sub-transfer fails and not its sending.
    transfer(broken)->subTransfers()[0]->fail("broken");
    auto notResumed = sender->resumeTransfer(kDestinationId, broken, false);
    runBatch(*sender);
    expectRequestError(notResumed, "Transfer failed to resume.");
    EXPECT_EQ(u32(ProgressState_Error), transfer(broken)->progressState());
    EXPECT_EQ(u32(ScheduleState_Suspended), transfer(broken)->scheduleState());
    // The delete is accepted because the failed resume put the schedule state back to suspended.
    EXPECT_TRUE(sender->deleteTransfer(kDestinationId, broken, false, 0, 0).success);

    // A move into a lane that holds the same priority and request time keeps the transfer
    // where it was.
    const std::string high = addTransfer(3, 100, "high");
    const std::string normal = addTransfer(4, 100, "normal");
    // Both have priority 100, so equal request times give them the same key. That does no harm
    // while they are in different lanes.
    transfer(normal)->times().requestTimeOfDay = transfer(high)->times().requestTimeOfDay;
    (void)sender->resumeTransfer(kDestinationId, high, false);
    (void)sender->resumeTransfer(kDestinationId, normal, false);
    runBatch(*sender);
    // Only the lane flag is set; the priority of 0 is ignored.
    auto clash = sender->setTransferPriority(kDestinationId, normal, false, 0, true, "high");
    runBatch(*sender);
    expectRequestError(clash, "Internal error. Failed to add transfer to queue.");
    EXPECT_EQ("normal", transfer(normal)->lane());
    // The record and the queue have to agree: the lookup uses the restored lane name "normal" and
    // must find the node there.
    const Outcome<TransferDataNode*> node = destination().findQueuedNode(*transfer(normal));
    ASSERT_TRUE(node.success);
    EXPECT_NE(nullptr, node.value);
    // These are the two transfers of the last part; the two that failed earlier left nothing in
    // the queues.
    EXPECT_EQ(2, Peer::queuedCount(*sender));
}

TEST_F(SenderOpsTest, ProgressLinesOfTheFirstTransferOfEachLane) {
    addDestination();
    // The lower number goes first. The two are resumed in the opposite order, so the single line
    // follows the queue and not the order of the requests.
    const std::string first = addTransfer(5, 10);
    const std::string second = addTransfer(6, 20);
    (void)sender->resumeTransfer(kDestinationId, second, false);
    (void)sender->resumeTransfer(kDestinationId, first, false);
    runBatch(*sender);

    // The capture starts after the batch, so lines logged while resuming are not counted.
    qvtest::LogCapture log(w4::LogLevel_Info);
    Peer::logProgress(*sender);
    const auto lines = log.texts(w4::LogLevel_Info);
    // One line for each lane that has transfers: the second transfer shares the lane and is left
    // out, as are the empty lanes.
    ASSERT_EQ(1u, lines.size());
    // Nothing sent yet: the files' blocks count from the start (not the 0 of a manifest stream
    // that is not there yet, which read as 100 % of nothing), and the share of nothing resent
    // is 0.
    EXPECT_EQ(first + ": 0.00% complete; 0/4 blocks written; 0 blocks sent; 0 blocks (0.00%) "
                      "retrans. Send rate: 0.00 Mbit.",
              lines[0]);
}

// Here nobody asks for the failure: a sub-transfer breaks, and the engine notices it when it next
// advances the transfer.
TEST_F(SenderOpsTest, AFailedSubTransferFinishesTheTransferWithError) {
    addDestination();
    const std::string id = addTransfer(1);
    const TransferData::Ptr t = transfer(id);
    (void)sender->resumeTransfer(kDestinationId, id, false);
    runBatch(*sender);
    const Outcome<TransferDataNode*> node = destination().findQueuedNode(*t);
    ASSERT_TRUE(node.success && node.value);
    t->subTransfers()[0]->fail("disk gone");

    qvtest::LogCapture log(w4::LogLevel_Error);
    // Called directly in place of the engine's loop. It takes the transfer out of its lane, so the
    // node must not be used after this.
    Peer::advance(*sender, node.value, 0);
    EXPECT_EQ(u32(ProgressState_Error), t->progressState());
    EXPECT_EQ(u32(ScheduleState_Suspended), t->scheduleState());
    EXPECT_EQ(0, Peer::queuedCount(*sender));
    // The sub-transfer's reason reaches the log once, together with the transfer's id.
    EXPECT_EQ(std::vector<std::string>{"Transfer " + id + " error: disk gone"},
              log.texts(w4::LogLevel_Error));
    // The receiver's id of the transfer waits for the periodic cancel list.
    const SenderDestination::PendingCancels pending = destination().pendingCancels();
    ASSERT_EQ(1u, pending.size());
    EXPECT_EQ(id, pending.begin()->transferId);
    // A failure found by the engine is kept under another code than one asked for by a user, which
    // goes out as Cancel_FailedOnRequest in the next test.
    EXPECT_EQ(u8(SenderDestination::Cancel_Failed), pending.begin()->code);
    EXPECT_EQ(1u, Peer::telemetry(*sender).counter(TelemetryStats::TransfersFailed));
    // The published status shows the end as well, with the state written as a number.
    EXPECT_NE(std::string::npos, eventLogText().find("\"progressState\": 3"));
}

TEST_F(SenderOpsTest, AnAcknowledgedFailedListDoesNotDropAnotherKind) {
    // The engine's thread is not started; an open socket is enough for the batch below to send its
    // notice to the peer.
    ASSERT_TRUE(Peer::openSocket(*sender, peer->address()));
    addDestination();
    const std::string id = addTransfer(1);
    transfer(id)->times().validTimes |= TransferTime_Start;  // it had begun sending
    // Puts the engine into the state after a cancel list was acknowledged. The notice for the new
    // failure is of another kind and has to go out all the same.
    Peer::setCancelListAcknowledged(*sender);
    auto failed = sender->failTransfer(kDestinationId, id, "x");
    runBatch(*sender);
    expectComplete(failed);
    // The peer receives over UDP independently of this thread, so its pings are polled. The first
    // one of the wanted kind decides, and it must name this transfer and no other.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const Ping& p : peer->pings())
                if (p.kind == SenderDestination::Cancel_FailedOnRequest)
                    return p.ids == std::vector<std::string>{id};
            return false;
        },
        2000))
        << "the kind-3 notice was not sent";
}

// Both requests are posted before either runs, so the removal meets a transfer that was queued
// only moments earlier in the same batch.
TEST_F(SenderOpsTest, ResumeAndDestinationRemovalInOneBatch) {
    addDestination();
    const std::string id = addTransfer(1);
    const TransferData::Ptr t = transfer(id);
    // These handles keep the transfer and its destination alive, so both can be examined after the
    // sender has dropped them.
    const SenderDestination::Ptr dest = sender->findDestination(kDestinationId);
    (void)sender->resumeTransfer(kDestinationId, id, false);
    ASSERT_TRUE(sender->removeDestination(kDestinationId).success);
    runBatch(*sender);

    // The queued transfer was finished as suspended before its destination left.
    EXPECT_EQ(u32(ScheduleState_Suspended), t->scheduleState());
    // Removing a destination suspends its transfers and does not fail them, so the progress state
    // stays pending.
    EXPECT_EQ(u32(ProgressState_Pending), t->progressState());
    EXPECT_EQ(0, Peer::queuedCount(*sender));
    EXPECT_EQ(0u, dest->queuedTransferCount());
    // The lane entries of the removed destination have to go too, or the engine would go on
    // serving lanes that no longer exist.
    EXPECT_EQ(0u, Peer::laneSlots(*sender));
    EXPECT_EQ(1u, Peer::telemetry(*sender).counter(TelemetryStats::TransfersSuspended));
}

// Age is measured from the end of the transfer. The end is stored on another clock than the time
// of day, so it is derived from the request, which is known on both.
TEST_F(SenderOpsTest, OnlyIfOldNeedsTheRequestAndTheEndTime) {
    addDestination();
    constexpr u64 kRequestOfDay = 1000000000000000ull;
    // All in microseconds: the limit is one hour, and the transfer ended one second after its
    // request.
    constexpr u64 kRequest = 5000000, kEnd = 6000000, kLimit = 3600000000ull;
    // The end as time of day is the request's time of day plus the duration: 1000000000000000 +
    // 6000000 - 5000000 = 1000000001000000.
    constexpr u64 kEndOfDay = kRequestOfDay + kEnd - kRequest;
    // The limit has to be exceeded: an age of limit + 1 deletes, an age of exactly the limit does
    // not. Without either the request time or the end time the age cannot be worked out, and the
    // transfer is kept.
    struct Row {
        u32 validTimes;
        u64 now;
        bool deleted;
    } rows[] = {
        {TransferTime_Request | TransferTime_End, kEndOfDay + kLimit + 1, true},
        {TransferTime_Request | TransferTime_End, kEndOfDay + kLimit, false},
        {TransferTime_End, kEndOfDay + kLimit + 1, false},
        {TransferTime_Request, kEndOfDay + kLimit + 1, false},
    };
    int n = 0;
    for (const Row& row : rows) {
        // A new id for each row, since the transfers that are kept stay in the destination.
        const std::string id = addTransfer(10 + n++);
        // Failing the transfer first ends it for real; its times are then replaced by the ones of
        // the row.
        auto failed = sender->failTransfer(kDestinationId, id, "x");
        runBatch(*sender);
        expectComplete(failed);
        TransferTimes& times = transfer(id)->times();
        times.requestTimeOfDay = kRequestOfDay;
        times.requestTime = kRequest;
        times.endTime = kEnd;
        // Assigned as a whole, so the flags that the failure set do not leak into the rows that
        // test a missing one.
        times.validTimes = row.validTimes;
        const Outcome<bool> r = sender->deleteTransfer(kDestinationId, id, true, row.now, kLimit);
        ASSERT_TRUE(r.success) << r.message;
        EXPECT_EQ(row.deleted, r.value) << "valid times " << row.validTimes << ", now " << row.now;
        EXPECT_EQ(!row.deleted, destination().findTransfer(id).success);
        // Runs whatever the delete may have posted, so that each row starts with an empty queue.
        runBatch(*sender);
    }
}

TEST_F(SenderOpsTest, DeletingAnUnfinishedTransferFailsItOnTheEngineThread) {
    addDestination();
    const std::string id = addTransfer(1);
    // The handle keeps the record readable once the destination has let go of it.
    const TransferData::Ptr t = transfer(id);
    const Outcome<bool> r = sender->deleteTransfer(kDestinationId, id, false, 0, 0);
    ASSERT_TRUE(r.success);
    EXPECT_TRUE(r.value);
    EXPECT_FALSE(destination().findTransfer(id).success);
    // The record is gone from the destination at once; its failure waits for the engine.
    EXPECT_EQ(u32(ProgressState_Pending), t->progressState());
    runBatch(*sender);
    EXPECT_EQ(u32(ProgressState_Error), t->progressState());
    // A deletion uses its own fixed reason, where a fail request puts the caller's text in this
    // place.
    EXPECT_EQ("Transfer failed: cancelled by user.", t->connectionErrorMessage());
}

} // namespace
} // namespace vq

// --- Over the wire: the engine's thread runs, the peer is a UDP socket on 127.0.0.1. -------

namespace vq {
namespace {

// A file that does not exist reads as an empty string, which RemovingADestinationRunsItsTrigger
// uses to poll for its output.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The process log goes to a file through the log writer, as in the server.
class LogToFile {
public:
    // The current configuration is saved first and serves as the base for the changed one, so
    // settings not named here stay as they were.
    explicit LogToFile(const std::string& path) : mSaved(w4::sLogConfig) {
        w4::LogConfig config = mSaved;
        config.sink = &w4::consoleLogSink;
        config.levelMask = w4::LogLevel_Audit | w4::LogLevel_Info | w4::LogLevel_Error;
        w4::setLogConfig(config);
        w4::LogWriter::start(std::fopen(path.c_str(), "w"));
    }
    ~LogToFile() { finish(); }
    // May be called more than once. A test calls it early to read the finished file, and the
    // destructor covers the tests that end before that.
    void finish() {
        if (mDone)
            return;
        mDone = true;
        // The writer is shut down before the old configuration returns, so what was logged during
        // the test ends up in this file.
        w4::LogWriter::shutdown();
        w4::setLogConfig(mSaved);
    }

private:
    w4::LogConfig mSaved;
    bool mDone = false;
};

// Gives the zero-based line of the first match by counting the line breaks before it, or npos when
// the text is absent. Two matches on the same line give equal numbers, so a strict comparison also
// proves that they are separate lines.
size_t lineOf(const std::string& text, const std::string& needle) {
    const size_t at = text.find(needle);
    return at == std::string::npos ? std::string::npos : size_t(std::count(text.begin(), text.begin() + long(at), '\n'));
}

// Runs a transfer to its end over the wire and then checks the traces it leaves: the audit line
// before the information line, its own log, the telemetry, the event and the balancer.
TEST_F(SenderOpsTest, CompletionIsReportedInOrder) {
    const std::string logPath = root + "/server.log";
    const std::string transferLogPath = root + "/transfer.log";
    LogToFile log(logPath);
    start();
    addDestination();
    // The transfer takes over this open file as its own log, so the test does not close it.
    const std::string id = addTransfer(1, 100, "normal", std::fopen(transferLogPath.c_str(), "w"));
    const TransferData::Ptr t = transfer(id);
    // Taken before the resume, because the count has to rise by at least two: when the engine
    // becomes active and when it falls idle again.
    const u64 balancesBefore = balancer->counters().balances;

    auto resumed = sender->resumeTransfer(kDestinationId, id, false);
    ASSERT_TRUE(waitFor(resumed));
    expectComplete(resumed);
    // A finished transfer returns to the suspended state. The resume has already completed at this
    // point, so the wait cannot be satisfied by the state the transfer had before it.
    ASSERT_TRUE(waitUntil([&] { return t->scheduleState() == ScheduleState_Suspended; }, 20000))
        << "the transfer did not finish";
    // The engine stops before the log is finished, so no line can come after the file has been
    // closed.
    sender->stop();
    log.finish();

    EXPECT_EQ(u32(ProgressState_Complete), t->progressState());
    const std::string text = readFile(logPath);
    const size_t audit = lineOf(text, "AUDIT: [" + std::to_string(peer->address().port()) +
                                          "] 00000000000000014000000000000001 xfer:" + id + "@" +
                                          kDestinationId + " send transfer complete");
    const size_t info = lineOf(text, "INFO: [" + std::to_string(peer->address().port()) +
                                         "] 00000000000000014000000000000001 xfer:" + id + "@" +
                                         kDestinationId + " Transfer complete");
    ASSERT_NE(std::string::npos, audit) << text;
    ASSERT_NE(std::string::npos, info) << text;
    // Both lines must have been found before this comparison, since npos would be the largest
    // number.
    EXPECT_LT(audit, info);
    // The transfer's own log has the line and was closed after it.
    EXPECT_EQ(nullptr, t->transferLog());
    EXPECT_NE(std::string::npos, readFile(transferLogPath).find("Transfer complete\n"));
    EXPECT_EQ(1u, Peer::telemetry(*sender).counter(TelemetryStats::TransfersCompleted));
    EXPECT_EQ(1u, Peer::telemetry(*sender).completions());
    const std::string events = eventLogText();
    EXPECT_NE(std::string::npos, events.find("\"progressState\": 2")) << events;
    // The last queued transfer took the engine out of the balancer's active set.
    EXPECT_FALSE(balancer->hasSender(sender.get()));
    EXPECT_GE(balancer->counters().balances, balancesBefore + 2);
}

TEST_F(SenderOpsTest, FailingAStartedSuspendedTransferSendsItsCancelKindFirst) {
    // Unanswered, the periodic list keeps the failed kind pending.
    peer->setPingAnswer(testtransfer::UdpReceiver::PingAnswer_None);
    start();
    addDestination();
    const std::string id = addTransfer(1);
    auto resumed = sender->resumeTransfer(kDestinationId, id, false);
    ASSERT_TRUE(waitFor(resumed));
    // A packet on the wire shows that the transfer has begun, so the receiver may know it and has
    // to be told of its end.
    ASSERT_TRUE(waitUntil([&] { return transferPackets() > 0; }));
    auto suspended = sender->suspendTransfer(kDestinationId, id);
    ASSERT_TRUE(waitFor(suspended));
    expectComplete(suspended);

    // The transfer is suspended by now, so this takes another path than failing one that is still
    // in its lane.
    auto failed = sender->failTransfer(kDestinationId, id, "by request");
    ASSERT_TRUE(waitFor(failed));
    expectComplete(failed);
    EXPECT_EQ(id, failed.requestData->value);

    // Returns the first ping of a kind, or an empty one if there is none yet, so an empty id list
    // means that it has not arrived.
    auto listOf = [&](u8 kind) {
        for (const Ping& p : peer->pings())
            if (p.kind == kind)
                return p;
        return Ping{};
    };
    ASSERT_TRUE(waitUntil([&] { return !listOf(3).ids.empty(); }, 2000))
        << "no kind-3 cancel list arrived";
    EXPECT_EQ(kDestinationId, listOf(3).name);
    EXPECT_EQ(std::vector<std::string>{id}, listOf(3).ids);
    // Read without another wait: the kind-2 list has to be there by the time the kind-3 list is
    // seen.
    EXPECT_EQ(std::vector<std::string>{id}, listOf(2).ids);
    // The failed kind waits for the periodic list.
    const SenderDestination::PendingCancels pending = destination().pendingCancels();
    ASSERT_EQ(1u, pending.size());
    EXPECT_EQ(id, pending.begin()->transferId);
    EXPECT_EQ(u8(SenderDestination::Cancel_Failed), pending.begin()->code);
}

TEST_F(SenderOpsTest, RemovingADestinationRunsItsTrigger) {
    const std::string triggers = root + "/triggers";
    boost::filesystem::create_directories(triggers);
    const std::string out = root + "/trigger.out";
    // The script writes its three arguments to a file, which is how the test sees that it ran and
    // with what.
    qvtest::writeFile(triggers + "/send.destinationDeleted.sh",
                      "echo \"$1 $2 $3\" > '" + out + "'\n");
    // The triggers are started before the engine, so the script is known by the time the
    // destination is removed.
    ASSERT_TRUE(TriggerManager::sManager->start(triggers, false, false));
    start();
    addDestination();
    auto pings = sender->schedulePing(0);  // a request behind the add, to know it ran
    ASSERT_TRUE(waitFor(pings));
    ASSERT_TRUE(sender->removeDestination(kDestinationId).success);
    // The script runs in its own time after the request, so its output is polled until there is
    // some.
    ASSERT_TRUE(waitUntil([&] { return !readFile(out).empty(); }));
    // The arguments are the destination's id, the address of the peer and the sender's own
    // address, in this order. The line break at the end comes from echo.
    EXPECT_EQ(kDestinationId + " " + peer->address().toString() + " " +
                  sender->localAddress().toString() + "\n",
              readFile(out));
    (void)TriggerManager::sManager->stop();
}

// Fail and delete requests from an API thread while the engine's thread sends other
// transfers: the build with QV_TSAN checks that they share nothing unguarded.
TEST_F(SenderOpsTest, FailAndDeleteWhileTransfersSend) {
    start();
    // A fixed rate: the transfers are still sending when the requests come.
    Sender::ConnectionParams fixed;
    // Rate control is switched off so that the engine keeps to the given rate and cannot speed up
    // on the fast local connection.
    fixed.hasRateControl = true;
    fixed.rateControlEnabled = false;
    fixed.hasSendRate = true;
    // At this rate even one of the 4 MiB transfers needs about 14 s, far longer than the requests
    // below take.
    fixed.sendRate = 3e5f;
    (void)sender->updateConnectionParams(fixed);
    addDestination();
    std::vector<std::string> ids;
    for (u32 i = 0; i < 6; ++i) {
        ids.push_back(addTransfer(i + 1, 100, "normal", nullptr, 4 << 20));
        (void)sender->resumeTransfer(kDestinationId, ids.back(), false);
    }
    ASSERT_TRUE(waitUntil([&] { return transferPackets() >= 6; }));  // every transfer began
    for (size_t i = 0; i < ids.size(); ++i) {
        TransferStatus status;
        // Reads the status from this thread while the engine is sending, which is one of the
        // accesses under test.
        EXPECT_TRUE(sender->getTransferStatus(kDestinationId, ids[i], &status, true).success);
        if (i % 2 == 0) {
            // Queued: failed in its lane, then deleted once it left it.
            auto failed = sender->failTransfer(kDestinationId, ids[i], "stop");
            // The wait is needed: a transfer that is still queued cannot be deleted and would be
            // refused as still in use.
            ASSERT_TRUE(waitFor(failed))
                << failed.message << ": " << transfer(ids[i])->connectionErrorMessage() << " / "
                << transfer(ids[i])->status().errorMessage << " progress "
                << transfer(ids[i])->progressState();
            expectComplete(failed);
        } else {
            // Suspended: failed and deleted without waiting for the engine.
            auto suspended = sender->suspendTransfer(kDestinationId, ids[i]);
            ASSERT_TRUE(waitFor(suspended));
            (void)sender->failTransfer(kDestinationId, ids[i], "stop");
        }
        // A failed transfer stays known, with a readable status, until it is deleted.
        EXPECT_TRUE(sender->getTransferStatus(kDestinationId, ids[i], &status, true).success);
        // In the odd rows the fail request was not waited for, so its body may still be in the
        // queue when the record leaves the destination.
        const Outcome<bool> deleted = sender->deleteTransfer(kDestinationId, ids[i], false, 0, 0);
        ASSERT_TRUE(deleted.success) << deleted.message;
        EXPECT_TRUE(deleted.value);
    }
    // Requests run in the order they were posted, so once this one is done the fail and delete
    // bodies before it have run too.
    auto last = sender->schedulePing(0);
    ASSERT_TRUE(waitFor(last));
    EXPECT_EQ(0u, sender->destinationTransferCount(kDestinationId).value);
    sender->stop();
    // Read after the stop, when the engine's thread no longer changes the count.
    EXPECT_EQ(0, Peer::queuedCount(*sender));
}

} // namespace
} // namespace vq
