/*
 * Keeps the sending record of one transfer and turns it into its saved JSON text and back.
 * Sub-transfers are appended through addSubTransfer and share the record's file mapper, while
 * changes to saved fields raise mChanged, which lets writeJson skip work when nothing is new.
 * Restoring has a fixed order: construct the record, add its sub-transfers again, then call
 * readJson, which matches stored progress to them by position. The token session is sealed on the
 * way out and opened by readStoredTokenSession, which needs no record.
 */
#include "server/sender/transferdata.h"

#include <algorithm>
#include <exception>

#include "arch/log.h"
#include "server/manifests/manifestformats.h"
#include "server/users/atrest.h"

namespace vq {

namespace {

// progressState as an integer: a text is reported and read as 0, any other non-integer is an
// error (thrown on a throwing tree).
[[nodiscard]] bool readProgressState(const w4::JsonNode& node, u32* out) {
    if (node.isScalar() && node.scalarTag() == w4::JsonNode::String) {
        QV_LOG_ERROR("Cannot store string value into an enum type");
        *out = 0;
        return true;
    }
    // A larger number falls through to the error instead of being truncated: 4294967296 would
    // otherwise become 0 and pass for pending. Values that fit are not checked against the known
    // states, so 7 is accepted and transferStatusText shows it as "error".
    if (node.isScalar() && node.scalarTag() == w4::JsonNode::UnsignedInteger &&
        node.uintValue() <= 0xFFFFFFFFu) {
        *out = static_cast<u32>(node.uintValue());
        return true;
    }
    node.raiseError("Cannot store non-int value into an enum type.", w4::JsonNode::Runtime);
    return false;
}

} // namespace

// Zero does not mean unlimited: it gives 0 bytes/s, is raised to 3000 and comes back as 24 kbit/s.
// One kbit/s is 1000 / 8 = 125 bytes/s, so 100 becomes 12500 bytes/s and returns as 100. Only a
// negative rate, or a NaN that the sanitizer has turned into -1, gives -1.
double TransferData::normalizeSendRateKbps(double kbps) {
    float bytesPerSecond = static_cast<float>(sanitizeSendRateMaxKbps(kbps) * 1000.0 * 0.125);
    if (bytesPerSecond < 0)
        return -1.0;
    bytesPerSecond = std::max(bytesPerSecond, MIN_SEND_RATE_BYTES_PER_SECOND);
    return static_cast<double>(bytesPerSecond) * 8.0 / 1000.0;
}

// Priority, lane, rate and checkpoint frequency are copied out of the request, so later setter
// calls change the record and not the request. The handler is only given its back pointer and
// asked whether it wants the completion signal; its start() is left to the caller.
TransferData::TransferData(SenderDestination* destination, const std::string& destinationId,
                           std::unique_ptr<SubTransferHandler> handler,
                           const TransferRequest& request, S3Manager* s3, u64 fileCount,
                           u32 minCipher, const User::Ptr& user)
    : mHandler(std::move(handler)),
      mDestination(destination),
      mDestinationId(destinationId),
      mS3(s3),
      mFileMapper(false, MAX_OPEN_FILES),
      mUser(user),
      mTransferId(request.transferId),
      mUserData(request.userData),
      mTimeout(request.timeout),
      mFileCount(fileCount),
      mCheckpointFrequency(request.transferConfiguration.checkpointFrequencySeconds),
      mPriority(request.transferConfiguration.priority),
      mLane(request.transferConfiguration.lane),
      mSendRateMax(normalizeSendRateKbps(request.transferConfiguration.sendRateMax)),
      mMinCipher(minCipher),
      mTransferLog(request.transferConfiguration.logFile) {
    if (mHandler) {
        mHandler->setTransfer(this);
        mSignalOnComplete = mHandler->wantsCompletionSignal();
    }
}

TransferData::~TransferData() {
    // Sub-transfers first: their file managers hand their files back to the mapper.
    mSubTransfers.clear();
    closeTransferLog();
}

void TransferData::closeTransferLog() {
    if (mTransferLog)
        std::fclose(mTransferLog);
    // Clearing the pointer makes a second call harmless. The destructor calls this again after an
    // early close, and closing the same stream twice is undefined behaviour.
    mTransferLog = nullptr;
}

// The sub-transfer receives the address of this record's file mapper, so it must not outlive the
// record.
Response TransferData::addSubTransfer(const ManifestPair& manifests, u32 flags) {
    auto transfer = std::make_unique<SenderTransfer>(&mFileMapper, mS3, manifests, flags,
                                                     mCheckpointFrequency, mMinCipher, mUser);
    // The constructor reports failure through its state, so the check comes before the append. A
    // failed sub-transfer never takes a position in the list, which the saved arrays depend on.
    if (transfer->state() == SenderTransfer::State_Error)
        return Response(transfer->lastErrorMessage(), ErrorType_OperationFailed);
    mSubTransfers.push_back(std::move(transfer));
    mChanged = true;
    return Response();
}

void TransferData::setErrorMessage(const std::string& message) {
    // A repeated error with the same text does not mark the record changed, so it causes no new
    // state file text.
    if (message == mConnectionErrorMessage)
        return;
    mConnectionErrorMessage = message;
    mChanged = true;
}

// Keeps neighbouring samples from overlapping. With a newest sample of 100 to 200, a call with
// (150, 300) cuts it to 100 to 150 and appends 150 to 300 with zeroed counters; a call with (100,
// 250) only extends its end to 250. A start after 200 leaves a gap.
void TransferData::addRateSample(u64 start, u64 end) {
    if (!mRateSamples.empty()) {
        RateSample& newest = mRateSamples.back();
        if (newest.startTime == start) {
            newest.endTime = std::max(newest.endTime, end);
            return;
        }
        if (newest.endTime > start)
            newest.endTime = start;
    }
    RateSample sample;
    sample.startTime = start;
    sample.endTime = end;
    mRateSamples.push_back(sample);
}

bool TransferData::writeJson(w4::json::Writer& writer, const TransferRequest& request) {
    // The "transferInfo" object is written from the caller's request, not from the record. A
    // request for another transfer would produce a file that restore() refuses, so this is tested
    // first, even when nothing has changed.
    if (request.transferId != mTransferId || request.destinationId != mDestinationId) {
        QV_LOG_ERROR("Transfer %s: not saved with the request of transfer %s (destination %s).",
                     mTransferId.c_str(), request.transferId.c_str(),
                     request.destinationId.c_str());
        return false;
    }
    if (!mChanged)
        return true;
    // Filled aside, so that a failure leaves the caller's writer as it was.
    w4::json::Writer text;
    if (!fillJson(text, request))
        return false;
    writer.writeRawObject(text);
    // Cleared only after the text is complete. If storing that text fails later, markChanged() has
    // to raise the flag again.
    mChanged = false;
    return true;
}

// Writes straight into w and can stop halfway through an object, so it must be given a writer that
// can be thrown away on false, as writeJson does.
bool TransferData::fillJson(w4::json::Writer& w, const TransferRequest& request) const {
    w << w4::json::StartObject;
    w << "transferInfo";
    if (!writeTransferRequest(w, request))
        return false;
    // These keys hold the record's current values and may differ from those inside "transferInfo".
    // If the request had priority 1 and setPriority(5) followed, the file holds both, and
    // restore() takes the 5 from here.
    w << "completedTransferCount" << mCompletedTransferCount;
    w << "checkpointFrequencySeconds" << mCheckpointFrequency;
    w << "priority" << mPriority;
    w << "lane" << mLane;
    w << "sendRateMax" << mSendRateMax;
    w << "minCipher" << mMinCipher;
    w << "timeout" << mTimeout;
    w << "fileCount" << mFileCount;
    w << "manifests" << w4::json::StartArray;
    // This order must match that of "transfers" below, because restore() pairs stored progress
    // with re-created sub-transfers by index alone.
    for (const auto& transfer : mSubTransfers) {
        if (!writeManifestPair(w, transfer->manifestPair())) {
            QV_LOG_ERROR("Cannot save transfer %s: a manifest cannot be sealed.",
                         mTransferId.c_str());
            return false;
        }
    }
    w << w4::json::EndArray;
    if (mHandler) {
        w << "completionManifest";
        if (!writeManifestPair(w, mHandler->completionManifest())) {
            QV_LOG_ERROR("Cannot save transfer %s: its completion manifest cannot be sealed.",
                         mTransferId.c_str());
            return false;
        }
    }
    if (!mSubTransfers.empty()) {
        w << "transfers" << w4::json::StartArray;
        for (const auto& transfer : mSubTransfers) {
            if (!transfer->writeJson(w))
                return false;
        }
        w << w4::json::EndArray;
    }
    if (mUser) {
        w << "userName" << mUser->getUserName() << "userId" << mUser->getSid().toString();
        if (mUser->isTokenUser()) {
            // The session decides who may see the transfer: it is never kept in clear.
            SharedTokenSessionId sealed;
            const SharedTokenSessionId& session = mUser->getTokenSessionId();
            if (!sealOptional(session.token, &sealed.token) ||
                !sealOptional(session.session, &sealed.session)) {
                QV_LOG_ERROR("Cannot save transfer %s: its owner's token session cannot be "
                             "sealed.", mTransferId.c_str());
                return false;
            }
            w << "userTokenSessionId";
            formatSharedTokenSessionId(w, sealed);
        }
    }
    // Sending is saved as pending, so a record restored from the file does not claim to be sending
    // before the engine has started it again.
    w << "progressState"
      << (progressState() == ProgressState_Sending ? u32(ProgressState_Pending) : progressState());
    w << "times" << mTimes;
    w << "connectionErrorMessage" << mConnectionErrorMessage;
    w << w4::json::EndObject;
    return true;
}

// Errors arrive as exceptions from a throwing tree or as false from the calls in restore(); both
// end as false here.
bool TransferData::readJson(const w4::JsonNode& root) {
    try {
        if (!restore(root))
            return false;
    } catch (const std::exception&) {
        // The JSON layer has logged it.
        return false;
    }
    // Re-creating the sub-transfers has raised the flag. It is cleared because the record now
    // matches the file it was read from.
    mChanged = false;
    return true;
}

// Required values go into locals first, and the record's own fields are assigned only after all
// checks have passed. The sub-transfers are read before that, so a late failure can leave them
// already changed.
bool TransferData::restore(const w4::JsonNode& root) {
    if (!root.requireKeys({"transfers", "completedTransferCount", "progressState",
                           "checkpointFrequencySeconds", "priority", "lane", "sendRateMax"}))
        return false;
    u32 progressState = 0;
    u64 completed = 0;
    u32 checkpointFrequency = 0;
    u32 priority = 0;
    std::string lane;
    double sendRateMax = 0;
    if (!readProgressState(root["progressState"], &progressState) ||
        !root.getRequired<u64>("completedTransferCount", completed) ||
        !root.getRequired<u32>("checkpointFrequencySeconds", checkpointFrequency) ||
        !root.getRequired<u32>("priority", priority) ||
        !root.getRequired<std::string>("lane", lane) ||
        !root.getRequired<double>("sendRateMax", sendRateMax))
        return false;

    if (!root.requireKeys({"transferInfo"}))
        return false;
    TransferRequest request;
    if (!readTransferRequest(root["transferInfo"], &request))
        return false;
    if (request.destinationId != mDestinationId) {
        root.raiseError("destinationId mismatch", w4::JsonNode::Runtime);
        return false;
    }
    if (request.transferId != mTransferId) {
        root.raiseError("transferId mismatch", w4::JsonNode::Runtime);
        return false;
    }

    const w4::JsonNode& transfers = root["transfers"];
    if (!transfers.isSequence() || transfers.items().size() != mSubTransfers.size()) {
        root.raiseError("transfers size mismatch", w4::JsonNode::Runtime);
        return false;
    }
    for (size_t i = 0; i < mSubTransfers.size(); ++i) {
        if (!mSubTransfers[i]->readJson(*transfers.items()[i]))
            return false;
    }
    // Equality is allowed, since it means that all have finished: with 3 sub-transfers, 0 to 3
    // pass and 4 is refused.
    if (completed > mSubTransfers.size()) {
        root.raiseError("completed transfer count mismatch", w4::JsonNode::Runtime);
        return false;
    }

    mProgressState = progressState;
    mCompletedTransferCount = completed;
    mCheckpointFrequency = checkpointFrequency;
    mPriority = priority;
    mLane = lane;
    // The floor of normalizeSendRateKbps is not applied again, because the constructor and the
    // setter had applied it before the value was saved.
    mSendRateMax = sanitizeSendRateMaxKbps(sendRateMax);
    root.get<u32>("minCipher", mMinCipher);
    root.get<u64>("timeout", mTimeout);
    root.get<u64>("fileCount", mFileCount);
    root.get<TransferTimes>("times", mTimes);
    root.get<std::string>("connectionErrorMessage", mConnectionErrorMessage);
    return true;
}

// Static because the constructor already needs the user, so the owner's session has to be read
// before a record exists.
bool TransferData::readStoredTokenSession(const w4::JsonNode& root,
                                          std::optional<SharedTokenSessionId>* out) {
    out->reset();
    const w4::JsonNode* node = root.isMapping() ? root.find("userTokenSessionId") : nullptr;
    if (!node)
        return true;
    SharedTokenSessionId sealed;
    parseSharedTokenSessionId(*node, &sealed);
    SharedTokenSessionId session;
    // Both parts must open before *out is set, so the caller never receives half a session. On
    // false, *out stays empty just as for a file without a session; only the return value tells
    // the two apart.
    if (!openOptional(sealed.token, &session.token) ||
        !openOptional(sealed.session, &session.session)) {
        QV_LOG_ERROR("The owner's token session of a transfer does not open.");
        return false;
    }
    *out = std::move(session);
    return true;
}

} // namespace vq
