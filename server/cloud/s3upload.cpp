// The S3 manager's side of uploads into S3 roots: making an upload, taking received bytes into
// cache chunks, and the request bodies that run on the pool.
#include <algorithm>

#include "arch/log.h"
#include "server/cloud/cloudoptions.h"
#include "server/cloud/multipartupload.h"
#include "server/cloud/s3manager.h"
#include "server/cloud/uploadfile.h"
#include "server/cloud/uploadtransfer.h"

namespace vq {

namespace {

constexpr u64 kMaxFileSize = 5497558138880ull;  // 5 TiB
constexpr u64 kMaxPartSize = 5368709120ull;     // 5 GiB

// A null list counts as empty, so a source may leave either list out. Entries of other storage
// types are not counted.
u64 cloudEntries(const std::vector<ResolvedPath>* list)
{
    if (!list)
        return 0;
    return u64(std::count_if(list->begin(), list->end(), [](const ResolvedPath& p) {
        return p.storageType() == PathType_S3;
    }));
}

// A request body for an upload that is over.
RequestHandlerResult invalidUpload() { return RequestHandlerResult("Invalid upload", ErrorType_OperationFailed); }

// The request bodies that do new work for a single file test this first, so one that was queued
// before the upload ended sends nothing.
bool uploadIsOver(const std::shared_ptr<s3::UploadTransfer>& upload)
{
    return upload->pendingCount.load(std::memory_order_acquire) <= 0;
}

// The part limit at which new parts are refused: 4/5 of the per-upload chunk count.
u32 newPartLimit(u32 limit) { return u32((u64(limit) * 4) / 5); }

} // namespace

// Counts the entries the upload has to settle and queues one request for all the empty files and
// directories. With 3 files, 2 empty S3 files and 1 empty S3 directory, entryCount is 6 and
// fileCount 3. *upload is set only on success; on failure the caller's pointer stays as it was.
StreamStatus S3Manager::createUpload(const s3::UploadSource& source,
                                     std::shared_ptr<s3::UploadTransfer>* upload,
                                     s3::UploadOwner* owner)
{
    const u64 fileCount = source.cloudFileCount;
    const u64 entryCount = fileCount + cloudEntries(source.emptyFiles) + cloudEntries(source.emptyDirs);
    auto made = std::make_shared<s3::UploadTransfer>(source.user, entryCount, fileCount,
                                                     source.fileEntryCount, owner);
    if (entryCount > fileCount) {
        // The source holds only pointers to these lists, while the queued body may run after this
        // call has returned, so it captures copies. It also captures a shared pointer that keeps
        // the upload alive until then.
        const std::vector<ResolvedPath> emptyFiles = source.emptyFiles ? *source.emptyFiles
                                                                       : std::vector<ResolvedPath>();
        const std::vector<ResolvedPath> emptyDirs = source.emptyDirs ? *source.emptyDirs
                                                                     : std::vector<ResolvedPath>();
        const u64 fileEntries = source.fileEntryCount;
        const std::shared_ptr<s3::UploadTransfer> body = made;
        if (!submitRequest(mRequestProcessor, RequestData<void>::create(),
                           [body, emptyFiles, emptyDirs, fileEntries] {
                               return createEmptyObjectsTask(body, emptyFiles, emptyDirs,
                                                             fileEntries);
                           })) {
            // Nobody else holds it: it goes without reaching anyone.
            made->setOwner(nullptr);
            return StreamStatus(StreamError_Resources);
        }
    }
    *upload = std::move(made);
    return StreamStatus();
}

// Puts one received block of a file into cache chunks, then reports the range to the file. The
// first block of a file also creates its UploadFile and starts the multipart upload. Errors that
// arise here carry fileIndex so that the caller can tell which file failed; an upload that is
// already over answers with its final status instead.
StreamStatus S3Manager::writeUploadData(const std::shared_ptr<s3::UploadTransfer>& upload,
                                        const ResolvedPath& entry, u64 pathHash, u64 fileSize,
                                        u64 position, u32 count, const u8* data, u64 fileIndex)
{
    QV_CHECK(count <= s3::CHUNK_SIZE);
    if (!upload)
        return StreamStatus(StreamError_Sandbox, "Unknown transfer.", fileIndex);
    if (upload->pendingCount.load(std::memory_order_acquire) < 1)
        return upload->finalStatus();
    if (fileSize > kMaxFileSize)
        return StreamStatus(StreamError_Sandbox, "File is too big.", fileIndex);
    if (!mCloudCache)
        return StreamStatus(StreamError_Resources, "Failed to prepare file storage.", fileIndex);

    bool created = false;
    bool done = false;
    const boost::intrusive_ptr<s3::UploadFile> file =
        upload->acquireFile(entry, pathHash, fileSize, fileIndex, mCloudCache.get(),
                            &mRequestProcessor, &created, &done);
    // No file is not always an error: with done set there is nothing left to write for this entry,
    // and the block is accepted and dropped.
    if (!file)
        return done ? StreamStatus()
                    : StreamStatus(StreamError_Resources, "Failed to prepare file storage.", fileIndex);
    // The part layout is known only once the file exists, so its limits are checked here, once per
    // file and before the multipart upload is started.
    if (created) {
        if (file->partSize() > kMaxPartSize || file->partCount() > s3::MAX_PARTS)
            return StreamStatus(StreamError_Sandbox, "File is too big.", fileIndex);
        StreamStatus status = s3::UploadFile::startMultipart(upload, file, fileIndex);
        if (!status.ok()) {
            status.fileIndex = fileIndex;
            return status;
        }
    }

    // One block's share of one file spans at most two chunks.
    u64 at = position;
    const u8* from = data;
    u32 left = count;
    while (left > 0) {
        // Writing C for CHUNK_SIZE, position C - 10 with count 30 puts 10 bytes at the end of
        // chunk 0, then 20 bytes at offset 0 of chunk 1.
        const u64 chunk = at / s3::CHUNK_SIZE;
        const u32 offset = u32(at % s3::CHUNK_SIZE);
        const u32 m = u32(std::min<u64>(s3::CHUNK_SIZE - offset, left));
        u64 index = 0;
        StreamStatus status = prepareUploadChunk(*file, *upload, chunk, &index);
        if (!status.ok()) {
            status.fileIndex = fileIndex;
            return status;
        }
        status = mCloudCache->write(index, offset, m, from);
        if (!status.ok()) {
            status.fileIndex = fileIndex;
            // An I/O error ends the call unless markCacheWriteFailure answers true. In that case
            // the loop goes on, and the bytes are still counted by addBytes below.
            if (status.code != StreamError_IoError || !upload->markCacheWriteFailure(status))
                return status;
        }
        at += m;
        from += m;
        left -= m;
    }

    // Reached only after every piece has been through the cache write, so a block that returned
    // early is never counted.
    StreamStatus status = s3::UploadFile::addBytes(position, count, upload, file, fileIndex);
    if (!status.ok())
        status.fileIndex = fileIndex;
    return status;
}

// Finds the cache slot of a chunk, allocating slots for the whole part around it when the chunk
// has none. Later chunks of that part then hit the lookup at the top, which comes before the limit
// test, so a part already begun can still be filled when the cache is refusing new ones.
StreamStatus S3Manager::prepareUploadChunk(s3::UploadFile& file, s3::UploadTransfer& upload,
                                           u64 chunk, u64* index)
{
    if (const auto it = file.chunks.find(chunk); it != file.chunks.end()) {
        *index = it->second;
        return StreamStatus();
    }
    const u32 limit = s3::CloudOptions::perUploadChunkCount.load(std::memory_order_relaxed);
    // Tested once per part and before allocating, so a part admitted just below the limit may
    // carry chunksHeld past it.
    if (upload.chunksHeld >= newPartLimit(limit)) {
        upload.cacheFull.store(true, std::memory_order_relaxed);
        return StreamStatus(StreamError_CacheFull, "Upload cache is full.");
    }
    const u64 partSize = file.partSize();
    // Finds the part that holds the chunk and its first and last chunk, both inclusive. With 4
    // chunks to a part, chunk 5 gives p = 1 and first = 4. A full part gives last = 7, and a final
    // part of one and a half chunks gives last = 5. Without the - 1 a full part would reach into
    // the next one.
    const u32 p = u32(chunk * s3::CHUNK_SIZE / partSize);
    const u64 first = u64(p) * partSize / s3::CHUNK_SIZE;
    const u64 last = (u64(p) * partSize + file.partLength(p) - 1) / s3::CHUNK_SIZE;
    QV_CHECK_MSG(chunk >= first && chunk <= last, "index >= range.start && index <= range.end");

    for (u64 number = first; number <= last; ++number) {
        u64 made = 0;
        StreamStatus status = allocateChunk(&made);
        if (!status.ok()) {
            // Roll the part back: its chunks come together or not at all.
            u64 given = 0;
            {
                // Releasing needs the cache mutex, held here over the whole loop. erase returns
                // the next entry, which keeps the iterator valid, and the allocation that failed
                // has no entry to remove.
                w4::MutexLock lock(mCloudCache->mutex());
                for (auto it = file.chunks.lower_bound(first);
                     it != file.chunks.end() && it->first <= last;) {
                    mCloudCache->release(it->second);
                    it = file.chunks.erase(it);
                    ++given;
                }
            }
            // Clamped because the counter is unsigned: 7 held and 3 given back leaves 4, while 2
            // held and 3 given back leaves 0 instead of wrapping.
            upload.chunksHeld = upload.chunksHeld > given ? u32(upload.chunksHeld - given) : 0;
            if (upload.cacheFull.load(std::memory_order_relaxed) && upload.chunksHeld < limit)
                upload.cacheFull.store(false, std::memory_order_relaxed);
            upload.allocationFailed.store(true, std::memory_order_relaxed);
            return status;
        }
        // The new slot is not in the map in this case, so nothing else would release it.
        if (!file.chunks.emplace(number, made).second) {
            w4::MutexLock lock(mCloudCache->mutex());
            mCloudCache->release(made);
            return StreamStatus(StreamError_Resources, "Failed to prepare block cache.");
        }
        // Cleared by each success, so the flag reflects the latest allocation attempt.
        upload.allocationFailed.store(false, std::memory_order_relaxed);
        ++upload.chunksHeld;
    }
    const auto it = file.chunks.find(chunk);
    if (it == file.chunks.end())
        return StreamStatus(StreamError_Resources,
                            "Failed to prepare block cache: block not initialized.");
    *index = it->second;
    return StreamStatus();
}

// ---- request bodies ------------------------------------------------------------------------

RequestHandlerResult S3Manager::createMultipartUploadTask(
    const boost::intrusive_ptr<s3::UploadFile>& file,
    const std::shared_ptr<s3::UploadTransfer>& upload, u64 fileIndex)
{
    if (uploadIsOver(upload))
        return invalidUpload();
    // Given up before it ran: nothing to make, nothing to report.
    if (file->abandoned())
        return RequestHandlerResult();
    // The request runs while the arguments are evaluated, and its status goes to the upload. The
    // handler result stays a plain success even when S3 refused the request.
    upload->reportStep(file->createMultipartUpload(), fileIndex, file.get());
    return RequestHandlerResult();
}

// chunks is a bare pointer that is neither copied nor freed here, so the array has to stay valid
// until the call returns.
RequestHandlerResult S3Manager::uploadPartTask(const boost::intrusive_ptr<s3::UploadFile>& file,
                                               const std::shared_ptr<s3::UploadTransfer>& upload,
                                               u32 partIndex, u64 partBytes, const u64* chunks,
                                               u64 fileIndex)
{
    if (uploadIsOver(upload))
        return invalidUpload();
    upload->reportStep(file->uploadPart(partIndex, partBytes, chunks), fileIndex, file.get());
    return RequestHandlerResult();
}

// Completing is the file's last request, so the outcome goes to reportFileDone and not to
// reportStep.
RequestHandlerResult S3Manager::completeMultipartUploadTask(
    const boost::intrusive_ptr<s3::UploadFile>& file,
    const std::shared_ptr<s3::UploadTransfer>& upload, u64 fileIndex)
{
    if (uploadIsOver(upload))
        return invalidUpload();
    upload->reportFileDone(file.get(), file->completeMultipartUpload(), fileIndex);
    return RequestHandlerResult();
}

RequestHandlerResult S3Manager::abortMultipartUploadTask(
    const boost::intrusive_ptr<s3::UploadFile>& file,
    const std::shared_ptr<s3::UploadTransfer>& upload, u64 fileIndex)
{
    // Runs also for an upload that is over: its end aborts what it leaves behind.
    upload->reportAbort(file.get(), file->abortMultipartUpload(), fileIndex);
    return RequestHandlerResult();
}

// The route without a multipart upload: one request carries the whole object, so its outcome
// already finishes the file.
RequestHandlerResult S3Manager::putObjectTask(const boost::intrusive_ptr<s3::UploadFile>& file,
                                              const std::shared_ptr<s3::UploadTransfer>& upload,
                                              const u64* chunks, u64 fileIndex)
{
    if (uploadIsOver(upload))
        return invalidUpload();
    upload->reportFileDone(file.get(), file->putObject(chunks), fileIndex);
    return RequestHandlerResult();
}

// Has no test for an upload that is over. createEmptyObjects fills leftOver, and it is reported
// together with the status, so entries not dealt with can still be accounted for.
RequestHandlerResult S3Manager::createEmptyObjectsTask(
    const std::shared_ptr<s3::UploadTransfer>& upload,
    const std::vector<ResolvedPath>& emptyFiles, const std::vector<ResolvedPath>& emptyDirs,
    u64 fileEntryCount)
{
    u64 leftOver = 0;
    const StreamStatus status =
        upload->createEmptyObjects(emptyFiles, emptyDirs, fileEntryCount, &leftOver);
    upload->reportEmptyObjects(status, leftOver);
    return RequestHandlerResult();
}

} // namespace vq
