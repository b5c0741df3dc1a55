// The sender destination: lane validation and replacement, queue order and clashes, priority
// and lane moves, pending cancels, the two-second send accounting, snapshots, transfer
// creation and removal, and the status publication.
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arch/clock.h"
#include "server/events/eventlog.h"
#include "server/sender/senderdestination.h"
#include "tests/sender/transferfixture.h"

namespace vq {
namespace {

using testsender::kDestinationId;

// Times in these tests are in microseconds, so this is one second.
constexpr u64 kSecond = 1000000;
// The fixed present is 500 s. The oldest time the tests derive from it lies 9 s back, so the
// unsigned subtractions cannot wrap below zero.
constexpr u64 kNow = 500 * kSecond;
// The clock source handed to w4 is a plain function pointer and cannot carry state, so the time it
// reports sits at namespace scope. StatusIsPublishedOnceForEachChange moves it forward, which is
// why SetUp puts it back to kNow.
u64 gMonotonic = kNow;
u64 testMonotonic() { return gMonotonic; }

// Reads through the lane handle without a null check, so a test that may hold an empty handle
// asserts it first.
std::vector<std::string> laneNames(const SenderDestination::Lanes& lanes) {
    std::vector<std::string> names;
    for (const PriorityLane& l : *lanes)
        names.push_back(l.name);
    return names;
}

// Each test gets a new destination with the four default lanes and a clock that stands still at
// kNow, so times in snapshots and statuses can be compared exactly.
class SenderDestinationTest : public testsender::TransferFixture {
protected:
    void SetUp() override {
        TransferFixture::SetUp();
        gMonotonic = kNow;
        // The test clock has to be in place before the destination is constructed, because the
        // constructor takes the creation time from it and NewDestinationHasTheDefaultLanes expects
        // exactly kNow.
        w4::setClockSourcesForTest(&testMonotonic, nullptr);
        dest.reset(new SenderDestination(kDestinationId, -1.0f, "", {}));
    }
    void TearDown() override {
        // The destination goes first, while the event log and the test clock are still installed.
        dest.reset();
        if (EventLog::sEventLog) {
            (void)EventLog::sEventLog->stop();
            // stopEventLog stops the log but leaves the object in place, because it still has to
            // read the events. The object is therefore freed here, and the stop just before may be
            // a second one, so its result is ignored.
            delete EventLog::sEventLog;
            // The pointer is global and outlives the fixture; left dangling, it would be stopped
            // and deleted again by the next test's TearDown.
            EventLog::sEventLog = nullptr;
        }
        w4::setClockSourcesForTest(nullptr, nullptr);
        TransferFixture::TearDown();
    }

    // A record without sub-transfers, enough for the queues.
    TransferData::Ptr transfer(const std::string& id, u32 priority, u64 timeOfDay,
                               const std::string& lane = "normal") {
        // Everything not overridden here comes from the fixture's default request, so two records
        // from this helper differ in id, priority, lane and request time alone.
        TransferRequest req = request();
        req.transferId = id;
        req.transferConfiguration.priority = priority;
        req.transferConfiguration.lane = lane;
        TransferData::Ptr t = makeRecord(nullptr, 0, req);
        // Queues order by priority and then by this time. Setting it by hand lets a test choose
        // positions and also build two records with the same pair, which must clash.
        t->times().requestTimeOfDay = timeOfDay;
        return t;
    }

    // Transfer ids of a lane's queue in order, checking each node's lane index.
    std::vector<std::string> queued(const std::string& laneName) {
        // laneIndex answers NoLane for an unknown name, which is no index into the lanes, so
        // callers pass names that the destination has. The helper looks at dest, so a test with
        // its own destination must store it there first.
        const u32 index = dest->laneIndex(laneName);
        std::vector<std::string> ids;
        for (const TransferDataNode& node : dest->lane(index).queue) {
            EXPECT_EQ(index, node.laneIndex);
            ids.push_back(node.data->transferId());
        }
        return ids;
    }

    std::vector<std::string> startEventLog() {
        // The log is installed when a test asks for it, so events caused by earlier setup steps do
        // not appear in the list that stopEventLog returns.
        EventLog::sEventLog = new EventLog();
        EXPECT_TRUE(EventLog::sEventLog->start());
        return {};
    }
    // Names of the events posted since the start; stops the log.
    std::vector<std::string> stopEventLog() {
        EXPECT_TRUE(EventLog::sEventLog->stop());
        std::vector<std::string> names;
        w4::json::Writer w;
        // The JSON call serves as a walk over the log: the callback notes each name and returns
        // false, and whatever the writer holds is dropped.
        EventLog::sEventLog->writeJson(
            w,
            [&names](u64, const std::string& name, bool, const w4::WinSID&,
                     const SharedTokenSessionId&) {
                // The log's own no-op events are skipped, so tests can compare against exactly the
                // events that their calls caused.
                if (name != EventLog::kNoOpEventName)
                    names.push_back(name);
                return false;
            },
            0);
        return names;
    }

