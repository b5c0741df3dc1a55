// The rate controller of one sender connection: the pacing rate, in bytes per second, at
// which the sender thread puts transfer datagrams on the wire.
//
// It compares three measurements: what was sent in the last 2.5 s (current send rate), what
// was sent in the 2.5 s ending at the send time an ack echoes (historic send rate), and the
// receive rate that ack reports. From them it grows the rate exponentially or by probing,
// lowers it when clearly less arrives than was sent, halves it while acks stay away and starts
// over from 3000 B/s when the destination restarts or stays silent for a minute. The result is
// clamped to the connection's minimum and maximum, the balancer's share (limit) and the
// destination's announced cap.
//
// Slow start: from the rate the first ack after a reset restores, the rate doubles once per
// round (a round trip plus the receiver's ack spacing) while, of the data sent before the
// present round since the slow start began, at least 3/4 is acknowledged, and nothing had to be
// resent. It bypasses the 0.8 s step and its bounds, holds the rate in rounds where the sender
// had too little to send to use its budget (such a round is not judged, and the next busy one is
// measured afresh), starts its judgement over and holds the rate for a round when the receiver
// says it takes no data for now (its files are still being created: a pace no doubling helps),
// and ends on a shortfall (found in two rounds running, the second at the rate held, unless no
// ack came at all; the rate falls back to what the acks show arrived), a resend (back by
// half), at the clamp (max, limit, cap) or with any reset; the 0.8 s step then goes on from
// there.
//
// Times are monotonic microseconds (u64); inside the send samples and in the echoed send time
// of an ack they are u32 offsets from mBaseTime, compared only through u32 differences, so
// they stay right when the offsets wrap (every 2^32 us, 71.6 minutes). Rates are f32.
//
// Threading: a plain member of its sender, used only by the sender thread; no lock. Both rings
// are allocated at construction; nothing is allocated per pass, ack or step. update() reads
// the monotonic clock itself (w4::monotonicMicros, which tests drive through its seam).
#pragma once

#include <boost/circular_buffer.hpp>

#include "arch/types.h"

namespace vq {

// One send pass of the sender loop: offsets of its start and end, bytes sent (0 allowed).
struct SendSample {
    u32 start = 0;
    u32 end = 0;
    u32 bytes = 0;
};

// One whole second of send time: the best receive rate reported for a send time in that
// second, and the historic send rate that went with it.
struct SecondRates {
    float send = 0;
    float recv = 0;
};

// A measurement: bytes in the window, microseconds covered, rate (0 when not meaningful).
struct SendRateSample {
    u64 bytes = 0;
    u32 span = 0;
    float rate = 0;
};

// What the controller decided, for tests and diagnostics. Only ever incremented.
struct RateControllerCounters {
    u64 steps = 0;             // rate steps that ran (every 0.8 s at most)
    u64 decisions = 0;         // steps with non-zero current, historic and receive rates
    u64 skippedDecisions = 0;  // steps with an ack but a zero measurement
    u64 recvSlow = 0;
    u64 expIncrease = 0;
    u64 probeIncrease = 0;
    u64 offsetIncrease = 0;    // any "offset exp increase" decision
    u64 reinit = 0;
    u64 noAckHalvings = 0;     // steps that halved the rate for want of acks
    u64 resetsPeerRestarted = 0;
    u64 resetsCapTimeout = 0;
    u64 capRestarts = 0;       // first ack after a reset
    u64 slowStarts = 0;
    u64 slowStartDoublings = 0;
    u64 slowStartHolds = 0;         // rounds without doubling: the budget was not used, or
                                    // the receiver said "not ready" at the round's start
    u64 slowStartHeldBack = 0;      // rounds started over: the receiver said "not ready"
    u64 slowStartRechecks = 0;      // rounds held because acks fell short once
    u64 slowStartEndsShortfall = 0;
    u64 slowStartEndsResend = 0;
    u64 slowStartEndsClamp = 0;
    u64 slowStartEndsReset = 0;
};

class RateController {
public:
    static constexpr float MIN_RATE = 3000.0f;
    static constexpr float MAX_RATE = 2.5e9f;
    static constexpr float START_RATE = 1250000.0f;
    static constexpr u32 SAMPLE_CAPACITY = 6000;
    static constexpr u32 SECONDS_CAPACITY = 8;
    static constexpr u32 WINDOW_MICROS = 2500000;
    static constexpr u32 MIN_SPAN_MICROS = 300000;
    static constexpr u64 STEP_MICROS = 800000;
    static constexpr u64 NO_ACK_MICROS = 4000000;
    static constexpr u64 CAP_TIMEOUT_MICROS = 60000000;
    static constexpr u32 MAX_NO_ACK_STEPS = 1000;
    static constexpr u32 METHOD_COUNT = 5;
    // A slow-start round: the round trip (DEFAULT while none is measured), at least one sender
    // pass, plus the receiver's spacing of acks while data flows.
    static constexpr u64 SLOW_START_MIN_ROUND_MICROS = 10000;
    static constexpr u64 SLOW_START_ACK_SPACING_MICROS = 10000;
    static constexpr u64 SLOW_START_DEFAULT_ROUND_TRIP_MICROS = 100000;
    // A round with data outstanding waits this many round lengths for its first ack.
    static constexpr u64 SLOW_START_ACK_WAIT_ROUNDS = 4;

