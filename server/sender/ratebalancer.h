// The server's bandwidth caps and the one balancer that divides them between the engines.
//
// BandwidthLimits is the installed record (rates in bytes per second, -1 = none), also the
// "bandwidthLimits" value of the server state. RateBalancer holds it and the set of senders
// that currently have queued work, and divides the outgoing cap among those senders and the
// incoming cap among the receivers, each direction paying 7800 B/s for the other's acks.
//
// Senders are reached directly (their snapshot for the maximum send rate, setRateLimit for the
// share). Receivers live in a higher group, so each one attaches a poster for its share when it
// is given the balancer, and detaches it when it goes away; a receiver without a poster gets no
// share. Each receiver reports its own number of active sources; the balancer works with their
// sum, so one port going idle does not hide the sources of another.
//
// Ownership: shared (std::shared_ptr) by the API manager, the destination manager and every
// engine. It does not own the senders, the receivers or the two outside locks it is given.
// Threading: every operation may be called from any thread; all state is under mMutex, which
// is taken before the destination manager's lock (mSenderMutex) or the receiver-list lock
// (mReceiverMutex), never after. A sender thread must not hold its snapshot lock when it
// registers, and a receiver is neither destroyed nor stopped under the receiver-list lock.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <shared_mutex>
#include <vector>

#include "arch/thread.h"
#include "arch/types.h"

namespace w4 {
class JsonNode;
namespace json {
class Writer;
}
} // namespace w4

namespace vq {

class Sender;
class Receiver;

struct BandwidthLimits {
    static constexpr float kNoLimit = -1.0f;
    static constexpr u32 kNoConnectionLimit = 4294967295u;

    bool outgoingRateLimited = false;
    float outgoingRateLimit = kNoLimit;
    // One entry for all receive ports, or one per port in the receivers' order; a flag missing
    // for a port counts as false.
    std::vector<bool> incomingRateLimited{false};
    std::vector<float> incomingRateLimit{kNoLimit};
    // Sources (servers sending to this one) per receiver.
    u32 incomingConnectionLimit = kNoConnectionLimit;
    bool borrowIncoming = false;   // outgoing may use the incoming cap while no source is active
    bool borrowOutgoing = false;   // incoming may use what the senders leave of the outgoing cap

    bool operator==(const BandwidthLimits&) const = default;

    bool outgoingActive() const { return outgoingRateLimited && outgoingRateLimit >= 0; }
    // Of receiver `port` (index into the receivers' order).
    bool incomingActive(std::size_t port) const;
    // True when some cap is in force, the only case in which a balance posts a share.
    bool anyActive() const;
};

// The JSON form ("bandwidthLimits" of the server state). Reading starts from the defaults; an
// absent key keeps its default, and a value of the wrong kind is reported through the node's
// error handling and keeps its default too.
void writeBandwidthLimits(w4::json::Writer& writer, const BandwidthLimits& limits);
void readBandwidthLimits(const w4::JsonNode& node, BandwidthLimits& limits);

// The share posted to one receiver.
struct IncomingShare {
    bool limited = false;
    float rate = BandwidthLimits::kNoLimit;                        // bytes per second
    u32 connectionLimit = BandwidthLimits::kNoConnectionLimit;    // sources that get a share

    bool operator==(const IncomingShare&) const = default;
};

// What balances did, for tests and diagnostics. Only ever incremented.
struct RateBalancerCounters {
    u64 balances = 0;            // balance passes run
    u64 senderSharesPosted = 0;
    u64 receiverSharesPosted = 0;
};

class RateBalancer {
public:
    using ReceiverPoster = std::function<void(const IncomingShare&)>;
    // Visits the sender of every connection; called with mSenderMutex held.
    using ConnectionSenders = std::function<void(const std::function<void(Sender*)>& visit)>;
    // How a balance reaches the senders. The defaults read Sender::connectionSnapshot and post
    // with Sender::setRateLimit; tests may replace them.
    struct SenderCalls {
        std::function<float(Sender*)> maxSendRate;   // below 0: none
        std::function<void(Sender*, float)> postShare;
    };

    // `receivers` in port order. The two locks belong to the destination manager and to the API
    // manager's receiver list; either may be null until limits can be installed.
    RateBalancer(std::vector<Receiver*> receivers, w4::Mutex* senderMutex,
                 w4::Mutex* receiverMutex);
    RateBalancer(const RateBalancer&) = delete;
    RateBalancer& operator=(const RateBalancer&) = delete;

    // A sender that got queued work, or that has none left. Both rebalance. Adding a present
    // sender or removing an absent one changes nothing but still rebalances.
    void addSender(Sender* sender);
    void removeSender(Sender* sender);
    // A sender whose maximum send rate changed.
    void rebalance();
    // One receiver's count of active sources; rebalances when it changed. The active incoming
    // count of a balance is the sum over the receivers. The form without a receiver reports
    // for an anonymous one.
    void setActiveIncoming(const Receiver* receiver, u64 activeSources);
    void setActiveIncoming(u64 activeSources) { setActiveIncoming(nullptr, activeSources); }
    u64 activeIncoming() const;

    // A receiver's way to take its share; replaces an earlier one. Detaching also drops its
    // active count (rebalancing when that was not 0).
    void attachReceiver(const Receiver* receiver, ReceiverPoster poster);
    void detachReceiver(const Receiver* receiver);

    // Validates and installs new limits and rebalances. `senders` reaches every connection's
    // sender when the outgoing cap is switched off (may be empty when there is none). On a
    // refusal nothing changes and `message` says why.
    [[nodiscard]] bool setLimits(const BandwidthLimits& limits, const ConnectionSenders& senders,
                                 std::string* message);
    // Once the start-up limits are installed: setLimits refuses from then on.
    void lock();

    // The installed limits and whether they may still change, copied together.
    struct Installed {
        BandwidthLimits limits;
        bool locked = false;
    };
    Installed installed() const;
    // False until limits are installed.
    bool hasLimits() const;

    std::size_t senderCount() const;
    bool hasSender(Sender* sender) const;
    RateBalancerCounters counters() const;

    // Test seam: while set, every balance takes the sender mutex briefly, as a balance under
    // installed limits does; beforeLock (may be empty) runs first, with only our own lock held.
    void setTakesSenderMutexForTest(bool take, std::function<void()> beforeLock = {});
    void setSenderCallsForTest(SenderCalls calls);

private:
    // Caller holds mMutex exclusively.
    void balance();
    // One receiver's pass (index `port`, or none when there is no receiver): the senders'
    // shares, then the receiver's. Caller holds mMutex exclusively.
    void balanceFor(std::size_t port, const Receiver* receiver);
    // The shares of B among the senders, each capped at its maximum send rate; returns what
    // is left of B. Caller holds mMutex and mSenderMutex.
    float divideAmongSenders(float budget);
    void postReceiverShare(const Receiver* receiver, const IncomingShare& share);

    mutable std::shared_mutex mMutex;
    w4::Mutex* mSenderMutex;
    w4::Mutex* mReceiverMutex;
    BandwidthLimits mLimits;
    bool mLocked = false;
    std::map<const Receiver*, u64> mActiveIncoming;   // per receiver, the sum is what counts
    std::map<const Receiver*, ReceiverPoster> mReceiverPosters;
    SenderCalls mSenderCalls;
    const std::vector<Receiver*> mReceivers;
    std::set<Sender*> mSenders;
    RateBalancerCounters mCounters;
    bool mTakeSenderMutexForTest = false;
    std::function<void()> mBeforeSenderMutexForTest;
};

} // namespace vq
