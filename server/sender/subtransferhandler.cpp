/*
 * Queues the file sets of a transfer as sub-transfers, then adds a closing completion sub-transfer
 * once they are reported done. start() must run first: it adds the sets and moves mState to
 * State_SetsAdded, which onSubTransferComplete() needs before it will add the completion pair.
 * Before that pair is added, the per-file flag words gathered by the sub-transfers can be spliced
 * into both of its manifests as text. A failed add puts the whole transfer into the error state
 * through failTransfer().
 */
#include "server/sender/subtransferhandler.h"

#include <exception>
#include <stdexcept>

#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "arch/log.h"
#include "server/sender/transferdata.h"

namespace vq {

namespace {

// Matched as raw text, so a manifest with a space between the key and its colon is not found.
const char FLAGS_KEY[] = "\"ff\":";

// The span of text from the "ff" key to the first ']' after it, inclusive; false (logged as
// "<what>: cannot locate fileFlags[ ending].") when either is missing.
[[nodiscard]] bool findFlagList(const std::string& text, const char* what, size_t* start,
                                size_t* length) {
    const size_t key = text.find(FLAGS_KEY);
    if (key == std::string::npos) {
        QV_LOG_DEBUG_ERROR("%s: cannot locate fileFlags.", what);
        return false;
    }
    // The first bracket is enough because the list is flat numbers. In {"ff":[1,2]} the key is at
    // 1 and the bracket at 10, giving length 10: key and list without the braces.
    const size_t end = text.find(']', key);
    if (end == std::string::npos) {
        QV_LOG_DEBUG_ERROR("%s: cannot locate fileFlags ending.", what);
        return false;
    }
    *start = key;
    *length = end - key + 1;
    return true;
}

} // namespace

Outcome<u64> SubTransferHandler::addSubTransfer(const ManifestPair& manifests, u32 flags) {
    QV_CHECK(nullptr != mTransfer);
    Response added = mTransfer->addSubTransfer(manifests, flags);
    if (!added.success)
        return Outcome<u64>(added.message, added.code);
    // The new entry is taken to be the last one, so with three sub-transfers before the call the
    // index is 3.
    return Outcome<u64>(u64(mTransfer->subTransfers().size() - 1));
}

// A transfer already in error keeps that state, but its message is replaced by the latest one.
void SubTransferHandler::failTransfer(const std::string& message) {
    QV_CHECK(nullptr != mTransfer);
    if (mTransfer->progressState() != ProgressState_Error)
        mTransfer->setProgressState(ProgressState_Error);
    mTransfer->markChanged();
    mTransfer->setErrorMessage(message);
}

FileSubTransferHandler::FileSubTransferHandler(std::vector<ManifestPair> sets,
                                               ManifestPair completion, u32 flags)
    : mSets(std::move(sets)), mCompletion(std::move(completion)), mFlags(flags) {}

Response FileSubTransferHandler::start() {
    mTransfer->reserveSubTransfers(mTransfer->subTransfers().size() + mSets.size());
    if (!mSets.empty())
        mTransfer->markChanged();
    for (const ManifestPair& set : mSets) {
        Outcome<u64> added = addSubTransfer(set, mFlags);
        // Sets added before the failing one stay in the transfer, and mState does not advance.
        if (!added.success) {
            failTransfer(added.message);
            return Response(added.message, added.code);
        }
    }
    mSets.clear();
    mSets.shrink_to_fit();
    mState = State_SetsAdded;
    return Response();
}

// The first call after a successful start() moves on to the completion pair without counting
// sub-transfers, so it must come when all sets are done. The result is false on every path;
// progress shows only in mState.
bool FileSubTransferHandler::onSubTransferComplete() {
    if (mState == State_CompletionAdded) {
        mState = State_Finished;
        return false;
    }
    if (mState != State_SetsAdded) {
        failTransfer("Internal error: unknown transfer state.");
        return false;
    }
    if (mCompletion.read.empty() || mCompletion.write.empty()) {
        mState = State_Finished;
        return false;
    }
    // Must precede the add below, which hands over the manifest text.
    if (mFlags & SubTransferFlag_MergeFileFlags)
        mergeFileFlags();
    // Bit 0 is cleared for the completion pair only: flags 5 become 4 here, while the sets were
    // added with 5.
    Outcome<u64> added = addSubTransfer(mCompletion, mFlags & ~u32(1));
    if (!added.success) {
        failTransfer(added.message);
        mState = State_Finished;
        return false;
    }
    mState = State_CompletionAdded;
    return false;
}

// Works on copies, so every early return or exception leaves mCompletion as it was and the
// completion is still added with its original flags.
void FileSubTransferHandler::mergeFileFlags() {
    try {
        std::string read = mCompletion.read;
        std::string write = mCompletion.write;
        size_t readStart = 0, readLength = 0, writeStart = 0, writeLength = 0;
        if (!findFlagList(read, "Completion read manifest", &readStart, &readLength) ||
            !findFlagList(write, "Completion write manifest", &writeStart, &writeLength))
            return;

        const u64 overall = mTransfer->fileCount();
        std::vector<u32> merged(overall, 0);
        for (const auto& transfer : mTransfer->subTransfers()) {
            const std::vector<u32> flags = transfer->fileFlagWords();
            const std::vector<u64>& indexes = transfer->readManifest().overallIndexes();
            if (flags.size() > overall) {
                QV_LOG_DEBUG_ERROR("Update completion manifest: subtransfer file count is bigger "
                                   "than overall file count.");
                return;
            }
            // An entry without an overall index has no place in the list.
            const size_t entries = std::min(flags.size(), indexes.size());
            for (size_t i = 0; i < entries; ++i) {
                if (indexes[i] >= overall) {
                    QV_LOG_DEBUG_ERROR("Update completion manifest: file index %llu beyond "
                                       "overall file count.",
                                       static_cast<unsigned long long>(indexes[i]));
                    continue;
                }
                // Flags move from sub-transfer order to overall order: with four files, indexes
                // {2,0} and flags {5,7} give {7,0,5,0}. Files in no sub-transfer stay 0, and a
                // repeated index takes the later value.
                merged[indexes[i]] = flags[i];
            }
        }
        if (overall == 0)
            return;

        w4::json::Writer w;
        w << w4::json::StartObject << "ff" << merged << w4::json::EndObject;
        const std::string object(w.getString(), w.getSize());
        size_t listStart = 0, listLength = 0;
        if (!findFlagList(object, "Merged file flags", &listStart, &listLength))
            return;
        const std::string list = object.substr(listStart, listLength);
        read.replace(readStart, readLength, list);
        write.replace(writeStart, writeLength, list);

        // Both texts must parse before either is stored, so the read and write manifests never end
        // up with different lists.
        w4::JsonReader readCheck(true);
        w4::JsonReader writeCheck(true);
        if (!readCheck.parse(read) || !writeCheck.parse(write))
            throw std::runtime_error("a merged completion manifest does not parse");
        mCompletion.read = std::move(read);
        mCompletion.write = std::move(write);
    } catch (const std::exception& e) {
        QV_LOG_DEBUG_ERROR("Failed to update completion manifest: %s", e.what());
    }
}

} // namespace vq
