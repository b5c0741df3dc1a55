// The receiver end to end: a real sender transfer and real receiver sessions behind the packet
// check, over a lossy in-memory link in both directions (loss, duplication, reordering), in
// virtual time, with the real file writer, create-files task and lifetime manager writing a
// temp dir. The tree must arrive byte for byte (diff -r), without part files or part-file
// lists left; an interrupted transfer must resume from what the receiver still has and send
// only the blocks it lacks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "arch/clock.h"
#include "server/events/triggermanager.h"
#include "server/files/createfilestask.h"
#include "server/files/filemanager.h"
#include "server/files/filemapper.h"
#include "server/manifests/manifestmaker.h"
#include "server/net/acks.h"
#include "server/net/block.h"
#include "server/net/netcounters.h"
#include "server/net/packetcheck.h"
#include "server/net/protocol.h"
#include "server/receiverengine/receiverfilewriter.h"
#include "server/receiverengine/receivertransfer.h"
#include "server/sender/sendertransfer.h"
#include "server/users/superusers.h"
#include "support/datagrampair.h"
#include "support/logcapture.h"
#include "support/receiver/pipeclock.h"
#include "support/receiver/pipesender.h"
#include "support/receiver/pipetree.h"
#include "support/receiver/receiverdriver.h"
#include "support/testsupport.h"
#include "support/users/testusers.h"

namespace vq {
// The session's create-files task, which the wake tests hold back before it starts.
struct ReceiverTransferForTest {
    static CreateFilesTask& createFiles(ReceiverTransfer& t) { return *t.mCreateFilesTask; }
};
} // namespace vq

namespace {

namespace fs = boost::filesystem;
using qvtest::DatagramPair;
using vq::ReceiverTransfer;
using vq::SenderTransfer;
using vq::testreceiver::PipeClock;
using vq::testreceiver::PipeSender;
using vq::testreceiver::PipeTree;
using vq::testreceiver::ReceiverDriver;

const std::string kTransferId = "0123456789abcdef20000000000000d5";
constexpr u64 kInstance = 0xA11CE5EED0001ull;
constexpr u64 kOtherInstance = 0xB0B5EED0002ull;
constexpr u64 kStepMicros = 10000;
constexpr u32 kTransferFlags =
    vq::SenderTransferFlag_ReadsEnabled | vq::SenderTransferFlag_WritesEnabled;
// Integrity checksums: the sender compares the receiver's block checksums at the end.
constexpr u32 kManifestFlags = 4;
const DatagramPair::LinkRates kLossy{0.05, 0.05, 0.05, 3};

class ReceiverPipeTest : public vq::testusers::ProcessUserTest {
protected:
    void SetUp() override {
        ASSERT_EQ(nullptr, vq::TriggerManager::sManager);
        vq::TriggerManager::sManager = new vq::TriggerManager();
        ProcessUserTest::SetUp();
        dst = root + "/dst";
        state = root + "/state";
        fs::create_directories(root + "/staging");
        fs::create_directories(state);
    }
    void TearDown() override {
        ProcessUserTest::TearDown();
        delete vq::TriggerManager::sManager;
        vq::TriggerManager::sManager = nullptr;
    }

    void makeTree(const vq::testreceiver::PipeTreeSizes& sizes = {},
                  u32 manifestFlags = kManifestFlags) {
        tree = vq::testreceiver::makePipeTree(src, sizes);
        std::string error;
        ASSERT_TRUE(vq::testreceiver::makePipeManifests(tree, *user, user->getUserName(), dst,
                                                        kTransferId, manifestFlags, &manifests,
                                                        &error))
            << error;
    }

    ReceiverDriver::Settings settings(u64 instance) const {
        ReceiverDriver::Settings s;
        s.instanceId = instance;
        s.stateDirectory = state;
        s.stagingRoot = root + "/staging";
        // The manifest names the server's own account without a password: the local check.
        s.localToken = true;
        s.localUser = user->getUserName();
        return s;
    }

