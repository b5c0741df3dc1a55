// The uploads of paused receiver transfers, kept alive by their upload id so that a resumed
// transfer finds its upload again, in order of last use for the cache's reclaim step.
//
// Thread safety: every operation takes the registry's mutex for its own run; an upload whose
// last reference the registry drops is destroyed after the mutex is let go.
#pragma once

#include <list>
#include <memory>
#include <unordered_map>

#include "arch/thread.h"
#include "arch/types.h"

namespace vq::s3 {

class UploadTransfer;

class UploadRegistry {
public:
    UploadRegistry() = default;
    UploadRegistry(const UploadRegistry&) = delete;
    UploadRegistry& operator=(const UploadRegistry&) = delete;
    ~UploadRegistry();

    // Parks the upload (null: nothing), or refreshes its last use when it is parked already.
    void retain(const std::shared_ptr<UploadTransfer>& upload);
    // Drops the upload; whether it was parked.
    [[nodiscard]] bool remove(const std::shared_ptr<UploadTransfer>& upload);
    // Takes the upload out into *out (may be null). Id 0 names no upload: true, *out untouched.
    [[nodiscard]] bool take(u64 uploadId, std::shared_ptr<UploadTransfer>* out);

    struct Oldest {
        u64 lastUse = 0;
        std::shared_ptr<UploadTransfer> upload;  // null when nothing is parked
        size_t count = 0;
    };
    // The least recently used upload, with the number parked.
    Oldest oldest();
    size_t size();

private:
    struct Entry {
        u64 uploadId;
        u64 lastUse;  // monotonic microseconds
        std::shared_ptr<UploadTransfer> upload;
    };
    w4::Mutex mMutex;
    std::list<Entry> mByUse;  // least recently used first
    std::unordered_map<u64, std::list<Entry>::iterator> mById;
};

} // namespace vq::s3
