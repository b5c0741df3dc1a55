#include "server/cloud/multipartupload.h"

#include "arch/log.h"

namespace vq::s3 {

namespace {

// ceil(a / b) without the overflow of (a + b - 1) / b near 2^64.
constexpr u64 divideRoundingUp(u64 a, u64 b) {
    return a / b + (a % b != 0 ? 1 : 0);
}

} // namespace

PartLayout computePartLayout(u64 fileSize) {
    if (fileSize == 0)
        return {};
    const u64 perPart = divideRoundingUp(fileSize, MAX_PARTS);
    const u64 partSize = divideRoundingUp(perPart, CHUNK_SIZE) * CHUNK_SIZE;
    // perPart <= partSize keeps this at most MAX_PARTS, so the narrowing is exact.
    const u32 partCount = static_cast<u32>((fileSize - 1) / partSize + 1);
    QV_CHECK_FATAL(partSize >= s3::CHUNK_SIZE && 0 == partSize % s3::CHUNK_SIZE);
    QV_CHECK_FATAL(partCount > 0 && partCount <= s3::MAX_PARTS);
    QV_CHECK_FATAL(partCount != 1 || partSize == s3::CHUNK_SIZE);
    return {partSize, partCount};
}

} // namespace vq::s3
