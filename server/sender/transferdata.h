// vq::TransferData: the sender's record of one whole transfer, from its creation until the last
// holder drops it: what was asked for, the owner, the settings that govern sending, its
// sub-transfers (one vq::SenderTransfer per manifest set), progress, times and the last
// connection error; and the transfer's state file, "<transfer id>.json" in the "transfers"
// directory of the persistent state directory.
//
// State file (one object, keys in this order; "?" marks keys that are not always there):
//   "transferInfo"                object   the TransferRequest (transferrequest.h)
//   "completedTransferCount"      u64
//   "checkpointFrequencySeconds"  u32
//   "priority"                    u32
//   "lane"                        string
//   "sendRateMax"                 number   kbit/s, -1 for none
//   "minCipher"                   u32
//   "timeout"                     u64      microseconds
//   "fileCount"                   u64
//   "manifests"                   array    one manifest pair per sub-transfer, in order
//                                          (writeManifestPair: sealed at rest)
//   "completionManifest"?         pair     only with a sub-transfer handler
//   "transfers"?                  array    only with sub-transfers: SenderTransfer::writeJson
//   "userName"?, "userId"?        string   only with a user; the SID text ("" for none)
//   "userTokenSessionId"?         object   only for a token user: {"token", "session"}, each
//                                          string sealed with sealOptional (atrest.h)
//   "progressState"               int      0 pending (also for 1, sending), 2, 3
//   "times"                       object   TransferTimes
//   "connectionErrorMessage"      string
//
// The reader requires "transfers", "completedTransferCount", "progressState",
// "checkpointFrequencySeconds", "priority", "lane" and "sendRateMax"; "transferInfo" must name
// this transfer and its destination, and "transfers" must hold one object per re-created
// sub-transfer. "minCipher", "timeout", "fileCount", "times" and "connectionErrorMessage" keep
// their values when absent. The user keys are read by the restore (readStoredTokenSession).
//
// Destination: the destination record is not part of this group yet; the record keeps the
// destination's id text (compared with "transferInfo" on reading and writing) and an opaque
// SenderDestination pointer that may be null and is never dereferenced here.
//
// Sharing and threads: reference-counted through boost::intrusive_ptr by the destination
// manager, the destination's lane and the sender engine. The counter is thread-safe; every
// other field belongs to the sender engine's thread, which also runs the save (writeJson) and
// gets markChanged() posted back when a save failed.
#pragma once

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/circular_buffer.hpp>
#include <boost/intrusive_ptr.hpp>

#include "arch/jsonnode.h"
#include "arch/jsonwriter.h"
#include "arch/types.h"
#include "server/files/filemapper.h"
#include "server/framework/response.h"
#include "server/manifests/manifestpair.h"
#include "server/sender/sendertransfer.h"
#include "server/sender/subtransferhandler.h"
#include "server/sender/transferrequest.h"
#include "server/users/user.h"

namespace vq {

class S3Manager;
class SenderDestination;

class TransferData {
public:
    using Ptr = boost::intrusive_ptr<TransferData>;

    // Read-only file mapper shared by the sub-transfers of one transfer.
    static constexpr u32 MAX_OPEN_FILES = 16;
    static constexpr size_t RATE_WINDOW_SAMPLES = 205;
    // The lowest limited rate, in bytes per second.
    static constexpr float MIN_SEND_RATE_BYTES_PER_SECOND = 3000.0f;

    // One sample of the rate window: a time span and what the engine counted in it.
    struct RateSample {
        u64 startTime = 0;
        u64 endTime = 0;
        u64 counters[5] = {};
    };

    // The per-transfer rate limit of the transfer step.
    struct RateGrant {
        u64 lastGrantTime = 0;  // microseconds
        u32 bytesSinceGrant = 0;
        u32 allowance = 0;
        u32 carriedOver = 0;
    };

    // The handler is moved in and gets this record as its transfer. The send rate of the
    // request's configuration is normalised (see normalizeSendRateKbps); the transfer log of
    // the configuration is owned from here on and closed with the record.
    TransferData(SenderDestination* destination, const std::string& destinationId,
                 std::unique_ptr<SubTransferHandler> handler, const TransferRequest& request,
                 S3Manager* s3, u64 fileCount, u32 minCipher, const User::Ptr& user);
    ~TransferData();
    TransferData(const TransferData&) = delete;
    TransferData& operator=(const TransferData&) = delete;

    // kbit/s -> bytes/s (as f32); negative is none (-1), else at least 3000 bytes/s; back in
    // kbit/s. 10 gives 24, 80 stays 80.
    static double normalizeSendRateKbps(double kbps);

    // Builds a sub-transfer of the pair and appends it. A sub-transfer that comes out of its
    // constructor failed is dropped: code 10 with its last error message.
    Response addSubTransfer(const ManifestPair& manifests, u32 flags);
    void reserveSubTransfers(size_t count) { mSubTransfers.reserve(count); }
    // Stores a different text and marks the record changed.
    void setErrorMessage(const std::string& message);
    // Extends the newest sample when it starts at start; otherwise cuts the newest back to
    // start and appends {start, end}. A full ring drops its oldest sample.
    void addRateSample(u64 start, u64 end);