    std::unique_ptr<PipeSender> makeSender(DatagramPair& link, u32 checkpointSeconds = 1) {
        auto s = std::make_unique<PipeSender>(link, mapper, manifests.manifests,
                                              manifests.completion, user, kTransferFlags,
                                              checkpointSeconds);
        EXPECT_EQ(s->transfer().state(), SenderTransfer::State_Init)
            << s->transfer().lastErrorMessage();
        return s;
    }

    // One engine step of the sender, one pass of the receiver, then the clock moves on. Ends
    // when the sender has finished or `until` holds (true), or after maxSteps (false).
    //
    // File creation runs on its own thread in real time. While a session waits for it, virtual
    // time is held to four times real time, so that a slow disk does not look like a minute of
    // silence (after which a session stops and pauses its file creation).
    bool run(PipeSender& sender, ReceiverDriver& receiver, u64 maxSteps,
             const std::function<bool()>& until = {}) {
        for (u64 i = 0; i < maxSteps; ++i) {
            if (sender.finished() || (until && until()))
                return true;
            sender.step();
            receiver.pass(clock.now());
            clock.advance(kStepMicros);
            if (waitsForFiles(receiver))
                std::this_thread::sleep_for(std::chrono::microseconds(kStepMicros / 4));
        }
        return false;
    }

    static bool waitsForFiles(const ReceiverDriver& receiver) {
        for (const auto& [key, session] : receiver.sessions()) {
            vq::ReceiverFileReadiness* files = session->fileSide();
            if (session->mode() == ReceiverTransfer::FileMode && files && !files->canAcceptData())
                return true;
        }
        return false;
    }

    // Every session's create-files run is past its last entry.
    static bool allCreated(const ReceiverDriver& receiver) {
        for (const auto& [key, session] : receiver.sessions()) {
            auto* files = dynamic_cast<vq::ReceiverFileManager*>(session->fileSide());
            if (!files || files->createFilesTask().progress() < files->createFilesTask().entryCount())
                return false;
        }
        return true;
    }

    // Where the two ends stand, for failure messages.
    static std::string where(const PipeSender& sender, ReceiverDriver& receiver) {
        std::string out = "sender: sub-transfer " + std::to_string(sender.currentIndex()) + " " +
                          vq::senderTransferStateText(sender.transfer().state()) + " (" +
                          sender.transfer().lastErrorMessage() + ", busy acks " +
                          std::to_string(sender.counters().busyAcks) + "); receiver:";
        for (const auto& [key, session] : receiver.sessions())
            out += " session " + std::to_string(key.sessionId) + " state " +
                   std::to_string(session->state()) + " mode " + std::to_string(session->mode()) +
                   " error " + std::to_string(session->errorCode()) + " '" +
                   session->errorMessage() + "'" + " takes data " +
                   std::to_string(session->fileSide() && session->fileSide()->canAcceptData());
        out += "; writer lines " + std::to_string(receiver.writer().allocatedCacheLines()) +
               " unused " + std::to_string(receiver.writer().unusedCacheLineCount());
        return out;
    }

    // Passes without the sender, for the packets still on the link and the workers' jobs.
    void settle(ReceiverDriver& receiver, u32 passes = 50) {
        for (u32 i = 0; i < passes; ++i) {
            receiver.pass(clock.now());
            clock.advance(kStepMicros);
        }
        const auto& c = receiver.lifetime().counters();
        EXPECT_TRUE(qvtest::eventually([&] { return c.jobsQueued.load() == c.jobsRun.load(); }, 30));
    }

    void expectTreeArrived() {
        const qvtest::RunResult diff = qvtest::runProgram({"/usr/bin/diff", "-r", src, dst});
        EXPECT_EQ(diff.exitCode, 0) << diff.out;
        EXPECT_EQ(diff.out, "");
    }

    // Paths under dir whose name carries the part-file marker.
    static std::vector<std::string> partFiles(const std::string& dir) {
        std::vector<std::string> out;
        if (!fs::exists(dir))
            return out;
        for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
            if (it->path().filename().string().find(".qorpart_") != std::string::npos)
                out.push_back(it->path().string());
        }
        return out;
    }

    // The part-file lists the lifetime manager keeps on disk.
    std::vector<std::string> listFiles() const {
        std::vector<std::string> out;
        const std::string dir = state + "/incoming";
        if (!fs::exists(dir))
            return out;
        for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
            if (fs::is_regular_file(it->path()))
                out.push_back(it->path().string());
        }
        return out;
    }

    // The sender's file blocks as a set of block numbers.
    static std::set<u32> blocksOf(const vq::BlockRangeList& list) {
        std::set<u32> out;
        for (const vq::BlockRange& r : list.ranges())
            for (u32 b = r.startBlock; b <= r.endBlock; ++b)
                out.insert(b);
        return out;
    }

    u32 fileBlockCount() const { return static_cast<u32>(vq::streamBlockCount(tree.bytes)); }

    PipeClock clock;
    PipeTree tree;
    vq::ManifestMaker::TransferManifest manifests;
    std::string dst;
    std::string state;
    vq::FileMapper mapper{false, 16};
};

// Sessions whose transfer-complete packet the link dropped. Nothing acknowledges that packet
// (the sender repeats it only when a later complete ack happens to reach it), so a lossy link
// may take every copy: the receiver then has everything but never learns the transfer ended.
class LostCompletions {
public:
    explicit LostCompletions(DatagramPair& link) {
        link.setDropObserver([this](DatagramPair::End from, const u8* data, u32 length) {
            if (from == DatagramPair::A && length >= vq::PacketHeaderSize &&
                (data[1] & vq::PacketTypeMask) == vq::Packet_TransferComplete)
                mSessions.insert(vq::loadLe16(data + 2));
        });
    }
    bool lost(u16 sessionId) const { return mSessions.count(sessionId) != 0; }

private:
    std::set<u16> mSessions;
};

// The sender finished on session `last`: the receiver keeps the transfer as finished, and a
// session still in the table has done everything and at most waits for a transfer-complete
// packet the link lost. `replaced` names a session the sender gave up (0: none), which is
// left to its time-outs.
void expectReceiverDone(const ReceiverDriver& receiver, const LostCompletions& lostCompletions,
                        u16 last, u16 replaced = 0) {
    if (receiver.finishedTransfers().count(kTransferId) == 0) {
        // Only a dropped transfer-complete packet leaves the last session waiting.
        bool waiting = false;
        for (const auto& [key, session] : receiver.sessions())
            waiting |= key.sessionId == last && session->mode() == ReceiverTransfer::CompleteMode;
        EXPECT_TRUE(lostCompletions.lost(last) && waiting)
            << "transfer not finished; session " << last << " waiting " << waiting;
    }
    for (const auto& [key, session] : receiver.sessions()) {
        // A session a newer one took over may have failed after its silence meanwhile.
        if (key.sessionId == replaced || receiver.wasPreempted(*session))
            continue;
        EXPECT_EQ(session->mode(), ReceiverTransfer::CompleteMode)
            << "session " << key.sessionId << " state " << session->state() << " error "
            << int(session->errorCode()) << " " << session->errorMessage();
        EXPECT_NE(session->state(), ReceiverTransfer::State_Error) << session->errorMessage();
    }
}

TEST_F(ReceiverPipeTest, TheTreeArrivesOverALossyLinkAndLeavesNoPartFiles) {
    makeTree();
    qvtest::LogCapture log(w4::LogLevel_Info | w4::LogLevel_Warning | w4::LogLevel_Error |
                           w4::LogLevel_DebugInfo);
    DatagramPair link(20261217);
    link.setRates(kLossy);
    const LostCompletions lostCompletions(link);
    ReceiverDriver receiver(link, settings(kInstance));
    auto sender = makeSender(link);
    const u64 checksumFailures = vq::NetCounters::shared().get(vq::NetCounter_AckChecksumFailed);

    sender->begin();
    ASSERT_TRUE(run(*sender, receiver, 2000000)) << where(*sender, receiver);
    ASSERT_FALSE(sender->failed()) << sender->transfer().lastErrorMessage();
    // The set, then the completion manifest that moves the part files into place.
    ASSERT_EQ(sender->subTransferCount(), 2u);
    settle(receiver);

    expectReceiverDone(receiver, lostCompletions, sender->sessionId());
    expectTreeArrived();
    EXPECT_TRUE(partFiles(dst).empty());
    for (const std::string& list : listFiles())
        ADD_FAILURE() << "list left: " << list << ": " << qvtest::readFile(list);

    // The receiver's checksums matched the sender's.
    EXPECT_EQ(vq::NetCounters::shared().get(vq::NetCounter_AckChecksumFailed), checksumFailures);
    EXPECT_GE(log.count("integrity check passed"), 1) << log.text();
    // Nothing the sender sent was malformed (late copies of packets are dropped, or answered
    // as of an unknown session once the session is gone, which is no fault), no session failed,
    // and the link did all three things to both directions.
    const ReceiverDriver::Counters& c = receiver.counters();
    EXPECT_EQ(c.checkResults[vq::PacketCheck_Malformed], 0u);
    EXPECT_EQ(c.checkResults[vq::PacketCheck_BadSize], 0u);
    EXPECT_EQ(c.errorPackets, 0u);
    EXPECT_EQ(c.sessionsOpened, 2u);
    // The data direction carries thousands of packets; the acks may be few enough for one
    // kind of fault to miss them by chance, so there any fault counts.
    EXPECT_GT(link.counters(DatagramPair::A).dropped, 0u);
    EXPECT_GT(link.counters(DatagramPair::A).duplicated, 0u);
    EXPECT_GT(link.counters(DatagramPair::A).reordered, 0u);
    const DatagramPair::Counters& acks = link.counters(DatagramPair::B);
    if (acks.sent >= 100) {
        EXPECT_GT(acks.dropped + acks.duplicated + acks.reordered, 0u) << acks.sent << " acks";
    }
    if (HasFailure()) {
        for (const std::string& line : log.allTexts())
            if (line.find("Send ack") == std::string::npos &&
                line.find("create file") == std::string::npos &&
                line.find("Created file") == std::string::npos &&
                line.find("checkpoint") == std::string::npos)
                std::printf("LOG %s\n", line.c_str());
    }
    RecordProperty("fileBlocksSent", std::to_string(sender->counters().fileBlocksSent));
    RecordProperty("fileBlocks", std::to_string(fileBlockCount()));
}

// While data flows, the sender paces itself on the acks: a session in FileMode reports new
// blocks within about 10 ms, not with the once-a-second ack, and not more than about 100 times
// a second either.
TEST_F(ReceiverPipeTest, NewFileDataIsAcknowledgedWithinTenMilliseconds) {
    makeTree({3u << 20, 3u << 20, 3u << 20});
    qvtest::LogCapture quiet(0);
    DatagramPair link(20260101);
    ReceiverDriver receiver(link, settings(kInstance));
    auto sender = makeSender(link, 0);
    sender->budget = 8 * 1024;  // 8 MB/s at a step a millisecond: the data lasts a second
    const vq::SenderTransfer::BlockState& files = sender->transfer().fileStreamData().blockState;
    sender->begin();
    // Up to the files' data, with every file created: creation runs in real time, so a file
    // still being created on a busy disk would hold the acks back for virtual seconds.
    ASSERT_TRUE(run(*sender, receiver, 200000, [&] {
        return sender->transfer().state() == SenderTransfer::State_SendingFiles &&
               files.acknowledgedCount > 0 && !waitsForFiles(receiver) && allCreated(receiver);
    })) << where(*sender, receiver);

    constexpr u64 kMillisecond = 1000;
    constexpr u64 kPhase = 500 * kMillisecond;
    const u64 acksBefore = link.counters(DatagramPair::B).sent;
    const u64 from = clock.now();
    u64 lastGrowth = from;
    u64 longestWait = 0;
    u32 acked = files.acknowledgedCount;
    vq::ReceiverFileWriter& writer = receiver.writer();
    while (clock.now() - from < kPhase && files.acknowledgedCount < files.blockCount) {
        sender->step();
        receiver.pass(clock.now());
        // The writers run in real time: the clock waits while they are half a cache behind,
        // long before the receiver would refuse data, so the phase shows the acks alone.
        ASSERT_TRUE(qvtest::eventually([&] {
            if (writer.maxCacheLines() - writer.allocatedCacheLines() +
                    writer.unusedCacheLineCount() >= writer.maxCacheLines() / 2)
                return true;
            receiver.pass(clock.now());
            return false;
        })) << where(*sender, receiver);
        clock.advance(kMillisecond);
        if (files.acknowledgedCount != acked) {
            acked = files.acknowledgedCount;
            lastGrowth = clock.now();
        }
        longestWait = std::max(longestWait, clock.now() - lastGrowth);
    }
    const u64 took = clock.now() - from;
    ASSERT_GE(took, kPhase / 2) << "the data ran out: the phase shows too little";
    EXPECT_LE(longestWait, 15 * kMillisecond);
    const u64 acks = link.counters(DatagramPair::B).sent - acksBefore;
    EXPECT_GE(acks, took / (15 * kMillisecond));
    EXPECT_LE(acks, took / (10 * kMillisecond) + 2);
}

// --- Resume. -----------------------------------------------------------------------------------

// An interrupted set restarted under a new session with the resuming manifest ("bi", "by",
// "bn"): the receiver takes the list its instance is owed and acknowledges it, so the sender
// sends exactly the blocks outside it, and the tree still arrives whole.
class ReceiverPipeResumeTest : public ReceiverPipeTest {
protected:
    void SetUp() override {
        ReceiverPipeTest::SetUp();
        makeTree({(2u << 20) + 77, (3u << 20) + 131, 4u << 20});
        link.setRates(kLossy);
        receiver = std::make_unique<ReceiverDriver>(link, settings(kInstance));
        sender = makeSender(link);
        sender->budget = 8 * 1024;  // slow enough for a few checkpoints
        sender->begin();
    }
    void TearDown() override {
        // Their workers must end before the fixture takes the user state and triggers away.
        sender.reset();
        receiver.reset();
        ReceiverPipeTest::TearDown();
    }

    const SenderTransfer::BlockState& setBlocks() {
        return sender->subTransfer(0).fileStreamData().blockState;
    }

    // Runs the set until `until` holds; the set must still be under way.
    void runSetUntil(const std::function<bool()>& until) {
        ASSERT_TRUE(run(*sender, *receiver, 2000000, until)) << where(*sender, *receiver);
        ASSERT_EQ(sender->currentIndex(), 0u);
        ASSERT_FALSE(sender->failed()) << where(*sender, *receiver);
    }

    // The restarted transfer runs to its end; the tree arrives and nothing is left over. The
    // session the sender gave up stays with the receiver until its time-outs remove it.
    void finishAndCheck(u16 replaced) {
        ASSERT_TRUE(run(*sender, *receiver, 2000000)) << where(*sender, *receiver);
        ASSERT_FALSE(sender->failed()) << where(*sender, *receiver);
        settle(*receiver);
        expectReceiverDone(*receiver, lostCompletions, sender->sessionId(), replaced);
        expectTreeArrived();
        EXPECT_TRUE(partFiles(dst).empty());
        EXPECT_TRUE(listFiles().empty());
    }

    // Every file block outside `held`.
    std::set<u32> missing(const std::set<u32>& held) const {
        std::set<u32> out;
        for (u32 b = 0; b < fileBlockCount(); ++b)
            if (held.count(b) == 0)
                out.insert(b);
        return out;
    }

    DatagramPair link{77};
    const LostCompletions lostCompletions{link};
    std::unique_ptr<ReceiverDriver> receiver;
    std::unique_ptr<PipeSender> sender;
};

TEST_F(ReceiverPipeResumeTest, TheSameInstanceResumesFromWhatItAcknowledged) {
    runSetUntil([&] { return setBlocks().acknowledgedCount > fileBlockCount() / 2; });
    const std::set<u32> acknowledged = blocksOf(setBlocks().acknowledged);
    ASSERT_LT(acknowledged.size(), fileBlockCount());

    // The connection drops what is under way; the sender starts the set again.
    link.clear();
    const u16 old = sender->sessionId();
    sender->begin();
    finishAndCheck(old);

    EXPECT_TRUE(sender->fileBlocksSinceBegin() == missing(acknowledged))
        << sender->fileBlocksSinceBegin().size() << " blocks sent for "
        << missing(acknowledged).size() << " missing";
    // The old session was pre-empted, unless the new one took its manifest on a progress
    // check, which does not pre-empt; either way it got nothing more.
    EXPECT_LE(receiver->counters().sessionsPreempted, 1u);
}

TEST_F(ReceiverPipeResumeTest, AnotherInstanceResumesFromWhatCheckpointsFlushed) {
    runSetUntil([&] {
        // Confirmations come from the writer's fdatasync in real time, which a busy disk makes
        // last seconds: while one is owed, each step gives the writer a while to end it.
        if (setBlocks().checkpointPending) {
            const auto& c = receiver->writer().counters();
            const u64 jobs = c.checkpointJobs.load();
            (void)qvtest::eventuallyWithinMs([&] { return c.checkpointJobs.load() > jobs; }, 50);
        }
        const u32 flushed = vq::countBlocks(setBlocks().flushed);
        return flushed > 0 && setBlocks().acknowledgedCount > flushed + 1000;
    });
    const std::set<u32> flushed = blocksOf(setBlocks().flushed);
    ASSERT_LT(flushed.size(), blocksOf(setBlocks().acknowledged).size());

    // The receiving server restarts: its sessions, cache and writer are gone; its part files
    // and their lists stay.
    receiver.reset();
    link.clear();
    receiver = std::make_unique<ReceiverDriver>(link, settings(kOtherInstance));
    sender->begin();
    finishAndCheck(0);

    EXPECT_TRUE(sender->fileBlocksSinceBegin() == missing(flushed))
        << sender->fileBlocksSinceBegin().size() << " blocks sent for " << missing(flushed).size()
        << " not flushed";
}

TEST_F(ReceiverPipeResumeTest, AFullResumeGoesStraightToTheCompletionCheck) {
    runSetUntil([&] { return setBlocks().acknowledgedCount == fileBlockCount(); });

    link.clear();
    const u16 old = sender->sessionId();
    sender->begin();
    finishAndCheck(old);

    EXPECT_TRUE(sender->fileBlocksSinceBegin().empty())
        << sender->fileBlocksSinceBegin().size() << " blocks sent again";
}

// --- Answers when the receiver's own work ends. -------------------------------------------------

// The sender waits while the receiver loads the manifest, creates the files and flushes them.
// A receiver acting on ended work answers in the pass that finds the work done, with the clock
// standing still; one that acts only on packets and ticks (as older receivers do) says nothing
// then, and the sender still completes against it once time moves. A sender that checks only
// once a second takes the unasked answers as well.
struct WakeCase {
    bool receiverActs;   // on ended work, or only on packets and ticks
    float roundTripMs;   // the sender's waits start here; 1000: once a second throughout
};

void PrintTo(const WakeCase& c, std::ostream* out) {
    *out << (c.receiverActs ? "acts" : "packets only") << ", rtt " << c.roundTripMs << " ms";
}

class ReceiverPipeWakeTest : public ReceiverPipeTest, public ::testing::WithParamInterface<WakeCase> {
protected:
    bool acts() const { return GetParam().receiverActs; }
    std::unique_ptr<PipeSender> makeWakeSender(DatagramPair& link) {
        auto s = makeSender(link, 0);
        s->roundTripMs = GetParam().roundTripMs;
        return s;
    }

    static constexpr vq::testreceiver::PipeTreeSizes kSmall{(1u << 16) + 77, (1u << 17) + 131,
                                                            1u << 18};

    ReceiverDriver::Settings wakeSettings() const {
        ReceiverDriver::Settings s = settings(kInstance);
        s.actsOnEndedWork = acts();
        s.holdManifestJobs = true;
        return s;
    }

    // The acknowledgements now on the link towards the sender, taken off it: type (bits 0-2
    // of byte 1) and the ready bit (bit 7) of each.
    struct Ack {
        u8 type = 0;
        bool ready = false;
    };
    static std::vector<Ack> takeAcks(DatagramPair& link) {
        std::vector<Ack> out;
        std::vector<u8> packet;
        while (link.receive(DatagramPair::A, &packet))
            if (packet.size() >= 2)
                out.push_back(Ack{static_cast<u8>(packet[1] & 7), (packet[1] & 0x80) != 0});
        return out;
    }
    static bool has(const std::vector<Ack>& acks, u8 type, bool ready = true) {
        for (const Ack& a : acks)
            if (a.type == type && a.ready == ready)
                return true;
        return false;
    }

    // Passes at a standing clock after the workers' next wake-up (any thread calls it).
    void passAfterWake(ReceiverDriver& receiver, u64 wakesBefore) {
        ASSERT_TRUE(qvtest::eventually([&] { return receiver.wakes() > wakesBefore; }, 60));
        receiver.pass(clock.now());
    }
};

TEST_P(ReceiverPipeWakeTest, ManifestAndFileCreationAreAnsweredWhenTheyEnd) {
    makeTree(kSmall);
    DatagramPair link(5);
    ReceiverDriver receiver(link, wakeSettings());
    auto sender = makeWakeSender(link);
    sender->begin();

    // The manifest is in and its job held: the receiver tells the sender it is busy.
    ASSERT_TRUE(run(*sender, receiver, 100000, [&] {
        return sender->transfer().state() == SenderTransfer::State_WaitSendingFiles;
    })) << where(*sender, receiver);
    ReceiverTransfer* session = receiver.soleSession();
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(session->mode(), ReceiverTransfer::ManifestMode);
    (void)takeAcks(link);

    // The job ends: the files are not created yet (the task is held), so the answer lets no
    // data come.
    vq::ReceiverTransferForTest::createFiles(*session).pause();
    u64 wakes = receiver.wakes();
    receiver.releaseManifestJobs();
    passAfterWake(receiver, wakes);
    std::vector<Ack> acks = takeAcks(link);
    if (acts()) {
        EXPECT_EQ(session->mode(), ReceiverTransfer::FileMode);
        EXPECT_TRUE(has(acks, vq::AckFileRanges, false)) << acks.size() << " acks";
    } else {
        EXPECT_EQ(session->mode(), ReceiverTransfer::ManifestMode);
        EXPECT_TRUE(acks.empty()) << acks.size() << " acks";
    }

    // The first file is created: the sender may send.
    wakes = receiver.wakes();
    vq::ReceiverTransferForTest::createFiles(*session).resume();
    if (acts()) {
        passAfterWake(receiver, wakes);
        acks = takeAcks(link);
        EXPECT_TRUE(has(acks, vq::AckFileRanges, true)) << acks.size() << " acks";
    }

    ASSERT_TRUE(run(*sender, receiver, 2000000)) << where(*sender, receiver);
    ASSERT_FALSE(sender->failed()) << sender->transfer().lastErrorMessage();
    settle(receiver);
    expectTreeArrived();
    EXPECT_TRUE(partFiles(dst).empty());
}

