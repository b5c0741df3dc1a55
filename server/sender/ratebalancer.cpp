/*
 * Divides the configured outgoing and incoming bandwidth among the registered senders and
 * receivers. Changes to the senders, the active source counts or the limits take mMutex
 * exclusively and end in balance(), which runs balanceFor once per receiver; that splits the
 * outgoing budget through divideAmongSenders and hands the receiver its share through its poster.
 * The sender and receiver mutexes are taken while mMutex is held, so a caller must not hold either
 * when calling in, and posters and sender calls must not call back into the balancer. Rates are in
 * bytes per second.
 */
#include "server/sender/ratebalancer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <utility>

#include "arch/jsonnode.h"
#include "arch/jsonwriter.h"
#include "arch/log.h"
#include "server/sender/sender.h"

namespace vq {

namespace {

constexpr float kAckAllowance = 7800.0f;   // what one peer's acknowledgements take
// Used in three ways: the least a sender is reckoned to need, the lowest rate given to a limited
// receiver, and the rate counted per connection.
constexpr float kMinShare = 3000.0f;
constexpr float kMinLimit = 18000.0f;      // 144 kbit/s

// Whole connections that fit at kMinShare each: 18000 gives 6, 8999 gives 2. The rate must not be
// negative, and huge values are caught before the cast, which would be undefined for a double
// beyond the u32 range.
u32 connectionsFor(float rate) {
    const double n = std::floor(static_cast<double>(rate) / kMinShare);
    return n >= 4294967295.0 ? BandwidthLimits::kNoConnectionLimit : static_cast<u32>(n);
}

// A negative limit means none; anything else must reach the minimum.
bool checkLimit(float& limit, const char* what, std::string* message) {
    if (limit < 0) {
        limit = BandwidthLimits::kNoLimit;
        return true;
    }
    // NaN fails both comparisons and so is refused like a limit that is too small. The message
    // shows kilobits: 17000 bytes per second is reported as 136.
    if (limit >= kMinLimit)
        return true;
    char text[160];
    std::snprintf(text, sizeof text, "%s rate limit %f is too small; must be at least %f", what,
                  static_cast<double>(limit) * 8.0 / 1000.0, 144.0);
    *message = text;
    return false;
}

bool isNumber(const w4::JsonNode& n) {
    return n.isScalar() && (n.scalarTag() == w4::JsonNode::Integer ||
                            n.scalarTag() == w4::JsonNode::UnsignedInteger ||
                            n.scalarTag() == w4::JsonNode::Double);
}

bool isInteger(const w4::JsonNode& n) {
    return n.isScalar() && (n.scalarTag() == w4::JsonNode::Integer ||
                            n.scalarTag() == w4::JsonNode::UnsignedInteger);
}

// The node's own conversion takes integers for booleans too.
bool isBool(const w4::JsonNode& n) {
    return isInteger(n) || (n.isScalar() && n.scalarTag() == w4::JsonNode::Bool);
}

// Reads key into out when its value has the right kind. Otherwise the node's own conversion
// reports the problem into a scratch value, and out keeps what it had.
template <typename T>
void readKey(const w4::JsonNode& node, const char* key, T& out,
             bool (*kindOk)(const w4::JsonNode&)) {
    const w4::JsonNode* child = node.find(key);
    // A missing key is no error and leaves out as it was, so the defaults set by the caller
    // survive.
    if (!child)
        return;
    T value = out;
    if (kindOk(*child)) {
        (void)node.get<T>(key, value);
        out = value;
        return;
    }
    (void)node.get<T>(key, value);
}

} // namespace

bool BandwidthLimits::incomingActive(std::size_t port) const
{
    // A single entry serves every port; otherwise each port has its own. A port beyond either list
    // counts as not limited.
    const std::size_t idx = incomingRateLimit.size() == 1 ? 0 : port;
    if (idx >= incomingRateLimit.size())
        return false;
    const bool flag = idx < incomingRateLimited.size() && incomingRateLimited[idx];
    return flag && incomingRateLimit[idx] >= 0;
}

bool BandwidthLimits::anyActive() const
{
    if (outgoingActive())
        return true;
    for (std::size_t i = 0; i < incomingRateLimit.size(); ++i)
        if (incomingActive(i))
            return true;
    return false;
}

RateBalancer::RateBalancer(std::vector<Receiver*> receivers, w4::Mutex* senderMutex,
                           w4::Mutex* receiverMutex)
    : mSenderMutex(senderMutex), mReceiverMutex(receiverMutex), mReceivers(std::move(receivers))
{
    // The default calls go to the real Sender. One whose snapshot fails is treated as having no
    // maximum, so it still takes part in the division.
    mSenderCalls.maxSendRate = [](Sender* sender) {
        Sender::ConnectionState state;
        if (!sender->connectionSnapshot(&state).success)
            return BandwidthLimits::kNoLimit;
        return state.sendRateMax;
    };
    mSenderCalls.postShare = [](Sender* sender, float share) { (void)sender->setRateLimit(share); };
}

void RateBalancer::addSender(Sender* sender)
{
    std::unique_lock lock(mMutex);
    mSenders.insert(sender);
    balance();
}

void RateBalancer::removeSender(Sender* sender)
{
    std::unique_lock lock(mMutex);
    mSenders.erase(sender);
    balance();
}

void RateBalancer::rebalance()
{
    std::unique_lock lock(mMutex);
    balance();
}

void RateBalancer::setActiveIncoming(const Receiver* receiver, u64 activeSources)
{
    std::unique_lock lock(mMutex);
    auto it = mActiveIncoming.find(receiver);
    const u64 before = it == mActiveIncoming.end() ? 0 : it->second;
    // An unchanged count would give the same shares, so the pass over all senders and receivers is
    // skipped. Zero counts are never stored, so past this point a zero means that the entry exists
    // and erase(it) is valid.
    if (activeSources == before)
        return;
    if (activeSources == 0)
        mActiveIncoming.erase(it);
    else
        mActiveIncoming[receiver] = activeSources;
    balance();
}

u64 RateBalancer::activeIncoming() const
{
    std::shared_lock lock(mMutex);
    u64 sum = 0;
    for (const auto& [receiver, count] : mActiveIncoming)
        sum += count;
    return sum;
}

void RateBalancer::attachReceiver(const Receiver* receiver, ReceiverPoster poster)
{
    std::unique_lock lock(mMutex);
    // Only stores the poster, replacing an earlier one; the receiver hears nothing until the next
    // share is posted.
    mReceiverPosters[receiver] = std::move(poster);
}

void RateBalancer::detachReceiver(const Receiver* receiver)
{
    std::unique_lock lock(mMutex);
    mReceiverPosters.erase(receiver);
    // The active total sets the reserve for acknowledgements, so losing a counted receiver frees
    // budget for the senders. mReceivers keeps the pointer, but without a poster postReceiverShare
    // passes over it.
    if (mActiveIncoming.erase(receiver) != 0)
        balance();
}

bool RateBalancer::setLimits(const BandwidthLimits& given, const ConnectionSenders& senders,
                             std::string* message)
{
    QV_CHECK_FATAL_MSG(mSenderMutex != nullptr, "mSenderMutex");
    QV_CHECK_FATAL_MSG(mReceiverMutex != nullptr, "mReceiverMutex");
    // Checks work on a copy because checkLimit rewrites negative limits. Until all of them pass
    // and the lock flag is seen clear, mLimits stays untouched, so a refusal changes nothing.
    BandwidthLimits limits = given;
    const std::size_t k = limits.incomingRateLimit.size();
    // Either one rate for all ports or exactly one per receiver: with three receivers, 1 or 3
    // entries pass and 2 are refused. Without receivers only a single entry passes.
    if (k == 0 || (k > 1 && k != mReceivers.size())) {
        *message = "Incoming rate limits must match the same receiving ports numbers or set the "
                   "same for all";
        return false;
    }
    for (float& limit : limits.incomingRateLimit)
        if (!checkLimit(limit, "Incoming", message))
            return false;
    if (!checkLimit(limits.outgoingRateLimit, "Outgoing", message))
        return false;

    std::unique_lock lock(mMutex);
    if (mLocked) {
        *message = "Bandwidth limit locked from further changes.";
        return false;
    }
    const bool wasOutgoingLimited = mLimits.outgoingRateLimited;
    mLimits = limits;
    // balance() posts to senders only under an active outgoing cap, so when the cap goes away the
    // old shares must be lifted here or they would stay in force.
    if (wasOutgoingLimited && !mLimits.outgoingActive() && senders) {
        w4::MutexLock senderLock(*mSenderMutex);
        senders([this](Sender* sender) {
            mSenderCalls.postShare(sender, BandwidthLimits::kNoLimit);
            ++mCounters.senderSharesPosted;
        });
    }
    // Covers the ports that balance() would not reach by an incoming cap: one whose flag is off
    // gets a default share, and one flagged without a rate gets the connection limit alone. Ports
    // with both flag and rate get theirs from balance() below.
    for (std::size_t i = 0; i < mReceivers.size(); ++i) {
        const std::size_t idx = k == 1 ? 0 : i;
        const bool flag = idx < mLimits.incomingRateLimited.size() && mLimits.incomingRateLimited[idx];
        if (!flag)
            postReceiverShare(mReceivers[i], IncomingShare{});
        else if (mLimits.incomingRateLimit[idx] < 0)
            postReceiverShare(mReceivers[i], {true, BandwidthLimits::kNoLimit,
                                              mLimits.incomingConnectionLimit});
    }
    balance();
    return true;
}

void RateBalancer::lock()
{
    std::unique_lock lock(mMutex);
    mLocked = true;
}

RateBalancer::Installed RateBalancer::installed() const
{
    std::shared_lock lock(mMutex);
    // Both values are copied under one lock, so the limits and the flag belong to the same moment.
    return {mLimits, mLocked};
}

bool RateBalancer::hasLimits() const
{
    std::shared_lock lock(mMutex);
    return mLimits.anyActive();
}

std::size_t RateBalancer::senderCount() const
{
    std::shared_lock lock(mMutex);
    return mSenders.size();
}

bool RateBalancer::hasSender(Sender* sender) const
{
    std::shared_lock lock(mMutex);
    return mSenders.count(sender) != 0;
}

RateBalancerCounters RateBalancer::counters() const
{
    std::shared_lock lock(mMutex);
    return mCounters;
}

void RateBalancer::setTakesSenderMutexForTest(bool take, std::function<void()> beforeLock)
{
    std::unique_lock lock(mMutex);
    mTakeSenderMutexForTest = take;
    mBeforeSenderMutexForTest = std::move(beforeLock);
}

void RateBalancer::setSenderCallsForTest(SenderCalls calls)
{
    std::unique_lock lock(mMutex);
    mSenderCalls = std::move(calls);
}

void RateBalancer::postReceiverShare(const Receiver* receiver, const IncomingShare& share)
{
    auto it = mReceiverPosters.find(receiver);
    // A receiver without a usable poster is skipped, and the post is not counted.
    if (it == mReceiverPosters.end() || !it->second)
        return;
    if (mReceiverMutex) {
        w4::MutexLock receiverLock(*mReceiverMutex);
        it->second(share);
    } else {
        it->second(share);
    }
    ++mCounters.receiverSharesPosted;
}

// The caller must hold mMutex exclusively, since this changes the counters and reads the sender
// and receiver tables. The balances counter also grows for passes that post nothing.
void RateBalancer::balance()
{
    ++mCounters.balances;
    if (mTakeSenderMutexForTest && mSenderMutex) {
        if (mBeforeSenderMutexForTest)
            mBeforeSenderMutexForTest();
        w4::MutexLock senderLock(*mSenderMutex);
    }
    // A share goes out only under an active cap: a limited sender, or a receiver that is
    // limited or tight for want of outgoing budget.
    if (!mLimits.anyActive())
        return;
    // Without a receive port the outgoing cap must still reach the senders.
    if (mReceivers.empty()) {
        balanceFor(0, nullptr);
        return;
    }
    // The senders' shares are worked out again for each receiver; the last pass stands.
    for (std::size_t i = 0; i < mReceivers.size(); ++i)
        balanceFor(i, mReceivers[i]);
}

// Splits budget evenly, then passes on what capped senders cannot use, and returns what nobody
// could take. There must be at least one sender, and the caller holds the sender mutex if there is
// one. With 30000 for maxima 4000, none and 12000, each starts at 10000; the first is cut to 4000
// and frees 6000; the others reach 13000; the third is cut to 12000 and frees 1000; the second
// ends at 14000.
float RateBalancer::divideAmongSenders(float budget)
{
    const std::size_t n = mSenders.size();
    std::vector<Sender*> senders(mSenders.begin(), mSenders.end());
    std::vector<float> shares(n, budget / static_cast<float>(n));
    std::vector<float> maxima(n);
    std::vector<bool> capped(n, false);
    for (std::size_t i = 0; i < n; ++i)
        maxima[i] = mSenderCalls.maxSendRate(senders[i]);

    float excess = 0;
    // The first round adds nothing and only applies the maxima. Without this flag the zero excess
    // would end the loop before any share was checked.
    bool first = true;
    for (;;) {
        std::size_t open = 0;
        for (std::size_t i = 0; i < n; ++i)
            open += capped[i] ? 0 : 1;
        // Ends when every sender is at its maximum or the last round freed nothing. A further
        // round needs excess, which only a newly capped sender yields, so there are at most n + 1
        // rounds.
        if (open == 0 || (!first && excess <= 0))
            break;
        const float extra = first ? 0.0f : excess / static_cast<float>(open);
        first = false;
        excess = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (capped[i])
                continue;
            shares[i] += extra;
            if (maxima[i] >= 0 && shares[i] >= maxima[i]) {
                excess += shares[i] - maxima[i];
                shares[i] = maxima[i];
                capped[i] = true;
            }
        }
    }

