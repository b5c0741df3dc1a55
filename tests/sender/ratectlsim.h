// A simulated connection for the rate controller: the real controller driven in virtual time
// (through the monotonic clock's test seam) against a synthetic link, the way the sender loop
// drives it. Shared by the controller's tests and the bench program ratectl_sim.
//
// Every tick the sender makes one send pass at the controller's rate, the link takes what was
// sent, loses a fixed fraction of it, queues the rest at a bottleneck of fixed capacity (tail
// drop beyond the queue) and delivers it half a round trip later. The receiver meters what
// arrives in 10 ms samples over 2.5 s, as a receiver does, and acks every 10 ms while data
// arrives, echoing the send time of the newest data; the ack reaches the sender half a round
// trip later. Loss is deterministic (a fraction of each chunk), so runs repeat exactly. Each
// ack also carries the bytes that arrived since the ack before, which the sender hands to the
// controller as newly acknowledged data, with the round trip, as the sender loop does. Data
// lost or dropped is reported as resent in the first pass a round trip later (its bytes are
// not sent again: the link stays as it is).
//
// One simulation at a time per process: it owns the clock seam while it lives.
#pragma once

#include <cmath>
#include <deque>
#include <vector>

#include "arch/clock.h"
#include "server/net/acks.h"
#include "server/sender/ratecontroller.h"

namespace qvtest {

struct SimLink {
    double capacity = 10e6;        // bytes per second at the bottleneck
    double loss = 0;               // fraction lost before the bottleneck
    u64 roundTripMicros = 40000;
    u64 queueMicros = 50000;       // bottleneck buffer, as time at capacity
};

// One rate step of the controller, seen from outside.
struct SimStep {
    u64 time = 0;
    float before = 0;
    float after = 0;
    float gain = 0;     // after the step
    float recv = 0;     // receive rate the step saw
    float cur = 0;      // current send rate the step saw
    bool decision = false;
    bool halving = false;
};

class RateSim {
public:
    static constexpr u64 TICK_MICROS = 1000;
    static constexpr u64 METER_SAMPLE_MICROS = 10000;
    static constexpr u32 METER_SAMPLES = 250;
    static constexpr u64 ACK_INTERVAL_MICROS = 10000;

    explicit RateSim(const SimLink& link, u64 startMicros = 5000000000ull)
        : mLink(link), mMeter(METER_SAMPLES, 0) {
        sNow = startMicros;
        w4::setClockSourcesForTest(&RateSim::clock, nullptr);
        mController.start(sNow);
        mNextAck = sNow;
        mMeterSampleEnd = sNow + METER_SAMPLE_MICROS;
    }
    ~RateSim() { w4::setClockSourcesForTest(nullptr, nullptr); }
    RateSim(const RateSim&) = delete;
    RateSim& operator=(const RateSim&) = delete;

    vq::RateController& controller() { return mController; }
    const vq::RateController& controller() const { return mController; }
    SimLink& link() { return mLink; }
    u64 now() const { return sNow; }
    // Micros since the controller started.
    u64 elapsed() const { return sNow - mController.baseTime(); }
    const std::vector<SimStep>& steps() const { return mSteps; }
    void clearSteps() { mSteps.clear(); }
    void setAcksBlocked(bool blocked) { mAcksBlocked = blocked; }
    // Each ack reports this share of what arrived since the last one; the rest waits for the
    // next ack (a receiver that falls behind for a while).
    void setAckShare(double share) { mAckShare = share; }
    // The next send pass reports this many blocks as resent.
    void resendNextPass(u32 blocks) { mResendNext = blocks; }
    // Bytes per second the sender has to send at most; negative: always enough.
    void setAppRate(double bytesPerSecond) { mAppRate = bytesPerSecond; }
    // The next pass sends this much above the rate, at once.
    void burstNextPass(u32 bytes) { mBurst = bytes; }
    // The cap the acks announce; negative: none.
    void setAckCap(float cap) { mAckCap = cap; }
    void setPeerInstanceId(u64 id) {
        mPeerIdKnown = true;
        mPeerId = id;
    }
    // The receiver's metered rate at present, bytes per second.
    double meteredRecvRate() const { return mMeterSum / 2.5; }
    u64 acksDelivered() const { return mAcksDelivered; }

    // Runs whole ticks until `micros` have passed; `perSecond` is called at every whole
    // second since the start with the simulation.
    template <class PerSecond>
    void runFor(u64 micros, PerSecond&& perSecond) {
        const u64 until = sNow + micros;
        while (sNow < until) {
            tick();
            if (elapsed() % 1000000 == 0)
                perSecond(*this);
        }
    }
    void runFor(u64 micros) {
        runFor(micros, [](const RateSim&) {});
    }

private:
    struct Chunk {
        u64 time;  // arrival at the next stage
        u32 echo;  // send offset
        double bytes;
    };
    struct Ack {
        u64 arrival;
        u32 echo;
        float recvRate;
        double bytes;
    };

    static u64 clock() { return sNow; }

    void tick() {
        // Acks that have arrived, then the peer's id, then a send pass, then the rate step.
        while (!mAcks.empty() && mAcks.front().arrival <= sNow) {
            const Ack& a = mAcks.front();
            mController.recordAck(a.arrival, a.echo, a.recvRate, mAckCap >= 0, mAckCap);
            mController.recordAcknowledged(static_cast<u64>(std::llround(a.bytes)));
            ++mAcksDelivered;
            mAcks.pop_front();
        }
        if (mPeerIdKnown)
            mController.notePeerInstanceId(mPeerId);

        const u64 passStart = sNow;
        const double rate = mAppRate >= 0 ? std::min<double>(mAppRate, mController.rate())
                                          : mController.rate();
        mSendCarry += rate * (TICK_MICROS / 1e6);
        const double whole = std::floor(mSendCarry);
        mSendCarry -= whole;
        const u32 bytes = static_cast<u32>(whole) + mBurst;
        mBurst = 0;
        sNow += TICK_MICROS;
        mController.recordSendPass(passStart, sNow, bytes);
        if (mResendAt != 0 && passStart >= mResendAt) {
            ++mResendNext;
            mResendAt = 0;
        }
        mController.recordDataSent(bytes, mResendNext);
        mResendNext = 0;
        if (bytes > 0)
            enqueue(static_cast<u32>(passStart - mController.baseTime()), bytes);
        forward();
        receive();

        SimStep step;
        const bool due = sNow - mController.lastStepTime() > vq::RateController::STEP_MICROS;
        const vq::RateControllerCounters before = mController.counters();
        if (due) {
            step.time = sNow;
            step.before = mController.rate();
            step.recv = mController.recvRate();
            step.cur = mController.currentSendRate(sNow).rate;
        }
        mController.setRoundTrip(mLink.roundTripMicros);
        mController.update(true);
        if (due && mController.counters().steps != before.steps) {
            step.after = mController.rate();
            step.gain = mController.gain();
            step.decision = mController.counters().decisions != before.decisions;
            step.halving = mController.counters().noAckHalvings != before.noAckHalvings;
            mSteps.push_back(step);
        }
    }

    void enqueue(u32 echo, double bytes) {
        const double sent = bytes;
        bytes *= 1.0 - mLink.loss;
        const double room = mLink.capacity * (mLink.queueMicros / 1e6) - mQueued;
        if (bytes > room)
            bytes = room > 0 ? room : 0;
        if (bytes < sent && mResendAt == 0)
            mResendAt = sNow + mLink.roundTripMicros;
        if (bytes <= 0)
            return;
        mQueue.push_back(Chunk{0, echo, bytes});
        mQueued += bytes;
    }

    // The bottleneck: capacity per tick, in order; what leaves arrives half a round trip later.
    void forward() {
        double budget = mLink.capacity * (TICK_MICROS / 1e6);
        while (budget > 0 && !mQueue.empty()) {
            Chunk& c = mQueue.front();
            const double take = std::min(budget, c.bytes);
            mInFlight.push_back(Chunk{sNow + mLink.roundTripMicros / 2, c.echo, take});
            c.bytes -= take;
            mQueued -= take;
            budget -= take;
            if (c.bytes <= 0)
                mQueue.pop_front();
        }
        if (mQueue.empty())
            mQueued = 0;
    }

    void receive() {
        while (mMeterSampleEnd <= sNow) {
            // Close a 10 ms sample: it enters the 2.5 s window, the oldest leaves.
            mMeterSum += mMeterCurrent - mMeter[mMeterIndex];
            mMeter[mMeterIndex] = mMeterCurrent;
            mMeterIndex = (mMeterIndex + 1) % METER_SAMPLES;
            mMeterCurrent = 0;
            mMeterSampleEnd += METER_SAMPLE_MICROS;
        }
        bool got = false;
        while (!mInFlight.empty() && mInFlight.front().time <= sNow) {
            mMeterCurrent += mInFlight.front().bytes;
            mArrivedSinceAck += mInFlight.front().bytes;
            mLastEcho = mInFlight.front().echo;
            mInFlight.pop_front();
            got = true;
        }
        if (got)
            mDataSinceAck = true;
        if (sNow >= mNextAck) {
            mNextAck = sNow + ACK_INTERVAL_MICROS;
            if (mDataSinceAck && !mAcksBlocked) {
                const vq::AckRecvRate word =
                    vq::ackRecvRateFromBytes(static_cast<u64>(std::llround(mMeterSum)));
                const float rate =
                    static_cast<float>(vq::ackRecvRateBytesPerSecond(word.count, word.exp));
                const double reported = mArrivedSinceAck * mAckShare;
                mAcks.push_back(Ack{sNow + mLink.roundTripMicros / 2, mLastEcho, rate, reported});
                mArrivedSinceAck -= reported;
            }
            mDataSinceAck = false;
        }
    }

    static inline u64 sNow = 0;

    SimLink mLink;
    vq::RateController mController;
    std::vector<SimStep> mSteps;
    double mSendCarry = 0;
    u32 mBurst = 0;
    std::deque<Chunk> mQueue;
    double mQueued = 0;
    std::deque<Chunk> mInFlight;
    std::deque<Ack> mAcks;
    std::vector<double> mMeter;
    u32 mMeterIndex = 0;
    double mMeterSum = 0;
    double mMeterCurrent = 0;
    u64 mMeterSampleEnd = 0;
    u64 mNextAck = 0;
    u32 mLastEcho = 0;
    bool mDataSinceAck = false;
    bool mAcksBlocked = false;
    double mAckShare = 1.0;
    u32 mResendNext = 0;
    u64 mResendAt = 0;  // 0: no loss waiting to be noticed
    double mAppRate = -1;
    float mAckCap = -1;
    double mArrivedSinceAck = 0;
    bool mPeerIdKnown = false;
    u64 mPeerId = 0;
    u64 mAcksDelivered = 0;
};

} // namespace qvtest
