/*
 * Steers how fast one sender may send, from its own record of send passes and from the receive
 * rates that acks bring back. Passes and acks are recorded as they happen; update() then looks at
 * the collected state and picks one course: reset, restart under a newly learned cap, a slow start
 * round, or a regular step that asks decide() for a target. A reset holds the rate at the minimum
 * until an ack arrives, and that first ack starts the slow start. start() has to run before passes
 * or acks are recorded, because sample times are 32-bit microsecond offsets from the base time it
 * sets.
 */
#include "server/sender/ratecontroller.h"

#include <algorithm>
#include <cmath>

#include "arch/clock.h"
#include "arch/log.h"

namespace vq {

namespace {

// Growth per regular step as a fraction of the rate. Doubling leads from 0.01 back to 0.16 in four
// increases: 0.02, 0.04, 0.08, 0.16.
constexpr float GAIN_START = 0.16f;
constexpr float GAIN_SLOW = 0.01f;

inline double mbit(float bytesPerSecond) { return bytesPerSecond / 1000000.0 * 8.0; }
inline double kbyte8(float v) { return v / 1000.0 * 8.0; }

// The bytes of a pass that fall into `covered` of its `length` microseconds. A pass whose end
// equals its start has no length to divide by: it lies in the window or it does not.
u64 proportionalBytes(u32 covered, u32 length, u32 bytes) {
    if (length == 0)
        return bytes;
    if (covered >= length)
        return bytes;
    // For example, 300000 covered of 1200000 microseconds with 1000 bytes gives 250. Going through
    // double keeps covered times bytes from overflowing 32 bits.
    return static_cast<u64>(std::llround(static_cast<double>(covered) / length * bytes));
}

} // namespace

RateController::RateController() : mSamples(SAMPLE_CAPACITY), mSeconds(SECONDS_CAPACITY) {}

// --- Clamp and measurements. --------------------------------------------------------------------

float RateController::setRate(float value) {
    // The ceiling is the lowest of the maximum, the limit and the cap, where a negative limit or
    // cap means none. It wins over the minimum: with a minimum of 8000 and a cap of 5000 the rate
    // becomes 5000.
    float m = mMaxRate;
    if (mLimit >= 0 && m > mLimit)
        m = mLimit;
    if (mCap >= 0 && m > mCap)
        m = mCap;
    // Written so that a NaN wanted rate yields the minimum, never NaN.
    float lo = value > mMinRate ? value : mMinRate;
    mRate = m > lo ? lo : m;
    return mRate;
}

// Turns a window sum into a rate. The divisor is the constant 2.5 whatever the span, so 2500000
// bytes give 1000000 B/s. A rate of 0 means that nothing usable was measured, and update() then
// makes no decision from it.
SendRateSample RateController::result(u64 sum, u32 t, u32 ws) {
    SendRateSample s;
    s.bytes = sum;
    s.span = t - ws;
    s.rate = (sum != 0 && s.span > MIN_SPAN_MICROS) ? static_cast<float>(sum / 2.5) : 0.0f;
    return s;
}

// Adds the passes before `index`, newest first, to what the caller already has in `sum`, and moves
// `ws` back to the earliest moment counted. It stops at the first pass that ended before the
// window, which relies on the samples being in time order.
void RateController::sumWindow(size_t index, u32 t, u64* sum, u32* ws) const {
    while (index-- > 0) {
        const SendSample& s = mSamples[index];
        // Unsigned subtraction stays right when the offsets wrap: t = 10 and an end of 4294967290
        // are 16 microseconds apart.
        u32 sinceEnd = t - s.end;
        if (sinceEnd > WINDOW_MICROS)
            return;
        u32 sinceStart = t - s.start;
        // A pass that began 300 microseconds before the window opened and ended 100 after it has a
        // length of 400, so a quarter of its bytes count.
        if (sinceStart > WINDOW_MICROS) {
            // Straddles the window start; here sinceStart > sinceEnd, so the pass has a length.
            *sum += proportionalBytes(WINDOW_MICROS - sinceEnd, sinceStart - sinceEnd, s.bytes);
            *ws = t - WINDOW_MICROS;
            return;
        }
        *sum += s.bytes;
        *ws = s.start;
    }
}

SendRateSample RateController::currentSendRate(u64 now) const {
    u32 t = static_cast<u32>(now - mBaseTime);
    u64 sum = 0;
    // With no pass in the window the span stays 0, and result() reports a rate of 0.
    u32 ws = t;
    sumWindow(mSamples.size(), t, &sum, &ws);
    return result(sum, t, ws);
}

// The send rate as it stood at a past offset, so that it can be compared with the receive rate an
// ack reports for that moment. The last pass begun by then is cut off at the offset, and
// sumWindow() adds the ones before it.
SendRateSample RateController::sendRateAt(u32 offset) const {
    if (mSamples.empty())
        return {};
    const u32 origin = mSamples.front().start;
    // Measuring from the oldest sample keeps the starts ascending for the binary search even when
    // the offsets wrapped in between. An offset older than every sample becomes a huge key, lands
    // on the newest pass, finds no overlap with it and yields a rate of 0.
    const u32 key = offset - origin;
    auto it = std::upper_bound(mSamples.begin(), mSamples.end(), key,
                               [origin](u32 k, const SendSample& s) { return k < s.start - origin; });
    size_t index = static_cast<size_t>(it - mSamples.begin());
    if (index == 0)
        return {};
    const SendSample& s = mSamples[index - 1];
    const u32 sinceStart = offset - s.start;
    const u32 length = s.end - s.start;
    // The overlap of [start, end] with [offset - window, offset], relative to the start. A
    // pass that ended before the window opened contributes nothing.
    const u32 lo = sinceStart > WINDOW_MICROS ? sinceStart - WINDOW_MICROS : 0;
    // Bytes sent after the offset must not count. A pass from 1000 to 5000 seen at offset 2000 has
    // length 4000 and hi = 1000, so a quarter of its bytes are taken if the window reaches back to
    // its start.
    const u32 hi = std::min(length, sinceStart);
    u64 sum = 0;
    if (length == 0) {
        if (sinceStart <= WINDOW_MICROS)
            sum = s.bytes;
    } else if (hi > lo) {
        sum = proportionalBytes(hi - lo, length, s.bytes);
    }
    u32 ws = sinceStart > WINDOW_MICROS ? offset - WINDOW_MICROS : s.start;
    // If this pass began before the window opened, the earlier ones lie wholly outside it.
    if (sinceStart <= WINDOW_MICROS)
        sumWindow(index - 1, offset, &sum, &ws);
    return result(sum, offset, ws);
}

// --- Resets and the per-second history. -----------------------------------------------------

void RateController::reset(u64 now) {
    // Has to come first: it saves the rate reached in mPrevRate before the rate drops to the
    // minimum below, and it sets mLastStepTime, which the next lines overwrite.
    if (mSlowStart)
        endSlowStart(now, "reset", &mCounters.slowStartEndsReset, 0);
    mSamples.clear();
    mLastSendTime = mLastStepTime = mLastRecvStepTime = mLastSlowTime = mCapTime =
        now - CAP_TIMEOUT_MICROS;
    mLastAckTime = now;
    mRecvTime = 0;
    mRecvRate = 0;
    mNumAcks = 0;
    mInstanceIdKnown = false;
    mPeerRestarted = false;
    mLastInstanceId = 0;
    mNoAckSteps = 0;
    mGain = GAIN_START;
    mCurrentSecond = now / 1000000;
    mSeconds.clear();
    mSeconds.push_front(SecondRates{});
    // The cap does the holding here: as a ceiling it keeps the rate down even when mMinRate was
    // set higher. mCapPending stays set until update() sees an ack.
    mCap = MIN_RATE;
    mCapPending = true;
    setRate(MIN_RATE);
}

// Shifts the history so that index 0 is the current second; after a gap of three seconds, three
// empty entries go in front. A time in an earlier second changes nothing.
void RateController::advanceSeconds(u64 now) {
    const u64 target = now / 1000000;
    if (mCurrentSecond >= target)
        return;
    // More empty seconds than the ring holds leave it just as full of empty seconds.
    u64 pushes = std::min<u64>(target - mCurrentSecond, SECONDS_CAPACITY);
    for (u64 i = 0; i < pushes; ++i)
        mSeconds.push_front(SecondRates{});
    mCurrentSecond = target;
}

// --- What the sender writes. ----------------------------------------------------------------

void RateController::start(u64 now) {
    mBaseTime = now;
    // Taken before reset() lowers the rate. It is what a later reinit goes back to, and what the
    // restart compares with when it chooses the gain.
    mStartRate = mRate;
    reset(now);
}

void RateController::recordSendPass(u64 passStart, u64 passEnd, u32 bytes) {
    mSamples.push_back(SendSample{static_cast<u32>(passStart - mBaseTime),
                                  static_cast<u32>(passEnd - mBaseTime), bytes});
    mRoundBytes += bytes;
    if (bytes > 0)
        mLastSendTime = passStart;
    // Once the last pass with bytes began more than a window ago, missing acks are no sign of
    // trouble, so the silence is counted from this pass on.
    if (passEnd - mLastSendTime > WINDOW_MICROS)
        mLastAckTime = passEnd;
}

// Kept apart from the pass bytes: those show whether a round used its budget, while this data is
// what the acknowledged amount is held against. A single resent block is enough to end a slow
// start.
void RateController::recordDataSent(u64 bytes, u32 blocksResent) {
    mRoundData += bytes;
    mRoundResent += blocksResent;
}

void RateController::notePeerInstanceId(u64 id) {
    // The first id after a reset has nothing to be compared with, so it is stored without
    // reporting a restart.
    mPeerRestarted = mInstanceIdKnown && id != mLastInstanceId;
    mInstanceIdKnown = true;
    mLastInstanceId = id;
}

// Keeps the ack and cap timeouts from running out but leaves mNumAcks alone, so no rate decision
// follows from it.
void RateController::recordBusyAck(u64 ackTime) {
    mLastAckTime = ackTime;
    mCapTime = ackTime;
}

void RateController::setMinRate(float rate) {
    // A NaN fails the comparison and gives MIN_RATE. The maximum is raised along if needed, so the
    // minimum never exceeds it; setMaxRate() keeps the same rule by lowering the minimum.
    mMinRate = rate > MIN_RATE ? rate : MIN_RATE;
    if (mMaxRate < mMinRate)
        mMaxRate = mMinRate;
    if (mRate < mMinRate)
        mRate = mMinRate;
}

void RateController::setMaxRate(float rate) {
    // NaN, negative and too large values all mean the highest rate allowed, whereas 0 ends up at
    // MIN_RATE.
    if (std::isnan(rate) || rate < 0 || rate > MAX_RATE)
        rate = MAX_RATE;
    mMaxRate = rate > MIN_RATE ? rate : MIN_RATE;
    if (mMinRate > mMaxRate)
        mMinRate = mMaxRate;
    if (mRate > mMaxRate)
        mRate = mMaxRate;
}

void RateController::setUserRate(float rate) {
    if (!mEnabled) {
        float lo = rate > mMinRate ? rate : mMinRate;
        mRate = lo < mMaxRate ? lo : mMaxRate;
    } else if (mCapPending) {
        // While the cap is pending, setRate() would cut the wish down to the minimum and lose it.
        // Stored here, it is applied by the restart in update().
        mPrevRate = rate;
    } else {
        setRate(rate);
    }
}

// Only the newest echo and receive rate are kept for the next step; the per-second history is what
// remembers earlier acks.
void RateController::recordAck(u64 ackTime, u32 echo, float recvRate, bool hasCap, float cap) {
    ++mNumAcks;
    ++mRoundAcks;
    mLastAckTime = ackTime;
    mRecvTime = echo;
    mRecvRate = recvRate;
    advanceSeconds(ackTime);
    // The echo is an offset that wraps every 2^32 us; its time lies shortly before the ack's.
    const u32 ackOffset = static_cast<u32>(ackTime - mBaseTime);
    // With an ack offset of 5 and an echo of 4294967291 the difference is 10, so the echo lies 10
    // microseconds before the ack.
    const u64 echoTime = ackTime - static_cast<u32>(ackOffset - echo);
    const u64 s = echoTime / 1000000;
    // An echo from second 98 in current second 100 belongs to entry 2. Echoes older than the
    // history are left out.
    if (mCurrentSecond >= s && mCurrentSecond - s < mSeconds.size()) {
        SecondRates& entry = mSeconds[mCurrentSecond - s];
        // Each second keeps its highest receive rate together with the send rate of that same
        // moment, so trend() compares matching pairs.
        if (recvRate > entry.recv)
            entry = SecondRates{sendRateAt(echo).rate, recvRate};
    }
    mCapTime = ackTime;
    // A NaN from the wire would disable every comparison with the cap: it counts as none.
    mCap = (hasCap && cap >= 0) ? cap : -1.0f;
}

// --- Slow start. ----------------------------------------------------------------------------

u64 RateController::slowStartRoundMicros() const {
    // A round trip of 0 means none has been measured yet.
    const u64 rtt = mRoundTripMicros != 0 ? mRoundTripMicros : SLOW_START_DEFAULT_ROUND_TRIP_MICROS;
    return std::max(rtt, SLOW_START_MIN_ROUND_MICROS) + SLOW_START_ACK_SPACING_MICROS;
}

void RateController::beginRound(u64 now) {
    mRoundStart = now;
    mRoundBytes = mRoundData = mRoundAcked = mRoundAcks = 0;
    mRoundResent = 0;
    mRoundHeldBack = false;
}

void RateController::beginSlowStart(u64 now) {
    ++mCounters.slowStarts;
    mSlowStart = true;
    // The floor for a later fallback, so the starting rate must already be set when the slow start
    // begins.
    mSlowStartFrom = mRate;
    restartJudgement(now);
}

void RateController::restartJudgement(u64 now) {
    // With no previous data the next round counts as having nothing outstanding: it ends by time
    // alone and its acks are not judged.
    mPrevRoundData = mDataBeforeRound = mAckedBeforeRound = 0;
    mShortfallSuspected = false;
    beginRound(now);
}

void RateController::nextJudgedRound(u64 now) {
    mPrevRoundData = mRoundData;
    // The closing round joins the totals only now, so that a round's acks are held against what
    // was sent before it began.
    mDataBeforeRound += mRoundData;
    mAckedBeforeRound += mRoundAcked;
    beginRound(now);
}

void RateController::noteReceiverHeldBack(u64 now) {
    if (!mSlowStart)
        return;
    ++mCounters.slowStartHeldBack;
    restartJudgement(now);
    // Set after the restart, because beginning a round clears it.
    mRoundHeldBack = true;
}

void RateController::endSlowStart(u64 now, const char* reason, u64* counter, float fallBack) {
    mSlowStart = false;
    ++*counter;
    // A fallback of 0 leaves the rate as it is. Otherwise the slow start does not fall back below
    // where it began: from 1 MB/s, a resend at 4 MB/s asks for 2, while one at 1 MB/s stays at 1.
    if (fallBack > 0)
        setRate(std::max(fallBack, mSlowStartFrom));
    QV_LOG_INFO("Slow start ended (%s) at %.2f Mbit", reason, mbit(mRate));
    // Follows the fallback, so a later restart resumes from the lowered rate. Setting the step
    // time makes the first regular step wait a full interval.
    mPrevRate = mRate;
    mLastStepTime = now;
}

// Returns true while the slow start goes on, which makes update() skip the regular step, and false
// once it has ended.
bool RateController::slowStartStep(u64 now) {
    if (mRoundResent > 0) {
        // The last doubling's data was not acknowledged yet when the loss showed.
        endSlowStart(now, "resend", &mCounters.slowStartEndsResend, 0.5f * mRate);
        return false;
    }
    const u64 round = slowStartRoundMicros();
    const u64 elapsed = now - mRoundStart;
    if (elapsed < round)
        return true;
    // Acks come in bursts of the receiver's spacing: a round with data outstanding is judged
    // by its first ack, unless none comes at all.
    const bool outstanding = mPrevRoundData > 0;
    // At 1000000 B/s a round of 200000 microseconds has a budget of 200000 bytes; fewer than
    // 100000 sent counts as little to send.
    const double budget = static_cast<double>(mRate) * static_cast<double>(elapsed) / 1e6;
    const bool littleToSend = static_cast<double>(mRoundBytes) * 2 < budget;
    if (outstanding && !littleToSend && mRoundAcks == 0 &&
        elapsed < SLOW_START_ACK_WAIT_ROUNDS * round)
        return true;
    // With acks at most a round late, everything sent before this round is acknowledged by
    // its end; 3/4 leaves room for acks up to half a round later. Counted since the slow start
    // began, because where the ack delay is short against the round (loopback) a round's data,
    // a first burst above all, is mostly acknowledged within that same round. Only a round
    // that used its budget is judged: when the sender has little to send (files being created,
    // a transfer's last blocks answered by its completion, the pause before the next
    // transfer), missing acks say nothing about the path.
    if (outstanding && !littleToSend &&
        (mAckedBeforeRound + mRoundAcked) * 4 < mDataBeforeRound * 3) {
        // With 300 kB sent before this round, 200 kB acknowledged by now is too little (800 <
        // 900), while 230 kB would pass (920). The first shortfall only earns a second look if
        // some acks did come.
        if (!mShortfallSuspected && mRoundAcks > 0) {
            // Acks came, but too few: a receiver that began to drop data (files still being
            // created) says so only half a round trip later, and one burst of acks measures
            // little. A round at the rate reached tells.
            ++mCounters.slowStartRechecks;
            nextJudgedRound(now);
            mShortfallSuspected = true;
            return true;
        }
        // What the acks say arrived is what the path delivers.
        const float delivered = static_cast<float>(static_cast<double>(mRoundAcked) * 1e6 /
                                                   static_cast<double>(elapsed));
        // 500000 bytes acknowledged in 250000 microseconds make a delivered rate of 2000000 B/s,
        // which becomes the new rate unless the slow start began higher.
        endSlowStart(now, "acks fell short", &mCounters.slowStartEndsShortfall, delivered);
        return false;
    }
    if (mRoundHeldBack || littleToSend) {
        // A receiver that took less than came sets the pace, not the path; with little to
        // send, doubling would run ahead of the data. What was sent before goes out of the
        // judgement: the next busy round is measured from here, at the rate reached.
        ++mCounters.slowStartHolds;
        restartJudgement(now);
        return true;
    }
    const float wanted = 2 * mRate;
    setRate(wanted);
    // A result below the wish means a ceiling was hit. From 600 with a cap of 1000, the wanted
    // 1200 becomes 1000, and the slow start ends there without a fallback.
    if (mRate < wanted) {
        endSlowStart(now, "clamped", &mCounters.slowStartEndsClamp, 0);
        return false;
    }
    ++mCounters.slowStartDoublings;
    nextJudgedRound(now);
    mShortfallSuspected = false;
    return true;
}

// --- Decisions. -----------------------------------------------------------------------------

bool RateController::trend(Trend* out) const {
    if (mSeconds.size() < 5)
        return false;
    float xs[4];
    float recvs[4];
    float sends[4];
    u32 n = 0;
    // Picks the four newest seconds with usable pairs. Seconds without an ack hold zeros and are
    // passed over, as are those where more was received than sent. The index serves as x, so gaps
    // between the seconds keep their width.
    for (size_t i = 0; i < mSeconds.size() && n < 4; ++i) {
        const SecondRates& e = mSeconds[i];
        if (e.send > 0 && e.send >= e.recv) {
            xs[n] = static_cast<float>(i);
            recvs[n] = e.recv;
            sends[n] = e.send;
            ++n;
        }
    }
    if (n < 4)
        return false;
    float mx = 0, mr = 0, ms = 0;
    for (u32 i = 0; i < 4; ++i) {
        mx += xs[i];
        mr += recvs[i];
        ms += sends[i];
    }
    mx /= 4;
    mr /= 4;
    ms /= 4;
    // Least-squares slopes. Receive rates of 400, 300, 200, 100 at x = 0 to 3 give sxx = 5 and sxr
    // = -500, hence a slope of +100 B/s per second: the newest value is the highest.
    float sxx = 0, sxr = 0, sxs = 0;
    Trend t;
    for (u32 i = 0; i < 4; ++i) {
        float dx = xs[i] - mx;
        sxx += dx * dx;
        sxr += (recvs[i] - mr) * dx;
        sxs += (sends[i] - ms) * dx;
        t.maxRecv = std::max(t.maxRecv, recvs[i]);
        t.minRecv = std::min(t.minRecv, recvs[i]);
        t.maxSend = std::max(t.maxSend, sends[i]);
        t.minSend = std::min(t.minSend, sends[i]);
    }
    // Four distinct indices: sxx > 0. x counts seconds into the past, hence the sign.
    t.slopeRecv = sxr / -sxx;
    t.slopeSend = sxs / -sxx;
    *out = t;
    return true;
}

// Returns the wanted rate before update() bounds the step. The order sets priority: a receiver
// lagging behind comes first, then growth some time after the last slowdown, then a small probe.
// It also adjusts the gain, and the reinit changes mRate itself.
float RateController::decide(float hist, float cur, float recv, u64 now, const char** reason) {
    float r = mRate;
    float target = r;
    const float e = hist - recv;
    const u32 method = mMethod <= 4 ? mMethod : 0;

    // Acks are back after at least three steps of silence and a long time without a receive rate,
    // so the halved rate says little and the start rate is restored if it is higher.
    if (mNoAckSteps >= 3 && now - mLastRecvStepTime > CAP_TIMEOUT_MICROS) {
        *reason = "reinit";
        ++mCounters.reinit;
        if (mStartRate > r) {
            setRate(mStartRate);
            r = target = mRate;
        }
        mGain = GAIN_START;
    }

    // Takes a quarter of the excess off the current send rate. With hist 1000, recv 800 and cur
    // 1000 the target is 950; with cur 940 the sender has already slowed since the echo, and the
    // target stays. Method 4 acts whenever cur exceeds recv but does not go below recv.
    auto slowDown = [&] {
        if (method == 4) {
            if (cur > recv) {
                target = std::max(recv, cur - e / 4);
                *reason = "recv slow";
                mLastSlowTime = now;
                ++mCounters.recvSlow;
            }
        } else if (cur > hist - e / 4) {
            target = cur - e / 4;
            *reason = "recv slow";
            mLastSlowTime = now;
            ++mCounters.recvSlow;
        }
    };
    // Both slopes must point the same way and exceed a fraction of their rate, at least 10 B/s per
    // second. With k = 0.0001 and recv at 1000000 the threshold is 100.
    auto significant = [&](const Trend& t, float k) {
        float sr = std::max(k * recv, 10.0f);
        float ss = std::max(k * hist, 10.0f);
        return (t.slopeRecv > sr && t.slopeSend > ss) || (t.slopeRecv < -sr && t.slopeSend < -ss);
    };
    auto offsetRule = [&](const Trend& t) {
        const float spanRecv = t.maxRecv - t.minRecv;
        const float spanSend = t.maxSend - t.minSend;
        const char* label;
        float next;
        // The send rate varied clearly more than the receive rate followed, so the increase is
        // held to half a percent or 1500 B/s, whichever is more.
        if (hist > 1000000 && spanSend > 0.01f * recv && spanSend > 1.25f * spanRecv) {
            label = "offset exp increase (slow)";
            next = std::max(r + 1500, 1.005f * r);
            mGain = GAIN_SLOW;
        } else {
            label = "offset exp increase (fast)";
            next = std::max(r + 1500, r * (1 + mGain));
            mGain = std::min((method == 4 ? 1.5f : 2.0f) * mGain, GAIN_START);
        }
        if (next > r) {
            QV_LOG_DEBUG_INFO("Rate controller offsets (kB/s): slope recv %.2f; send %.2f; span recv "
                              "%.2f (%.2f-%.2f); send %.2f (%.2f-%.2f)",
                              kbyte8(t.slopeRecv), kbyte8(t.slopeSend), kbyte8(spanRecv),
                              kbyte8(t.minRecv), kbyte8(t.maxRecv), kbyte8(spanSend),
                              kbyte8(t.minSend), kbyte8(t.maxSend));
            *reason = label;
            target = next;
            ++mCounters.offsetIncrease;
        }
    };

    // A lag of up to 5 percent passes as measuring noise: hist 1000 and recv 940 enter here, recv
    // 960 does not.
    if (hist > recv && e / hist > 0.05f) {
        if (r > recv) {
            Trend t;
            switch (method) {
            case 1:
                if (trend(&t) && significant(t, 0.0001f)) {
                    QV_LOG_DEBUG_INFO("Rate controller: increasing since send & recv are both "
                                      "increasing or decreasing: slopes recv %.2fkB/s send %.2fkB/s",
                                      kbyte8(t.slopeRecv), kbyte8(t.slopeSend));
                    float next = std::max(r + 1500, r * (1 + mGain));
                    if (next > r) {
                        target = next;
                        *reason = "offset exp increase";
                        ++mCounters.offsetIncrease;
                    }
                    mGain = std::min(1.8f * mGain, GAIN_START);
                    // Returning here skips the drop to the slow gain below, so the gain just
                    // raised survives.
                    return target;
                }
                slowDown();
                break;
            case 2:
            case 3:
                if (trend(&t) && significant(t, method == 2 ? 0.0001f : 0.001f)) {
                    offsetRule(t);
                    return target;
                }
                slowDown();
                break;
            case 4:
                // At full gain or above, this method slows down without consulting the trend.
                if (mGain < GAIN_START && trend(&t) && significant(t, 0.001f)) {
                    offsetRule(t);
                    return target;
                }
                slowDown();
                break;
            default:
                slowDown();
                break;
            }
        }
        mGain = GAIN_SLOW;
        return target;
    }
    // Equal times mean that the very last step was the one that slowed down.
    if (now - mLastSlowTime > WINDOW_MICROS && mLastSlowTime != mLastStepTime) {
        // The 1500 B/s floor keeps low rates moving: at a gain of 0.01 it outweighs the percentage
        // below 150000 B/s.
        target = std::max(r + 1500, r * (1 + mGain));
        *reason = "exp increase";
        // Method 4 may exceed GAIN_START, which also lets update() allow a step of up to 1.6 times
        // the rate.
        mGain = std::min(2 * mGain, method == 4 ? 0.25f : GAIN_START);
        ++mCounters.expIncrease;
        return target;
    }
    if (std::fabs(cur - recv) / cur < 0.05f) {
        float next = std::max(r + 1500, 1.005f * std::max(recv, cur));
        if (next > r) {
            target = next;
            *reason = "probe increase";
            ++mCounters.probeIncrease;
        }
    }
    return target;
}

void RateController::update(bool canSend) {
    const u64 now = w4::monotonicMicros();
    if (!mEnabled) {
        if (now - mLastStepTime > STEP_MICROS) {
            QV_LOG_INFO("Rate controller disabled: target send: %.2f; recv: %.2f", mbit(mRate),
                        mbit(mRecvRate));
            mLastStepTime = now;
        }
        return;
    }
    if (mPeerRestarted) {
        QV_LOG_INFO("Destination server restarted. Resetting send rate.");
        ++mCounters.resetsPeerRestarted;
        mPrevRate = mStartRate;
        reset(now);
        return;
    }
    // Not tested while a cap is pending, since reset() puts mCapTime a full timeout back and would
    // otherwise be triggered again and again.
    if (!mCapPending && now - mCapTime > CAP_TIMEOUT_MICROS) {
        QV_LOG_INFO("Bandwidth cap timeout. Resetting send rate.");
        ++mCounters.resetsCapTimeout;
        reset(now);
        return;
    }
    if (mCapPending && mNumAcks > 0) {
        QV_LOG_INFO("Resetting send rate based on new bandwidth cap: %.2f",
                    mCap < 0 ? -1.0 : mbit(mCap));
        ++mCounters.capRestarts;
        // Saved because reset() overwrites both. They must be back in place before setRate(), or
        // the pending minimum cap would hold the resumed rate down.
        const float cap = mCap;
        const u64 capTime = mCapTime;
        reset(now);
        mCapPending = false;
        mCap = cap;
        mCapTime = capTime;
        mGain = mStartRate < mPrevRate ? GAIN_SLOW : GAIN_START;
        setRate(mPrevRate);
        beginSlowStart(now);
        return;
    }
    advanceSeconds(now);
    if (mCapPending)
        return;
    if (mSlowStart && slowStartStep(now)) {
        // An ack may have lowered the cap while the round was still running; setting the same rate
        // again applies it.
        if (mCap >= 0 && mRate > mCap)
            setRate(mRate);
        return;
    }

    if (now - mLastStepTime > STEP_MICROS) {
        ++mCounters.steps;
        const SendRateSample cur = currentSendRate(now);
        if (mNumAcks > 0) {
            const SendRateSample hist = sendRateAt(mRecvTime);
            const float recv = mRecvRate;
            if (cur.rate != 0 && hist.rate != 0 && recv != 0) {
                ++mCounters.decisions;
                const char* reason = "none";
                const float target = decide(hist.rate, cur.rate, recv, now, &reason);
                // Read after decide(), whose reinit may have changed the rate.
                const float r = mRate;
                const float up = mGain > GAIN_START ? 1.6f : 1.2f;
                // A cut is limited to 20 percent, or 40 when even the target is far above what
                // arrives. With r = 1000, recv = 500 and target = 750, the target exceeds 700 and
                // is reached in full instead of stopping at 800.
                const float down = (r > target && target > 1.4f * recv) ? 0.6f : 0.8f;
                float x = std::clamp(target, r * down, r * up);
                // No growth far beyond what is really being sent: with r = 1000, a target of 1160
                // and cur = 700, the bound is 980 and the rate stays at 1000.
                if (x > r && x > 1.4f * cur.rate)
                    x = std::max(1.4f * cur.rate, r);
                setRate(x);
                const u32 t = static_cast<u32>(now - mBaseTime);
                if (mRate == r) {
                    QV_LOG_INFO("No rate change: target send: %.2f curr send: %.2f; hist send: %.2f; "
                                "recv: %.2f; max: %.2f; limit: %.2f; cap: %.2f; time: %8.8x [%8.8x]",
                                mbit(mRate), mbit(cur.rate), mbit(hist.rate), mbit(recv),
                                mbit(mMaxRate), mbit(mLimit), mbit(mCap), t, mRecvTime);
                } else {
                    QV_LOG_INFO("Rate change (Mbit): %s: %.2f->%.2f; curr send: %.2f; hist send: "
                                "%.2f; recv: %.2f; max: %.2f; limit: %.2f; cap: %.2f; time: %8.8x "
                                "[%8.8x]",
                                reason, mbit(r), mbit(mRate), mbit(cur.rate), mbit(hist.rate),
                                mbit(recv), mbit(mMaxRate), mbit(mLimit), mbit(mCap), t, mRecvTime);
                }
            } else {
                ++mCounters.skippedDecisions;
            }
            mNumAcks = 0;
            // Cleared only after decide() has run, because its reinit needs the count of silent
            // steps that preceded these acks.
            if (recv != 0) {
                mLastRecvStepTime = now;
                mNoAckSteps = 0;
            }
            // The halving below does not touch this, so a restart after silence resumes from the
            // last rate set with acks.
            mPrevRate = mRate;
        } else if (canSend && now - mLastAckTime > NO_ACK_MICROS) {
            const float old = mRate;
            setRate(std::max(0.5f * old, MIN_RATE));
            if (mRate != old) {
                QV_LOG_INFO("Rate change (Mbit): no acks in %.2f seconds: %.2f->%.2f; curr send: %.2f",
                            (now - mLastAckTime) / 1000000.0, mbit(old), mbit(mRate), mbit(cur.rate));
                mGain = GAIN_SLOW;
                ++mCounters.noAckHalvings;
            }
            // Counts also when the rate is already at its minimum, so a long silence still leads
            // to the reinit.
            mNoAckSteps = std::min(mNoAckSteps + 1, MAX_NO_ACK_STEPS);
        }
        mLastStepTime = now;
    }
    // The cap can drop between two steps, so it is enforced here without waiting for the next one.
    if (mCap >= 0 && mRate > mCap)
        setRate(mRate);
}

} // namespace vq