    // PriorityAndLaneChanges replaces this handle in each row, so that queued() reads the
    // destination of that row.
    SenderDestination::Ptr dest;
};

TEST_F(SenderDestinationTest, NewDestinationHasTheDefaultLanes) {
    // No updateSnapshot call comes before this, so the constructor itself has to leave a complete
    // snapshot, with a non-null cancel set even though it is empty.
    const SenderDestination::Snapshot s = dest->snapshot();
    ASSERT_TRUE(s.lanes);
    EXPECT_EQ(SenderDestination::defaultLanes(), *s.lanes);
    // The order matters beyond display: other tests rely on "normal" having index 1.
    EXPECT_EQ((std::vector<std::string>{"high", "normal", "low", "idle"}), laneNames(s.lanes));
    EXPECT_EQ(4u, dest->laneCount());
    EXPECT_EQ(kNow, dest->creationTime());
    EXPECT_EQ(0u, s.queuedCount);
    ASSERT_TRUE(s.pendingCancels);
    EXPECT_TRUE(s.pendingCancels->empty());
}

// Each row is offered to a fresh destination. An accepted set must be installed in the expected
// order, and a refused one must leave the default lanes untouched.
TEST_F(SenderDestinationTest, LaneSetsAreValidatedAndSortedByWeight) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Heavier lanes come first and equal weights keep the order given: x 0.1, y 0.6, z 0.3 becomes
    // y, z, x, while b and a at 0.5 each stay b, a. The sum has a small tolerance: 0.500004 +
    // 0.500005 = 1.000009 passes, 0.5 + 0.4 does not. One lane of weight zero is allowed as the
    // idle lane, two are not.
    struct Case {
        std::vector<PriorityLane> lanes;
        std::string error;  // "" accepted
        // Lane names as expected after sorting; empty for refused rows.
        std::vector<std::string> order;
    } cases[] = {
        {{{"a", 0.5f}, {"b", 0.5f}}, "", {"a", "b"}},
        {{{"b", 0.5f}, {"a", 0.5f}}, "", {"b", "a"}},
        {{{"x", 0.1f}, {"y", 0.6f}, {"z", 0.3f}}, "", {"y", "z", "x"}},
        {{{"a", 0.500004f}, {"b", 0.500005f}}, "", {"b", "a"}},
        {{{"only", 1.0f}}, "", {"only"}},
        {{{"a", 0.0f}, {"b", 1.0f}}, "", {"b", "a"}},
        {{}, "At least one priority lane is required.", {}},
        {{{"a", 0.5f}, {"b", 0.4f}}, "Priority lane rates must sum to 1.", {}},
        {{{"a", 1.0f}, {"b", 0.0f}, {"c", 0.0f}}, "At most one idle priority lane can be provided.", {}},
        {{{"a", 1.2f}, {"b", -0.2f}}, "Priority lanes must have non-negative rates.", {}},
        {{{"a", 0.5f}, {"a", 0.5f}}, "Priority lane names must be unique.", {}},
        {{{"a", 0.5f}, {"", 0.5f}}, "Priority lane names must not be empty.", {}},
        // The first failure in weight order wins: the empty name sorts before the negative.
        {{{"a", -0.5f}, {"", 1.5f}}, "Priority lane names must not be empty.", {}},
        // A NaN weight would slip through the sum check.
        {{{"a", 1.0f}, {"b", nan}}, "Priority lanes must have non-negative rates.", {}},
        {{{"a", 0.5f}, {"b", 0.5f}, {"c", nan}}, "Priority lanes must have non-negative rates.", {}},
    };
    for (const Case& c : cases) {
        // Accepted rows have no error text to label them, so they are traced by their first
        // expected lane. Their order list is non-empty, which front() needs.
        SCOPED_TRACE(c.error.empty() ? c.order.front() : c.error);
        // A destination per row keeps an accepted set from an earlier row out of the check that a
        // refusal leaves the defaults.
        SenderDestination::Ptr d(new SenderDestination(kDestinationId, -1.0f, "", {}));
        SenderDestination::Lanes installed;
        const Response r = d->setPriorityLanes(c.lanes, &installed);
        if (c.error.empty()) {
            ASSERT_TRUE(r.success) << r.message;
            ASSERT_TRUE(installed);
            // This compares handles, not contents: the out parameter receives the very set that
            // the destination now uses.
            EXPECT_EQ(installed, d->priorityLanes());
            EXPECT_EQ(c.order, laneNames(installed));
            EXPECT_EQ(c.order.size(), d->laneCount());
            // Name lookup and access by index have to agree after the sort, since queued nodes
            // store the index and not the name.
            for (u32 i = 0; i < c.order.size(); ++i) {
                EXPECT_EQ(i, d->laneIndex(c.order[i]));
                EXPECT_EQ(c.order[i], d->lane(i).name);
            }
        } else {
            EXPECT_FALSE(r.success);
            EXPECT_EQ(c.error, r.message);
            EXPECT_EQ(10u, r.code);
            // A refusal leaves the out parameter empty, so a caller cannot mistake the old lanes
            // for newly installed ones.
            EXPECT_FALSE(installed);
            EXPECT_EQ(SenderDestination::defaultLanes(), *d->priorityLanes());
            EXPECT_EQ(4u, d->laneCount());
            EXPECT_EQ(1u, d->laneIndex("normal"));
        }
    }
    // Lookup is exact, including case: "Normal" is not "normal", and a miss gives NoLane instead
    // of falling back to some default lane.
    EXPECT_EQ(SenderDestination::NoLane, dest->laneIndex("Normal"));
    EXPECT_EQ(SenderDestination::NoLane, dest->laneIndex(""));
}

// The rows run in order on one destination with a transfer waiting in "normal", so each row starts
// from the lanes that the last accepted row left. Renaming the empty "low" to "slow" passes,
// renaming the occupied "normal" to "bulk" does not, and neither does a set of two or five lanes.
TEST_F(SenderDestinationTest, WhileQueuedOnlyWeightsAndEmptyLaneNamesChange) {
    TransferData::Ptr t = transfer("t1", 100, 1000, "normal");
    ASSERT_TRUE(dest->enqueueTransfer(t).success);
    struct Case {
        std::vector<PriorityLane> lanes;
        std::string error;
    } cases[] = {
        {{{"high", 0.7f}, {"normal", 0.25f}, {"slow", 0.05f}, {"idle", 0.0f}}, ""},
        {{{"high", 0.7f}, {"bulk", 0.25f}, {"slow", 0.05f}, {"idle", 0.0f}},
         "Cannot change lane names while transfers are in progress within that lane."},
        {{{"high", 0.7f}, {"normal", 0.3f}}, "Cannot add or remove priority lanes while transfers are in progress."},
        {{{"high", 0.6f}, {"normal", 0.2f}, {"slow", 0.1f}, {"idle", 0.0f}, {"x", 0.1f}},
         "Cannot add or remove priority lanes while transfers are in progress."},
        // New weights that keep the order; the queued node stays at its position.
        {{{"top", 0.5f}, {"normal", 0.4f}, {"slow", 0.1f}, {"idle", 0.0f}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // The handle is kept to show that a refusal does not even swap in an equal copy.
        const SenderDestination::Lanes before = dest->priorityLanes();
        const Response r = dest->setPriorityLanes(c.lanes);
        if (c.error.empty()) {
            ASSERT_TRUE(r.success) << r.message;
        } else {
            EXPECT_EQ(c.error, r.message);
            EXPECT_EQ(10u, r.code);
            EXPECT_EQ(before, dest->priorityLanes());
        }
        // The queued node holds lane index 1. Each accepted set therefore has to keep "normal"
        // there, or the node would point at another lane.
        EXPECT_EQ(1u, dest->laneIndex("normal"));
        EXPECT_EQ(std::vector<std::string>{"t1"}, queued("normal"));
    }
    // 0.4 comes from the last accepted row, so the weight of the occupied lane did change from the
    // 0.25 of the first row. The literal is stored without arithmetic, so exact comparison works.
    EXPECT_EQ(0.4f, dest->lane(1).weight);
    EXPECT_EQ("top", dest->lane(0).name);

    // Once empty, the lane set may be replaced whole.
    Outcome<TransferDataNode*> node = dest->findQueuedNode(*t);
    // A transfer that is not queued gives success with a null node, so both parts have to be
    // checked before the node is used.
    ASSERT_TRUE(node.success && node.value);
    // The return value is the node that followed the removed one, and the only transfer in the
    // lane has none.
    EXPECT_EQ(nullptr, dest->dequeueNode(node.value));
    // Going from four lanes to one is the same kind of change that was refused above; the empty
    // queue is what makes it acceptable.
    ASSERT_TRUE(dest->setPriorityLanes({{"one", 1.0f}}).success);
    EXPECT_EQ(1u, dest->laneCount());
}

// A lower priority number goes first, and equal numbers are ordered by request time. So a (50)
// leads although it was requested latest, b, c and d (100) follow at 1000, 3000 and 4000, and e
// (200) is last although its time of 1 is the earliest.
TEST_F(SenderDestinationTest, QueuesOrderByPriorityThenRequestTimeAndRefuseClashes) {
    struct Entry {
        const char* id;
        u32 priority;
        u64 timeOfDay;
    } entries[] = {
        {"c", 100, 3000}, {"a", 50, 9000}, {"d", 100, 4000}, {"b", 100, 1000}, {"e", 200, 1},
    };
    // The records are kept in insertion order for the lookups below, so kept[0] is c and kept[4]
    // is e.
    std::vector<TransferData::Ptr> kept;
    for (const Entry& e : entries) {
        kept.push_back(transfer(e.id, e.priority, e.timeOfDay));
        ASSERT_TRUE(dest->enqueueTransfer(kept.back()).success) << e.id;
    }
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d", "e"}), queued("normal"));
    EXPECT_EQ(5u, dest->queuedTransferCount());
    EXPECT_EQ(5u, dest->lane(1).queue.size());
    // Enqueueing also marks a transfer as changed, so that the next publication reports it.
    EXPECT_EQ(5u, dest->changedTransferCount());

    // Same pair in the same lane: refused, nothing counted; another lane takes it.
    const Response clash = dest->enqueueTransfer(transfer("c2", 100, 3000));
    EXPECT_EQ("Internal error. Failed to add transfer to queue.", clash.message);
    EXPECT_EQ(10u, clash.code);
    EXPECT_EQ(5u, dest->queuedTransferCount());
    EXPECT_EQ(5u, dest->changedTransferCount());
    // The pair of priority and request time has to be unique within one lane, not across the
    // destination.
    EXPECT_TRUE(dest->enqueueTransfer(transfer("c3", 100, 3000, "high")).success);
    EXPECT_EQ(6u, dest->queuedTransferCount());

    const Response unknown = dest->enqueueTransfer(transfer("u", 1, 1, "fast"));
    EXPECT_EQ("Transfer cannot be queued: invalid priority lane fast.", unknown.message);
    EXPECT_EQ(10u, unknown.code);
    // An unknown lane makes the lookup fail with its own message. A known lane without the
    // transfer is a success with a null node, as the lookup of the dequeued c shows below.
    const Outcome<TransferDataNode*> lookup = dest->findQueuedNode(*transfer("u", 1, 1, "fast"));
    EXPECT_EQ("Transfer not found: unknown priority lane.", lookup.message);

    // Dequeue gives the follower and drops the transfer from the changed set.
    Outcome<TransferDataNode*> c = dest->findQueuedNode(*kept[0]);
    ASSERT_TRUE(c.success && c.value);
    // c is taken out of a, b, c, d, e, so the node returned is d. This lets a caller remove a
    // transfer while walking a lane and carry on from the result.
    TransferDataNode* next = dest->dequeueNode(c.value);
    ASSERT_NE(nullptr, next);
    EXPECT_EQ("d", next->data->transferId());
    EXPECT_EQ(5u, dest->queuedTransferCount());
    // The count was six after c3 was queued; dropping c from the changed set means that no status
    // will be published for it any more.
    EXPECT_EQ(5u, dest->changedTransferCount());
    const Outcome<TransferDataNode*> gone = dest->findQueuedNode(*kept[0]);
    EXPECT_TRUE(gone.success);
    EXPECT_EQ(nullptr, gone.value);
    Outcome<TransferDataNode*> last = dest->findQueuedNode(*kept[4]);
    // e is at the end of its lane, so there is no follower.
    EXPECT_EQ(nullptr, dest->dequeueNode(last.value));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "d"}), queued("normal"));
    EXPECT_EQ(std::vector<std::string>{"c3"}, queued("high"));
}

