// The event log's cost per "transferUpdated": heap bytes the history keeps for one event
// (in total and beyond its string values; the budget is 512 bytes beyond them), the time to
// post one, and the time to write a history as JSON.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <string>

#include "arch/jsonwriter.h"
#include "arch/winsid.h"
#include "server/events/eventlog.h"
#include "server/events/sendertransfer.h"
#include "server/users/user.h"

namespace {

// Fills event logs with identical transfer events and measures what they cost in heap, posting
// time and JSON output. The three benchmarks share the status built here, two fixed ids and an
// owner from makeOwner, so their figures describe the same event. Each one starts its own log,
// gives up through SkipWithError if that fails, and stops the log once its posts are done. Only
// the posting benchmark has the posts inside its timed loop without a heap reading around them;
// the JSON one posts everything beforehand.
vq::SenderTransferStatus sampleStatus() {
    vq::SenderTransferStatus s;
    s.requestWallTime = 1699999990000000ull;
    s.requestTime = 50000000;
    s.queueTime = 50000250;
    s.startTime = 50001000;
    s.validTimes = vq::TransferTimeValid_Request | vq::TransferTimeValid_Queue |
                   vq::TransferTimeValid_Start;
    s.queueState = 1;
    s.progressState = 1;
    s.blockSize = 262144;
    s.priority = 100;
    s.sendRate = 1.2e8f;
    s.dataSendRate = 1.1e8f;
    s.throughputRate = 1.0e8f;
    s.fileReadRate = 4.0e8f;
    s.netSendRate = 1.25e8f;
    s.totalBlocks = 400000;
    s.blocksSent = 123456;
    s.blocksAcked = 120000;
    s.blocksRetransmitted = 321;
    s.totalBytes = 104857600000ull;
    s.bytesSent = 32363315200ull;
    s.bytesRecv = 9876543;
    s.packetsSent = 27000000;
    s.packetsRecv = 450000;
    return s;
}

// Both ids are 27 characters, too long for the inline buffer of a libstdc++ string, so a copy of
// either one takes heap memory.
const std::string kTransferId = "2-0123456789abcdef-00000042";
const std::string kDestinationId = "3-0123456789abcdef-00000007";

vq::User::Ptr makeOwner(bool tokenUser) {
    vq::User::Ptr user = vq::User::makeTrustedUser("owner", w4::WinSID::forUid(4242));
    if (tokenUser)
        user->setTokenSessionId({"ABCDEFG.HIJK.LMNOPQR", "SESSION7"});
    return user;
}

// Arg 0: a plain owner; arg 1: an owner logged on with a token (its session is copied).
void BM_TransferUpdatedBytesStored(benchmark::State& state) {
    constexpr int kEvents = 100000;
    const vq::SenderTransferStatus status = sampleStatus();
    const vq::User::Ptr owner = makeOwner(state.range(0) != 0);
    // The ids give 27 + 27 = 54 bytes. The token owner adds 20 + 8 = 28 for its session, so the
    // two arguments need different amounts subtracted.
    size_t strings = kTransferId.size() + kDestinationId.size() + status.lastError.size();
    const vq::SharedTokenSessionId& session = owner->getTokenSessionId();
    strings += session.token.size() + session.session.size();

    double perEvent = 0;
    for (auto _ : state) {
        vq::EventLog log;
        if (!log.start()) {
            state.SkipWithError("the event log did not start");
            break;
        }
        log.postServerStarted();
        // The baseline is read after the server-started post, which keeps the log's start and that
        // event out of the difference as far as they have allocated by now.
        const size_t before = mallinfo2().uordblks;
        for (int i = 0; i < kEvents; ++i)
            log.postTransferEvent(kTransferId, kDestinationId, status, owner);
        (void)log.stop();  // running since the start above
        // Read after stop() but while the log still exists, so the history is still held. The
        // count comes from malloc and includes its rounding and chunk headers, not just the sizes
        // asked for.
        const size_t after = mallinfo2().uordblks;
        perEvent = double(after - before) / kEvents;
    }
    state.counters["bytes_per_event"] = perEvent;
    state.counters["string_bytes"] = double(strings);
    state.counters["bytes_beyond_strings"] = perEvent - double(strings);
    // Reported beside the measured value for comparison; going over it does not fail the run.
    state.counters["budget_beyond_strings"] = 512;
}
// One iteration is enough because the figure is already an average over 100000 posts.
BENCHMARK(BM_TransferUpdatedBytesStored)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PostTransferUpdated(benchmark::State& state) {
    const vq::SenderTransferStatus status = sampleStatus();
    const vq::User::Ptr owner = makeOwner(false);
    vq::EventLog log;
    if (!log.start()) {
        state.SkipWithError("the event log did not start");
        return;
    }
    for (auto _ : state)
        log.postTransferEvent(kTransferId, kDestinationId, status, owner);
    (void)log.stop();  // running since the start above
    state.SetItemsProcessed(state.iterations());
}
// The fixed count makes every run post the same number of events into its single log, whatever the
// speed of the machine.
BENCHMARK(BM_PostTransferUpdated)->Iterations(200000);

void BM_WriteJson(benchmark::State& state) {
    const vq::SenderTransferStatus status = sampleStatus();
    const vq::User::Ptr owner = makeOwner(false);
    vq::EventLog log;
    if (!log.start()) {
        state.SkipWithError("the event log did not start");
        return;
    }
    for (int64_t i = 0; i < state.range(0); ++i)
        log.postTransferEvent(kTransferId, kDestinationId, status, owner);
    (void)log.stop();  // running since the start above
    // Accepts every event, so the filter drops nothing and the whole history is written.
    auto all = [](u64, const std::string&, bool, const w4::WinSID&,
                  const vq::SharedTokenSessionId&) { return true; };
    size_t bytes = 0;
    for (auto _ : state) {
        // A new writer for each pass keeps earlier output out of getSize().
        w4::json::Writer writer;
        log.writeJson(writer, all, 0);
        bytes += writer.getSize();
    }
    state.SetBytesProcessed(int64_t(bytes));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteJson)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace
