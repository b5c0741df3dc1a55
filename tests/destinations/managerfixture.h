// A destination manager in this process with real Senders towards a real receiver engine on
// 127.0.0.1 (plain socket, authentication required, the local-token user being this account),
// its persistent state under the test's temp dir, and trees to send.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "arch/jsonwriter.h"
#include "arch/log.h"
#include "server/destinations/destinationmanager.h"
#include "server/events/eventlog.h"
#include "server/events/triggermanager.h"
#include "server/manifests/manifest.h"
#include "server/manifests/manifestmaker.h"
#include "server/net/id.h"
#include "server/receiver/receiverstaging.h"
#include "server/receiverengine/receiver.h"
#include "server/sender/ratebalancer.h"
#include "support/testsupport.h"
#include "support/users/testusers.h"

namespace vq::managertest {

namespace fs = boost::filesystem;

// This is the address in host byte order. SilentPeer converts it with htonl before bind, while
// NetAddress is given it unconverted.
constexpr u32 kLoopback = 0x7F000001;
// The manager under test, the receiver-side manager and the manifest ids made in requestFor share
// this id. The receiver's own uid is set separately in SetUp.
constexpr u64 kServerId = 0x5E2BE2000000ull;
// Bounds on waits for another thread or the loopback link; none measures speed.
constexpr u64 kWaitMs = 30000;
// Bounds one whole transfer in completes(), which ends earlier on a verdict.
constexpr u64 kTransferMs = 120000;

// One generated source directory with the manifests that describe it. makeTree fills it,
// requestFor takes the destination path from it, and create passes its manifests and entry count
// to the manager.
struct Tree {
    std::string src;
    std::string dst;
    ManifestMaker::TransferManifest manifests;
    u64 entryCount = 0;
};

// A UDP socket on 127.0.0.1 that never answers: a destination there never gets a transfer.
class SilentPeer {
public:
    // Port 0 (left by the zeroed address) makes the kernel choose a free port, so bind must come
    // before getsockname, which reads the chosen port back into the same struct.
    SilentPeer() {
        mFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        EXPECT_EQ(0, ::bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a));
        socklen_t len = sizeof a;
        EXPECT_EQ(0, ::getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &len));
        mPort = ntohs(a.sin_port);
    }
    // The socket stays open and unread until here. With the port closed, a sender on loopback
    // could get a port-unreachable error instead of silence.
    ~SilentPeer() { ::close(mFd); }
    NetAddress address() const { return NetAddress(kLoopback, mPort); }
    u16 port() const { return mPort; }

private:
    int mFd = -1;
    u16 mPort = 0;
};

// SetUp brings up the process-wide singletons and a listening receiver, but no manager. A test
// calls startManager, then createDestination, makeTree, requestFor, create and completes. It may
// stop the manager and start another on the same state directory to see what was persisted.
class ManagerTest : public testusers::ProcessUserTest {
protected:
    // The base class runs first because root and user are needed below. If an assertion here
    // fails, the test body is skipped but TearDown still runs, so TearDown has to cope with a
    // partly built fixture.
    void SetUp() override {
        ProcessUserTest::SetUp();
        testusers::setAtRestKeys(53);
        // The singleton must be free: overwriting an instance left by an earlier test would leak
        // it and mix the two tests' state. TearDown sets it back to null for the next test.
        ASSERT_EQ(nullptr, TriggerManager::sManager);
        TriggerManager::sManager = new TriggerManager();
        EventLog::sEventLog = new EventLog();
        ASSERT_TRUE(EventLog::sEventLog->start());
        state = root + "/state";
        fs::create_directories(root + "/staging");
        fs::create_directories(root + "/recv-state");
        // The receiver is given a raw pointer to the staging object, so staging is created first
        // and TearDown destroys it last of the two.
        staging = std::make_unique<ReceiverStaging>(root + "/staging");
        receiver = std::make_unique<Receiver>(staging.get(), &receiverSideManager);
        receiver->setRateBalancer(balancer);
        ReceiverSettings s;
        s.persistentStateDirectory = root + "/recv-state";
        // Gives the fixed bytes 7, 8, 9 and so on, so the receiver has the same uid in every test.
        for (u32 i = 0; i < ServerUidBytes; ++i)
            s.serverUid[i] = u8(i + 7);
        s.instanceId = makeInstanceId();
        s.authRequired = true;
        // Port 0 lets the system choose, so parallel test processes don't collide. startManager
        // reads the real port from localAddress(), which is why the receiver must be started
        // first.
        s.bindAddress = NetAddress(kLoopback, 0);
        s.localToken.enabled = true;
        s.localToken.userName = user->getUserName();
        s.localToken.password = "";
        s.writerThreads = 2;
        ASSERT_TRUE(receiver->start(s));
    }
    // Undoes SetUp from the outside in: the sending manager goes before the receiver it talks to,
    // the receiver before its staging, and the event log and trigger manager after both. The base
    // class comes last.
    void TearDown() override {
        stopManager();
        if (receiver)
            receiver->stop();
        receiver.reset();
        staging.reset();
        (void)EventLog::sEventLog->stop();
        delete EventLog::sEventLog;
        EventLog::sEventLog = nullptr;
        delete TriggerManager::sManager;
        TriggerManager::sManager = nullptr;
        wipeAtRestKeys();
        ProcessUserTest::TearDown();
    }

