// The S3 manager's ranged downloads: stream blocks served from cloud-cache chunks that ranged
// GETs fill on the "S3 comm" pool.
#include <algorithm>

#include "arch/log.h"
#include "server/cloud/clientcache.h"
#include "server/cloud/downloadcache.h"
#include "server/cloud/s3client.h"
#include "server/cloud/s3manager.h"
#include "server/framework/request.h"

namespace vq {

namespace {

constexpr u64 BLOCK = 256;
const char* const DATA_PENDING = "Data is pending.";
const char* const WRITE_FAILED = "Failed to write to memory page file.";

u32 chunkStart(u32 block) { return block - block % s3::CHUNK_BLOCKS; }

u64 fileIndexAt(const s3::DownloadStream& stream, u64 position)
{
    s3::DownloadStream::Segment segment;
    return stream.segmentAt(position, &segment) ? segment.fileIndex : NO_FILE_INDEX;
}

} // namespace

StreamStatus S3Manager::readBlock(u64 streamId, s3::DownloadStream& stream, u32 block,
                                  u8* destination, u64* readyDelay)
{
    if (!mDownloadCache)
        return StreamStatus(StreamError_Resources);
    const u32 first = chunkStart(block);
    s3::DownloadChunk::Ptr chunk;
    StreamStatus status = mDownloadCache->find(streamId, first, chunk);
    if (!status.ok())
        return status;
    if (!chunk)
        return startChunkDownload(streamId, stream, block);

    if (readyDelay)
        *readyDelay = chunk->firstReadTime() - chunk->readyTime();
    const u64 position = u64(block) * BLOCK;
    const u64 size = stream.downloadSize();
    const u32 length = position < size ? u32(std::min(BLOCK, size - position)) : 0;
    status = chunk->cache()->read(chunk->chunkIndex(), u32(block - first) * u32(BLOCK), length,
                                  destination);
    if (!status.ok())
        status.fileIndex = fileIndexAt(stream, position);
    return status;
}

void S3Manager::prefetch(u64 streamId, s3::DownloadStream& stream, u32 block, u32 window)
{
    if (!mDownloadCache)
        return;
    // In 64 bits throughout: block + window chunks passes 2^32 near a long stream's end, and
    // a u32 chunk start stepping past it would wrap to the stream's first chunks.
    const u64 blocks = (stream.downloadSize() + BLOCK - 1) / BLOCK;
    if (block >= blocks)
        return;
    const u64 reach = u64(block) + u64(std::max(window, 1u)) * s3::CHUNK_BLOCKS;
    const u64 last = std::min({reach, blocks - 1, u64(UINT32_MAX)});
    // Called before every block: the chunks already there are passed under one lock, and
    // the lock is let go only to start a missing one.
    for (u64 c = chunkStart(block); c <= last;) {
        u64 missing = s3::DownloadCache::NO_BLOCK;
        StreamStatus status = mDownloadCache->firstUncached(streamId, c, last, &missing);
        if (!status.ok() || missing == s3::DownloadCache::NO_BLOCK)
            return;
        status = startChunkDownload(streamId, stream, u32(missing));
        if (!status.ok() && status.code != StreamError_NotReady)
            return;
        c = missing + s3::CHUNK_BLOCKS;
    }
}

StreamStatus S3Manager::startChunkDownload(u64 streamId, s3::DownloadStream& stream, u32 block)
{
    if (!mDownloadCache)
        return StreamStatus(StreamError_Resources);
    const u32 first = chunkStart(block);
    u64 index = s3::DownloadChunk::NO_CHUNK;
    StreamStatus status = allocateChunk(&index);
    if (status.code == StreamError_CacheFull)
        return StreamStatus(StreamError_NotReady, DATA_PENDING);
    if (!status.ok()) {
        status.fileIndex = fileIndexAt(stream, u64(block) * BLOCK);
        return status;
    }

    const s3::DownloadChunk::Ptr chunk =
        s3::DownloadChunk::create(mCloudCache.get(), index, streamId, first);
    // Holds the pieces back until the chunk is in the cache with its full count: none may
    // finish before.
    const boost::intrusive_ptr<RequestGate> gate = RequestGate::create(1);
    const u64 size = stream.downloadSize();
    const bool skipFailed = stream.skipsFailedFiles();
    const User::Ptr user = stream.downloadUser();
    u64 position = u64(first) * BLOCK;
    u64 filled = 0;
    u64 pieces = 0;
    while (position < size && filled < s3::CHUNK_SIZE) {
        s3::DownloadStream::Segment segment;
        u64 offset = 0;
        u64 length = 0;
        if (stream.segmentAt(position, &segment) && segment.path) {
            offset = position - segment.startPosition + segment.startOffset;
            if (offset < segment.fileSize)
                length = std::min({size - position, s3::CHUNK_SIZE - filled,
                                   segment.fileSize - offset});
        }
        if (length == 0) {
            // A manifest whose files do not cover its size: stop rather than walk in place.
            status = StreamStatus(StreamError_OffsetOutOfRange, "", segment.fileIndex);
            break;
        }
        if (segment.path->storageType() != PathType_S3) {
            status = StreamStatus(StreamError_Sandbox, "Invalid sandbox type", segment.fileIndex);
            break;
        }
        if (!stream.isDownloadFileFailed(segment.fileIndex)) {
            s3::DownloadPiece piece{*segment.path, user, segment.fileSize, offset,
                                    u32(length), u32(filled), chunk, mDownloadCache.get(),
                                    segment.fileIndex, skipFailed, stream.downloadLink()};
            if (!submitRequest(mRequestProcessor, RequestData<void>::create(),
                               [this, piece]() mutable { return downloadChunkTask(piece); },
                               gate.get())) {
                status = StreamStatus(StreamError_Resources);
                break;
            }
            ++pieces;
        }
        position += length;
        filled += length;
    }

    if (!status.ok()) {
        // Not in the cache yet: only its result is set, so that pieces parked so far find it
        // settled; they are dropped unrun anyway.
        mDownloadCache->failChunk(chunk, status);
        (void)mRequestProcessor.cancelGate(gate.get());
        return status;
    }
    mDownloadCache->insert(chunk, pieces);
    (void)mRequestProcessor.releaseGate(gate.get());
    return StreamStatus(StreamError_NotReady, s3::DOWNLOAD_NOT_READY);
}

Response S3Manager::runChunkDownload(s3::DownloadPiece& piece)
{
    if (piece.chunk->pending() <= 0)
        return Response("Download already complete", ErrorType_OperationFailed);
    StreamStatus status = downloadRange(piece.path, piece.fileSize, piece.offset, piece.length,
                                        *piece.chunk, piece.chunkOffset);
    if (status.ok()) {
        piece.cache->completePiece(piece.chunk);
        return Response();
    }
    status.fileIndex = piece.fileIndex;
    if (piece.skipFailedFiles && status.code == StreamError_IoError) {
        // The chunk still becomes ready; the failed file's bytes go unused.
        (void)piece.stream->markFailed(piece.fileIndex, status);
        piece.cache->completePiece(piece.chunk);
    } else {
        piece.cache->failChunk(piece.chunk, status);
    }
    // The failure travels in the chunk, not in the request.
    return Response();
}

StreamStatus S3Manager::downloadRange(const ResolvedPath& path, u64 objectSize, u64 offset,
                                      u32 length, s3::DownloadChunk& chunk, u32 chunkOffset)
{
    const Outcome<std::string> key = s3::objectKeyFor(path);
    if (!key.success)
        return StreamStatus(StreamError_Sandbox, key.message);
    if (!key.value.empty() && key.value.back() == '/')
        return StreamStatus(StreamError_Sandbox, "Cannot download directory objects.");
    // In 64 bits: an offset near 2^64 plus a length must not wrap below the object's size.
    if (offset > objectSize || length > objectSize - offset ||
        u64(chunkOffset) + length > s3::CHUNK_SIZE)
        return StreamStatus(StreamError_OffsetOutOfRange);
    if (length == 0)
        return StreamStatus();

    const s3::ClientHandle client = s3::ClientCache::get(path.root->spec.s3);
    s3::CloudCache& cache = *chunk.cache();
    const u64 index = chunk.chunkIndex();
    u64 written = 0;
    bool overflow = false;
    StreamStatus writeStatus;
    s3::GetObjectRequest request;
    request.bucket = path.root->spec.s3.bucketName;
    request.key = key.value;
    request.range = s3::ByteRange{offset, offset + length - 1};
    // The body goes straight into the chunk: a store that sends more than the range (a whole
    // object for a ranged request) must not pass for the range.
    request.sink = [&](const char* data, size_t size) {
        if (size > length - written) {
            overflow = true;
            return false;
        }
        writeStatus = cache.write(index, chunkOffset + u32(written), u32(size), data);
        if (!writeStatus.ok())
            return false;
        written += size;
        return true;
    };
    const s3::Outcome<s3::GetObjectResult> got = client->getObject(request);
    if (!writeStatus.ok())
        return writeStatus;
    if (overflow)
        return StreamStatus(StreamError_IoError, WRITE_FAILED);
    if (!got.isSuccess())
        return StreamStatus(StreamError_IoError, s3::awsErrorText(got.error()));
    if (written != length)
        return StreamStatus(StreamError_IoError, WRITE_FAILED);
    return StreamStatus();
}

RequestHandlerResult S3Manager::downloadChunkTask(s3::DownloadPiece& piece)
{
    return runChunkDownload(piece);
}

} // namespace vq