    float used = 0;
    for (std::size_t i = 0; i < n; ++i) {
        mSenderCalls.postShare(senders[i], shares[i]);
        ++mCounters.senderSharesPosted;
        used += shares[i];
    }
    // Rounding in the float sums can push used slightly past budget, so the remainder is held at
    // zero.
    return std::max(0.0f, budget - used);
}

void RateBalancer::balanceFor(std::size_t port, const Receiver* receiver)
{
    const BandwidthLimits& l = mLimits;
    const std::size_t idx = l.incomingRateLimit.size() == 1 ? 0 : port;
    const float inLimit = idx < l.incomingRateLimit.size() ? l.incomingRateLimit[idx]
                                                           : BandwidthLimits::kNoLimit;
    const float senderCount = static_cast<float>(mSenders.size());
    u64 active = 0;
    for (const auto& [r, count] : mActiveIncoming)
        active += count;

    const bool outLimited = l.outgoingActive();
    const bool inLimited = l.incomingActive(port);
    float spare = 0;
    bool tight = false;
    bool borrowed = false;
    u32 maxConns = 0;

    if (outLimited) {
        float budget = l.outgoingRateLimit;
        // The incoming rate is lent to the senders only while no source is active on any receiver.
        // The borrowed flag then takes it out of the receiver's own rate below, so it is not spent
        // twice.
        if (inLimited && l.borrowIncoming && active == 0) {
            budget += inLimit;
            borrowed = true;
        }
        u32 conns = l.incomingConnectionLimit;
        if (inLimit >= 0)
            conns = std::min(conns, connectionsFor(inLimit));
        conns = std::max<u32>(conns, 1);
        // Room for the acknowledgements owed to active sources, counting no more sources than may
        // connect. With a budget of 50000, two senders and one source, the need is 6000 + 7800 =
        // 13800, and the senders share 42200.
        const float reserve = kAckAllowance * static_cast<float>(std::min<u64>(conns, active));
        const float need = kMinShare * senderCount + reserve;
        if (budget > need) {
            if (active > 0)
                budget -= reserve;
        } else {
            // Too little for everyone. With 18000, four senders and one source, the need is 12000
            // + 7800 = 19800; the senders divide 10200, 2550 each, and the receiver is held to one
            // connection.
            tight = true;
            if (!mSenders.empty()) {
                if (budget > kAckAllowance)
                    budget -= kAckAllowance;
                maxConns = 1;
            } else {
                // With no senders the whole budget goes to acknowledgements, and it sets how many
                // sources fit: 18000 / 7800 gives 2. Nothing is left to lend.
                const double fit = std::floor(static_cast<double>(budget) / kAckAllowance);
                maxConns = fit >= 4294967295.0 ? BandwidthLimits::kNoConnectionLimit
                                               : static_cast<u32>(fit);
                budget = 0;
            }
        }
        if (mSenders.empty()) {
            spare = budget;
        } else if (mSenderMutex) {
            // This lock ends with the branch, before postReceiverShare takes the receiver mutex,
            // so the two are not held together.
            w4::MutexLock senderLock(*mSenderMutex);
            spare = divideAmongSenders(budget);
        } else {
            spare = divideAmongSenders(budget);
        }
    }

    if (receiver == nullptr)
        return;
    if (inLimited) {
        // Each sender's peer sends acknowledgements back, which use incoming bandwidth. A limit of
        // 50000 with two senders and nothing borrowed or lent leaves 50000 - 15600 = 34400, enough
        // for 11 connections unless the configured limit is lower.
        const float v = (borrowed ? 0.0f : inLimit) + (l.borrowOutgoing ? spare : 0.0f) -
                        kAckAllowance * senderCount;
        // Many senders can push v below zero; the floor keeps the receiver working and gives
        // connectionsFor a valid rate. 20000 with three senders gives -3400, so the receiver gets
        // 3000 and one connection.
        const float rate = v > kMinShare ? v : kMinShare;
        u32 conns = std::max<u32>(std::min(l.incomingConnectionLimit, connectionsFor(rate)), 1);
        if (tight)
            conns = std::min(conns, maxConns);
        postReceiverShare(receiver, {true, rate, conns});
    } else if (tight) {
        postReceiverShare(receiver, {true, BandwidthLimits::kNoLimit, maxConns});
    }
}

