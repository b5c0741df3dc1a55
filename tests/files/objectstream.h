// A download stream of one object of any size in an S3 root, laid out by the caller. With
// `failedFile` the object is a failed file that is skipped: its chunks have no pieces and are
// ready as soon as they are started.
#pragma once

#include "server/cloud/downloadcache.h"
#include "server/users/pathresolution.h"

namespace vq::testfiles {

class ObjectStream : public s3::DownloadStream {
public:
    ObjectStream(const SandboxRoot* root, u64 size, bool failedFile = false)
        : mSize(size), mFailedFile(failedFile)
    {
        mPath.resolved = "/object";
        mPath.root = root;
    }
    ~ObjectStream() { detachDownloads(); }
    u64 downloadSize() const override { return mSize; }
    bool segmentAt(u64 position, Segment* out) const override
    {
        if (position >= mSize)
            return false;
        *out = Segment{&mPath, mSize, 0, 0, 0};
        return true;
    }
    bool skipsFailedFiles() const override { return mFailedFile; }
    bool isDownloadFileFailed(u64) const override { return mFailedFile; }
    User::Ptr downloadUser() const override { return nullptr; }

private:
    void markDownloadFailed(u64, const StreamStatus&) override {}
    ResolvedPath mPath;
    u64 mSize;
    bool mFailedFile;
};

} // namespace vq::testfiles