    RateController();
    RateController(const RateController&) = delete;
    RateController& operator=(const RateController&) = delete;

    // --- The controller's own operations. ---------------------------------------------------
    void reset(u64 now);
    // Clamps a wanted rate and makes it current; returns the new rate.
    float setRate(float value);
    void advanceSeconds(u64 now);
    SendRateSample currentSendRate(u64 now) const;
    SendRateSample sendRateAt(u32 offset) const;
    // One rate step; call once per sender loop pass, after sending.
    void update(bool canSend);
    // An accepted ack: receipt time, echoed send time (offset), receive rate, the cap if any.
    void recordAck(u64 ackTime, u32 echo, float recvRate, bool hasCap, float cap);

    // --- What the sender writes. ------------------------------------------------------------
    // When its thread starts.
    void start(u64 now);
    // After each send pass that began at `passStart`, ended at `passEnd` and sent `bytes`.
    void recordSendPass(u64 passStart, u64 passEnd, u32 bytes);
    // Of the same pass: file data bytes in it (resends included) and blocks resent.
    void recordDataSent(u64 bytes, u32 blocksResent);
    // Data bytes an accepted ack acknowledged for the first time.
    void recordAcknowledged(u64 bytes) { mRoundAcked += bytes; }
    // Before each update: the measured round trip, 0 while there is none.
    void setRoundTrip(u64 micros) { mRoundTripMicros = micros; }
    // Before each update, when the peer's instance id is known.
    void notePeerInstanceId(u64 id);
    // A busy ack the sender takes.
    void recordBusyAck(u64 ackTime);
    // The receiver said it takes no data for now: it drops what arrives, so in slow start what
    // was sent so far leaves the judgement, and the round that starts over ends without a
    // doubling.
    void noteReceiverHeldBack(u64 now);
    // The balancer's share; negative: none. Takes effect at the next clamp.
    void setLimit(float limit) { mLimit = limit; }
    void setEnabled(bool enabled) { mEnabled = enabled; }
    // Values of METHOD_COUNT and above are refused by the caller.
    void setMethod(u32 method) { mMethod = method; }
    void setMinRate(float rate);
    // Negative or NaN: none (MAX_RATE); above MAX_RATE: MAX_RATE.
    void setMaxRate(float rate);
    void setUserRate(float rate);

