// Process-wide cloud options that the cloud cache's set-up fixes once at start and the upload
// and download paths read on every part: plain atomics, so readers take no lock.
#pragma once

#include <atomic>

#include "arch/types.h"

namespace vq::s3 {

struct CloudOptions {
    // max-cloud-cache-upload-size / CHUNK_SIZE: an upload's chunk budget, and the bound of a
    // memory-mode cache's growth.
    static inline std::atomic<u32> perUploadChunkCount{0};
    // max-cloud-retry: attempts of each upload request; 0 sends none.
    static inline std::atomic<u32> retryCount{6};
};

} // namespace vq::s3