// Each row changes transfer a, which has priority 100 and request time 1000. It shares "normal"
// with b (120, 2000) and c (150, 1000), while h (10, 1000) waits in "high".
TEST_F(SenderDestinationTest, PriorityAndLaneChanges) {
    struct Case {
        const char* name;
        // A value counts only together with its flag: the first row passes priority 1 and lane
        // "high" with both flags off, and nothing moves.
        bool setPriority;
        u32 priority;
        bool setLane;
        std::string lane;
        std::string error;
        std::vector<std::string> normal, high;  // queues after the change
        // What the record itself must say afterwards. For refused rows these are the old values,
        // so a failed move may not leave the record and its queue position apart.
        u32 priorityAfter;
        std::string laneAfter;
    } cases[] = {
        {"no flags", false, 1, false, "high", "", {"a", "b", "c"}, {"h"}, 100, "normal"},
        {"priority within the lane", true, 300, false, "", "", {"b", "c", "a"}, {"h"}, 300, "normal"},
        {"lane only", false, 0, true, "high", "", {"b", "c"}, {"h", "a"}, 100, "high"},
        {"both", true, 1, true, "high", "", {"b", "c"}, {"a", "h"}, 1, "high"},
        {"same values", true, 100, true, "normal", "", {"a", "b", "c"}, {"h"}, 100, "normal"},
        {"unknown lane", true, 5, true, "fast",
         "Transfer priority could not be changed: unknown lane fast.", {"a", "b", "c"}, {"h"}, 100, "normal"},
        // h has a's request time with priority 10 in "high".
        {"clash in the target lane", true, 10, true, "high",
         "Internal error. Failed to add transfer to queue.", {"a", "b", "c"}, {"h"}, 100, "normal"},
        // c has a's request time with priority 150 in "normal".
        {"clash within the lane", true, 150, false, "",
         "Internal error. Failed to add transfer to queue.", {"a", "b", "c"}, {"h"}, 100, "normal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SenderDestination::Ptr d(new SenderDestination(kDestinationId, -1.0f, "", {}));
        // queued() reads the fixture's destination, so it is pointed at this row's one.
        dest = d;
        TransferData::Ptr a = transfer("a", 100, 1000);
        TransferData::Ptr b = transfer("b", 120, 2000);
        TransferData::Ptr cc = transfer("c", 150, 1000);
        TransferData::Ptr h = transfer("h", 10, 1000, "high");
        for (const auto& t : {a, b, cc, h})
            ASSERT_TRUE(d->enqueueTransfer(t).success);
        // The four enqueues marked their transfers. Publishing empties the changed set, so the
        // count at the end of the row comes from the priority change alone.
        d->publishChangedTransfers();

        const Response r = d->changeTransferPriority(a, c.setPriority, c.priority, c.setLane, c.lane);
        if (c.error.empty()) {
            EXPECT_TRUE(r.success) << r.message;
        } else {
            EXPECT_EQ(c.error, r.message);
            EXPECT_EQ(10u, r.code);
        }
        // The refused rows expect the original queues here: a must be back in its old place after
        // its new key was turned down.
        EXPECT_EQ(c.normal, queued("normal"));
        EXPECT_EQ(c.high, queued("high"));
        EXPECT_EQ(c.priorityAfter, a->priority());
        EXPECT_EQ(c.laneAfter, a->lane());
        // The move neither loses the transfer nor leaves a second node behind in the old lane.
        EXPECT_EQ(4u, d->queuedTransferCount());
        const Outcome<TransferDataNode*> node = d->findQueuedNode(*a);
        ASSERT_TRUE(node.success);
        ASSERT_NE(nullptr, node.value);
        // After a lane move the node has to carry the index of the new lane, because that index
        // says which queue it belongs to.
        EXPECT_EQ(d->laneIndex(c.laneAfter), node.value->laneIndex);
        // Any accepted change with a flag set marks the transfer, even in the "same values" row
        // where nothing differs. A refused change marks nothing.
        const bool marked = c.error.empty() && (c.setPriority || c.setLane);
        EXPECT_EQ(marked ? 1u : 0u, d->changedTransferCount());
    }
}

// Without a queue node there is nothing to reorder, so the new values just go into the record, and
// they decide its place when it is queued later.
TEST_F(SenderDestinationTest, ChangingAnUnqueuedTransferStoresTheValues) {
    TransferData::Ptr t = transfer("t", 100, 1000);
    ASSERT_TRUE(dest->changeTransferPriority(t, true, 7, true, "low").success);
    EXPECT_EQ(7u, t->priority());
    EXPECT_EQ("low", t->lane());
    EXPECT_EQ(0u, dest->queuedTransferCount());
    // The transfer is marked as changed although it is not queued, so its new priority still gets
    // published.
    EXPECT_EQ(1u, dest->changedTransferCount());
    // A lane the destination does not know (left from an older lane set).
    TransferData::Ptr stale = transfer("s", 100, 1000, "gone");
    // A change of priority alone does not require the current lane to exist, since no queue is
    // touched.
    ASSERT_TRUE(dest->changeTransferPriority(stale, true, 3, false, "").success);
    EXPECT_EQ(3u, stale->priority());
    // Moving the record to a lane that exists is what makes the enqueue below possible.
    ASSERT_TRUE(dest->changeTransferPriority(stale, false, 0, true, "high").success);
    ASSERT_TRUE(dest->enqueueTransfer(stale).success);
    EXPECT_EQ(std::vector<std::string>{"s"}, queued("high"));
}

TEST_F(SenderDestinationTest, PendingCancelsAreOrderedByIdAndKeepTheFirstCode) {
    // Cancels restored through the constructor take part in the same rules as those added later.
    SenderDestination::PendingCancels restored = {{"m", 4}};
    SenderDestination::Ptr d(new SenderDestination(kDestinationId, -1.0f, "", restored));
    d->addPendingCancel("c", 1);
    d->addPendingCancel("a", 2);
    d->addPendingCancel("b", 1);
    // An id that is already pending keeps its code: "a" stays at 2 and the restored "m" stays at
    // 4. This is why no entry with code 3 is counted below.
    d->addPendingCancel("a", 3);
    d->addPendingCancel("m", 1);
    std::vector<std::pair<std::string, int>> got;
    for (const auto& p : d->pendingCancels())
        got.emplace_back(p.transferId, p.code);
    // The entries come out by transfer id, not in the order c, a, b in which they were added.
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"a", 2}, {"b", 1}, {"c", 1}, {"m", 4}}), got);
    EXPECT_EQ(2u, d->countPendingCancels(1));
    EXPECT_EQ(1u, d->countPendingCancels(2));
    EXPECT_EQ(0u, d->countPendingCancels(3));

    // The snapshot is an immutable copy: a later change shows only after the next update.
    const std::shared_ptr<const SenderDestination::PendingCancels> first = d->snapshot().pendingCancels;
    ASSERT_EQ(1u, first->size());  // from construction: the restored one
    d->updateSnapshot(kNow);
    const auto second = d->snapshot().pendingCancels;
    EXPECT_EQ(4u, second->size());
    d->updateSnapshot(kNow + 1);
    EXPECT_EQ(second, d->snapshot().pendingCancels);  // unchanged set: the same copy

    // Clearing works by code and takes out every entry that has it, here b and c, leaving a (2)
    // and m (4).
    d->clearPendingCancels(1);
    EXPECT_EQ(0u, d->countPendingCancels(1));
    // A reader still holding the earlier copy sees all four entries, because the clear works on
    // the destination's own set.
    EXPECT_EQ(4u, second->size());
    d->updateSnapshot(kNow + 2);
    const auto third = d->snapshot().pendingCancels;
    ASSERT_EQ(2u, third->size());
    EXPECT_EQ("a", third->begin()->transferId);
    EXPECT_EQ("m", third->rbegin()->transferId);
    // No entry has code 7, so this clear changes nothing and the next update keeps handing out the
    // same copy.
    d->clearPendingCancels(7);
    d->updateSnapshot(kNow + 3);
    EXPECT_EQ(third, d->snapshot().pendingCancels);
}

