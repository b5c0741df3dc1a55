// The destination manager with real Senders on 127.0.0.1, towards a real receiver engine where
// the peer matters: registration and connections, deletion and garbage collection, access over
// the destination, connection and transfer operations, listing, and stops that must not wait
// for a Sender thread while the manager's lock is held.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "managerfixture.h"
#include "server/destinations/destinationmanager.h"
#include "server/events/triggermanager.h"
#include "server/sender/ratebalancer.h"
#include "server/users/permission.h"
#include "support/testsupport.h"
#include "support/users/testusers.h"

namespace vq {
namespace {

constexpr u32 kLoopback = 0x7f000001;
// The id DestinationManagerTest gives its manager. The ids expected in ReceiverManagerTest are
// built from managertest::kServerId instead, so use the constant that belongs to the fixture when
// you form an object id.
constexpr u64 kServerId = 0x0123456789abcdeeull;

// An ephemeral port that was free a moment ago.
u16 freePort() {
    // The peer lives for this call alone, so the caller gets a number and no reservation of the
    // port.
    managertest::SilentPeer p;
    return p.port();
}

// Fails the test instead of hanging it when a stop waits for a thread that waits for it.
class Watchdog {
public:
    // The thread starts inside the constructor, so the time allowed runs from the declaration of
    // the object. Declare it just before the call that may hang and after any slow preparation.
    explicit Watchdog(const char* what) : mWhat(what), mThread([this] { run(); }) {}
    // Setting the flag before the join is what lets run() leave its loop. The join can take about
    // 20 ms, the length of one sleep in run().
    ~Watchdog() {
        mDone = true;
        mThread.join();
    }

private:
    // Polls mDone until the owner's scope ends or ten seconds have passed. It ends the process,
    // because a recorded test failure could not free a main thread that is stuck in a join. The
    // steady clock keeps a change of the system time from shortening or stretching the limit.
    void run() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!mDone) {
            if (std::chrono::steady_clock::now() > deadline) {
                fprintf(stderr, "hang: %s did not finish\n", mWhat);
                std::abort();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // The pointer is kept and the text is not copied, so the string must outlive the Watchdog.
    // SenderStopTest declares its std::string first, so it is destroyed after the Watchdog.
    const char* mWhat;
    std::atomic<bool> mDone{false};
    // Must stay the last member. Members are initialised in the order of their declaration, so
    // mWhat and mDone are ready before the thread starts and run() reads them.
    std::thread mThread;
};

// Another account: logged on as the process, then given a SID of its own.
User::Ptr stranger() {
    // The user stays logged on and only the SID changes: for uid 1000 it becomes the SID for uid
    // 55321. A refusal therefore comes from ownership and not from a missing logon.
    User::Ptr u = testusers::processUser();
    u->setSid(w4::WinSID::forUid(getuid() + 54321));
    return u;
}

// The same process account as the fixtures' owner, with one permission added. Where an operation
// refuses the owner and accepts this user, the permission is what makes the difference.
User::Ptr wrangler() {
    User::Ptr u = testusers::processUser();
    u->addPermissions(Permission_Wrangler);
    return u;
}

// The owner's account through a token session of its own.
User::Ptr tokenUserOf(const User::Ptr& owner, const std::string& session) {
    // Name and SID are the owner's, so sessions made from one owner differ in the session string
    // alone. That is what the tests with s1 and s2 rely on.
    User::Ptr u = User::makeTokenUser(owner->getUserName(), owner->getSid(),
                                      {"ABCDEF.GHIJ.KLMNOP", session}, RootPath(), Permission_Default);
    // Has to come before the first use: the manager answers a user who is not logged on with
    // NotAuthenticated, which would hide the answer a test is after.
    EXPECT_TRUE(u->authenticate(""));
    return u;
}

// A senderPort of -1 means that no port was asked for, which lets registrations towards one
// address share a connection. A positive number asks for that very port.
DestinationManager::DestinationInfo infoFor(const NetAddress& to, i32 senderPort) {
    DestinationManager::DestinationInfo d;
    d.destinationAddressName = "127.0.0.1";
    d.destinationAddress = to;
    d.senderPort = senderPort;
    return d;
}

// Senders towards a plain bound socket: enough where the peer never has to answer.
class DestinationManagerTest : public testusers::UserStateTest {
protected:
    void SetUp() override {
        UserStateTest::SetUp();
        testusers::setAtRestKeys(7);
        // The trigger manager is a process-wide pointer that this fixture owns. One left by an
        // earlier test would be overwritten and leaked, so SetUp stops here; TearDown sets the
        // pointer back to null to keep this true.
        ASSERT_EQ(nullptr, TriggerManager::sManager);
        TriggerManager::sManager = new TriggerManager();
        owner = testusers::processUser();
        manager = std::make_unique<DestinationManager>(kServerId, nullptr, nullptr);
        // The balancer works with the manager's own mutex, so the manager has to exist first. It
        // is handed back through setRateBalancer before init, and thus before a test can create a
        // Sender.
        balancer = std::make_shared<RateBalancer>(std::vector<Receiver*>{}, &manager->mutex(), nullptr);
        manager->setRateBalancer(balancer);
        DestinationManager::InitOptions options;
        // The number belongs to a bound SilentPeer, so it is a real port on this machine although
        // no receiver engine stands behind it.
        options.receivePorts = {receivePort.port()};
        manager->init(options);
    }
    void TearDown() override {
        // The override is switched off before the stops, because the hook that SenderStopTest
        // installs refers to local variables of its test body.
        balancer->setTakesSenderMutexForTest(false);
        // Senders are asked to stop, then stopped, and only then are the destinations cleared and
        // the manager destroyed. The trigger manager goes after all of that, so it is still there
        // while Senders wind down.
        manager->requestStopSenders();
        manager->stopSenders();
        manager->clear();
        manager.reset();
        wipeAtRestKeys();
        delete TriggerManager::sManager;
        TriggerManager::sManager = nullptr;
        UserStateTest::TearDown();
    }

    // Every info made here names the same peer, so registrations without a port of their own meet
    // on one connection. Tests that need a second destination set exclusive.
    DestinationManager::DestinationInfo info(i32 senderPort = -1) const {
        return infoFor(NetAddress(kLoopback, destination.port()), senderPort);
    }
    // A null user stands for the owner. The check is an EXPECT because gtest's ASSERT macros
    // cannot be used in a function that returns a value; after a failure the test goes on with
    // whatever value the response holds.
    DestinationManager::DestinationState create(const DestinationManager::DestinationInfo& d,
                                                const User::Ptr& user = nullptr) {
        auto r = manager->createDestination(user ? user : owner, d, -1.0);
        EXPECT_TRUE(r.success) << r.message;
        return r.value;
    }
    User::Ptr tokenUser(const std::string& session) { return tokenUserOf(owner, session); }

    managertest::SilentPeer receivePort;
    managertest::SilentPeer destination;
    User::Ptr owner;
    std::unique_ptr<DestinationManager> manager;
    // Was built with a pointer to the manager's mutex and is released after TearDown has reset the
    // manager, so do not call into it once the manager is gone.
    std::shared_ptr<RateBalancer> balancer;
};

// Senders towards a real receiver engine on 127.0.0.1, whose port is the manager's receive
// port.
class ReceiverManagerTest : public managertest::ManagerTest {
protected:
    void SetUp() override {
        // A failed ASSERT in the base SetUp returns from that function alone. The check that
        // follows keeps this one from going on with a fixture that is half built.
        ManagerTest::SetUp();
        if (HasFatalFailure())
            return;
        owner = user;
        startManager(false);
    }

    // The address is that of a running receiver, so transfers to this destination can complete,
    // unlike those sent to a SilentPeer.
    DestinationManager::DestinationInfo info(i32 senderPort = -1) const {
        return infoFor(receiver->localAddress(), senderPort);
    }
    DestinationManager::DestinationState create(const DestinationManager::DestinationInfo& d,
                                                const User::Ptr& by = nullptr) {
        auto r = manager->createDestination(by ? by : owner, d, -1.0);
        EXPECT_TRUE(r.success) << r.message;
        return r.value;
    }
    // A small transfer of the owner's under a chosen id (ids order as their numbers do).
    std::string transferTo(const std::string& destinationId, u64 number) {
        // The same string serves as the tree's name and as the transfer id, so transfers with
        // different numbers do not get in each other's way. Callers pass rising numbers, such as
        // 0x50 to 0x54, where they need ids in ascending order.
        const std::string id = formatObjectId(ObjectType_Transfer, managertest::kServerId, number);
        const managertest::Tree t = makeTree(id, {1, 3000}, id);
        TransferRequest r = requestFor(t, destinationId);
        // Replaces whatever id requestFor set, so that the id returned below is the one the
        // manager knows.
        r.transferId = id;
        // This is the base fixture's create for transfers. The create declared above would hide it
        // by name, so the using-declaration after this method is needed for the call to compile.
        const Outcome<TransferOutput> made = create(t, r);
        EXPECT_TRUE(made.success) << made.message;
        return id;
    }
    using ManagerTest::create;
    User::Ptr tokenUser(const std::string& session) { return tokenUserOf(owner, session); }
    u16 receivePort() const { return receiver->localAddress().port(); }

    User::Ptr owner;
};

TEST_F(ReceiverManagerTest, RegistrationSharesAndSplitsConnections) {
    // Sender port not given: one connection for both; ids count from 0.
    const auto a = create(info());
    DestinationManager::DestinationInfo second = info();
    // Exclusive asks for a destination of its own, not for a connection of its own: the second
    // registration gets a new destination id while both report the same connection id.
    second.exclusive = true;
    const auto b = create(second);
    EXPECT_EQ(formatObjectId(ObjectType_Destination, managertest::kServerId, 0), a.info.destinationId);
    EXPECT_EQ(formatObjectId(ObjectType_Destination, managertest::kServerId, 1), b.info.destinationId);
    EXPECT_EQ(a.connection.connectionId, b.connection.connectionId);
    // Connections are numbered apart from destinations. Two destinations have taken numbers 0 and
    // 1, while the one connection has number 0.
    EXPECT_EQ(formatObjectId(ObjectType_Connection, managertest::kServerId, 0), a.connection.connectionId);
    EXPECT_EQ(1u, manager->connectionCountForTest());

    // Reuse: the same non-exclusive destination for the same owner is the first one.
    EXPECT_EQ(a.info.destinationId, create(info()).info.destinationId);

    // Two explicit ports: two more connections.
    const u16 port1 = freePort(), port2 = freePort();
    // Not exclusive, yet not answered with the first destination, because it names a port. Reuse
    // needs the sender port to agree as well as the owner and the address.
    const auto c = create(info(port1));
    DestinationManager::DestinationInfo atPort2 = info(port2);
    atPort2.exclusive = true;
    const auto e = create(atPort2);
    EXPECT_EQ(port1, c.connection.senderAddress.port());
    EXPECT_EQ(port2, e.connection.senderAddress.port());
    EXPECT_NE(c.connection.connectionId, e.connection.connectionId);
    // One shared connection from the registrations without a port, plus one for each explicit
    // port, makes three.
    EXPECT_EQ(3u, manager->connectionCountForTest());
}

TEST_F(ReceiverManagerTest, SenderPortRefusals) {
    struct Row {
        const char* name;
        i32 port;
        const char* message;
    };
    const auto first = create(info(0));
    // The port the Sender really got is read from the connection's state. Asking for it by number
    // in the table below then collides with a connection that is known to exist.
    const i32 used = first.connection.senderAddress.port();
    const Row rows[] = {
        {"receive port", receivePort(), "Sender port already in use as the receiver port"},
        {"used by a connection", used, "Sender port not available."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = manager->createDestination(owner, info(row.port), -1.0);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(u32(ErrorType_ResourceUnavailable), r.code);
        EXPECT_EQ(row.message, r.message);
    }
    // A failed registration leaves no connection behind.
    EXPECT_EQ(1u, manager->connectionCountForTest());
}

TEST_F(DestinationManagerTest, PermanenceOnlyGrows) {
    DestinationManager::DestinationInfo collectable = info();
    collectable.allowGarbageCollection = true;
    // All three registrations in this test reach one destination, as none is exclusive. Its flag
    // behaves like a logical and: true at first, then true and false gives false, then false and
    // true stays false.
    const auto a = create(collectable);
    EXPECT_TRUE(a.info.allowGarbageCollection);
    // A permanent registration makes it permanent; a collectable one does not undo that.
    EXPECT_FALSE(create(info()).info.allowGarbageCollection);
    EXPECT_FALSE(create(collectable).info.allowGarbageCollection);
    // A forced collection with age 0 would take a collectable destination however new it is, so a
    // count of 0 shows that permanence is honoured and not just reported.
    const auto counts = manager->garbageCollect(0, true);
    EXPECT_EQ(0u, counts.destinationsDeleted);
    EXPECT_TRUE(manager->getDestination(owner, a.info.destinationId).success);
}

TEST_F(DestinationManagerTest, DeletionAndGarbageCollectionRemoveConnections) {
    const auto a = create(info());
    DestinationManager::DestinationInfo other = info();
    // Without this the registration would return the first destination, and the test could not
    // delete one user of the connection while the other remains.
    other.exclusive = true;
    other.allowGarbageCollection = true;
    const auto b = create(other);
    ASSERT_EQ(1u, manager->connectionCountForTest());
    // Holding a reference keeps the Sender object alive after the manager has dropped it, so that
    // isRunning() can still be asked at the end.
    std::shared_ptr<Sender> sender = manager->senderForTest(a.connection.connectionId);
    ASSERT_TRUE(sender);

    EXPECT_TRUE(manager->deleteDestination(owner, a.info.destinationId).success);
    EXPECT_EQ(1u, manager->connectionCountForTest());  // b still uses it
    EXPECT_EQ(u32(ErrorType_DestinationNotFound),
              manager->getDestination(owner, a.info.destinationId).code);

    // Not forced and fresh: kept. Forced: gone, and the connection with it.
    EXPECT_EQ(0u, manager->garbageCollect(3600, false).destinationsDeleted);
    EXPECT_EQ(1u, manager->garbageCollect(0, true).destinationsDeleted);
    EXPECT_EQ(0u, manager->connectionCountForTest());
    EXPECT_FALSE(sender->isRunning());  // stopped once the lock was released
    EXPECT_EQ(u32(ErrorType_DestinationNotFound),
              manager->getDestination(owner, b.info.destinationId).code);
}

TEST_F(ReceiverManagerTest, AccessOverTheOperations) {
    const auto mine = create(info());
    const std::string id = mine.info.destinationId;
    const std::string connection = mine.connection.connectionId;
    const User::Ptr none;
    // Carries the owner's name but has never been authenticated. It must be turned away like the
    // null user, so a matching name counts for nothing.
    User::Ptr notLoggedOn = User::makeNamedUser(owner->getUserName());
    User::Ptr other = stranger();
    User::Ptr boss = wrangler();

    using Op = std::function<Response(const User::Ptr&)>;
    DestinationManager::ListFilter mineOnly;
    // With a destination id in the filter, getTransfers has to pass the access check of that
    // destination, so it answers like the destination operations in this table.
    mineOnly.destinationId = id;
    const std::vector<std::pair<const char*, Op>> ops = {
        {"getDestination", [&](const User::Ptr& u) { return Response(manager->getDestination(u, id)); }},
        {"updateTransferDefaults",
         [&](const User::Ptr& u) { return manager->updateTransferDefaults(u, id, TransferDefaults()); }},
        {"setSendRateMax", [&](const User::Ptr& u) { return Response(manager->setSendRateMax(u, id, 8)); }},
        {"schedulePing", [&](const User::Ptr& u) { return Response(manager->schedulePing(u, id, 1)); }},
        {"updateDestinationUserData",
         [&](const User::Ptr& u) { return Response(manager->updateDestinationUserData(u, id, "k", "v")); }},
        {"deleteDestinationUserData",
         [&](const User::Ptr& u) { return Response(manager->deleteDestinationUserData(u, id, "k")); }},
        {"getTransfers by destination",
         [&](const User::Ptr& u) { return Response(manager->getTransfers(u, mineOnly)); }},
        {"getConnection", [&](const User::Ptr& u) { return Response(manager->getConnection(u, connection)); }},
        {"getConnections", [&](const User::Ptr& u) { return Response(manager->getConnections(u, {})); }},
        {"updateConnectionParams",
         [&](const User::Ptr& u) { return Response(manager->updateConnectionParams(u, connection, {})); }},
        {"getTransfer", [&](const User::Ptr& u) { return Response(manager->getTransfer(u, "x", false)); }},
        {"deleteTransfer", [&](const User::Ptr& u) { return manager->deleteTransfer(u, "x"); }},
    };
    // Both arrays run parallel to ops: indexes 7 to 9 are connection operations, 10 and 11
    // transfer operations, and the rest concern the destination. A new row in ops needs an entry
    // at the same place in both, or later rows are judged by the wrong rule and the last index
    // runs past the end.
    const bool connectionOp[] = {false, false, false, false, false, false, false, true, true, true, false, false};
    const bool transferOp[] = {false, false, false, false, false, false, false, false, false, false, true, true};
    for (size_t i = 0; i < ops.size(); ++i) {
        SCOPED_TRACE(ops[i].first);
        const Op& op = ops[i].second;
        // The logon is checked before the lookup. Even the transfer rows, whose id 'x' does not
        // exist, must answer NotAuthenticated here and not TransferNotFound.
        EXPECT_EQ(u32(ErrorType_NotAuthenticated), op(none).code);
        EXPECT_EQ(u32(ErrorType_NotAuthenticated), op(notLoggedOn).code);
        const Response byOther = op(other);
        if (connectionOp[i]) {
            EXPECT_EQ(u32(ErrorType_InsufficientPermissions), byOther.code);
            EXPECT_EQ("Wrangler or user priviledges required.", byOther.message);
            // Owning a destination on the connection is not enough: connection operations ask for
            // the permission itself.
            EXPECT_EQ(u32(ErrorType_InsufficientPermissions), op(owner).code);
            // The text after << calls the operation again, but gtest evaluates it only when the
            // expectation fails, so a passing row runs it once.
            EXPECT_TRUE(op(boss).success) << op(boss).message;
        } else if (transferOp[i]) {
            EXPECT_EQ(u32(ErrorType_TransferNotFound), byOther.code);
            EXPECT_EQ("Could not access transfer 'x': Transfer not found.", byOther.message);
        } else {
            // Hidden answers exactly as missing.
            EXPECT_EQ(u32(ErrorType_DestinationNotFound), byOther.code);
            EXPECT_EQ("Could not access destination '" + id + "': Destination not found.", byOther.message);
            EXPECT_TRUE(op(owner).success) << op(owner).message;
            EXPECT_TRUE(op(boss).success) << op(boss).message;
        }
    }
    // Hidden and missing connections answer alike for a wrangler's unknown id too.
    EXPECT_EQ("Could not access connection 'nope': Connection not found.",
              manager->getConnection(boss, "nope").message);
    // The permission comes before the lookup: an unknown id tells a non-wrangler nothing.
    const AsyncResponse<std::string> unknownByOwner = manager->updateConnectionParams(owner, "nope", {});
    EXPECT_EQ(u32(ErrorType_InsufficientPermissions), unknownByOwner.code);
    EXPECT_EQ("Wrangler or user priviledges required.", unknownByOwner.message);
    const AsyncResponse<std::string> unknownByBoss = manager->updateConnectionParams(boss, "nope", {});
    EXPECT_EQ(u32(ErrorType_ConnectionNotFound), unknownByBoss.code);
    EXPECT_EQ("Could not access connection 'nope': Connection not found.", unknownByBoss.message);

    // Change mode: the stranger cannot delete; the wrangler can.
    EXPECT_EQ(u32(ErrorType_DestinationNotFound), manager->deleteDestination(other, id).code);
    // Read back by the owner to show that the refused delete left the destination in place.
    EXPECT_TRUE(manager->getDestination(owner, id).success);
}

TEST_F(DestinationManagerTest, TokenSessionsAndListing) {
    User::Ptr s1 = tokenUser("s1");
    User::Ptr s2 = tokenUser("s2");
    // Registered by the token user, so the destination belongs to the owner's SID and to session
    // s1 together.
    const auto byS1 = create(info(), s1);
    EXPECT_TRUE(manager->getDestination(s1, byS1.info.destinationId).success);
    // Same owner SID, other token session: not there.
    EXPECT_EQ(u32(ErrorType_DestinationNotFound),
              manager->getDestination(s2, byS1.info.destinationId).code);
    DestinationManager::ListFilter all;
    EXPECT_EQ(1u, manager->getDestinations(s1, all).value.size());
    EXPECT_EQ(0u, manager->getDestinations(s2, all).value.size());

    for (int i = 0; i < 4; ++i) {
        DestinationManager::DestinationInfo d = info();
        // Needed for the count below. Without it the loop would be given the same destination
        // again, and the total of 5, one from s1 and four from here, would not be reached.
        d.exclusive = true;
        create(d);
    }
    EXPECT_EQ(5u, manager->getDestinations(owner, all).value.size());  // the owner sees the token's too
    DestinationManager::ListFilter three;
    three.limit = 3;
    // Five destinations are visible to the owner, so exactly three come back because of the limit
    // and not because there are no more.
    EXPECT_EQ(3u, manager->getDestinations(owner, three).value.size());
    EXPECT_EQ(0u, manager->getDestinations(stranger(), all).value.size());
}

TEST_F(DestinationManagerTest, GetTransfersWithHiddenOrMissingDestination) {
    const auto mine = create(info());
    DestinationManager::ListFilter filter;
    filter.destinationId = mine.info.destinationId;
    // Success with no transfer at all: an empty destination that the user may see is not an error,
    // which sets it apart from the two cases below.
    EXPECT_TRUE(manager->getTransfers(owner, filter).success);
    const auto hidden = manager->getTransfers(stranger(), filter);
    // Destination numbers count up from 0 and this test creates one, so number 99 has not been
    // handed out.
    filter.destinationId = formatObjectId(ObjectType_Destination, kServerId, 99);
    const auto missing = manager->getTransfers(stranger(), filter);
    EXPECT_EQ(u32(ErrorType_DestinationNotFound), hidden.code);
    EXPECT_EQ(u32(ErrorType_DestinationNotFound), missing.code);
    EXPECT_EQ("Could not access destination '" + mine.info.destinationId + "': Destination not found.",
              hidden.message);
}

TEST_F(ReceiverManagerTest, TransferAccessOverTheOperations) {
    const std::string destination = createDestination(receiver->localAddress());
    // One transfer for the table, and one for each delete that is let through.
    const std::string shared = transferTo(destination, 0x40);
    const std::string deletedByOwner = transferTo(destination, 0x41);
    const std::string deletedByBoss = transferTo(destination, 0x42);
    // The rows expect the engine's answers for a finished transfer. A transfer still running could
    // accept a resume or a fail, so all three have to complete before the table starts.
    for (const std::string& id : {shared, deletedByOwner, deletedByBoss})
        ASSERT_TRUE(completes(id));

    const User::Ptr none;
    const User::Ptr notLoggedOn = User::makeNamedUser(owner->getUserName());
    const User::Ptr other = stranger();
    const User::Ptr otherSession = tokenUser("s2");  // same SID, a session the transfer is not of
    const User::Ptr boss = wrangler();

    using Op = std::function<Response(const User::Ptr&, const std::string&)>;
    struct Row {
        const char* name;
        Op op;
        // What the engine answers for a finished transfer it was handed; null: success.
        const char* engineRefusal;
    };
    const Row rows[] = {
        {"getTransfer",
         [&](const User::Ptr& u, const std::string& id) { return Response(manager->getTransfer(u, id, true)); },
         nullptr},
        {"setTransferPriority",
         [&](const User::Ptr& u, const std::string& id) {
             return Response(manager->setTransferPriority(u, id, true, 5, false, ""));
         },
         nullptr},
        {"setTransferSendRateMax",
         [&](const User::Ptr& u, const std::string& id) {
             return Response(manager->setTransferSendRateMax(u, id, 800));
         },
         nullptr},
        {"suspendTransfer",
         [&](const User::Ptr& u, const std::string& id) { return Response(manager->suspendTransfer(u, id)); },
         nullptr},
        {"resumeTransfer",
         [&](const User::Ptr& u, const std::string& id) { return Response(manager->resumeTransfer(u, id)); },
         "Cannot resume a transfer that has completed."},
        {"failTransfer",
         [&](const User::Ptr& u, const std::string& id) {
             return Response(manager->failTransfer(u, id, "stop"));
         },
         "Cannot fail a transfer that has completed."},
        {"updateTransferUserData",
         [&](const User::Ptr& u, const std::string& id) {
             return Response(manager->updateTransferUserData(u, id, "k", "v"));
         },
         nullptr},
        {"deleteTransferUserData",
         [&](const User::Ptr& u, const std::string& id) {
             return Response(manager->deleteTransferUserData(u, id, "k"));
         },
         nullptr},
        {"deleteTransfer",
         [&](const User::Ptr& u, const std::string& id) { return manager->deleteTransfer(u, id); }, nullptr},
    };
    const std::string hiddenText = "Could not access transfer '" + shared + "': Transfer not found.";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A delete that succeeds removes its transfer, so each user who is let through needs one
        // to spend. The refused users still aim at the shared transfer, which is checked after the
        // loop.
        const bool deletes = std::string(row.name) == "deleteTransfer";
        EXPECT_EQ(u32(ErrorType_NotAuthenticated), row.op(none, shared).code);
        EXPECT_EQ(u32(ErrorType_NotAuthenticated), row.op(notLoggedOn, shared).code);
        for (const User::Ptr& refused : {other, otherSession}) {
            // Someone else's account and the owner's account in another session get the same
            // answer, worded as for an id that does not exist, so neither learns that the transfer
            // is there.
            const Response r = row.op(refused, shared);
            EXPECT_EQ(u32(ErrorType_TransferNotFound), r.code);
            EXPECT_EQ(hiddenText, r.message);
        }
        // The owner and the wrangler run each operation one after the other on the shared
        // transfer, so apart from the delete, a row must give the same result when it is repeated.
        const std::pair<User::Ptr, std::string> passers[] = {
            {owner, deletes ? deletedByOwner : shared}, {boss, deletes ? deletedByBoss : shared}};
        for (const auto& [by, id] : passers) {
            const Response r = row.op(by, id);
            if (row.engineRefusal)
                EXPECT_EQ(row.engineRefusal, r.message);
            else
                EXPECT_TRUE(r.success) << r.message;
        }
    }
    // The refused delete left the shared transfer; the two let through removed theirs.
    EXPECT_TRUE(manager->getTransfer(owner, shared, false).success);
    // Each deleted transfer is looked up by the user who did not delete it, so the removal is seen
    // to hold for both and not just for the one who asked.
    EXPECT_EQ(u32(ErrorType_TransferNotFound), manager->getTransfer(boss, deletedByOwner, false).code);
    EXPECT_EQ(u32(ErrorType_TransferNotFound), manager->getTransfer(owner, deletedByBoss, false).code);
}

// Ids sorted ascending, at least five; list answers the ids it returned for a filter.
void expectListing(const std::vector<std::string>& ids,
                   const std::function<std::vector<std::string>(const DestinationManager::ListFilter&)>& list) {
    // The ranges below read ids[4] and step to begin() + 4, so fewer than five ids would run past
    // the end. The ASSERT leaves this helper alone; the calling test goes on.
    ASSERT_GE(ids.size(), 5u);
    using Ids = std::set<std::string>;
    // Results are compared as sets because no order is asked of the lists. A set would hide an id
    // that was returned twice, so the sizes are compared first. A limit of 0 and empty bounds mean
    // no restriction.
    auto listed = [&](u64 limit, const std::string& before, const std::string& after) {
        DestinationManager::ListFilter f;
        f.limit = limit;
        f.before = before;
        f.after = after;
        const std::vector<std::string> got = list(f);
        const Ids unique(got.begin(), got.end());
        EXPECT_EQ(got.size(), unique.size());
        return unique;
    };
    const Ids all(ids.begin(), ids.end());
    EXPECT_EQ(all, listed(0, "", ""));
    const Ids three = listed(3, "", "");
    // Which three ids come back under a limit is left open. The test asks for the number and that
    // each is one of the known ids.
    EXPECT_EQ(3u, three.size());
    for (const std::string& id : three)
        EXPECT_EQ(1u, all.count(id)) << id;
    // The bound itself is left out: before ids[3] gives ids 0, 1 and 2.
    EXPECT_EQ(Ids(ids.begin(), ids.begin() + 3), listed(0, ids[3], ""));
    // Here too the bound is excluded: after ids[1] the list starts with ids[2] and runs to the
    // end.
    EXPECT_EQ(Ids(ids.begin() + 2, ids.end()), listed(0, "", ids[1]));
    // With both bounds, ids[0] and ids[4] drop out and ids 1, 2 and 3 remain.
    EXPECT_EQ(Ids(ids.begin() + 1, ids.begin() + 4), listed(0, ids[4], ids[0]));
    // The limit counts what the range let through.
    const Ids afterFirst = listed(3, "", ids[0]);
    // If the limit were applied before the range, a listing might pick ids 0, 1 and 2, then drop 0
    // and return two. Three results show that the range comes first.
    EXPECT_EQ(3u, afterFirst.size());
    EXPECT_EQ(0u, afterFirst.count(ids[0]));
}

TEST_F(ReceiverManagerTest, ListsHonourLimitBeforeAndAfter) {
    // Five destinations on five connections; transfers that stay queued on the first.
    managertest::SilentPeer peers[5];
    std::vector<std::string> destinations, connections, transfers;
    // Each peer has an address of its own, so each registration opens its own connection. Ids are
    // handed out in rising order, which gives expectListing the sorted vectors it needs.
    for (const auto& peer : peers) {
        const auto made = create(infoFor(peer.address(), -1));
        destinations.push_back(made.info.destinationId);
        connections.push_back(made.connection.connectionId);
    }
    // All five go to the first destination, so the checks by destination at the end can expect 5
    // for it and 0 for the second.
    for (u64 i = 0; i < 5; ++i)
        transfers.push_back(transferTo(destinations[0], 0x50 + i));
    const User::Ptr boss = wrangler();

    {
        SCOPED_TRACE("getDestinations");
        expectListing(destinations, [&](const DestinationManager::ListFilter& f) {
            std::vector<std::string> ids;
            for (const auto& d : manager->getDestinations(owner, f).value)
                ids.push_back(d.info.destinationId);
            return ids;
        });
    }
    {
        SCOPED_TRACE("getConnections");
        // Asked as the wrangler because connection listings are refused to the owner, as
        // AccessOverTheOperations shows.
        expectListing(connections, [&](const DestinationManager::ListFilter& f) {
            std::vector<std::string> ids;
            for (const auto& c : manager->getConnections(boss, f).value)
                ids.push_back(c.connectionId);
            return ids;
        });
    }
    // The same ranges are run for both users, so limit and bounds are seen to work alike whichever
    // way access was granted.
    for (const User::Ptr& by : {owner, boss}) {
        SCOPED_TRACE(by == owner ? "getTransfers by the owner" : "getTransfers by a wrangler");
        expectListing(transfers, [&](const DestinationManager::ListFilter& f) {
            std::vector<std::string> ids;
            for (const auto& t : manager->getTransfers(by, f).value)
                ids.push_back(t.request.transferId);
            return ids;
        });
    }
    // By destination: all of the first's, none of another's; nothing for someone else.
    DestinationManager::ListFilter first;
    first.destinationId = destinations[0];
    EXPECT_EQ(5u, manager->getTransfers(owner, first).value.size());
    DestinationManager::ListFilter second;
    second.destinationId = destinations[1];
    EXPECT_EQ(0u, manager->getTransfers(owner, second).value.size());
    // Without a destination in the filter there is nothing to refuse by name, so another user's
    // transfers are simply left out of the list.
    EXPECT_EQ(0u, manager->getTransfers(stranger(), {}).value.size());
    EXPECT_EQ(0u, manager->getTransfers(tokenUser("s1"), {}).value.size());
}

TEST_F(ReceiverManagerTest, GetTransfersAnswersAHiddenDestinationAsAMissingOne) {
    const auto mine = create(info());
    const std::string transfer = transferTo(mine.info.destinationId, 0x60);
    DestinationManager::ListFilter filter;
    filter.destinationId = mine.info.destinationId;
    // Makes sure there is a transfer to hide. Otherwise the refusals below would say nothing about
    // a destination that has content.
    ASSERT_EQ(1u, manager->getTransfers(owner, filter).value.size());
    EXPECT_EQ(1u, manager->getTransfers(wrangler(), filter).value.size());

    const std::string missingId = formatObjectId(ObjectType_Destination, managertest::kServerId, 99);
    // Covers both ways of being someone else: a different SID, and the same SID in a token session
    // that did not create the destination.
    for (const User::Ptr& other : {stranger(), tokenUser("s2")}) {
        const auto hidden = manager->getTransfers(other, filter);
        EXPECT_EQ(u32(ErrorType_DestinationNotFound), hidden.code);
        EXPECT_EQ("Could not access destination '" + mine.info.destinationId + "': Destination not found.",
                  hidden.message);
        DestinationManager::ListFilter missing;
        missing.destinationId = missingId;
        EXPECT_EQ("Could not access destination '" + missingId + "': Destination not found.",
                  manager->getTransfers(other, missing).message);
    }
    // Waits for the transfer to finish, which also shows that the refused listings did not disturb
    // it.
    EXPECT_TRUE(completes(transfer));
}

TEST_F(ReceiverManagerTest, DeleteDestinationRefusedWhileATransferIsQueued) {
    managertest::SilentPeer peer;
    const auto made = create(infoFor(peer.address(), -1));
    const std::string id = made.info.destinationId;
    const std::string transfer = transferTo(id, 0x70);
    // The refusal depends on the destination counting a queued transfer, and that count may show
    // up some time after the transfer was created. Deleting earlier could find nothing in
    // progress. The silent peer never answers, so the transfer then stays unfinished.
    ASSERT_TRUE(qvtest::eventuallyWithinMs(
        [&] { return manager->getDestination(owner, id).value.destination.queuedCount != 0; },
        managertest::kWaitMs));
    std::shared_ptr<Sender> sender = manager->senderForTest(made.connection.connectionId);
    ASSERT_TRUE(sender);

    // The wrangler's permission does not override the rule: both users get OperationFailed, with a
    // text that names the real reason since both may see the destination.
    for (const User::Ptr& by : {owner, wrangler()}) {
        const Response r = manager->deleteDestination(by, id);
        EXPECT_EQ(u32(ErrorType_OperationFailed), r.code);
        EXPECT_EQ("Cannot delete destination while transfers are in progress.", r.message);
    }
    // Nothing changed: the destination, its connection, its engine and the transfer remain.
    EXPECT_TRUE(manager->getDestination(owner, id).success);
    EXPECT_EQ(1u, manager->connectionCountForTest());
    // Compares the object itself. A Sender that had been stopped and replaced under the same
    // connection id would fail here.
    EXPECT_EQ(sender, manager->senderForTest(made.connection.connectionId));
    EXPECT_TRUE(sender->isRunning());
    EXPECT_TRUE(manager->getTransfer(owner, transfer, false).success);
    EXPECT_EQ(1u, manager->getDestinations(owner, {}).value.size());
}

// A Sender thread in its balance step waits for the manager's lock. Each operation that ends
// Senders must not join that thread while it holds the lock.
class SenderStopTest : public DestinationManagerTest,
                       public ::testing::WithParamInterface<const char*> {};

// The hook holds a Sender thread in its balance step until the operation under test has the
// manager's lock; the thread then goes on to wait for that lock. An operation that joined the
// thread while holding the lock would never return, and the Watchdog would end the process.
TEST_P(SenderStopTest, FinishesWhileASenderWaitsForTheLock) {
    DestinationManager::DestinationInfo d = info();
    // Needed for the garbageCollect case, which has to find something it may delete. The other two
    // cases do not depend on it.
    d.allowGarbageCollection = true;
    const auto state = create(d);
    User::Ptr boss = wrangler();

    // Raised on a Sender thread and read on the test's thread, hence atomic.
    std::atomic<int> entered{0};
    w4::Mutex& lock = manager->mutex();
    // Installed before the parameters change, so that a balance step that follows the change
    // already runs through the hook. Its wait of 3 seconds is well below the Watchdog's 10, so
    // missing the moment when the lock is held does not look like a hang.
    balancer->setTakesSenderMutexForTest(true, [&] {
        entered.fetch_add(1);
        // Park until an operation holds the manager's lock (bounded: a fixed operation may
        // release it before this sees it).
        qvtest::eventuallyWithinMs([&] { return lock.isLocked(); }, 3000);
    });
    Sender::ConnectionParams params;
    params.hasSendRateMax = true;
    params.sendRateMax = 1e6f;
    // Uses the wrangler, as the owner may not change connection parameters.
    ASSERT_TRUE(manager->updateConnectionParams(boss, state.connection.connectionId, params).success);
    // The operation must not start until a Sender is inside the hook; otherwise it could finish
    // without meeting the situation this test is about.
    ASSERT_TRUE(qvtest::eventuallyWithinMs([&] { return entered.load() > 0; }, 10000));

    const std::string op = GetParam();
    // Started after the wait above, which may itself take up to 10 seconds and must not count
    // against the operation.
    Watchdog watchdog(op.c_str());
    if (op == "stopSenders") {
        // TearDown calls stopSenders again, so this case also relies on a second stop being
        // harmless.
        manager->stopSenders();
    } else if (op == "deleteDestination") {
        EXPECT_TRUE(manager->deleteDestination(owner, state.info.destinationId).success);
        EXPECT_EQ(0u, manager->connectionCountForTest());
    } else {
        // Reached for any parameter other than the two names compared above, so a new value in the
        // list below needs a branch of its own or it will test garbage collection.
        EXPECT_EQ(1u, manager->garbageCollect(0, true).destinationsDeleted);
        EXPECT_EQ(0u, manager->connectionCountForTest());
    }
}

INSTANTIATE_TEST_SUITE_P(Stops, SenderStopTest,
                         ::testing::Values("stopSenders", "deleteDestination", "garbageCollect"));

} // namespace
} // namespace vq
