/*
 * Allocates the batch's slots once and rewinds its counters between sends.
 */
#include "server/net/sendbatch.h"

#include <cstring>

namespace vq {

SendBatch::SendBatch() : mStorage(new u8[u64(kMaxDatagrams) * kSlotSize]) {
    std::memset(mHeaders, 0, sizeof(mHeaders));
    std::memset(mVectors, 0, sizeof(mVectors));
    std::memset(mControl, 0, sizeof(mControl));
}

void SendBatch::reset(u32 headroom) {
    mCount = 0;
    // A headroom of 1536 or more becomes 0.
    mHeadroom = headroom < kSlotSize ? headroom : 0;
    mTaken = 0;
    mError = 0;
}

} // namespace vq
