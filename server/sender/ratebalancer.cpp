#include "server/sender/ratebalancer.h"

#include <mutex>
#include <utility>

namespace vq {

bool BandwidthLimits::incomingActive(std::size_t port) const
{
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

void RateBalancer::setActiveIncoming(u64 activeSources)
{
    std::unique_lock lock(mMutex);
    if (activeSources == mActiveIncoming)
        return;
    mActiveIncoming = activeSources;
    balance();
}

RateBalancer::Installed RateBalancer::installed() const
{
    std::shared_lock lock(mMutex);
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

void RateBalancer::balance()
{
    ++mCounters.balances;
    if (mTakeSenderMutexForTest && mSenderMutex) {
        if (mBeforeSenderMutexForTest)
            mBeforeSenderMutexForTest();
        w4::MutexLock senderLock(*mSenderMutex);
    }
    // A share goes out only under an active cap: a limited sender, or a receiver that is
    // limited or tight for want of outgoing budget. No cap can be installed yet, so there is
    // nothing to divide and nothing to post.
}

} // namespace vq
