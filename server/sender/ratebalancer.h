// The server's bandwidth caps and the one balancer that divides them between the engines.
//
// BandwidthLimits is the installed record (rates in bytes per second, -1 = none), also the
// "bandwidthLimits" value of the server state. RateBalancer holds it and the set of senders
// that currently have queued work, and divides the outgoing cap among those senders and the
// incoming cap among the receivers, each direction paying 7800 B/s for the other's acks.
//
// This form keeps the lock, the sender set and the receivers; installing limits comes later,
// so the limits stay at their defaults and a balance posts no share. With no limit active the
// division would post nothing anyway: a share goes out only under an active limit.
//
// Ownership: shared (std::shared_ptr) by the API manager, the destination manager and every
// engine. It does not own the senders, the receivers or the two outside locks it is given.
// Threading: every operation may be called from any thread; all state is under mMutex, which
// is taken before the destination manager's lock (mSenderMutex) or the receiver-list lock
// (mReceiverMutex), never after. A sender thread must not hold its snapshot lock when it
// registers.
#pragma once

#include <functional>
#include <set>
#include <shared_mutex>
#include <vector>

#include "arch/thread.h"
#include "arch/types.h"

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

// What balances did, for tests and diagnostics. Only ever incremented.
struct RateBalancerCounters {
    u64 balances = 0;            // balance passes run
    u64 senderSharesPosted = 0;
    u64 receiverSharesPosted = 0;
};

class RateBalancer {
public:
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
    // The receive thread's count of active sources; rebalances when it changed.
    void setActiveIncoming(u64 activeSources);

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

private:
    // Caller holds mMutex exclusively.
    void balance();

    mutable std::shared_mutex mMutex;
    w4::Mutex* mSenderMutex;
    w4::Mutex* mReceiverMutex;
    BandwidthLimits mLimits;
    bool mLocked = false;
    u64 mActiveIncoming = 0;
    const std::vector<Receiver*> mReceivers;
    std::set<Sender*> mSenders;
    RateBalancerCounters mCounters;
    bool mTakeSenderMutexForTest = false;
    std::function<void()> mBeforeSenderMutexForTest;
};

} // namespace vq