void writeBandwidthLimits(w4::json::Writer& w, const BandwidthLimits& limits)
{
    w << w4::json::StartObject;
    w << "outgoingRateLimited" << limits.outgoingRateLimited;
    w << "outgoingRateLimit" << static_cast<double>(limits.outgoingRateLimit);
    w << "incomingRateLimited"
      << (!limits.incomingRateLimited.empty() && limits.incomingRateLimited[0]);
    w << "incomingRateLimit";
    // One rate is written as a plain number and any other count as an array; readBandwidthLimits
    // accepts both forms.
    if (limits.incomingRateLimit.size() == 1) {
        w << static_cast<double>(limits.incomingRateLimit[0]);
    } else {
        w << w4::json::StartArray;
        for (float limit : limits.incomingRateLimit)
            w << static_cast<double>(limit);
        w << w4::json::EndArray;
    }
    w << "incomingConnectionLimit" << static_cast<unsigned>(limits.incomingConnectionLimit);
    w << "borrowIncoming" << limits.borrowIncoming;
    w << "borrowOutgoing" << limits.borrowOutgoing;
    w << w4::json::EndObject;
}

void readBandwidthLimits(const w4::JsonNode& node, BandwidthLimits& limits)
{
    // Starts from the defaults, so a key that is missing or of the wrong kind gives the default
    // and not the caller's earlier value.
    limits = BandwidthLimits{};
    readKey(node, "outgoingRateLimited", limits.outgoingRateLimited, isBool);
    readKey(node, "outgoingRateLimit", limits.outgoingRateLimit, isNumber);
    bool firstFlag = false;
    readKey(node, "incomingRateLimited", firstFlag, isBool);
    limits.incomingRateLimited = {firstFlag};
    if (const w4::JsonNode* in = node.find("incomingRateLimit")) {
        if (isNumber(*in)) {
            float limit = BandwidthLimits::kNoLimit;
            (void)node.get<float>("incomingRateLimit", limit);
            limits.incomingRateLimit = {limit};
        } else if (in->isSequence() &&
                   std::all_of(in->items().begin(), in->items().end(),
                               [](const w4::JsonNode* item) { return isNumber(*item); })) {
            std::vector<float> values;
            (void)node.get<std::vector<float>>("incomingRateLimit", values);
            limits.incomingRateLimit = values;
        } else {
            // The conversion runs only to report the problem; its result is dropped and the
            // default rate stays.
            std::vector<float> scratch;
            (void)node.get<std::vector<float>>("incomingRateLimit", scratch);
        }
    }
    readKey(node, "incomingConnectionLimit", limits.incomingConnectionLimit, isInteger);
    readKey(node, "borrowIncoming", limits.borrowIncoming, isBool);
    readKey(node, "borrowOutgoing", limits.borrowOutgoing, isBool);
}

} // namespace vq
