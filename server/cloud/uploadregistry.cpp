/*
 * Pairs a list ordered by last use with a map from upload id to list node, both changed under one
 * mutex so that no map entry outlives its node. retain appends an upload or moves it to the back,
 * so oldest() only has to read the front, which it leaves parked. remove goes through take, the
 * one place where a single upload leaves.
 */
#include "server/cloud/uploadregistry.h"

#include "arch/clock.h"
#include "server/cloud/uploadtransfer.h"

namespace vq::s3 {

UploadRegistry::~UploadRegistry() {
    // Uploads settle in their destructors, which may take other locks: not under ours.
    std::list<Entry> entries;
    {
        w4::MutexLock lock(mMutex);
        entries.swap(mByUse);
        mById.clear();
    }
}

void UploadRegistry::retain(const std::shared_ptr<UploadTransfer>& upload) {
    if (!upload)
        return;
    const u64 now = w4::monotonicMicros();
    w4::MutexLock lock(mMutex);
    const auto found = mById.find(upload->uploadId());
    if (found != mById.end()) {
        found->second->lastUse = now;
        // Relinks the node without copying it, so the iterator stored in mById stays valid.
        mByUse.splice(mByUse.end(), mByUse, found->second);
        return;
    }
    mByUse.push_back(Entry{upload->uploadId(), now, upload});
    mById.emplace(upload->uploadId(), std::prev(mByUse.end()));
}

bool UploadRegistry::remove(const std::shared_ptr<UploadTransfer>& upload) {
    if (!upload)
        return false;
    // Id 0 is tested here because take answers true for it, which would read as "was parked".
    return upload->uploadId() != 0 && take(upload->uploadId(), nullptr);
}

bool UploadRegistry::take(u64 uploadId, std::shared_ptr<UploadTransfer>* out) {
    if (uploadId == 0)
        return true;
    std::shared_ptr<UploadTransfer> taken;  // released after the lock
    {
        w4::MutexLock lock(mMutex);
        const auto found = mById.find(uploadId);
        if (found == mById.end())
            return false;
        taken = std::move(found->second->upload);
        mByUse.erase(found->second);
        mById.erase(found);
    }
    if (out)
        *out = std::move(taken);
    return true;
}

UploadRegistry::Oldest UploadRegistry::oldest() {
    w4::MutexLock lock(mMutex);
    Oldest o;
    o.count = mByUse.size();
    if (!mByUse.empty()) {
        o.lastUse = mByUse.front().lastUse;
        o.upload = mByUse.front().upload;
    }
    return o;
}

size_t UploadRegistry::size() {
    w4::MutexLock lock(mMutex);
    return mByUse.size();
}

} // namespace vq::s3