TEST_F(SenderDestinationTest, SendSamplesExtendClipAndRing) {
    // An error is set first to show that recording a send resets it to 0.
    dest->setLastError(3);
    dest->recordSend(100, 200, 10);
    EXPECT_EQ(0u, dest->lastError());
    // Only the send flag is set, since nothing has been received yet.
    EXPECT_EQ(SenderDestination::TimeFlag_SendValid, dest->timeFlags());
    dest->recordSend(100, 150, 5);  // same start, earlier end: kept
    dest->recordSend(100, 250, 5);  // same start: extended
    dest->recordSend(220, 300, 7);  // starts inside: the previous is cut back
    dest->recordSend(400, 500, 1);  // after a gap
    // The last send time is the start of the newest sample (400), not its end (500).
    EXPECT_EQ(400u, dest->lastSendTime());
    // Held by reference, so the checks after the loop below see the list as it is then.
    const auto& s = dest->sendSamples();
    ASSERT_EQ(3u, s.size());
    // The first sample took three calls: 10 + 5 + 5 = 20 bytes, its end moved from 200 to 250, and
    // then back to 220 when the next send started there. After this cut, samples do not overlap
    // and no span of time is counted twice.
    EXPECT_EQ(100u, s[0].start);
    EXPECT_EQ(220u, s[0].end);
    EXPECT_EQ(20u, s[0].bytes);
    EXPECT_EQ(220u, s[1].start);
    EXPECT_EQ(300u, s[1].end);
    EXPECT_EQ(7u, s[1].bytes);
    EXPECT_EQ(500u, s[2].end);

    // The starts are 10 apart and each sample lasts 5, so none merges with its neighbour. A full
    // set of new samples pushes out the three older ones, and the front becomes the one that
    // starts at 1000.
    for (u64 i = 0; i < SenderDestination::SEND_SAMPLES; ++i)
        dest->recordSend(1000 + i * 10, 1005 + i * 10, 1);
    ASSERT_EQ(SenderDestination::SEND_SAMPLES, s.size());
    EXPECT_EQ(1000u, s.front().start);
}