// The writer's flushes block until released; a manifest that polls the file operations
// (flag 8) leaves the session waiting for them instead of waiting inside the completion check.
class FlushHold {
public:
    FlushHold() { vq::ReceiverFileWriter::setJobHook(&FlushHold::hook, this); }
    ~FlushHold() {
        release();
        vq::ReceiverFileWriter::setJobHook(nullptr, nullptr);
    }
    void release() {
        std::lock_guard<std::mutex> lock(mMutex);
        mHeld = false;
        mCondition.notify_all();
    }
    u64 reached() const { return mReached.load(); }

private:
    // Line jobs carry their stream; flushes carry 0.
    static void hook(void* context, u64 streamId) {
        auto* self = static_cast<FlushHold*>(context);
        if (streamId != 0)
            return;
        ++self->mReached;
        std::unique_lock<std::mutex> lock(self->mMutex);
        self->mCondition.wait(lock, [self] { return !self->mHeld; });
    }

    std::mutex mMutex;
    std::condition_variable mCondition;
    bool mHeld = true;
    std::atomic<u64> mReached{0};
};

TEST_P(ReceiverPipeWakeTest, TheEndOfTheFlushIsAnsweredWhenItEnds) {
    makeTree(kSmall, kManifestFlags | vq::Manifest::ManifestFlags_WaitForFiles);
    DatagramPair link(6);
    ReceiverDriver::Settings s = wakeSettings();
    s.holdManifestJobs = false;
    FlushHold flushes;
    ReceiverDriver receiver(link, s);
    auto sender = makeWakeSender(link);
    sender->begin();

    // Every block is in; the flush that puts the data on disk is held.
    ReceiverTransfer* session = nullptr;
    ASSERT_TRUE(run(*sender, receiver, 2000000, [&] {
        session = receiver.soleSession();
        return session != nullptr && session->mode() == ReceiverTransfer::WaitFilesMode &&
               flushes.reached() > 0;
    })) << where(*sender, receiver);
    (void)takeAcks(link);

    const u64 wakes = receiver.wakes();
    flushes.release();
    if (acts()) {
        // Each flush job wakes the engine; the one that finds the stream flushed answers.
        EXPECT_TRUE(qvtest::eventually([&] {
            passAfterWake(receiver, wakes);
            return has(takeAcks(link), vq::AckTransferComplete);
        }, 60)) << where(*sender, receiver);
        EXPECT_EQ(session->mode(), ReceiverTransfer::CompleteMode);
    } else {
        passAfterWake(receiver, wakes);
        for (int i = 0; i < 20; ++i)
            receiver.pass(clock.now());
        EXPECT_FALSE(has(takeAcks(link), vq::AckTransferComplete));
        EXPECT_EQ(session->mode(), ReceiverTransfer::WaitFilesMode);
    }

    ASSERT_TRUE(run(*sender, receiver, 2000000)) << where(*sender, receiver);
    ASSERT_FALSE(sender->failed()) << sender->transfer().lastErrorMessage();
    settle(receiver);
    expectTreeArrived();
}

INSTANTIATE_TEST_SUITE_P(ActsOnEndedWork, ReceiverPipeWakeTest,
                         ::testing::Values(WakeCase{true, 20.0f}, WakeCase{true, 1000.0f},
                                           WakeCase{false, 20.0f}),
                         [](const ::testing::TestParamInfo<WakeCase>& info) {
                             std::string name = info.param.receiverActs ? "Receiver"
                                                                        : "ReceiverOfPacketsOnly";
                             return name + (info.param.roundTripMs >= 1000.0f
                                                ? "AndSenderOfOneCheckASecond"
                                                : "");
                         });

} // namespace
