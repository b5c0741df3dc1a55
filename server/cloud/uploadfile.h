// One received file on its way into an S3 root: its part layout, the bytes counted per part,
// the cache chunks of the parts still being filled, and the S3 operations that write it.
//
// A file of 1 to CHUNK_SIZE bytes goes up with one PutObject once its last byte is in. A larger
// one is a multipart upload whose requests run on the cloud pool and are ordered by three gates:
//
//   gate          holds       parked                     released by
//   partsGate     1           every part upload          CreateMultipartUpload's success
//   completeGate  partCount   CompleteMultipartUpload    each stored part
//   abortGate     2           AbortMultipartUpload       CreateMultipartUpload's success, and
//                                                        abandonMultipart (or the upload's end)
//
// so the parts go up once the upload exists, the completion once every part is stored, and the
// abort only when the file is given up after its multipart upload was made. A failed operation
// releases nothing. A successful completion cancels the gates, which drops the parked abort.
//
// Every operation retries: at most max-cloud-retry attempts (0: none, code 8 with no message),
// each failed attempt followed by a sleep of (n XOR 2) x 200 ms and a "Retry #n" line; the
// answer after the last is code 8 with the operation's failure text. A completion answered
// NoSuchUpload is a success only when an earlier attempt of it got no answer or a 5xx (the
// store may have carried it out) and the object now has the file's size; otherwise it is a
// failure at once, since the upload id is gone for good.
//
// Ownership: reference-counted (intrusive). The upload's pending-file table, every body queued
// for the file and a writer at work each hold a reference. Parked bodies hold the file too, so
// the gates must be cancelled (completion, abandonMultipart, the upload's end) before it can go;
// its destruction cancels whatever is left and gives its chunks back.
//
// Threads: the layout, key and sizes are fixed at construction. partBytes, chunks and the write
// flags belong to the thread that writes the received data. uploadId and completedParts are
// written by the operations before they release the gates that let readers run. started and
// abandoned may be read from any thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "arch/types.h"
#include "server/cloud/clientcache.h"
#include "server/cloud/cloudcache.h"
#include "server/cloud/multipartupload.h"
#include "server/cloud/s3xml.h"
#include "server/framework/requestprocessor.h"
#include "server/framework/streamstatus.h"
#include "server/users/pathresolution.h"
#include "server/users/user.h"

namespace vq::s3 {

class UploadTransfer;

class UploadFile {
public:
    using Ptr = boost::intrusive_ptr<UploadFile>;
    using SleepFn = void (*)(u32 milliseconds);

    // entry is the file's destination inside an S3 root; fileSize > 0. The key is the entry's
    // object key, as listings and downloads name it.
    UploadFile(const ResolvedPath& entry, u64 pathKey, User::Ptr user, u64 fileSize,
               CloudCache* cache, RequestProcessor* processor, ClientHandle client);
    ~UploadFile();
    UploadFile(const UploadFile&) = delete;
    UploadFile& operator=(const UploadFile&) = delete;

    // Gives up a multipart file: lets the abort run when the multipart upload exists and drops
    // the parked parts and completion. Nothing for a single-part file; again is harmless.
    void abandonMultipart();
    // Drops whatever is parked in the three gates, the abort included.
    void cancelGates();
    // A single-part file whose PutObject has been queued.
    void markStarted() { mStarted.store(true, std::memory_order_release); }

    // The S3 operations; code 0 or 8.
    [[nodiscard]] StreamStatus createMultipartUpload();
    [[nodiscard]] StreamStatus uploadPart(u32 partIndex, u64 partBytes, const u64* chunkIndices);
    [[nodiscard]] StreamStatus completeMultipartUpload();
    [[nodiscard]] StreamStatus abortMultipartUpload();
    [[nodiscard]] StreamStatus putObject(const u64* chunkIndices);

    // Parks the completion and the abort and queues the creation, for the write that made a
    // multipart file; nothing for a single-part one. Code 9 when the pool refuses a post.
    [[nodiscard]] static StreamStatus startMultipart(const std::shared_ptr<UploadTransfer>& upload,
                                                     const Ptr& file, u64 fileIndex);
    // Counts a write of count bytes at position; a part whose bytes are all in goes to its
    // upload request with its chunks. Code 9 or 10 on an inconsistency, 9 when a post fails.
    [[nodiscard]] static StreamStatus addBytes(u64 position, u32 count,
                                               const std::shared_ptr<UploadTransfer>& upload,
                                               const Ptr& file, u64 fileIndex);

    // Bytes of part p: partSize, or what is left for the last part.
    u64 partLength(u32 p) const;

    const std::string& key() const { return mKey; }
    const std::string& bucket() const;
    const PathSpecification* root() const { return mRoot; }
    const User::Ptr& user() const { return mUser; }
    u64 fileSize() const { return mFileSize; }
    u64 partSize() const { return mPartSize; }
    u32 partCount() const { return mPartCount; }
    const std::string& uploadId() const { return mUploadId; }
    bool started() const { return mStarted.load(std::memory_order_acquire); }
    bool abandoned() const { return mAbandoned.load(std::memory_order_acquire); }
    RequestProcessor* processor() const { return mProcessor; }
    CloudCache* cache() const { return mCache; }

    // The sleep after attempt n (from 1): (n XOR 2) x 200 ms.
    static u32 retryDelayMs(u32 attempt) { return (attempt ^ 2u) * 200u; }
    // Replaces the retry sleep (null: the real one); tests see the sleeps without waiting.
    static void setRetrySleepForTest(SleepFn sleep);

    const u64 pathKey;
    // Writer-thread state (see the header comment).
    std::vector<u64> partBytes;
    std::map<u64, u64> chunks;  // chunk number in the file -> cache chunk index
    bool firstWriteSeen = false;
    bool lastWriteSeen = false;

    boost::intrusive_ptr<RequestGate> partsGate;
    boost::intrusive_ptr<RequestGate> completeGate;
    boost::intrusive_ptr<RequestGate> abortGate;

private:
    friend void intrusive_ptr_add_ref(UploadFile* f) {
        f->mRefCount.fetch_add(1, std::memory_order_relaxed);
    }
    friend void intrusive_ptr_release(UploadFile* f) {
        if (f->mRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete f;
    }

    enum class Attempt { Done, Failed, Stop };
    // The retry loop around one operation; attempt() sends the request once and on failure
    // sets the failure text.
    template <typename Fn>
    StreamStatus withRetries(Fn attempt);
    // The failure texts, without the error part "R - E: M".
    std::string errorPart(const Error& error) const;

    std::atomic<u32> mRefCount{0};
    std::string mKey;
    const PathSpecification* mRoot;
    User::Ptr mUser;
    CloudCache* const mCache;
    RequestProcessor* const mProcessor;
    ClientHandle mClient;
    const u64 mFileSize;
    u64 mPartSize = 0;
    u32 mPartCount = 0;
    std::string mUploadId;
    std::atomic<bool> mStarted{false};
    std::atomic<bool> mAbandoned{false};
    std::unique_ptr<CompletedPart[]> mCompletedParts;  // partCount > 1 until the completion
};

} // namespace vq::s3