    // --- What others read. ------------------------------------------------------------------
    float rate() const { return mRate; }
    float minRate() const { return mMinRate; }
    float maxRate() const { return mMaxRate; }
    float limit() const { return mLimit; }
    float cap() const { return mCap; }
    float gain() const { return mGain; }
    float prevRate() const { return mPrevRate; }
    float startRate() const { return mStartRate; }
    float recvRate() const { return mRecvRate; }
    bool enabled() const { return mEnabled; }
    u32 method() const { return mMethod; }
    bool capPending() const { return mCapPending; }
    bool inSlowStart() const { return mSlowStart; }
    u64 slowStartRoundMicros() const;
    u32 noAckSteps() const { return mNoAckSteps; }
    u64 baseTime() const { return mBaseTime; }
    u64 lastStepTime() const { return mLastStepTime; }
    u64 lastAckTime() const { return mLastAckTime; }
    u64 currentSecond() const { return mCurrentSecond; }
    const boost::circular_buffer<SecondRates>& seconds() const { return mSeconds; }
    const RateControllerCounters& counters() const { return mCounters; }

private:
    struct Trend {
        float slopeRecv = 0;
        float slopeSend = 0;
        float maxRecv = 0;
        float minRecv = 1e20f;
        float maxSend = 0;
        float minSend = 1e20f;
    };

    float decide(float hist, float cur, float recv, u64 now, const char** reason);
    void beginSlowStart(u64 now);
    // What was sent and acknowledged so far leaves the shortfall judgement; a new round begins.
    void restartJudgement(u64 now);
    // The round's data and acks join the judgement; a new round begins.
    void nextJudgedRound(u64 now);
    // One slow-start check per update; false once the slow start is over.
    bool slowStartStep(u64 now);
    // fallBack > 0: the rate to go on from (not below where the slow start began).
    void endSlowStart(u64 now, const char* reason, u64* counter, float fallBack);
    void beginRound(u64 now);
    [[nodiscard]] bool trend(Trend* out) const;
    // Adds the samples from `index` back to the oldest that lie in the window ending at t.
    void sumWindow(size_t index, u32 t, u64* sum, u32* ws) const;
    static SendRateSample result(u64 sum, u32 t, u32 ws);

    bool mEnabled = true;
    u32 mMethod = 4;
    u64 mBaseTime = 0;
    boost::circular_buffer<SendSample> mSamples;
    u64 mLastSendTime = 0;
    u64 mLastAckTime = 0;
    u32 mRecvTime = 0;
    float mRecvRate = 0;
    u64 mNumAcks = 0;
    bool mInstanceIdKnown = false;
    bool mPeerRestarted = false;
    u64 mLastInstanceId = 0;
    float mRate = START_RATE;
    float mMinRate = MIN_RATE;
    float mMaxRate = MAX_RATE;
    float mStartRate = START_RATE;
    float mPrevRate = START_RATE;
    float mLimit = -1.0f;
    float mCap = -1.0f;
    u64 mCapTime = 0;
    bool mCapPending = true;
    float mGain = 0.01f;
    u64 mLastStepTime = 0;
    u64 mLastRecvStepTime = 0;
    u64 mLastSlowTime = 0;
    u32 mNoAckSteps = 0;
    u64 mCurrentSecond = 0;
    boost::circular_buffer<SecondRates> mSeconds;

    // Slow start and its present round.
    bool mSlowStart = false;
    float mSlowStartFrom = 0;
    u64 mRoundTripMicros = 0;
    u64 mRoundStart = 0;
    u64 mRoundBytes = 0;      // datagram bytes, for the use of the budget
    u64 mRoundData = 0;
    u64 mRoundAcked = 0;
    u64 mRoundAcks = 0;
    u32 mRoundResent = 0;
    bool mShortfallSuspected = false;  // the last judgement fell short: this round confirms
    bool mRoundHeldBack = false;  // the round began with the receiver's "not ready"
    u64 mPrevRoundData = 0;
    u64 mDataBeforeRound = 0;   // since the slow start began
    u64 mAckedBeforeRound = 0;

    RateControllerCounters mCounters;
};

} // namespace vq
