// The cloud cache in memory and over a page file (allocation order, growth bound, zero-filled
// chunks, release mistakes, chunk access bounds, the page-file failures) and the scatter-gather
// stream buffer that reads a part's bytes out of its chunks, locally and as a PutObject body
// sent to s3rver.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <vector>

#include "server/cloud/cloudcache.h"
#include "server/cloud/s3client.h"
#include "server/cloud/scattergather.h"
#include "tests/support/logcapture.h"
#include "tests/support/s3rver.h"
#include "tests/support/testsupport.h"

namespace {

using vq::StreamStatus;
using vq::s3::CHUNK_SIZE;
using vq::s3::CloudCache;
using vq::s3::ScatterGatherStreamBuf;

// Sizes below are in MiB, while the cache hands out chunks of 5 MiB: three of them make the
// 15728640 bytes the growth message reports. So a 20 MiB cache holds four chunks and a 40 MiB
// cache eight.
constexpr u64 MiB = 1048576;
constexpr u32 DEBUG_LEVELS = w4::LogLevel_DebugInfo | w4::LogLevel_DebugError;
const std::string WRONG_COUNT = "Internal error: page file has wrong number of chunks.";
const std::string ALREADY_RELEASED = "Trying to release already released memory page file chunk.";

// Byte p of a data set: varies within and across chunks, never constant over a chunk.
char patternByte(u64 p) { return char((p * 131 + p / 251 + 7) & 0xFF); }

// The p / 251 term in patternByte matters here: without it the bytes would repeat every 256, and
// since CHUNK_SIZE is a multiple of 256, all chunks would look the same. With it, byte 0 is 7, the
// first byte of the second chunk 158 and that of the third 54, so swapped chunks show up.
std::string pattern(u64 n) {
    std::string s(n, '\0');
    for (u64 i = 0; i < n; ++i)
        s[i] = patternByte(i);
    return s;
}

// Uses EXPECT because an ASSERT cannot leave a function that returns a value. If the allocation
// fails and leaves the index alone, the caller gets ~0, which fails its own index check too.
u64 allocateOk(CloudCache& cache) {
    u64 index = ~u64(0);
    const StreamStatus st = cache.allocate(&index);
    EXPECT_TRUE(st.ok()) << st.text();
    return index;
}

// CloudCache::release is called with the cache's mutex held by the caller, whereas allocate, read
// and write are called here without it.
void release(CloudCache& cache, u64 index) {
    w4::MutexLock lock(cache.mutex());
    cache.release(index);
}

// The buffer starts out as 0xEE, so a read that reports success without copying the whole chunk is
// not taken for zeros. A failed read also counts as not zero.
bool chunkIsZero(CloudCache& cache, u64 index) {
    std::vector<u8> bytes(CHUNK_SIZE, 0xEE);
    if (!cache.read(index, 0, u32(CHUNK_SIZE), bytes.data()).ok())
        return false;
    return std::all_of(bytes.begin(), bytes.end(), [](u8 b) { return b == 0; });
}

// Overwrites the whole chunk, so that a later zero check proves the cache cleared it. A failing
// ASSERT leaves only this helper; the calling test goes on with the failure recorded.
void fill(CloudCache& cache, u64 index, u8 value) {
    const std::vector<u8> bytes(CHUNK_SIZE, value);
    ASSERT_TRUE(cache.write(index, 0, u32(CHUNK_SIZE), bytes.data()).ok());
}

// glibc's perturbation fill: fresh heap blocks hold non-zero bytes for the test's duration, so
// a chunk that is not zeroed shows it (ASan fills new blocks on its own).
class DirtyMalloc {
public:
    // glibc fills new malloc blocks with the complement of this byte, 0xA5, and freed ones with
    // 0x5A itself. Neither is zero, so both fresh and recycled heap memory is visibly dirty.
    DirtyMalloc() { mallopt(M_PERTURB, 0x5A); }
    // The setting is process-wide, so it has to be switched off again or later tests would run
    // with it.
    ~DirtyMalloc() { mallopt(M_PERTURB, 0); }
};

TEST(CloudCacheMemory, ChunkCountRoundsDownToWholeChunks) {
    // One byte below 25 MiB loses the whole fifth chunk. The last row is 2^32, which no longer
    // fits a u32: a size cut to 32 bits would give 0 chunks instead of 4294967296 / 5242880 = 819.
    const std::pair<u64, u64> rows[] = {
        {20 * MiB, 4},
        {25 * MiB - 1, 4},
        {25 * MiB, 5},
        {4294967296ull, 819},
    };
    for (const auto& [maxSize, chunks] : rows) {
        CloudCache cache(maxSize, 3);
        EXPECT_EQ(cache.chunkCount(), chunks) << maxSize;
        EXPECT_EQ(cache.created(), 0u) << "memory is taken on demand";
        EXPECT_FALSE(cache.isPageFile());
    }
}

TEST(CloudCacheMemory, GrowthStopsAtThePerUploadCountAndTheChunkCount) {
    qvtest::LogCapture log(DEBUG_LEVELS);
    CloudCache cache(20 * MiB, 3);
    for (u64 i = 0; i < 3; ++i)
        EXPECT_EQ(allocateOk(cache), i);
    // A recognisable value, to show that a refused allocation leaves the caller's index untouched.
    u64 index = 99;
    const StreamStatus full = cache.allocate(&index);
    EXPECT_EQ(full.code, vq::StreamError_CacheFull);
    EXPECT_EQ(full.message, "File cache is full.");
    EXPECT_EQ(index, 99u);
    EXPECT_EQ(cache.created(), 3u);
    EXPECT_EQ(cache.used(), 3u);
    EXPECT_EQ(cache.highWaterMark(), 3 * CHUNK_SIZE);
    EXPECT_EQ(log.count("File cache increased to 15728640 bytes."), 1);
    EXPECT_EQ(log.count("File cache high water mark 15728640 bytes."), 1);

    // A per-upload count above the chunk count still stops at the chunk count.
    cache.setPerUploadChunkCount(100);
    // The new limit applies to the existing cache at once: the fourth chunk is created, and the
    // next request fails because the pool has only four, although 100 would be allowed.
    EXPECT_EQ(allocateOk(cache), 3u);
    EXPECT_EQ(cache.allocate(&index).code, vq::StreamError_CacheFull);
    EXPECT_EQ(cache.created(), 4u);

    // Freed chunks come back without growth and leave the high-water mark alone.
    release(cache, 1);
    release(cache, 3);
    // Chunk 3 was released after chunk 1, so it comes back first. Four chunks in use, minus two
    // released, plus this one gives the 3 that used() reports.
    EXPECT_EQ(allocateOk(cache), 3u);
    EXPECT_EQ(cache.used(), 3u);
    EXPECT_EQ(cache.highWaterMark(), 4 * CHUNK_SIZE);
    // One message for each of the first four allocations, each of which set a new peak. The reuse
    // above only brings the use back to 3, below the peak of 4, so it logs nothing.
    EXPECT_EQ(log.count("File cache high water mark"), 4);
}

TEST(CloudCacheMemory, EveryChunkHandedOutIsZeroNewOrReused) {
    DirtyMalloc dirty;
    // Eight chunks are allowed and six are taken, so the cache could still grow after the two
    // releases. Getting 5 and 2 back instead of 6 shows that free chunks are used before new ones
    // are created.
    CloudCache cache(40 * MiB, 8);
    for (u64 i = 0; i < 6; ++i) {
        const u64 index = allocateOk(cache);
        ASSERT_EQ(index, i);
        EXPECT_TRUE(chunkIsZero(cache, index)) << "new chunk " << index;
        // Every chunk gets its own value, 0xA0 to 0xA5. A reused chunk that was not cleared would
        // still show it, and chunk 4 can later be recognised by its 0xA4, which clearing chunk 5
        // must not touch.
        fill(cache, index, u8(0xA0 + i));
    }
    release(cache, 2);
    release(cache, 5);
    const u64 first = allocateOk(cache);
    const u64 second = allocateOk(cache);
    EXPECT_EQ(first, 5u) << "the chunk released last is reused first";
    EXPECT_EQ(second, 2u);
    EXPECT_TRUE(chunkIsZero(cache, first));
    EXPECT_TRUE(chunkIsZero(cache, second));
    // Neighbours keep their bytes.
    u8 b = 0;
    ASSERT_TRUE(cache.read(4, u32(CHUNK_SIZE - 1), 1, &b).ok());
    EXPECT_EQ(b, 0xA4);
}

TEST(CloudCacheMemory, ReleaseMistakesAreLoggedAndChangeNothing) {
    qvtest::LogCapture log(DEBUG_LEVELS);
    {
        // Fully grown: a second release of one chunk while others are held is not seen.
        CloudCache cache(20 * MiB, 4);
        for (int i = 0; i < 4; ++i)
            allocateOk(cache);
        release(cache, 1);
        release(cache, 1);
        EXPECT_EQ(log.count(ALREADY_RELEASED), 0);
        // used() goes down with each accepted release, not with each distinct chunk. Releasing 1,
        // 1, 0 and 2 brings it from 4 to 0 while chunk 3 is still held, so the first release of
        // chunk 3 is the one that gets logged.
        release(cache, 0);
        release(cache, 2);
        EXPECT_EQ(cache.used(), 0u);
        release(cache, 3);
        EXPECT_EQ(log.count(ALREADY_RELEASED), 1);
        EXPECT_EQ(cache.used(), 0u);
    }
    log.clear();
    {
        // Not fully grown: spare nodes remain, yet every existing chunk is free.
        CloudCache cache(20 * MiB, 3);
        const u64 index = allocateOk(cache);
        release(cache, index);
        release(cache, index);
        EXPECT_EQ(log.count(ALREADY_RELEASED), 1);
        EXPECT_EQ(cache.used(), 0u);
        EXPECT_EQ(allocateOk(cache), index);
        // The next chunk is a new one, index 1. Had the refused second release put chunk 0 on the
        // free list again, 0 would be handed out twice.
        EXPECT_EQ(allocateOk(cache), 1u);
        EXPECT_EQ(cache.used(), 2u);

        // Two chunks exist, with indices 0 and 1, so 2 is the first invalid index. Both bad
        // releases are logged with their own index, which is why the full text matches once and
        // its common start twice.
        release(cache, 2);  // == created
        release(cache, ~u64(0));
        EXPECT_EQ(log.count(WRONG_COUNT + " chunk index: 2, total number of chunks 2. "), 1);
        EXPECT_EQ(log.count(WRONG_COUNT), 2);
        EXPECT_EQ(cache.used(), 2u);
    }
}

TEST(CloudCacheMemory, ChunkAccessBounds) {
    CloudCache cache(20 * MiB, 4);
    const u64 index = allocateOk(cache);
    std::vector<u8> buffer(0x200, 0x11);
    // One access and the status code it must give, 0 meaning success. Read, write and writeFrom
    // share the rows because all three must apply the same bounds.
    struct Row {
        u64 index;
        u32 offset;
        u32 length;
        u32 code;
    };
    const u32 END = u32(CHUNK_SIZE);
    // An access is accepted when its index is below created() and offset + length is at most
    // CHUNK_SIZE, so zero bytes at END are fine and one byte there is not. Rows with a length of
    // 0xFFFFFF00 must be refused before anything is copied, since the buffer holds only 0x200
    // bytes.
    const Row rows[] = {
        {index, 0, 0x200, 0},
        {index, END - 100, 100, 0},      // up to the last byte
        {index, END, 0, 0},
        {index, END - 80, 100, 1},       // 20 bytes past the end
        {index, END, 1, 1},
        {index, 0xFFFFFF00u, 0x200, 1},  // the u32 sum wraps to 0x100
        {index, 0x200, 0xFFFFFF00u, 1},
        {1, 0, 1, 1},                    // index == created
        {~u64(0), 0, 1, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.index << " " << r.offset << " " << r.length);
        const StreamStatus w = cache.write(r.index, r.offset, r.length, buffer.data());
        const StreamStatus rd = cache.read(r.index, r.offset, r.length, buffer.data());
        EXPECT_EQ(w.code, r.code);
        EXPECT_EQ(rd.code, r.code);
        // Leaves out the row with the huge length, for which the source string alone would take
        // almost 4 GiB.
        if (r.length <= 0x200) {
            std::istringstream in(std::string(r.length, 'x'));
            EXPECT_EQ(cache.writeFrom(r.index, r.offset, r.length, in).code, r.code);
        }
        // A bounds error carries only its code. The null-pointer failures below also carry a
        // message.
        if (r.code != 0) {
            EXPECT_EQ(w.message, "");
            EXPECT_EQ(rd.message, "");
        }
    }

    // Index and range are valid here, so it is the null pointer alone that makes the call fail.
    const StreamStatus noSource = cache.write(index, 0, 1, nullptr);
    EXPECT_EQ(noSource.code, vq::StreamError_IoError);
    EXPECT_EQ(noSource.message, "Failed to write to memory page file.");
    const StreamStatus noDestination = cache.read(index, 0, 1, nullptr);
    EXPECT_EQ(noDestination.code, vq::StreamError_IoError);
    EXPECT_EQ(noDestination.message, "Failed to read local page file: ");
}

TEST(CloudCacheMemory, WriteFromTakesExactlyTheLengthFromTheStream) {
    CloudCache cache(20 * MiB, 4);
    const u64 index = allocateOk(cache);
    const std::string data = pattern(1000);
    {
        // The offset of 77 makes sure that the data lands inside the chunk and not at its start,
        // and that the read uses the same offset.
        std::istringstream in(data);
        ASSERT_TRUE(cache.writeFrom(index, 77, 1000, in).ok());
        std::string back(1000, '\0');
        ASSERT_TRUE(cache.read(index, 77, 1000, back.data()).ok());
        EXPECT_TRUE(back == data);
    }
    {
        // One byte less than asked for is already a failure; the call does not report a partial
        // write as success.
        std::istringstream in(data.substr(0, 999));
        const StreamStatus st = cache.writeFrom(index, 0, 1000, in);
        EXPECT_EQ(st.code, vq::StreamError_IoError);
        EXPECT_EQ(st.message, "Failed to write to memory page file.");
    }
    {
        // A stream that throws on a short read fails the same way, without the exception.
        std::istringstream in(data.substr(0, 10));
        in.exceptions(std::ios::failbit | std::ios::eofbit);
        EXPECT_EQ(cache.writeFrom(index, 0, 1000, in).code, vq::StreamError_IoError);
    }
}

class CloudCachePageFile : public ::testing::Test {
protected:
    // openPageFile does not create its file, so the tests have to. fallocate reserves the space
    // and gives a file of exactly this size that reads as zeros.
    std::string makeFile(u64 size, const std::string& name = "page.bin") {
        const std::string path = dir.file(name);
        const auto r = qvtest::runProgram({"/usr/bin/fallocate", "-l", std::to_string(size), path});
        EXPECT_EQ(r.exitCode, 0) << r.out;
        return path;
    }
    qvtest::TempDir dir;
};

TEST_F(CloudCachePageFile, RefusedFiles) {
    // One byte too small: the file must hold at least the full size asked for, 20971520 bytes.
    const std::string small = makeFile(20 * MiB - 1);
    const auto tooSmall = CloudCache::openPageFile(small, 20 * MiB);
    EXPECT_FALSE(tooSmall.success);
    EXPECT_EQ(tooSmall.code, vq::ErrorType_OperationFailed);
    EXPECT_EQ(tooSmall.message, "Cloud page file is too small. Expected at least 20971520 bytes.");
    EXPECT_FALSE(tooSmall.value);

    const std::string missing = dir.file("missing.bin");
    const auto absent = CloudCache::openPageFile(missing, 20 * MiB);
    EXPECT_FALSE(absent.success);
    EXPECT_EQ(absent.code, vq::ErrorType_OperationFailed);
    EXPECT_EQ(absent.message, "Failed to open cloud page file " + missing +
                                  ": (Error code 0x2) No such file or directory");
    struct stat st;
    EXPECT_NE(w4::statPath(missing, &st), 0) << "the page file is never created";

    // Opening a directory for writing fails in the system call. Only the start of the message is
    // compared; rfind with position 0 is a starts-with test.
    const auto directory = CloudCache::openPageFile(dir.path(), 20 * MiB);
    EXPECT_EQ(directory.message.rfind("Failed to open cloud page file " + dir.path() + ": ", 0), 0u)
        << directory.message;
}

TEST_F(CloudCachePageFile, ChunksAreTheFilesBytesAndOutliveThePool) {
    // Two MiB more than the cache asks for. The chunks take up the first 20 MiB, and the rest lets
    // the size check at the end show that the file is not cut down to the chunks.
    const std::string path = makeFile(22 * MiB);
    // Leftovers of an earlier run: chunk 0 must still be handed out zeroed.
    {
        w4::File f;
        ASSERT_TRUE(f.open(path, w4::File::Access_ReadWrite, w4::File::Disposition_OpenExisting));
        const std::string junk(4096, '\x7F');
        // Covers bytes 100 to 4195 of the file, all within chunk 0. The last check of the test
        // expects zeros at the same place.
        ASSERT_TRUE(f.writeAt(100, junk.data(), junk.size()));
    }
    const std::string data = pattern(3000);
    {
        qvtest::LogCapture log(DEBUG_LEVELS);
        auto opened = CloudCache::openPageFile(path, 20 * MiB);
        ASSERT_TRUE(opened.success) << opened.message;
        CloudCache& cache = *opened.value;
        EXPECT_TRUE(cache.isPageFile());
        EXPECT_EQ(cache.chunkCount(), 4u);
        // Unlike the memory cache, which creates chunks on demand, a page file has all its chunks
        // from the start.
        EXPECT_EQ(cache.created(), 4u);
        // A page file never grows, whatever the per-upload count.
        cache.setPerUploadChunkCount(100);
        for (u64 i = 0; i < 4; ++i)
            EXPECT_EQ(allocateOk(cache), i);
        u64 index = 0;
        EXPECT_EQ(cache.allocate(&index).message, "File cache is full.");
        EXPECT_TRUE(chunkIsZero(cache, 0));
        ASSERT_TRUE(cache.write(2, 100, u32(data.size()), data.data()).ok());
        EXPECT_EQ(log.count("File cache increased"), 0);

        for (u64 i = 0; i < 4; ++i)
            release(cache, i);
        EXPECT_EQ(log.count(ALREADY_RELEASED), 0);
        // All four chunks are free by now, so a further release is recognised as a mistake and
        // must not disturb the order: chunk 3, released last, is still handed out first.
        release(cache, 0);
        EXPECT_EQ(log.count(ALREADY_RELEASED), 1);
        EXPECT_EQ(cache.used(), 0u);
        EXPECT_EQ(allocateOk(cache), 3u);
    }
    // The cache was destroyed with the scope above, so this reads what it left on disk.
    const std::string file = qvtest::readFile(path);
    ASSERT_EQ(file.size(), 22 * MiB) << "the file stays, its size unchanged";
    // Chunk i starts at i * CHUNK_SIZE in the file, so what was written to chunk 2 at offset 100
    // is found at byte 10485860.
    EXPECT_TRUE(file.compare(2 * CHUNK_SIZE + 100, data.size(), data) == 0);
    EXPECT_TRUE(file.compare(100, 4096, std::string(4096, '\0')) == 0);
}

// A data set of `size` bytes written over the given cache chunks, in the indices' order.
void writeAcross(CloudCache& cache, const std::vector<u64>& indices, const std::string& data) {
    // Piece c of the data goes to the start of chunk indices[c], so the caller must pass at least
    // as many indices as there are pieces. For 2 * CHUNK_SIZE + 1 bytes n is CHUNK_SIZE twice and
    // then 1; what lies behind a short last piece keeps its old bytes.
    for (u64 c = 0; c * CHUNK_SIZE < data.size(); ++c) {
        const u64 n = std::min<u64>(CHUNK_SIZE, data.size() - c * CHUNK_SIZE);
        ASSERT_TRUE(cache.write(indices[c], 0, u32(n), data.data() + c * CHUNK_SIZE).ok());
    }
}

// Reads to the end in pieces of the given sizes, cycling.
std::string readInPieces(std::istream& in, const std::vector<size_t>& sizes) {
    std::string out;
    // Large enough for the largest piece. The list must not be empty and needs a size above 0, or
    // the loop below would never reach the end of the stream.
    std::vector<char> buffer(*std::max_element(sizes.begin(), sizes.end()));
    for (size_t i = 0;; ++i) {
        in.read(buffer.data(), std::streamsize(sizes[i % sizes.size()]));
        out.append(buffer.data(), size_t(in.gcount()));
        // A short read sets the fail bit, but its bytes count, so they are appended before this
        // check. If the data ends exactly with a piece, the stream is still good and the next
        // read, with 0 bytes, ends the loop.
        if (!in)
            return out;
    }
}

class ScatterGather : public ::testing::Test {
protected:
    // Chunks taken out of order, so that the part's order comes from the index array.
    void SetUp() override {
        for (int i = 0; i < 5; ++i)
            allocateOk(cache);
    }
    CloudCache cache{40 * MiB, 8};
    // The part's first chunk is cache chunk 3, then 0, then 4, which allows data sets of up to 15
    // MiB. A reader that walked the cache in index order would return the wrong bytes.
    const std::vector<u64> indices{3, 0, 4};
};

TEST_F(ScatterGather, ReadsSizesAroundChunkBoundaries) {
    const u64 sizes[] = {1, CHUNK_SIZE - 1, CHUNK_SIZE, CHUNK_SIZE + 1, 2 * CHUNK_SIZE + 1,
                         3 * CHUNK_SIZE};
    for (const u64 size : sizes) {
        SCOPED_TRACE(size);
        const std::string data = pattern(size);
        writeAcross(cache, indices, data);
        // Rounds up: CHUNK_SIZE bytes need one chunk, CHUNK_SIZE + 1 need two.
        const u64 chunks = (size + CHUNK_SIZE - 1) / CHUNK_SIZE;
        ScatterGatherStreamBuf buf(&cache, indices.data(), chunks, size);
        std::istream in(&buf);
        // The odd piece sizes do not divide the chunk size, so single reads run across chunk
        // boundaries, and the piece of about 3 MiB moves the boundary to a different place within
        // the reads each time.
        const std::string got = readInPieces(in, {4093, 1, 65537, 3 * 1048576 + 5});
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
        EXPECT_EQ(buf.sgetc(), std::char_traits<char>::eof());
    }
}

TEST_F(ScatterGather, TheLastChunkEndsInEndOfFile) {
    const u64 size = 2 * CHUNK_SIZE + 1;
    writeAcross(cache, indices, pattern(size));
    ScatterGatherStreamBuf buf(&cache, indices.data(), 3, size);
    std::vector<char> piece(CHUNK_SIZE);
    EXPECT_EQ(buf.sgetn(piece.data(), std::streamsize(CHUNK_SIZE)), std::streamsize(CHUNK_SIZE));
    EXPECT_EQ(buf.sgetn(piece.data(), std::streamsize(CHUNK_SIZE)), std::streamsize(CHUNK_SIZE));
    EXPECT_EQ(piece[0], patternByte(CHUNK_SIZE));
    // A whole chunk is asked for but one byte is left. The stream's size ends the read, not the
    // end of the third chunk, which has zeros behind that byte.
    EXPECT_EQ(buf.sgetn(piece.data(), std::streamsize(CHUNK_SIZE)), 1);
    EXPECT_EQ(piece[0], patternByte(2 * CHUNK_SIZE));
    EXPECT_EQ(buf.sbumpc(), std::char_traits<char>::eof());
}

TEST_F(ScatterGather, Seeks) {
    qvtest::LogCapture log;  // the read-pointer check must stay quiet
    const u64 size = 2 * CHUNK_SIZE + 12345;
    const std::string data = pattern(size);
    writeAcross(cache, indices, data);
    ScatterGatherStreamBuf buf(&cache, indices.data(), 3, size);
    std::istream in(&buf);
    const auto rest = [&](u64 from) { return data.substr(from); };

    EXPECT_TRUE(readInPieces(in, {777, 5 * 1048576 + 3}) == data);
    // Read to the end, then from the start again: what the S3 client does on every attempt.
    in.clear();
    in.seekg(0);
    ASSERT_TRUE(in);
    EXPECT_TRUE(readInPieces(in, {1 << 20}) == data);

    in.clear();
    in.seekg(std::streamoff(CHUNK_SIZE + 777));
    EXPECT_EQ(u64(in.tellg()), CHUNK_SIZE + 777) << "seekoff(0, cur) in the second chunk";
    // Steps back over a boundary: 777 - 1000 = -223, so the position moves from the second chunk
    // into the first, which has to become the current one again.
    in.seekg(-1000, std::ios::cur);
    EXPECT_EQ(u64(in.tellg()), CHUNK_SIZE - 223);
    EXPECT_TRUE(readInPieces(in, {100, 9999}) == rest(CHUNK_SIZE - 223));

    // At a window's end, before the next underflow.
    in.clear();
    in.seekg(0);
    std::vector<char> chunk(CHUNK_SIZE);
    in.read(chunk.data(), std::streamsize(CHUNK_SIZE));
    EXPECT_EQ(u64(in.tellg()), CHUNK_SIZE);
    // get() returns the byte as 0 to 255, while a plain char can be negative: this byte is 158, or
    // -98 as a signed char. Without the cast the comparison would fail.
    EXPECT_EQ(in.get(), (unsigned char) patternByte(CHUNK_SIZE));

    in.seekg(-5, std::ios::end);
    EXPECT_EQ(u64(in.tellg()), size - 5);
    EXPECT_TRUE(readInPieces(in, {3}) == rest(size - 5));

    // The end itself is no position; neither is anything outside [0, size) or the put side.
    // A refused seek leaves the read position where it was.
    in.clear();
    in.seekg(std::streamoff(size - 3));
    EXPECT_EQ(in.get(), (unsigned char) patternByte(size - 3));
    // These go to the buffer directly, so that the -1 itself is seen and the stream stays good for
    // the tellg and get that follow.
    EXPECT_EQ(buf.pubseekpos(std::streampos(std::streamoff(size))), std::streampos(-1));
    EXPECT_EQ(buf.pubseekoff(0, std::ios::end), std::streampos(-1));
    EXPECT_EQ(buf.pubseekoff(-1, std::ios::beg), std::streampos(-1));
    EXPECT_EQ(buf.pubseekpos(0, std::ios::out), std::streampos(-1));
    EXPECT_EQ(buf.pubseekoff(0, std::ios::cur, std::ios::out), std::streampos(-1));
    EXPECT_EQ(u64(in.tellg()), size - 2);
    EXPECT_EQ(in.get(), (unsigned char) patternByte(size - 2));
    EXPECT_EQ(log.size(), 0u) << log.text();
}

TEST_F(ScatterGather, ASizeBeyondItsChunksEndsAtTheLastOne) {
    writeAcross(cache, indices, pattern(CHUNK_SIZE));
    // The size promises two chunks but the array names only one. Reading stops after that chunk,
    // and a seek to CHUNK_SIZE is refused although it lies below the given size.
    const u64 one[] = {indices[0]};
    ScatterGatherStreamBuf buf(&cache, one, 1, 2 * CHUNK_SIZE);
    std::vector<char> all(2 * CHUNK_SIZE);
    EXPECT_EQ(buf.sgetn(all.data(), std::streamsize(all.size())), std::streamsize(CHUNK_SIZE));
    EXPECT_EQ(buf.pubseekpos(std::streamoff(CHUNK_SIZE)), std::streampos(-1));
}

TEST_F(ScatterGather, PutObjectBodyFromChunksReadsBackEqual) {
    qvtest::TempDir dir;
    const std::string bucket = "qvtest";
    qvtest::S3rver server(dir.path(), bucket);
    ASSERT_TRUE(server.ok()) << qvtest::readFile(server.logPath());
    qvtest::PrintFileOnFailure printLog(server.logPath());
    vq::s3::ClientConfiguration config;
    config.scheme = "http";
    config.endpointOverride = server.endpoint();
    // Puts the bucket into the path of the URL instead of the host name, as the local endpoint has
    // no host name for each bucket.
    config.useVirtualAddressing = false;
    vq::s3::Client client(config, {"S3RVER", "S3RVER", ""});

    // Two full chunks and 2097153 bytes of the third, so the body crosses both boundaries and ends
    // inside a chunk.
    const u64 size = 12 * MiB + 1;
    const std::string data = pattern(size);
    writeAcross(cache, indices, data);
    ScatterGatherStreamBuf buf(&cache, indices.data(), 3, size);
    std::istream body(&buf);
    // The same stream twice: the second request starts it again from its first byte.
    for (const std::string key : {"a/part.bin", "b/part.bin"}) {
        // The length is passed along with the stream and must match the buffer's size. The body
        // stream is not rewound here between the rounds, so the client has to do it.
        const auto put = client.putObject({bucket, key, {&body, size}, ""});
        ASSERT_TRUE(put.isSuccess()) << vq::s3::awsErrorText(put.error());
        const auto got = client.getObject({bucket, key, std::nullopt, {}});
        ASSERT_TRUE(got.isSuccess()) << vq::s3::awsErrorText(got.error());
        EXPECT_EQ(got.result().body.size(), size);
        EXPECT_TRUE(got.result().body == data) << key;
    }
}

} // namespace
