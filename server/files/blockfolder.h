// vq::BlockFolder: folds the checksums of blocks that a resumed transfer does not send again,
// read from the files that hold them (the sender's sources, the receiver's part files), on a
// thread of its own ("block fold"). With them the completion check covers every block of the
// set, not only those sent since the resume.
//
// Blocks and checksum slots are those of the transfer-complete ack (net/acks.h): block b of the
// set's stream goes to slot ackTransferCompleteChecksumIndex(b, blockCount). The fold reads one
// window of at most WINDOW_BYTES at a time, so it costs that much memory whatever the set's
// size. A byte it cannot read (a file gone, shorter, unreadable) counts as zero: the check then
// fails loudly instead of passing on data nobody read.
//
// Threads: the owner starts it, polls ended() and takes the slots once ended() is true;
// `onEnd` is called on the fold's thread after the slots are final. The destructor stops the
// fold at its next window and joins it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/thread.h"
#include "arch/types.h"
#include "server/manifests/manifest.h"
#include "server/net/block.h"

namespace vq {

class BlockFolder {
public:
    static constexpr u32 WINDOW_BYTES = 1u << 20;

    // One file with data, where its bytes lie in the set's stream.
    struct File {
        std::string path;
        u64 size = 0;           // the whole file's size
        u64 startOffset = 0;    // byte of the file where the set's data begins
        u64 startPosition = 0;  // position of that byte in the stream
    };

    // A started fold of `ranges` of the manifest's set, read as this side holds it: from the
    // part files (`writePath`) when receiving, from the sources (`resolved`) when sending. Null
    // when an entry is not a local file (an S3 entry), or when the thread cannot start (logged).
    [[nodiscard]] static std::unique_ptr<BlockFolder> startFor(const Manifest& manifest,
                                                               bool receiving,
                                                               BlockRangeList ranges,
                                                               u32 slotCount,
                                                               std::function<void()> onEnd);

    BlockFolder(std::vector<File> files, BlockRangeList ranges, u64 streamSize, u32 slotCount,
                std::function<void()> onEnd);
    ~BlockFolder();
    BlockFolder(const BlockFolder&) = delete;
    BlockFolder& operator=(const BlockFolder&) = delete;

    // False when the thread cannot start; the fold is then never ended.
    [[nodiscard]] bool start();
    bool ended() const { return mEnded.load(std::memory_order_acquire); }
    // After ended(): the folded slots, and the bytes read and those counted as zero.
    const std::vector<BlockChecksum>& slots() const { return mSlots; }
    u64 bytesRead() const { return mBytesRead; }
    u64 bytesMissing() const { return mBytesMissing; }

    // After ended(): adds each folded slot into the same slot of `into`; the bytes read.
    u64 addTo(std::vector<BlockChecksum>& into) const;

    // Tests: called on each fold's thread before it reads, so a test decides when folds end.
    static void setStartHookForTest(std::function<void()> hook);

private:
    int run();
    // Reads stream bytes [position, position + length) into `out`, zeros where unreadable.
    void readStream(u64 position, u32 length, u8* out, std::vector<int>& fds);

    const std::vector<File> mFiles;
    const BlockRangeList mRanges;
    const u64 mStreamSize;
    const u64 mBlockCount;
    const std::function<void()> mOnEnd;
    std::vector<BlockChecksum> mSlots;
    u64 mBytesRead = 0;
    u64 mBytesMissing = 0;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mEnded{false};
    w4::Thread mThread;
};

} // namespace vq
