// vq::MemoryStream: a whole stream held in memory, the compressed manifest of a transfer. The
// sender builds one over the finished bytes and reads blocks from it; the receiver prepares
// one for the size a manifest packet states, writes the blocks as they arrive (a block that
// comes twice is stored once) and takes the bytes once every block is there.
//
// The stated size comes from an unauthenticated datagram, so a prepared stream holds nothing
// of it until data arrives: the bytes live in CHUNK_SIZE chunks, each allocated by the first
// block written into it, and the written flags are a bit set made at the first write. A
// block never spans two chunks (CHUNK_SIZE is a multiple of the block size); a chunk never
// written reads as zero bytes.
//
// Owned by one transfer session and used on its thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "arch/types.h"
#include "server/files/datastream.h"

namespace vq {

class MemoryStream final : public DataStream {
public:
    static constexpr u64 CHUNK_SIZE = 64 * 1024;
    static_assert(CHUNK_SIZE % BLOCK_SIZE == 0);

    // Empty and read-only: never prepared, not complete.
    MemoryStream() = default;
    // Read-only over finished bytes (the sender's side); complete unless empty.
    explicit MemoryStream(std::vector<u8> bytes);
    ~MemoryStream() override = default;

    // Ready to receive `size` bytes: writable, nothing written. Allocates nothing. False, and
    // the stream left cleared, when the size needs more blocks than a block number holds.
    [[nodiscard]] bool prepare(u64 size);
    // Drops the bytes and flags; read-only again.
    void clear();

    // False when empty; true when read-only; else every block written.
    bool isComplete() const;
    bool isReadOnly() const { return mReadOnly; }
    u32 writtenCount() const { return mWrittenCount; }
    // The stream's bytes in one buffer (unwritten blocks as zeros).
    std::vector<u8> bytes() const;

    u64 size() const override { return mSize; }
    std::string errorText(const StreamStatus& status) const override;
    [[nodiscard]] StreamStatus readBlock(u32 block, u8* destination, u32* length,
                                         bool isResend) override;
    [[nodiscard]] StreamStatus writeBlock(u32 block, const u8* source) override;

private:
    bool isWritten(u32 block) const;

    u64 mSize = 0;
    bool mReadOnly = true;
    std::vector<u8> mBytes;                     // read-only construction: the whole stream
    std::vector<std::unique_ptr<u8[]>> mChunks; // prepared: one slot per chunk, null until written
    std::vector<u64> mWritten;                  // one bit per block, empty until the first write
    u32 mWrittenCount = 0;
};

} // namespace vq