    // Fills writer with the state file when the record changed since its last write or read,
    // and clears the flag; true without writing when nothing changed. False, with nothing
    // written and the flag left set, when request names another transfer or destination, or
    // when a secret cannot be sealed.
    [[nodiscard]] bool writeJson(w4::json::Writer& writer, const TransferRequest& request);
    // Restores the record from a state file's root (a throwing tree, as readJsonFile gives)
    // after its sub-transfers were re-created from "manifests". False on any failure (logged
    // at ERROR by the JSON layer); the record is then not to be used.
    [[nodiscard]] bool readJson(const w4::JsonNode& root);
    // The save's write of the text filled by writeJson failed: write it again next time.
    void markChanged() { mChanged = true; }
    bool changed() const { return mChanged; }

    // The owner's token session of a state file: nullopt when the file has none; false when
    // it is there but does not open with the current keys (logged at ERROR).
    [[nodiscard]] static bool readStoredTokenSession(const w4::JsonNode& root,
                                                     std::optional<SharedTokenSessionId>* out);

    SenderDestination* destination() const { return mDestination; }
    const std::string& destinationId() const { return mDestinationId; }
    SubTransferHandler* handler() const { return mHandler.get(); }
    S3Manager* s3Manager() const { return mS3; }
    FileMapper& fileMapper() { return mFileMapper; }
    const User::Ptr& user() const { return mUser; }
    const std::string& transferId() const { return mTransferId; }
    const std::map<std::string, std::string>& userData() const { return mUserData; }
    u64 timeout() const { return mTimeout; }
    u64 fileCount() const { return mFileCount; }
    u32 checkpointFrequency() const { return mCheckpointFrequency; }
    u32 priority() const { return mPriority; }
    void setPriority(u32 priority) { mPriority = priority; mChanged = true; }
    const std::string& lane() const { return mLane; }
    void setLane(const std::string& lane) { mLane = lane; mChanged = true; }
    double sendRateMax() const { return mSendRateMax; }
    void setSendRateMax(double kbps) { mSendRateMax = normalizeSendRateKbps(kbps); mChanged = true; }
    u32 minCipher() const { return mMinCipher; }
    FILE* transferLog() const { return mTransferLog; }
    // After the transfer's last line: the file is closed now, not when the record goes.
    void closeTransferLog();
    bool signalOnComplete() const { return mSignalOnComplete; }
    void setSignalOnComplete(bool on) { mSignalOnComplete = on; }

    const std::vector<std::unique_ptr<SenderTransfer>>& subTransfers() const {
        return mSubTransfers;
    }
    u64 completedTransferCount() const { return mCompletedTransferCount; }
    void setCompletedTransferCount(u64 count) { mCompletedTransferCount = count; mChanged = true; }
    // The two state words are read on calling threads (request checks) while the engine's
    // thread changes them.
    u32 scheduleState() const { return mScheduleState.load(std::memory_order_acquire); }
    void setScheduleState(u32 state) { mScheduleState.store(state, std::memory_order_release); }
    // The state before.
    u32 exchangeScheduleState(u32 state) {
        return mScheduleState.exchange(state, std::memory_order_acq_rel);
    }
    u32 progressState() const { return mProgressState.load(std::memory_order_acquire); }
    void setProgressState(u32 state) {
        mProgressState.store(state, std::memory_order_release);
        mChanged = true;
    }
    TransferTimes& times() { return mTimes; }
    const TransferTimes& times() const { return mTimes; }
    const std::string& connectionErrorMessage() const { return mConnectionErrorMessage; }
    TransferStatus& status() { return mStatus; }
    const TransferStatus& status() const { return mStatus; }

    const boost::circular_buffer<RateSample>& rateSamples() const { return mRateSamples; }
    // The newest sample, for the engine to add its counts to; null before the first.
    RateSample* newestRateSample() { return mRateSamples.empty() ? nullptr : &mRateSamples.back(); }
    RateGrant& rateGrant() { return mRateGrant; }

private:
    friend void intrusive_ptr_add_ref(TransferData* t) {
        t->mRefCount.fetch_add(1, std::memory_order_relaxed);
    }
    friend void intrusive_ptr_release(TransferData* t) {
        if (t->mRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete t;
    }

    [[nodiscard]] bool fillJson(w4::json::Writer& w, const TransferRequest& request) const;
    [[nodiscard]] bool restore(const w4::JsonNode& root);

    std::atomic<u32> mRefCount{0};
    std::unique_ptr<SubTransferHandler> mHandler;
    SenderDestination* mDestination;
    std::string mDestinationId;
    S3Manager* mS3;
    // Before the sub-transfers: their file managers give their files back to it.
    FileMapper mFileMapper;
    boost::circular_buffer<RateSample> mRateSamples{RATE_WINDOW_SAMPLES};
    RateGrant mRateGrant;
    bool mSignalOnComplete = false;
    User::Ptr mUser;
    std::string mTransferId;
    std::map<std::string, std::string> mUserData;
    u64 mTimeout;
    u64 mFileCount;
    u32 mCheckpointFrequency;
    u32 mPriority;
    std::string mLane;
    double mSendRateMax;
    u32 mMinCipher;
    FILE* mTransferLog;
    std::vector<std::unique_ptr<SenderTransfer>> mSubTransfers;
    u64 mCompletedTransferCount = 0;
    std::atomic<u32> mScheduleState{ScheduleState_Suspended};
    std::atomic<u32> mProgressState{ProgressState_Pending};
    TransferTimes mTimes;
    std::string mConnectionErrorMessage;
    bool mChanged = true;
    TransferStatus mStatus;
};

} // namespace vq
