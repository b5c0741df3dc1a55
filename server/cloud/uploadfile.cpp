/*
 * Carries a received file to S3 as one put or as a multipart upload, with retries around each
 * request. For a multipart file startMultipart has to come before addBytes, which needs its gates;
 * once a part's bytes are all counted, addBytes takes its chunks out of the map and posts them to
 * the pool with a request. The operations pass results on through members, mUploadId from the
 * creation and mCompletedParts from the parts, and open gates only after those are set.
 * abandonMultipart and the creation settle between them which side gets the abort sent.
 */
#include "server/cloud/uploadfile.h"

#include <algorithm>
#include <chrono>
#include <istream>
#include <thread>

#include "arch/log.h"
#include "server/cloud/cloudoptions.h"
#include "server/cloud/s3manager.h"
#include "server/cloud/scattergather.h"
#include "server/cloud/uploadtransfer.h"

namespace vq::s3 {

namespace {

void realSleep(u32 ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Atomic because operations on several pool threads may read it while it is being replaced.
std::atomic<UploadFile::SleepFn> sRetrySleep{&realSleep};

constexpr const char* kContentType = "binary/octet-stream";

// An answer that may have been lost after the store acted on the request.
bool mayHaveBeenCarriedOut(const Error& error)
{
    return error.httpCode < 0 || error.httpCode >= 500;
}

std::string keyOf(const ResolvedPath& entry)
{
    vq::Outcome<std::string> key = objectKeyFor(entry);
    return key.success ? key.value : std::string();
}

} // namespace

void UploadFile::setRetrySleepForTest(SleepFn sleep)
{
    sRetrySleep.store(sleep ? sleep : &realSleep);
}

// mRoot only points at the specification inside the entry's root, so that root has to stay alive
// for as long as bucket() is used. The part layout is worked out once here, and every later split
// of the file relies on it.
UploadFile::UploadFile(const ResolvedPath& entry, u64 pathKey_, User::Ptr user, u64 fileSize,
                       CloudCache* cache, RequestProcessor* processor, ClientHandle client)
    : pathKey(pathKey_), mKey(keyOf(entry)), mRoot(entry.root ? &entry.root->spec : nullptr),
      mUser(std::move(user)), mCache(cache), mProcessor(processor), mClient(std::move(client)),
      mFileSize(fileSize)
{
    const PartLayout layout = computePartLayout(fileSize);
    mPartSize = layout.partSize;
    mPartCount = layout.partCount;
    partBytes.assign(mPartCount, 0);
    // One slot per part, allocated up front, so that parts finishing at the same time on different
    // threads write to different elements and need no lock.
    if (mPartCount > 1)
        mCompletedParts = std::make_unique<CompletedPart[]>(mPartCount);
}

UploadFile::~UploadFile()
{
    if (mPartCount > 1) {
        // Nothing parked can hold this file any more; what is left only owns chunks.
        (void)mProcessor->cancelGate(partsGate.get());
        (void)mProcessor->cancelGate(completeGate.get());
        (void)mProcessor->cancelGate(abortGate.get());
    }
    if (!chunks.empty() && mCache) {
        w4::MutexLock lock(mCache->mutex());
        // These are the chunks of parts that never filled up. Chunks handed to an upload request
        // were erased from the map in addBytes, so they are not released a second time here.
        for (const auto& [number, index] : chunks)
            mCache->release(index);
    }
    chunks.clear();
}

const std::string& UploadFile::bucket() const
{
    // The function returns a reference, so the empty name must outlive the call.
    static const std::string none;
    return mRoot ? mRoot->s3.bucketName : none;
}

u64 UploadFile::partLength(u32 p) const
{
    // With a file of 250 bytes and parts of 100, parts 0 and 1 have 100 and part 2 has 250 - 200 =
    // 50. A single part gets the whole file size. p must be below mPartCount.
    return p + 1 < mPartCount ? mPartSize : mFileSize - u64(mPartCount - 1) * mPartSize;
}

// The file holds its gates and the bodies parked in them hold the file, so the reference count
// cannot reach zero until this cycle is cut here.
void UploadFile::cancelGates()
{
    // Dropping a parked body may let go of the last other reference to this file.
    const Ptr self(this);
    (void)mProcessor->cancelGate(partsGate.get());
    (void)mProcessor->cancelGate(completeGate.get());
    (void)mProcessor->cancelGate(abortGate.get());
}

void UploadFile::abandonMultipart()
{
    if (mPartCount <= 1)
        return;
    const Ptr self(this);
    // Before the release: a creation that finds the abort gate cancelled aborts by itself.
    mAbandoned.store(true, std::memory_order_seq_cst);
    (void)mProcessor->releaseGate(abortGate.get());
    // The order with the release above matters. If the creation has already released the abort
    // gate, its count goes from 1 to 0 and the abort is queued before this cancel. If not, it goes
    // from 2 to 1, the abort is dropped here, and createMultipartUpload later finds that out and
    // aborts by itself.
    cancelGates();
}

std::string UploadFile::errorPart(const Error& error) const
{
    return std::to_string(error.httpCode) + " - " + error.exceptionName + ": " + error.message;
}

// Done and Stop return at once without a sleep; only Failed counts towards the limit. With a limit
// of 3 and nothing but failures, the attempts are followed by sleeps of 600, 0 and 200 ms, and the
// text of the third failure is returned.
template <typename Fn>
StreamStatus UploadFile::withRetries(Fn attempt)
{
    // Read once, so a change of the option does not affect a loop already running.
    const u32 limit = CloudOptions::retryCount.load(std::memory_order_relaxed);
    if (limit == 0)
        return StreamStatus(StreamError_IoError);
    std::string failure;
    for (u32 n = 0;;) {
        const Attempt result = attempt(failure);
        if (result == Attempt::Done)
            return StreamStatus();
        if (result == Attempt::Stop)
            return StreamStatus(StreamError_IoError, failure);
        ++n;
        sRetrySleep.load()(retryDelayMs(n));
        QV_LOG_DEBUG_INFO("Retry #%u: %s", n, failure.c_str());
        // n counts the failed attempts so far, and it is compared only after the sleep, so the
        // last failure is also followed by one.
        if (n >= limit)
            return StreamStatus(StreamError_IoError, failure);
    }
}

StreamStatus UploadFile::createMultipartUpload()
{
    const CreateMultipartUploadRequest request{bucket(), mKey, kContentType};
    std::string uploadId;
    StreamStatus status = withRetries([&](std::string& failure) {
        const auto outcome = mClient->createMultipartUpload(request);
        if (outcome.isSuccess()) {
            uploadId = outcome.result().uploadId;
            return Attempt::Done;
        }
        failure = "Failed to start upload to bucket(" + bucket() +
                  "), API(CreateMultipartUpload), File(" + mKey + "):" + errorPart(outcome.error());
        return Attempt::Failed;
    });
    if (!status.ok())
        return status;

    mUploadId = uploadId;
    // Before the gates open: a part failing at once must see that there is something to abort.
    mStarted.store(true, std::memory_order_release);
    // Released ahead of the parts gate, so that if the file is given up as soon as parts run, the
    // creation's share is already counted and the parked abort can go out. The answer tells
    // whether the abort was still parked.
    const bool abortHeld = mProcessor->releaseGate(abortGate.get());
    (void)mProcessor->releaseGate(partsGate.get());
    QV_LOG_DEBUG_INFO("API(CreateMultipartUpload), PartCount(%u), File(%s), FileSize(%llu), "
                      "PartSize(%llu)",
                      mPartCount, mKey.c_str(), static_cast<unsigned long long>(mFileSize),
                      static_cast<unsigned long long>(mPartSize));
    // Both conditions are needed: with the abort still parked, the gate takes care of it, and a
    // second one from here would be redundant. The status stays a success, since the creation
    // itself worked.
    if (!abortHeld && mAbandoned.load(std::memory_order_seq_cst)) {
        // Given up while this request was on its way: the parked abort is gone, so the upload
        // just made would stay behind on the store.
        (void)abortMultipartUpload();
    }
    return status;
}

StreamStatus UploadFile::uploadPart(u32 partIndex, u64 partBytesCount, const u64* chunkIndices)
{
    // The chunk count is rounded up: two full chunks and 1 byte need 3 indices. Buffer and stream
    // are built once and serve every attempt, so the index array has to stay valid until this
    // function returns.
    ScatterGatherStreamBuf buffer(mCache, chunkIndices, (partBytesCount + CHUNK_SIZE - 1) / CHUNK_SIZE,
                                  partBytesCount);
    std::istream body(&buffer);
    UploadPartRequest request{bucket(), mKey, mUploadId, partIndex + 1, {&body, partBytesCount}};
    std::string eTag;
    StreamStatus status = withRetries([&](std::string& failure) {
        // A failed attempt may have left the end-of-file or fail flag set, and a stream in the
        // failed state refuses further reads and seeks.
        body.clear();
        const auto outcome = mClient->uploadPart(request);
        if (outcome.isSuccess()) {
            eTag = outcome.result().eTag;
            return Attempt::Done;
        }
        failure = "Failed to upload to bucket(" + bucket() + "), API(UploadPart), PartSize(" +
                  std::to_string(partBytesCount) + "), PartNumber(" + std::to_string(partIndex + 1) +
                  "), UploadID(" + mUploadId + "), File(" + mKey + "): " + errorPart(outcome.error());
        return Attempt::Failed;
    });
    if (!status.ok())
        return status;
    // Stored before the complete gate is released, because the last release lets the completion
    // run, and that moves the array's contents out. Part numbers count from 1 while the slots
    // count from 0.
    if (mCompletedParts && partIndex < mPartCount)
        mCompletedParts[partIndex] = CompletedPart{partIndex + 1, eTag};
    (void)mProcessor->releaseGate(completeGate.get());
    QV_LOG_DEBUG_INFO("API(UploadPart), Part(%u/%u), UploadID (%s), File(%s)", partIndex + 1,
                      mPartCount, mUploadId.c_str(), mKey.c_str());
    return status;
}

StreamStatus UploadFile::completeMultipartUpload()
{
    CompleteMultipartUploadRequest request{bucket(), mKey, mUploadId, {}};
    if (mCompletedParts) {
        request.parts.reserve(mPartCount);
        // Walking the slots by index lists the parts in ascending number, as S3 demands, whatever
        // order they finished in. The array is used up here, but the request is kept and sent
        // again on each attempt.
        for (u32 i = 0; i < mPartCount; ++i)
            request.parts.push_back(std::move(mCompletedParts[i]));
        mCompletedParts.reset();
    }
    // If the first attempt ends in a 503 and the second in NoSuchUpload, the first may have
    // completed the upload, so the object is looked at. NoSuchUpload on the very first attempt
    // stops the loop.
    bool mayBeDone = false;  // an earlier attempt may have completed the upload
    bool ignoredNoSuchUpload = false;
    StreamStatus status = withRetries([&](std::string& failure) {
        const auto outcome = mClient->completeMultipartUpload(request);
        if (outcome.isSuccess())
            return Attempt::Done;
        const Error& error = outcome.error();
        failure = "Failed to complete upload to bucket(" + bucket() +
                  "), API(CompleteMultipartUpload), UploadID (" + mUploadId + "), File(" + mKey +
                  "): " + errorPart(error);
        if (error.type == ErrorType::NoSuchUpload) {
            // Only an object of the file's size proves that a lost answer was a completion.
            if (!mayBeDone)
                return Attempt::Stop;
            // A failed look-up counts as no proof, so the completion is then reported as failed.
            const auto head = mClient->headObject(bucket(), mKey);
            if (!head.isSuccess() || head.result().contentLength != mFileSize)
                return Attempt::Stop;
            ignoredNoSuchUpload = true;
            return Attempt::Done;
        }
        // Once set it stays set: after a 500 and then a 403, a later NoSuchUpload still leads to
        // the look at the object.
        mayBeDone = mayBeDone || mayHaveBeenCarriedOut(error);
        return Attempt::Failed;
    });
    if (!status.ok())
        return status;
    if (ignoredNoSuchUpload)
        QV_LOG_DEBUG_INFO("API(CompleteMultipartUpload) ignoring NoSuchUpload, UploadID(%s), "
                          "File(%s)",
                          mUploadId.c_str(), mKey.c_str());
    else
        QV_LOG_DEBUG_INFO("API(CompleteMultipartUpload), UploadID(%s), File(%s)",
                          mUploadId.c_str(), mKey.c_str());
    return status;
}

// Needs mUploadId, so it may run only after a successful creation. The gate ensures that by
// waiting for the creation's release, and the direct call in createMultipartUpload comes after the
// id is stored.
StreamStatus UploadFile::abortMultipartUpload()
{
    const MultipartUploadId id{bucket(), mKey, mUploadId};
    StreamStatus status = withRetries([&](std::string& failure) {
        const auto outcome = mClient->abortMultipartUpload(id);
        if (outcome.isSuccess())
            return Attempt::Done;
        failure = "Failed to abort upload to bucket(" + bucket() +
                  "), API(AbortMultipartUpload), UploadID (" + mUploadId + "), File(" + mKey +
                  "): " + errorPart(outcome.error());
        return Attempt::Failed;
    });
    if (status.ok())
        QV_LOG_DEBUG_INFO("API(AbortMultipartUpload), UploadID(%s), File(%s)", mUploadId.c_str(),
                          mKey.c_str());
    return status;
}

// Sends the whole file, so chunkIndices must cover all of mFileSize, not just one part. No gate is
// released, since nothing is parked behind a single put.
StreamStatus UploadFile::putObject(const u64* chunkIndices)
{
    ScatterGatherStreamBuf buffer(mCache, chunkIndices, (mFileSize + CHUNK_SIZE - 1) / CHUNK_SIZE,
                                  mFileSize);
    std::istream body(&buffer);
    const PutObjectRequest request{bucket(), mKey, {&body, mFileSize}, ""};
    StreamStatus status = withRetries([&](std::string& failure) {
        body.clear();
        const auto outcome = mClient->putObject(request);
        if (outcome.isSuccess())
            return Attempt::Done;
        failure = "Failed to upload to bucket(" + bucket() + "), API(PutObject), File(" + mKey +
                  "): " + errorPart(outcome.error());
        return Attempt::Failed;
    });
    if (status.ok())
        QV_LOG_DEBUG_INFO("API(PutObject), File(%s)", mKey.c_str());
    return status;
}

} // namespace vq::s3

// ---- the writer's side: starting the multipart upload and counting bytes -------------------

namespace vq::s3 {

StreamStatus UploadFile::startMultipart(const std::shared_ptr<UploadTransfer>& upload,
                                        const Ptr& file, u64 fileIndex)
{
    UploadFile* self = file.get();
    if (self->mPartCount <= 1)
        return StreamStatus();
    RequestProcessor& pool = *self->mProcessor;
    bool posted = true;
    // Counts one release per part, so the completion becomes runnable with the last stored part.
    self->completeGate = RequestGate::create(self->mPartCount);
    posted = posted && submitRequest(pool, RequestData<void>::create(), [file, upload, fileIndex] {
        return S3Manager::completeMultipartUploadTask(file, upload, fileIndex);
    }, self->completeGate.get());
    self->abortGate = RequestGate::create(2);
    posted = posted && submitRequest(pool, RequestData<void>::create(), [file, upload, fileIndex] {
        return S3Manager::abortMultipartUploadTask(file, upload, fileIndex);
    }, self->abortGate.get());
    // Created before the creation is queued, since that request may run at once and releases this
    // gate and the abort gate. The creation is posted without a gate, and only if both earlier
    // posts were accepted.
    self->partsGate = RequestGate::create(1);
    posted = posted && submitRequest(pool, RequestData<void>::create(), [file, upload, fileIndex] {
        return S3Manager::createMultipartUploadTask(file, upload, fileIndex);
    });
    return posted ? StreamStatus() : StreamStatus(StreamError_Resources);
}

StreamStatus UploadFile::addBytes(u64 position, u32 count,
                                  const std::shared_ptr<UploadTransfer>& upload, const Ptr& file,
                                  u64 fileIndex)
{
    UploadFile* self = file.get();
    // A repeated first or last write is answered as a success without being counted again, which
    // would overfill its part. A write that covers a whole small file sets both flags.
    if (position == 0) {
        if (self->firstWriteSeen)
            return StreamStatus();
        self->firstWriteSeen = true;
    }
    if (position + count >= self->mFileSize) {
        if (self->lastWriteSeen)
            return StreamStatus();
        self->lastWriteSeen = true;
    }
    const u32 limit = CloudOptions::perUploadChunkCount.load(std::memory_order_relaxed);
    while (count > 0) {
        // A write may cross part boundaries, so each turn takes only what belongs to part p. With
        // parts of 100 bytes, 30 bytes at position 90 become 10 for part 0 and then 20 for part 1.
        const u32 p = u32(position / self->mPartSize);
        const u64 n = std::min<u64>((u64(p) + 1) * self->mPartSize - position, count);
        // Reached when a write starts or runs on beyond the last part, as at position 300 of a
        // file with 3 parts of 100.
        if (p >= self->mPartCount)
            return StreamStatus(StreamError_Resources, "Internal error processing upload to bucket.");
        self->partBytes[p] += n;
        const u64 size = self->partLength(p);
        // Catches bytes counted twice and writes that run past the file's end within the last
        // part.
        if (self->partBytes[p] > size) {
            QV_LOG_ERROR("S3 upload bytes failed. File: %s; file size: %llu", self->mKey.c_str(),
                         static_cast<unsigned long long>(self->mFileSize));
            QV_LOG_ERROR("   file pos: %llu; write size: %u; part size: %llu; part count: %u; "
                         "part index: %u; part bytes: %u; bytesPerPart: %llu; fullPartSize: %llu",
                         static_cast<unsigned long long>(position), count,
                         static_cast<unsigned long long>(self->mPartSize), self->mPartCount, p,
                         u32(n), static_cast<unsigned long long>(self->partBytes[p]),
                         static_cast<unsigned long long>(size));
            return StreamStatus(StreamError_Resources, "Internal error processing upload to bucket.");
        }
        if (self->partBytes[p] == size) {
            // The part is complete: its chunks go to its upload request, in file order.
            const u64 k = (size + CHUNK_SIZE - 1) / CHUNK_SIZE;
            // Exact only while mPartSize is a whole number of chunks; otherwise two parts would
            // share one. With 4 chunks per part, part 2 starts at chunk 8 and needs 8 to 11.
            const u64 first = self->mPartCount == 1 ? 0 : u64(p) * self->mPartSize / CHUNK_SIZE;
            auto it = self->chunks.lower_bound(first);
            u64 found = 0;
            // Checks that the chunk numbers follow each other without a gap before anything is
            // erased, so on failure all chunks are still in the map for the destructor to release.
            for (auto at = it; at != self->chunks.end() && found < k && at->first == first + found; ++at)
                ++found;
            if (found < k)
                return StreamStatus(StreamError_Sandbox, "Could not upload data: data not found.");
            boost::intrusive_ptr<ChunkListRequest> request =
                ChunkListRequest::create(self->mCache, k);
            // erase returns the next entry, and the check above has shown that this is the next
            // chunk of the file, so slot i receives chunk first + i.
            for (u64 i = 0; i < k; ++i, it = self->chunks.erase(it))
                request->chunks()[i] = it->second;
            // Stops at 0 instead of wrapping round, which would leave a huge count and keep
            // cacheFull set.
            upload->chunksHeld = upload->chunksHeld > k ? u32(upload->chunksHeld - k) : 0;
            if (upload->cacheFull.load(std::memory_order_relaxed) && upload->chunksHeld < limit)
                upload->cacheFull.store(false, std::memory_order_relaxed);
            // Points into the request's own array, so the bodies below may use it only while the
            // request lives.
            const u64* indices = request->chunks();
            bool posted;
            if (self->mPartCount == 1) {
                posted = submitRequest(*self->mProcessor, request, [file, upload, indices, fileIndex] {
                    return S3Manager::putObjectTask(file, upload, indices, fileIndex);
                });
                // Set only once the post was accepted; a multipart file gets this flag from
                // createMultipartUpload.
                if (posted)
                    self->markStarted();
            } else {
                // Parts can fill up before the upload id exists. Their requests wait at the parts
                // gate, and uploadPart reads mUploadId only when it runs.
                posted = submitRequest(*self->mProcessor, request,
                                       [file, upload, p, size, indices, fileIndex] {
                                           return S3Manager::uploadPartTask(file, upload, p, size,
                                                                            indices, fileIndex);
                                       },
                                       self->partsGate.get());
            }
            if (!posted)
                return StreamStatus(StreamError_Resources);
        }
        position += n;
        count -= u32(n);
    }
    return StreamStatus();
}

} // namespace vq::s3