    // Stop a running manager with stopManager first, because assigning a new one destroys the old
    // without its stop and save steps. The returned reference is valid until the next stopManager.
    // Without persistence the directory and both flags keep their defaults.
    DestinationManager& startManager(bool persistent = true) {
        manager = std::make_unique<DestinationManager>(kServerId, nullptr, nullptr);
        manager->setRateBalancer(balancer);
        DestinationManager::InitOptions o;
        if (persistent) {
            o.persistentStateDir = state;
            o.persistentDestinations = true;
            o.persistentTransfers = true;
        }
        o.receivePorts = {receiver->localAddress().port()};
        // The callback holds this fixture. Members are destroyed in reverse order, so references
        // would go before manager, but TearDown has already reset the manager by then.
        o.manifestReference = [this](const std::string& id) { references.push_back(id); };
        manager->init(o);
        return *manager;
    }

    // The API manager's order.
    void stopManager() {
        // Makes a second call harmless, as when a test has stopped the manager itself and TearDown
        // calls again.
        if (!manager)
            return;
        // The stop is requested first, and both saves run before clear() so that they still find
        // the transfers and destinations. Their outcomes are ignored, since a manager without
        // persistence goes through here too.
        manager->requestStopSenders();
        (void)manager->saveTransfers();
        (void)manager->saveDestinations();
        manager->stopSenders();
        manager->clear();
        manager.reset();
    }

    // Needs a started manager. A failed creation is recorded as a test failure but does not end
    // the test, so the caller may go on with an unusable id.
    std::string createDestination(const NetAddress& to, double rateKbps = -1.0) {
        DestinationManager::DestinationInfo info;
        info.destinationAddress = to;
        info.senderPort = -1;
        const Outcome<DestinationManager::DestinationState> made =
            manager->createDestination(user, info, rateKbps);
        EXPECT_TRUE(made.success) << made.message;
        const std::string id = made.value.info.destinationId;
        // Near what loopback takes, so that a transfer is done in a second or two.
        if (std::shared_ptr<Sender> sender = manager->senderForTest(made.value.connection.connectionId)) {
            Sender::ConnectionParams params;
            params.hasSendRate = true;
            params.sendRate = 20e6f;
            // The update is asynchronous, so this waits until it has finished and a transfer
            // started afterwards runs at the new rate. The && chain keeps a null requestData from
            // being dereferenced.
            const AsyncResponse<std::string> applied = sender->updateConnectionParams(params);
            EXPECT_TRUE(applied.success && applied.requestData &&
                        qvtest::eventuallyWithinMs([&] { return applied.requestData->isFinished(); },
                                                   kWaitMs));
        }
        return id;
    }

