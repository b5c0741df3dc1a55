/*
 * Routes every checksum through the routines that crc32cRoutines() picks on first use, adding only
 * the register's start value, the final complement and the byte layout of the digest.
 */
#include "server/net/block.h"

#include "arch/byteorder.h"

namespace vq {

void crc32cUpdate(const u8* data, u64 length, u32& crc) { crc32cRoutines().update(data, length, crc); }

u32 crc32c(const u8* data, u64 length) {
    u32 r = 0xFFFFFFFFu;
    crc32cRoutines().update(data, length, r);
    return ~r;
}

u32 blockChecksum(u32 blockNumber, const u8* data, u32 length) {
    const BlockChecksumEntry entry{blockNumber, data, length};
    u32 value;
    crc32cRoutines().blockChecksums(&entry, 1, &value);
    return value;
}

void blockChecksums(const BlockChecksumEntry* entries, u32 count, u32* values) {
    crc32cRoutines().blockChecksums(entries, count, values);
}

void accumulateBlockChecksum(BlockChecksum& into, u32 blockNumber, const u8* data, u32 length) {
    foldBlockChecksum(into, blockChecksum(blockNumber, data, length));
}

u32 blockChecksumDigest(const BlockChecksum& checksum) {
    // The bytes are laid out explicitly, so both ends of a transfer hash the same eight bytes.
    u8 bytes[8];
    storeLe32(bytes, checksum.crcSum);
    storeLe32(bytes + 4, checksum.crcXor);
    return crc32c(bytes, sizeof bytes);
}

} // namespace vq
