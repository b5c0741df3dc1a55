/*
 * Reads back the blocks of a stream that a resume keeps and folds their checksums into per-slot
 * sums, on a thread of its own. startFor() turns a manifest into a file list and starts the
 * thread; run() walks the block ranges a window at a time, readStream() fills each window from the
 * files, and the checksums go into mSlots. When mEnded is set, addTo() can merge the slots into
 * the caller's own. Bytes that cannot be read count as zeros and are tallied in mBytesMissing, so
 * a bad file does not end the run.
 */
#include "server/files/blockfolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "arch/log.h"
#include "server/files/datastream.h"
#include "server/net/acks.h"

namespace vq {

namespace {

constexpr u32 BLOCK = DataStream::BLOCK_SIZE;
constexpr u32 BATCH = 64;  // blocks per checksum call: enough to keep the crc32 steps interleaved

std::function<void()>& startHook() {
    static std::function<void()> hook;
    return hook;
}

} // namespace

void BlockFolder::setStartHookForTest(std::function<void()> hook) {
    startHook() = std::move(hook);
}

std::unique_ptr<BlockFolder> BlockFolder::startFor(const Manifest& manifest, bool receiving,
                                                   BlockRangeList ranges, u32 slotCount,
                                                   std::function<void()> onEnd) {
    std::vector<File> files;
    files.reserve(manifest.fileList().size());
    for (const Manifest::FileEntry& entry : manifest.fileList()) {
        // One entry that is not a regular file rules out the whole manifest. On this and the other
        // null return onEnd is never called, so the caller must not wait for it.
        if (entry.storageType() != PathType_File)
            return nullptr;
        const boost::filesystem::path& path = receiving ? entry.writePath : entry.resolved;
        files.push_back(File{path.native(), entry.size, entry.startOffset, entry.startPosition});
    }
    auto folder = std::make_unique<BlockFolder>(std::move(files), std::move(ranges),
                                                manifest.size(), slotCount, std::move(onEnd));
    if (!folder->start()) {
        QV_LOG_WARNING("Resume check: could not start reading back the blocks of a resume.");
        return nullptr;
    }
    return folder;
}

// The block count rounds up, so a stream of 2.5 blocks has 3, the last one short.
BlockFolder::BlockFolder(std::vector<File> files, BlockRangeList ranges, u64 streamSize,
                         u32 slotCount, std::function<void()> onEnd)
    : mFiles(std::move(files)), mRanges(std::move(ranges)), mStreamSize(streamSize),
      mBlockCount((streamSize + BLOCK - 1) / BLOCK), mOnEnd(std::move(onEnd)),
      mSlots(slotCount) {}

BlockFolder::~BlockFolder() {
    // The flag must be set before the join, or the join would last until all ranges are read.
    // run() tests it once per window, so the window in hand is still finished. The join keeps the
    // members alive as long as the thread uses them.
    mStop.store(true, std::memory_order_relaxed);
    if (mThread.isValid())
        (void)mThread.join();
}

bool BlockFolder::start() {
    // Copied on the calling thread, so the new thread never touches the shared hook, which has no
    // lock.
    std::function<void()> hook = startHook();
    return mThread.start(
        [this, hook] {
            if (hook)
                hook();
            return run();
        },
        "block fold");
}

// Adds to what `into` already holds. Sum and xor do not depend on order, so blocks folded here and
// elsewhere combine to the same result. It takes no lock and does not test mEnded; called before
// the end it would merge a partial fold.
u64 BlockFolder::addTo(std::vector<BlockChecksum>& into) const {
    const size_t n = std::min(into.size(), mSlots.size());
    for (size_t i = 0; i < n; ++i) {
        into[i].crcSum += mSlots[i].crcSum;
        into[i].crcXor ^= mSlots[i].crcXor;
    }
    return mBytesRead;
}

void BlockFolder::readStream(u64 position, u32 length, u8* out, std::vector<int>& fds) {
    while (length > 0) {
        // The file whose data holds `position`: the last one starting at or before it.
        auto it = std::upper_bound(mFiles.begin(), mFiles.end(), position,
                                   [](u64 p, const File& f) { return p < f.startPosition; });
        // The search needs mFiles sorted by startPosition. Where an empty file shares its position
        // with the next one, the last of them is found, the one with data. Nothing starting at or
        // before the position means no file holds it.
        if (it == mFiles.begin()) {
            std::memset(out, 0, length);
            mBytesMissing += length;
            return;
        }
        --it;
        const size_t index = size_t(it - mFiles.begin());
        const File& file = *it;
        // Stream position to file offset: with startPosition 1000 and startOffset 500, position
        // 1200 is offset 700. If the file's size is 900, only 200 bytes come from it, and the next
        // turn looks up position 1400.
        const u64 offset = position - file.startPosition + file.startOffset;
        const u64 inFile = offset < file.size ? file.size - offset : 0;
        const u32 k = u32(std::min<u64>(length, inFile));
        if (k == 0) {
            // Past the file's end: a stream without a further file; nothing holds these bytes.
            std::memset(out, 0, length);
            mBytesMissing += length;
            return;
        }
        // A failed open leaves -1, not -2, so it is not retried for later blocks; that file's
        // bytes all count as missing. O_NOFOLLOW makes a symbolic link in the last path component
        // fail the same way.
        if (fds[index] == -2)
            fds[index] = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        u32 got = 0;
        while (fds[index] >= 0 && got < k) {
            const ssize_t n = ::pread(fds[index], out + got, k - got, off_t(offset + got));
            if (n < 0 && errno == EINTR)
                continue;
            // Zero means the file is now shorter than its recorded size; like a read error, it
            // ends this piece.
            if (n <= 0)
                break;
            got += u32(n);
        }
        if (got < k) {
            // The window is reused, so without this the checksum would cover bytes left from an
            // earlier read.
            std::memset(out + got, 0, k - got);
            mBytesMissing += k - got;
        }
        mBytesRead += got;
        out += k;
        position += k;
        length -= k;
    }
}

int BlockFolder::run() {
    std::unique_ptr<u8[]> window(new u8[WINDOW_BYTES]);
    std::vector<int> fds(mFiles.size(), -2);  // -2: not opened yet
    BlockChecksumEntry entries[BATCH];
    u32 values[BATCH];
    // WINDOW_BYTES must hold at least one block, since this is also the loop's step and a step of
    // 0 would never advance.
    constexpr u32 windowBlocks = WINDOW_BYTES / BLOCK;
    for (const BlockRange& range : mRanges.ranges()) {
        // Leaving the loop instead of skipping the range relies on the ranges being in ascending
        // order. The test for zero blocks also protects the mBlockCount - 1 below from wrapping.
        if (mBlockCount == 0 || range.startBlock >= mBlockCount)
            break;
        // endBlock is inclusive, hence the + 1 when blocks are counted below.
        const u64 last = std::min<u64>(range.endBlock, mBlockCount - 1);
        for (u64 first = range.startBlock; first <= last && !mStop.load(std::memory_order_relaxed);
             first += windowBlocks) {
            const u32 blocks = u32(std::min<u64>(windowBlocks, last - first + 1));
            const u64 position = first * BLOCK;
            // Cut at the stream's end, so that a short last block is checksummed over its real
            // length only.
            const u32 bytes = u32(std::min<u64>(u64(blocks) * BLOCK, mStreamSize - position));
            readStream(position, bytes, window.get(), fds);
            for (u32 done = 0; done < blocks;) {
                // 150 blocks go through as batches of 64, 64 and 22.
                const u32 n = std::min(BATCH, blocks - done);
                for (u32 i = 0; i < n; ++i) {
                    const u32 b = done + i;
                    const u32 length = std::min<u32>(BLOCK, bytes - b * BLOCK);
                    entries[i] = BlockChecksumEntry{u32(first + b), window.get() + b * BLOCK, length};
                }
                blockChecksums(entries, n, values);
                for (u32 i = 0; i < n; ++i) {
                    const u32 slot = ackTransferCompleteChecksumIndex(entries[i].blockNumber,
                                                                      u32(mBlockCount));
                    if (slot < mSlots.size())
                        foldBlockChecksum(mSlots[slot], values[i]);
                }
                done += n;
            }
        }
    }
    for (int fd : fds) {
        if (fd >= 0)
            (void)::close(fd);
    }
    if (mBytesMissing != 0)
        QV_LOG_WARNING("Resume check: %llu bytes of the blocks kept could not be read back.",
                       static_cast<unsigned long long>(mBytesMissing));
    // Stored after the last write to the slots and byte counts, with release order, so a thread
    // that sees it with acquire order also sees those results. mOnEnd comes later still, on this
    // thread, and therefore finds the fold already marked as ended.
    mEnded.store(true, std::memory_order_release);
    if (mOnEnd)
        mOnEnd();
    return 0;
}

} // namespace vq