    // Files of the given sizes under src-<tag>, to be sent to dst-<tag> with part files; the
    // manifests name the transfer id that the receiver will check.
    Tree makeTree(const std::string& tag, const std::vector<u64>& sizes,
                  const std::string& transferId) {
        Tree t;
        t.src = root + "/src-" + tag;
        t.dst = root + "/dst-" + tag;
        fs::create_directories(t.src);
        // mTrees goes up per file, not per tree, so files of one size still differ. For a first
        // tree of two files the seeds are 17+0+10 = 27 and 17+1+20 = 38, and the next tree starts
        // at 47.
        for (size_t i = 0; i < sizes.size(); ++i)
            qvtest::writeFile(t.src + "/f" + std::to_string(i),
                              qvtest::randomBytes(sizes[i], u32(17 + i + 10 * ++mTrees)));
        ManifestMaker::FileLists lists;
        std::string error;
        EXPECT_TRUE(ManifestMaker::collectFiles(lists, {{t.src, "", {}, {}}}, *user, 0, 0, &error))
            << error;
        // The files come back as a list of lists, so the count is the sum of the inner sizes.
        for (const auto& list : lists.lists)
            t.entryCount += list.size();
        // Starts out as a failure, so a call that leaves the outcome untouched is caught by the
        // check below.
        Outcome<ManifestMaker::TransferManifest> made("unset", ErrorType_OperationFailed);
        ManifestMaker::createTransferManifest(
            lists, made, t.dst, user->getUserName(), "", "", user->getUserName(), "",
            Manifest::ManifestFlags_Checksums | Manifest::ManifestFlags_WaitForFiles, 1, 3, 0,
            transferId,
            {}, "", u64{1} << 40);
        EXPECT_TRUE(made.success) << made.message;
        t.manifests = std::move(made.value);
        return t;
    }

    // The counter gives every request its own manifest id, even when one tree is sent twice.
    // Fields not set here keep their defaults.
    TransferRequest requestFor(const Tree& t, const std::string& destinationId) {
        TransferRequest r;
        r.destinationId = destinationId;
        r.manifestId = formatObjectId(ObjectType_Manifest, kServerId, ++mManifests);
        r.destinationPath = t.dst;
        r.transferUserName = user->getUserName();
        return r;
    }

    // The outcome is returned unchecked, so a test can also expect a refusal. The request is
    // passed by reference and the manager may change it.
    Outcome<TransferOutput> create(const Tree& t, TransferRequest& r) {
        return manager->createTransfer(user, r, t.manifests.manifests, t.manifests.completion,
                                       t.entryCount);
    }

    TransferStatus status(const std::string& transferId) {
        const Outcome<TransferOutput> got = manager->getTransfer(user, transferId, false);
        EXPECT_TRUE(got.success) << got.message;
        return got.value.status;
    }

    // Waits for the verdict; true when the transfer completed.
    bool completes(const std::string& transferId) {
        // Declared outside the lambda so that the last polled status is still there for the
        // failure messages.
        TransferStatus st;
        const bool ended = qvtest::eventuallyWithinMs(
            [&] {
                // Error ends the wait as well, so a failed transfer shows its message at once
                // rather than after the full 120 seconds.
                st = status(transferId);
                return st.progressState == ProgressState_Complete ||
                       st.progressState == ProgressState_Error;
            },
            kTransferMs);
        EXPECT_TRUE(ended) << "blocks acked " << st.blocksAcked << " of " << st.totalBlocks;
        EXPECT_EQ(ProgressState_Complete, st.progressState) << st.errorMessage;
        return st.progressState == ProgressState_Complete;
    }

    static void expectSameTree(const Tree& t) { qvtest::expectSameTree(t.src, t.dst); }

    // The filter lets every event through, whoever it belongs to. Usable only between SetUp and
    // TearDown, while the event log exists.
    static std::string eventsText() {
        w4::json::Writer w;
        EventLog::sEventLog->writeJson(
            w, [](u64, const std::string&, bool, const w4::WinSID&, const SharedTokenSessionId&) {
                return true;
            },
            0);
        return std::string(w.getString(), w.getSize());
    }

    std::string transfersDir() const { return state + "/transfers"; }
    std::string destinationsFile() const { return state + "/destinations/destinations.json"; }

    // One balancer is shared by the receiver and each manager started, so it outlives a manager
    // restart.
    std::shared_ptr<RateBalancer> balancer =
        std::make_shared<RateBalancer>(std::vector<Receiver*>{}, nullptr, nullptr);
    std::string state;
    std::unique_ptr<ReceiverStaging> staging;
    // The receiver's RPC executor needs a sending side that outlives the managers under test.
    DestinationManager receiverSideManager{kServerId, nullptr, nullptr};
    std::unique_ptr<Receiver> receiver;
    // Null until startManager and again after stopManager. createDestination, create and status
    // use it without a check.
    std::unique_ptr<DestinationManager> manager;
    // Ids passed to the manifestReference callback, in order of arrival. Not cleared on a manager
    // restart, so they add up over one test.
    std::vector<std::string> references;
    u64 mTrees = 0;
    u64 mManifests = 0;
};

} // namespace vq::managertest
