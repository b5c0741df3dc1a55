// Manifest receipt: the complete stream is inflated on the receiver thread, loaded with the
// user's credentials by a job on "recv proc", and judged back on the receiver thread.
#include <sys/stat.h>

#include <algorithm>

#include "arch/audit.h"
#include "arch/jsonreader.h"
#include "arch/log.h"
#include "server/framework/requestprocessor.h"
#include "server/net/acks.h"
#include "server/net/errorpacket.h"
#include "server/net/manifeststream.h"
#include "server/receiverengine/receiverrpc.h"
#include "server/receiverengine/receivertransfer.h"
#include "server/receiverengine/receivertransferrecord.h"
#include "server/users/permission.h"

namespace vq {

namespace {

constexpr u32 LoadOptions = 0x35;
constexpr u32 LoadOptionsWithCredentials = 0x3D;
constexpr const char* CredentialsInClearText = "Credentials must travel encrypted.";
constexpr const char* OtherSenderText = "Transfer is being received from another sender.";
constexpr const char* KeptBlocksGoneText =
    "Transfer cannot be resumed: the data kept from an earlier session is gone";

// Whether the document names a password or a token. Read without the manifest loader, which
// would log on with them.
bool carriesCredentials(const std::string& text) {
    w4::JsonReader reader(false);
    if (!reader.parse(text, 0) || !reader.root().isMapping())
        return false;  // the loader refuses it as invalid without reading any credential
    std::string value;
    for (const char* key : {"p", "k"}) {
        value.clear();
        if (reader.root().get<std::string>(key, value) && !value.empty())
            return true;
    }
    return false;
}

std::string userNameOrNone(const User::Ptr& user) {
    return user ? user->getUserName() : std::string("<no user>");
}

void auditAuthFailure(const User::Ptr& user) {
    w4::auditFailure("auth transfer", user ? user->auditUser() : w4::AuditUser{});
}

// A server that is not elevated never changes a thread's identity, and may not change its
// groups even to the same set: reverting there would fail every manifest.
bool releaseUser() {
    return !User::isServerElevated() || revertThreadImpersonation();
}

} // namespace

RequestHandlerResult ReceiverTransfer::ManifestJobLambda::operator()() const {
    Response response = runManifestJob(*this);
    result->value.bodyDone.store(true, std::memory_order_release);
    if (wake)
        wake();
    return response;
}

bool ReceiverTransfer::manifestJobEnded() const {
    return mManifestJob->isFinished() ||
           mManifestJob->value.bodyDone.load(std::memory_order_acquire);
}

Response ReceiverTransfer::runManifestJob(const ManifestJobLambda& job) {
    ManifestResult& result = job.result->value;
    if (!releaseUser()) {
        QV_LOG_ERROR("Auth perm error: Failed to release user privileges.");
        result.released = false;
        return Response("Failed to release user privileges.", 10);
    }
    result.released = true;
    if (job.credentialsMustBeRefused && carriesCredentials(job.text)) {
        result.credentialsInClear = true;
        return Response();
    }
    result.manifest.clear();
    (void)releaseUser();
    result.loadResult = result.manifest.parse(job.text, job.loadOptions, job.credentialCheck,
                                              job.tokenCheck, job.staging);
    (void)releaseUser();
    return Response();
}

i32 ReceiverTransfer::processManifest(u64 now) {
    if (mMode != ManifestMode) {
        QV_LOG_ERROR("Session error: Incorrect mode.");
        setError(ErrorCode_Session, std::string());
        return Result_ErrorDue;
    }
    if (!mManifestJob)
        return startManifestJob(now);
    if (!manifestJobEnded()) {
        // The sender goes on asking while the job runs: it keeps the session alive.
        const i32 r = activate(now);
        return r == Result_Handled ? Result_Ignore : r;
    }
    return judgeManifestJob(now);
}

i32 ReceiverTransfer::startManifestJob(u64 now) {
    if (!mManifestStream.isComplete()) {
        QV_LOG_ERROR("Session error: Incomplete manifest.");
        setError(ErrorCode_Session, std::string());
        return Result_ErrorDue;
    }
    std::string text;
    {
        const std::vector<u8> stream = mManifestStream.bytes();
        const ManifestStreamResult decoded =
            decodeManifestStream(stream.data(), stream.size(), &text);
        if (decoded != ManifestStream_Ok) {
            setError(manifestStreamErrorCode(decoded), std::string());
            return Result_ErrorDue;
        }
    }
    if (text.empty()) {
        setError(ErrorCode_Session, std::string());
        return Result_ErrorDue;
    }
    auto data = ManifestJobData::create();
    ManifestJobLambda job;
    job.text = std::move(text);
    job.result = data;
    job.loadOptions = mAuthenticationRequired || User::isServerElevated()
                          ? LoadOptionsWithCredentials
                          : LoadOptions;
    job.credentialCheck = mContext.credentialCheck;
    job.tokenCheck = mContext.tokenCheck;
    job.staging = mContext.staging;
    job.credentialsMustBeRefused = !mManifestEncrypted;
    job.wake = mContext.wake;
    if (mContext.manifestProcessor == nullptr ||
        !submitRequest(*mContext.manifestProcessor, data, std::move(job),
                       mContext.manifestGate)) {
        setError(ErrorCode_Resources, std::string());
        return Result_ErrorDue;
    }
    mManifestJob = std::move(data);
    mLastRecvTime = now;
    return Result_Ignore;
}

i32 ReceiverTransfer::judgeManifestJob(u64 now) {
    ManifestResult& result = mManifestJob->value;
    if (mManifestJob->state() == RequestDataBase::State_Error || !result.released) {
        setError(ErrorCode_Impersonation, std::string());
        return Result_ErrorDue;
    }
    if (!releaseUser()) {
        QV_LOG_ERROR("Auth perm error: Failed to release user priviledges.");
        setError(ErrorCode_Impersonation, std::string());
        return Result_ErrorDue;
    }
    if (result.credentialsInClear) {
        QV_LOG_ERROR("Auth error: %s", CredentialsInClearText);
        setError(ErrorCode_Credentials, CredentialsInClearText);
        return Result_ErrorDue;
    }
    mManifest = std::move(result.manifest);
    switch (result.loadResult) {
    case Manifest::Result_Ok:
        break;
    case Manifest::Result_AuthFailed:
        QV_LOG_ERROR("Auth error: Failed to authenticate user: %s.",
                     userNameOrNone(mManifest.user()).c_str());
        setError(ErrorCode_Credentials, std::string());
        auditAuthFailure(mManifest.user());
        return Result_ErrorDue;
    case Manifest::Result_UnsupportedVersion:
        setError(ErrorCode_ManifestVersion, mManifest.error());
        return Result_ErrorDue;
    case Manifest::Result_PathError:
        setError(ErrorCode_Path, mManifest.error());
        return Result_ErrorDue;
    case Manifest::Result_ImpersonationFailed:
        setError(ErrorCode_Impersonation, mManifest.error());
        return Result_ErrorDue;
    default:
        setError(ErrorCode_InvalidManifest, mManifest.error());
        return Result_ErrorDue;
    }
    if (!mManifest.isValid()) {
        setError(ErrorCode_InvalidManifest, std::string());
        return Result_ErrorDue;
    }

    mSubTransferIndex = mManifest.setIndex();
    mTransferId = mManifest.transferId();
    mLogContext += "[xfer: " + mTransferId + "]";
    w4::ScopedLogContext context(mLogContext);

    const User::Ptr& user = mManifest.user();
    const bool authenticationRequired = mAuthenticationRequired || User::isServerElevated();
    if (!user || (authenticationRequired && !user->isAuthed())) {
        QV_LOG_ERROR("Auth error: Failed to authenticate user: %s.",
                     userNameOrNone(user).c_str());
        setError(ErrorCode_Credentials, std::string());
        auditAuthFailure(user);
        return Result_ErrorDue;
    }
    if (!permissionAllows(user->getPermissions(), Permission_ReceiveFiles)) {
        QV_LOG_ERROR("Permission error: user: %s does not have permission to receive files.",
                     user->getUserName().c_str());
        setError(ErrorCode_Credentials, "user does not have permissions to receive files");
        auditAuthFailure(user);
        return Result_ErrorDue;
    }

    switch (mManifest.type()) {
    case 0: {
        // Refused before its file side starts: the other sender's part files and their list
        // stay that sender's.
        if (mContext.heldByOtherSender && mContext.heldByOtherSender(*this)) {
            QV_LOG_ERROR("Session error: %s", OtherSenderText);
            setError(ErrorCode_Session, OtherSenderText);
            return Result_ErrorDue;
        }
        QV_LOG_INFO("Manifest (%s) complete . Switching to receiving files. %llu repeated blocks.",
                    (mManifest.flags() & Manifest::ManifestFlags_Completion) ? "completion"
                                                                            : "regular",
                    static_cast<unsigned long long>(mRepeatedBlocks));
        mMode = FileMode;
        if (mPartFileLists) {
            // Judged between packets when the job's end woke the receiver: the session's
            // opener is the sender then.
            mPartFileLists->setSender(
                mPacket.open ? SenderIdentity::of(std::string(mPacket.peerKey), mSource.address)
                             : mSender);
            mPartFileLists->setDestinationPath(mManifest.destinationRoot().string());
        }
        // Looked at before file creation starts, which would make any missing file anew.
        if (!keptBlocksAreOnDisk()) {
            QV_LOG_WARNING("Resume refused: a file that held blocks of an earlier session is "
                           "gone; the sender starts the set again.");
            setError(ErrorCode_NotResumable, KeptBlocksGoneText);
            return Result_ErrorDue;
        }
        const i32 r = handleStreamStatus(mFileManager->setManifest(&mManifest));
        if (r != Result_Handled)
            return r;
        mCloudUpload = mFileManager->upload();
        fillTransferInfo();
        break;
    }
    case 1: {
        QV_LOG_INFO("Manifest complete. Running RPC command %s. %llu repeated blocks.",
                    mManifest.rpcCommand().c_str(),
                    static_cast<unsigned long long>(mRepeatedBlocks));
        mMode = RPCMode;
        std::string error = errorCodeText(ErrorCode_RemoteCommand);
        if (mContext.rpc == nullptr ||
            !mContext.rpc->prepareCommand(user, &mRpcSlot, mManifest.rpcCommand(),
                                          mManifest.rpcParameters(), &error)) {
            QV_LOG_ERROR("Failed to run RPC command: %s", error.c_str());
            setError(ErrorCode_RemoteCommand, error);
            return Result_ErrorDue;
        }
        break;
    }
    default:
        setError(ErrorCode_InvalidManifest, std::string());
        return Result_ErrorDue;
    }

    resetForFileStream(now);
    if (mMode == FileMode)
        loadResumeRanges();
    mManifestJob.reset();
    // The sender waits in a busy state for this answer; takeEndedWork gives it this pass.
    mAckDue = mMode == FileMode;

    if (mMode == FileMode &&
        static_cast<u64>(mBlocksReceived) == mFileManager->blockCount())
        return checkComplete(now);
    const i32 r = activate(now);
    return r;
}

void ReceiverTransfer::resetForFileStream(u64 now) {
    mManifestStream.clear();
    mNewRanges.clear();
    mRangeTracker.clear();
    mBlocksReceived = 0;
    // The rate counts the new stream's blocks from here; the manifest's are not among them.
    mBlocksAtLastRateStep = 0;
    mRepeatedBlocks = 0;
    mIgnoredBlocks = 0;
    mChecksums.clear();
    if (mMode == FileMode && (mManifest.flags() & Manifest::ManifestFlags_Checksums))
        mChecksums.assign(ackTransferCompleteChecksumCount(
                              static_cast<u32>(mFileManager->blockCount())),
                          BlockChecksum{});
    mFolder.reset();
    mFoldWanted = false;
    mCompletionHeld = false;
    mResumeFolded = false;
    mLastSendTime = now;
}

void ReceiverTransfer::loadResumeRanges() {
    if (!mManifest.hasInitialRanges())
        return;
    const BlockRangeList& ranges = mManifest.initialBlockRanges(mInstanceId);
    if (ranges.empty())
        return;
    // The manifest carries no mark that forbids resuming from its ranges; mCannotResume stays
    // for the pre-emption check should one be added.
    mRangeTracker.assign(ranges);
    mBlocksReceived = countBlocks(ranges);
    mBlocksAtLastRateStep = mBlocksReceived;
    // The kept blocks are never received again: the checksums cover the whole set only once
    // they are read back. A set that writes nothing keeps none to read.
    mFoldWanted = !mChecksums.empty() && !(mManifest.flags() & Manifest::ManifestFlags_NoWrite);
}

bool ReceiverTransfer::keptBlocksAreOnDisk() const {
    if (!mManifest.hasInitialRanges() || (mManifest.flags() & Manifest::ManifestFlags_NoWrite))
        return true;
    const BlockRangeList& kept = mManifest.initialBlockRanges(mInstanceId);
    const std::vector<Manifest::FileEntry>& files = mManifest.fileList();
    const u64 size = mManifest.size();
    size_t checked = files.size();  // the last file index looked at
    for (const BlockRange& range : kept.ranges()) {
        const u64 first = u64(range.startBlock) * StreamBlockSize;
        if (first >= size)
            break;
        const u64 last = std::min<u64>(size, (u64(range.endBlock) + 1) * StreamBlockSize) - 1;
        const size_t from = mManifest.fileIndexAt(first);
        const size_t to = std::min(mManifest.fileIndexAt(last), files.size() - 1);
        for (size_t i = from; i <= to && i < files.size(); ++i) {
            if (i == checked || files[i].storageType() != PathType_File)
                continue;
            checked = i;
            // A finished session moved its part files over their destinations, or they were
            // removed: what the sender counts as kept is not here, and a part file made anew
            // would put zeros in their place.
            struct stat st {};
            if (::stat(files[i].writePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                return false;
            // Written in place, the file is made anew (replace) or moved aside (backup) by its
            // creation, which takes the kept blocks with it.
            if (files[i].writePath == files[i].resolved &&
                (mManifest.overwriteMode() == 2 || mManifest.overwriteMode() == 3))
                return false;
        }
    }
    return true;
}

bool ReceiverTransfer::foldHoldsCompletion() {
    if (mFolder) {
        if (!mFolder->ended())
            return true;
        mFoldedBytes += mFolder->addTo(mChecksums);
        mFolder.reset();
        mResumeFolded = true;
        return false;
    }
    if (!mFoldWanted)
        return false;
    // Read back only once the files are in place: their creation may still be opening them.
    const u64 created = mCreateFilesTask->isStarted() ? mCreateFilesTask->progress() : 0;
    if (created == CreateFilesTask::ALL_ONES) {
        mFoldWanted = false;  // the session fails on the creation's result
        return false;
    }
    if (mCreateFilesTask->isStarted() && created < mManifest.fileList().size())
        return true;
    mFoldWanted = false;
    // Without a fold (S3 entries) the complete ack says it covers the blocks since the resume.
    mFolder = BlockFolder::startFor(mManifest, true, mManifest.initialBlockRanges(mInstanceId),
                                    static_cast<u32>(mChecksums.size()), mContext.wake);
    return mFolder != nullptr;
}

void ReceiverTransfer::fillTransferInfo() {
    auto info = std::make_shared<TransferInfo>();
    const User::Ptr& user = mManifest.user();
    info->transferId = mManifest.transferId();
    info->sourceAddr = mSource.address.ipString();
    info->sourcePort = mSource.address.port();
    info->sessionId = mSource.sessionId;
    if (user && user->isTokenUser()) {
        setTokenUser(info.get(), user->getTokenSessionId().token);
    } else if (user) {
        info->user = user->getUserName();
        info->userId = user->getSid().toString();
    }
    if (user)
        info->receivingUser = user->getSid().toString();
    info->senderUser = mManifest.senderUser();
    setSenderToken(info.get(), mManifest.senderToken());
    if (mManifest.startTime() != 0)
        info->startTime = mManifest.startTime();
    info->destPath = mManifest.destinationRoot().string();
    info->subtransferCount = mManifest.setCount();
    info->size = mManifest.size();
    const size_t entries = mManifest.entryCount();
    info->filePaths.reserve(entries);
    info->fileSizes.reserve(entries);
    for (const Manifest::FileEntry& entry : mManifest.fileList()) {
        info->filePaths.push_back(entry.input.generic_string());
        info->fileSizes.push_back(entry.size);
    }
    for (const auto* list : {&mManifest.emptyFiles(), &mManifest.emptyDirs()}) {
        for (const ResolvedPath& entry : *list) {
            info->filePaths.push_back(entry.input.generic_string());
            info->fileSizes.push_back(0);
        }
    }
    info->fileErrors = mFileManager->fileFlagWords();
    info->fileOverallIndexes = mManifest.overallIndexes();
    info->userData = mManifest.userData();
    mTransferInfo = std::move(info);
}

} // namespace vq