// Checks the share of each sample that falls into the window, and the span of time that the sum is
// divided by.
TEST_F(SenderDestinationTest, SendRateOverTheLastTwoSeconds) {
    struct Sample {
        // Both are distances back from now, so the start is the larger number. All samples are
        // recorded oldest first.
        i64 startAgo, endAgo;  // microseconds before now
        u64 bytes;
    };
    // A sample from 3 s to 1 s ago with 1000 bytes has half its span in the window: 500 bytes / 2
    // s = 250. One that starts 1 s ago shortens the window to that second: 1000 / 1 s = 1000. In
    // the "older samples" row three quarters of 400 bytes count: 300 / 2 s = 150. The last row
    // shows that shares are whole bytes: two thirds of 1000 round to 667, and 667 / 2 s = 333.5.
    struct Case {
        const char* name;
        bool queued;
        std::vector<Sample> samples;
        float rate;
    } cases[] = {
        {"nothing queued", false, {{1 * kSecond, 0, 1000}}, 0.0f},
        {"nothing sent", true, {}, 0.0f},
        {"straddling the window start", true, {{3 * kSecond, 1 * kSecond, 1000}}, 250.0f},
        {"inside: the window starts at the sample", true, {{1 * kSecond, kSecond / 2, 1000}}, 1000.0f},
        {"ended before the window", true, {{5 * kSecond, 3 * kSecond, 1000}}, 0.0f},
        {"ended exactly at the window start", true, {{4 * kSecond, 2 * kSecond, 1000}}, 0.0f},
        {"one straddling, one inside", true,
         {{3 * kSecond, 1 * kSecond, 1000}, {1 * kSecond, 0, 500}}, 500.0f},
        {"older samples are not walked past the straddling one", true,
         {{9 * kSecond, 8 * kSecond, 100000}, {6 * kSecond, 5 * kSecond / 2, 7},
          {5 * kSecond / 2, kSecond / 2, 400}}, 150.0f},
        {"rounded share", true, {{3 * kSecond, 0, 1000}}, 333.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SenderDestination::Ptr d(new SenderDestination(kDestinationId, -1.0f, "", {}));
        // With no transfer queued the rate is 0 whatever was sent, which the first row checks with
        // a sample lying inside the window.
        if (c.queued) {
            ASSERT_TRUE(d->enqueueTransfer(transfer("q", 1, 1)).success);
        }
        for (const Sample& s : c.samples)
            d->recordSend(kNow - s.startAgo, kNow - s.endAgo, s.bytes);
        d->updateSnapshot(kNow);
        // The stored average and the direct calculation for the same moment must agree.
        EXPECT_FLOAT_EQ(c.rate, d->snapshot().sendRateAverage);
        EXPECT_FLOAT_EQ(c.rate, d->sendRate(kNow));
    }
}

TEST_F(SenderDestinationTest, SnapshotsAreCopies) {
    struct {
        // Any negative limit is stored as -1, and limits from 0 up to 3000 are raised to 3000. So
        // -0.5 becomes -1, 2999.5 becomes 3000, and 5000 stays.
        float given, kept;
    } rates[] = {{-5.0f, -1.0f}, {-0.5f, -1.0f}, {0.0f, 3000.0f}, {2999.5f, 3000.0f}, {5000.0f, 5000.0f}};
    for (const auto& r : rates) {
        SenderDestination::Ptr d(new SenderDestination(kDestinationId, r.given, "key", {}));
        EXPECT_EQ(r.kept, d->sendRateMax()) << r.given;
        EXPECT_EQ(r.kept, d->snapshot().sendRateMax) << r.given;
        // The setter applies the same rule as the constructor, checked on a destination that
        // already holds the adjusted value.
        d->setSendRateMax(r.given);
        EXPECT_EQ(r.kept, d->sendRateMax()) << r.given;
    }

    ASSERT_TRUE(dest->enqueueTransfer(transfer("q", 1, 1)).success);
    dest->setLastError(4);
    dest->recordReceive(kNow - 10);
    // Set after the receive, so this is the error that the snapshot has to show.
    dest->setLastError(5);
    // The transfer is already queued, but no update has run since, so this snapshot still shows
    // the count from construction.
    const SenderDestination::Snapshot before = dest->snapshot();
    dest->updateSnapshot(kNow);
    const SenderDestination::Snapshot taken = dest->snapshot();
    EXPECT_EQ(0u, before.queuedCount);
    EXPECT_EQ(kNow, taken.snapshotTime);
    EXPECT_EQ(1u, taken.queuedCount);
    EXPECT_EQ(5u, taken.lastError);
    EXPECT_EQ(kNow - 10, taken.lastRecvTime);
    // Nothing was sent on this destination, so the receive flag stands alone.
    EXPECT_EQ(SenderDestination::TimeFlag_RecvValid, taken.timeFlags);
    EXPECT_STREQ("Connection error: no compatible encryption ciphers", connectionErrorText(taken.lastError));

    // New lanes do not change what a reader holds.
    ASSERT_TRUE(dest->setPriorityLanes({{"high", 0.5f}, {"normal", 0.4f}, {"low", 0.1f}, {"idle", 0.0f}})
                    .success);
    dest->updateSnapshot(kNow + 1);
    // The earlier snapshot still reads 0.25 for "normal". Lanes are replaced as a whole set and
    // not edited in place, so a reader can keep its handle across a change.
    EXPECT_EQ(0.25f, (*taken.lanes)[1].weight);
    EXPECT_EQ(0.4f, (*dest->snapshot().lanes)[1].weight);
}

TEST_F(SenderDestinationTest, ConnectionErrorTexts) {
    // The position in the array is the error code. The first and last texts are empty: code 0 is
    // what a successful send leaves behind, and code 7 lies just past the last one with a text.
    const char* texts[] = {"",
                           "Connection error: incompatible protocol version",
                           "Connection error: incompatible encryption settings",
                           "Connection error: server public key rejected by destination",
                           "Connection error: destination has unexpected public key",
                           "Connection error: no compatible encryption ciphers",
                           "Connection error: cannot transfer data between two clients",
                           ""};
    for (u32 code = 0; code < std::size(texts); ++code)
        EXPECT_STREQ(texts[code], connectionErrorText(code)) << code;
}

TEST_F(SenderDestinationTest, CreateFindAndRemoveTransfers) {
    const testsender::Split split = makeSources({{"a", 700, 0}, {"b", 300, 1}}, 512);
    // Builds a new source for each call, so a test can spoil one copy, by clearing or breaking its
    // sets, without touching the others.
    auto source = [&]() {
        SenderDestination::TransferSource s;
        s.sets = setPairs(split);
        s.completion = completionPair(split);
        s.fileCount = split.entryCount;
        s.user = user;
        return s;
    };

    SenderDestination::TransferSource none = source();
    none.sets.clear();
    const Outcome<TransferData::Ptr> empty = dest->createTransfer(request(), none);
    EXPECT_EQ("Nothing to transfer.", empty.message);
    EXPECT_EQ(10u, empty.code);

    TransferRequest req = request();
    // A cipher minimum above the supported range is lowered, here from 9 to 2, while the 0 in the
    // later request is kept.
    req.transferConfiguration.minCipher = 9;
    const Outcome<TransferData::Ptr> made = dest->createTransfer(req, source());
    ASSERT_TRUE(made.success) << made.message;
    // One sub-transfer is created for each set of files.
    EXPECT_EQ(split.sets.size(), made.value->subTransfers().size());
    EXPECT_EQ(2u, made.value->minCipher());
    EXPECT_EQ(dest.get(), made.value->destination());
    EXPECT_TRUE(made.value->signalOnComplete());
    EXPECT_EQ(1u, dest->transferCount());
    // Its queue node starts with a free session slot per sub-transfer.
    ASSERT_TRUE(dest->enqueueTransfer(made.value).success);
    const Outcome<TransferDataNode*> node = dest->findQueuedNode(*made.value);
    ASSERT_TRUE(node.success && node.value);
    EXPECT_EQ(std::vector<u32>(split.sets.size(), 0xFFFFFFFFu), node.value->sessionIds);

    // The request still has the id of the first transfer, so it is refused, and the count shows
    // that the existing one was not replaced.
    const Outcome<TransferData::Ptr> again = dest->createTransfer(req, source());
    EXPECT_EQ("Failed to create transfer.", again.message);
    EXPECT_EQ(1u, dest->transferCount());

    TransferRequest low = request();
    low.transferId = "0123456789abcdef20000000000000a8";
    low.transferConfiguration.minCipher = 0;
    const Outcome<TransferData::Ptr> second = dest->createTransfer(low, source());
    ASSERT_TRUE(second.success) << second.message;
    EXPECT_EQ(0u, second.value->minCipher());

    // A set whose read manifest does not parse fails the start.
    SenderDestination::TransferSource broken = source();
    // Only the first set is spoilt; one bad set is enough to fail the whole transfer.
    broken.sets[0].read = "not a manifest";
    TransferRequest third = request();
    third.transferId = "0123456789abcdef20000000000000a9";
    const Outcome<TransferData::Ptr> bad = dest->createTransfer(third, broken);
    EXPECT_FALSE(bad.success);
    EXPECT_EQ(10u, bad.code);
    EXPECT_FALSE(bad.message.empty());
    // The failed transfer must not stay registered: the two good ones are all that the destination
    // holds.
    EXPECT_EQ(2u, dest->transferCount());

    const Outcome<TransferData::Ptr> found = dest->findTransfer(req.transferId);
    ASSERT_TRUE(found.success);
    // Lookup returns the same record that was created, not a copy, so changes made through either
    // handle are seen by both.
    EXPECT_EQ(made.value, found.value);
    const Outcome<TransferData::Ptr> missing = dest->findTransfer("nope");
    EXPECT_EQ("Transfer not found.", missing.message);
    EXPECT_EQ(10u, missing.code);

    // Started this late so that the list at the end holds the removals and nothing from the
    // creations above.
    startEventLog();
    EXPECT_FALSE(dest->removeTransfer("nope"));
    EXPECT_TRUE(dest->removeTransfer(req.transferId));
    EXPECT_FALSE(dest->removeTransfer(req.transferId));
    EXPECT_EQ(1u, dest->transferCount());
    // Three removals were tried but one found its transfer, so there is a single event: a miss
    // posts nothing.
    EXPECT_EQ(std::vector<std::string>{"transferDeleted"}, stopEventLog());
}

TEST_F(SenderDestinationTest, StatusIsPublishedOnceForEachChange) {
    TransferData::Ptr t = transfer("t", 100, 1000);
    TransferData::Ptr quiet = transfer("q", 100, 2000);
    ASSERT_TRUE(dest->enqueueTransfer(t).success);
    ASSERT_TRUE(dest->enqueueTransfer(quiet).success);

    // The log starts after the enqueues but before the first publication, so every update is
    // counted.
    startEventLog();
    dest->publishChangedTransfers();  // both are new: two updates
    EXPECT_EQ(0u, dest->changedTransferCount());
    dest->publishChangedTransfers();  // nothing marked
    // Marking makes a transfer a candidate, no more: its new status is compared with the previous
    // one and posted if they differ.
    dest->markTransferChanged(quiet);
    // Time moves on so that the recomputed status has another snapshot time, which must not count
    // as a change by itself.
    gMonotonic += 10;
    dest->publishChangedTransfers();  // marked but equal apart from the snapshot time
    ASSERT_TRUE(dest->changeTransferPriority(t, true, 5, false, "").success);
    dest->publishChangedTransfers();
    // The status is recomputed directly and no publication follows, so the error state is readable
    // below but has no event.
    t->setProgressState(ProgressState_Error);
    (void)dest->updateTransferStatus(*t, 0);  // recomputed, not posted
    EXPECT_EQ("internal error", dest->transferStatus(*t).errorMessage);
    EXPECT_EQ(5u, dest->transferStatus(*t).priority);
    EXPECT_EQ(gMonotonic, dest->transferStatus(*t).snapshotTime);
    // Two events come from the first publication, none from the second and third, and one from the
    // priority change.
    EXPECT_EQ((std::vector<std::string>{"transferUpdated", "transferUpdated", "transferUpdated"}),
              stopEventLog());
}

TEST_F(SenderDestinationTest, TransferStatusAndRates) {
    TransferData::Ptr t = transfer("t", 100, 1000);
    TransferRequest req = request();
    // The request gives the limit in another unit than the status does: 80 x 125 = 10000, as from
    // kilobits to bytes.
    req.transferConfiguration.sendRateMax = 80;
    TransferData::Ptr limited = makeRecord(nullptr, 0, req);
    computeTransferStatus(*limited, kNow);
    EXPECT_FLOAT_EQ(10000.0f, limited->status().sendRateMax);
    EXPECT_EQ("normal", limited->status().priorityLane);
    // The throughput check below multiplies block counts by this size.
    EXPECT_EQ(256u, limited->status().blockSize);

    // Counters: bytes sent, data bytes, blocks, read time, send time.
    auto add = [&](u64 startAgo, u64 endAgo, std::array<u64, 5> counters) {
        // The sample has to be added before the counters are filled, because newestRateSample then
        // refers to it.
        t->addRateSample(kNow - startAgo, kNow - endAgo);
        for (int i = 0; i < 5; ++i)
            t->newestRateSample()->counters[i] += counters[i];
    };
    // This sample straddles the two-second window and counts by half where shares apply; the next
    // one lies fully inside.
    add(3 * kSecond, 1 * kSecond, {2000, 1000, 8, 500000, 250000});
    add(1 * kSecond, 0, {1000, 800, 4, 500000, 250000});

    const TransferRates r = computeTransferRates(*t, kNow);
    EXPECT_FLOAT_EQ(1000.0f, r.sendRate);       // (1000 + 1000) / 2 s
    EXPECT_FLOAT_EQ(650.0f, r.dataSendRate);    // (500 + 800) / 2 s
    EXPECT_FLOAT_EQ(1024.0f, r.throughputRate); // (4 + 4) x 256 / 2 s
    // These two rates divide by time spent working, not by the window, so whole samples are used:
    // 2000 + 1000 bytes over 0.5 + 0.5 s of reading, and over 0.25 + 0.25 s of sending.
    EXPECT_FLOAT_EQ(3000.0f, r.fileReadRate);   // 3000 unprorated / 1 s
    EXPECT_FLOAT_EQ(6000.0f, r.netSendRate);    // 3000 / 0.5 s

    computeTransferStatus(*t, kNow);
    // A transfer that is not scheduled reports no current rate, although its samples are recent
    // enough for one.
    EXPECT_EQ(0.0f, t->status().transferSendRate);  // not scheduled
    t->setScheduleState(ScheduleState_Scheduled);
    computeTransferStatus(*t, kNow);
    EXPECT_FLOAT_EQ(1000.0f, t->status().transferSendRate);
    EXPECT_FLOAT_EQ(6000.0f, t->status().transferNetSendRate);
    // Ten seconds later both samples ended before the window, so the rates drop to zero with no
    // new call to the transfer.
    const TransferRates old = computeTransferRates(*t, kNow + 10 * kSecond);
    EXPECT_EQ(0.0f, old.sendRate);
    EXPECT_EQ(0.0f, old.fileReadRate);

    TransferStatus a = t->status(), b = a;
    b.snapshotTime += 5;
    // File flags are left out of the comparison just like the snapshot time, so neither causes an
    // event by itself.
    b.transferFileFlags.push_back(1);
    EXPECT_FALSE(transferStatusChanged(a, b));
    b.packetsRecv += 1;
    EXPECT_TRUE(transferStatusChanged(a, b));
    b = a;
    // Flipping the bit guarantees a difference whether or not the end time was valid before.
    b.times.validTimes ^= TransferTime_End;
    EXPECT_TRUE(transferStatusChanged(a, b));
}

// An error without a message of its own gets a general text, and a specific message replaces it.
// Once the state is no longer an error and the message is cleared, the text is empty again.
TEST_F(SenderDestinationTest, ErrorTextOfAFailedTransfer) {
    TransferData::Ptr t = transfer("t", 100, 1000);
    t->setProgressState(ProgressState_Error);
    computeTransferStatus(*t, kNow);
    EXPECT_EQ("internal error", t->status().errorMessage);
    t->setErrorMessage("Connection error: incompatible protocol version");
    computeTransferStatus(*t, kNow);
    EXPECT_EQ("Connection error: incompatible protocol version", t->status().errorMessage);
    t->setProgressState(ProgressState_Pending);
    t->setErrorMessage("");
    computeTransferStatus(*t, kNow);
    EXPECT_EQ("", t->status().errorMessage);
}

} // namespace
} // namespace vq
