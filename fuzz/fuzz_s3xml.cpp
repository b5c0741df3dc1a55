// XML bodies as an S3 store answers them, through every reader the client has: the error body,
// a ListObjectsV2 page, a DeleteObjects result, the two multipart results and a copy result,
// and the timestamp reader on the raw text.
//
// Invariants: a reader gives the same result whether its output started empty or held an
// earlier result, and on a second read; at most one reader takes a text (the two copy roots are
// one reader); entry counts and texts are bounded by the input size; a timestamp that reads is
// within years 0000 to 9999.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "server/cloud/s3xml.h"

namespace {

using namespace vq::s3;

bool same(const std::vector<ObjectSummary>& a, const std::vector<ObjectSummary>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].key != b[i].key || a[i].size != b[i].size || a[i].eTag != b[i].eTag ||
            a[i].lastModifiedMs != b[i].lastModifiedMs)
            return false;
    return true;
}

bool same(const ListObjectsV2Result& a, const ListObjectsV2Result& b)
{
    return a.prefix == b.prefix && a.delimiter == b.delimiter && a.encodingType == b.encodingType &&
           a.isTruncated == b.isTruncated && a.keyCount == b.keyCount &&
           a.continuationToken == b.continuationToken && a.nextContinuationToken == b.nextContinuationToken &&
           same(a.contents, b.contents) && a.commonPrefixes == b.commonPrefixes;
}

bool same(const DeleteObjectsResult& a, const DeleteObjectsResult& b)
{
    if (a.deleted != b.deleted || a.errors.size() != b.errors.size())
        return false;
    for (size_t i = 0; i < a.errors.size(); ++i)
        if (a.errors[i].key != b.errors[i].key || a.errors[i].code != b.errors[i].code ||
            a.errors[i].message != b.errors[i].message)
            return false;
    return true;
}

constexpr i64 MIN_MS = -62167219200000LL;   // 0000-01-01T00:00:00Z
constexpr i64 MAX_MS = 253402300800000LL;   // 10000-01-01T00:00:00Z

void checkTime(i64 ms) { QV_FUZZ_CHECK(ms == 0 || (ms >= MIN_MS && ms < MAX_MS + 1000)); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::fuzzInit();
    const std::string_view xml(reinterpret_cast<const char*>(data), size);
    int taken = 0;

    ErrorBody error, errorAgain{"stale", "stale"};
    if (parseErrorBody(xml, error)) {
        ++taken;
        QV_FUZZ_CHECK(parseErrorBody(xml, errorAgain));
        QV_FUZZ_CHECK(error.code == errorAgain.code && error.message == errorAgain.message);
        QV_FUZZ_CHECK(error.code.size() + error.message.size() <= size);
    }

    ListObjectsV2Result list, listAgain;
    listAgain.prefix = "stale";
    listAgain.contents.resize(3);
    listAgain.commonPrefixes.resize(2);
    if (parseListObjectsV2(xml, list)) {
        ++taken;
        QV_FUZZ_CHECK(parseListObjectsV2(xml, listAgain));
        QV_FUZZ_CHECK(same(list, listAgain));
        // "<Contents/>" and "<CommonPrefixes/>" are the shortest entries.
        QV_FUZZ_CHECK(list.contents.size() * 11 + list.commonPrefixes.size() * 17 <= size);
        for (const ObjectSummary& o : list.contents) {
            QV_FUZZ_CHECK(o.key.size() + o.eTag.size() <= size);
            checkTime(o.lastModifiedMs);
        }
        for (const std::string& p : list.commonPrefixes)
            QV_FUZZ_CHECK(p.size() <= size);
    }

    DeleteObjectsResult deleted, deletedAgain;
    deletedAgain.deleted.resize(2);
    deletedAgain.errors.resize(1);
    if (parseDeleteObjects(xml, deleted)) {
        ++taken;
        QV_FUZZ_CHECK(parseDeleteObjects(xml, deletedAgain));
        QV_FUZZ_CHECK(same(deleted, deletedAgain));
        QV_FUZZ_CHECK(deleted.deleted.size() * 10 + deleted.errors.size() * 8 <= size);
    }

    CreateMultipartUploadResult created, createdAgain{"stale", "stale", "stale"};
    if (parseCreateMultipartUpload(xml, created)) {
        ++taken;
        QV_FUZZ_CHECK(parseCreateMultipartUpload(xml, createdAgain));
        QV_FUZZ_CHECK(created.bucket == createdAgain.bucket && created.key == createdAgain.key &&
                      created.uploadId == createdAgain.uploadId);
        QV_FUZZ_CHECK(created.bucket.size() + created.key.size() + created.uploadId.size() <= size);
    }

    CompleteMultipartUploadResult completed, completedAgain{"stale", "stale", "stale", "stale"};
    if (parseCompleteMultipartUpload(xml, completed)) {
        ++taken;
        QV_FUZZ_CHECK(parseCompleteMultipartUpload(xml, completedAgain));
        QV_FUZZ_CHECK(completed.location == completedAgain.location && completed.bucket == completedAgain.bucket &&
                      completed.key == completedAgain.key && completed.eTag == completedAgain.eTag);
    }

    CopyResult copied, copiedAgain{"stale", 77};
    if (parseCopyResult(xml, copied)) {
        ++taken;
        QV_FUZZ_CHECK(parseCopyResult(xml, copiedAgain));
        QV_FUZZ_CHECK(copied.eTag == copiedAgain.eTag && copied.lastModifiedMs == copiedAgain.lastModifiedMs);
        checkTime(copied.lastModifiedMs);
    }
    QV_FUZZ_CHECK(taken <= 1);

    i64 ms = 0;
    if (parseIsoTimeMs(xml, ms))
        QV_FUZZ_CHECK(ms >= MIN_MS && ms < MAX_MS + 1000);
    return 0;
}
