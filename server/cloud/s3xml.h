// The XML bodies of the S3 operations: readers of what the store answers, writers of what the
// client sends. Element names are matched without namespace; unknown elements are ignored.
//
//   <Error> Code Message ...                               any failed request
//   <ListBucketResult> Prefix Delimiter EncodingType IsTruncated KeyCount ContinuationToken
//       NextContinuationToken Contents* {Key LastModified ETag Size} CommonPrefixes* {Prefix}
//   <DeleteResult> Deleted* {Key} Error* {Key Code Message}
//   <InitiateMultipartUploadResult> Bucket Key UploadId
//   <CompleteMultipartUploadResult> Location Bucket Key ETag
//   <CopyObjectResult> / <CopyPartResult> ETag LastModified
// Sent: <Delete> Object* {Key} [Quiet]; <CompleteMultipartUpload> Part* {PartNumber ETag}.
// Texts are passed on as they stand (keys of a url-encoded listing stay encoded).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "arch/types.h"

namespace vq::s3 {

struct ErrorBody {
    std::string code;
    std::string message;
};

struct ObjectSummary {
    std::string key;
    u64 size = 0;
    std::string eTag;           // as answered, quotes included
    i64 lastModifiedMs = 0;     // milliseconds since 1970; 0 when absent or unreadable
};

struct ListObjectsV2Result {
    std::string prefix;
    std::string delimiter;
    std::string encodingType;
    bool isTruncated = false;
    u32 keyCount = 0;
    std::string continuationToken;
    std::string nextContinuationToken;
    std::vector<ObjectSummary> contents;
    std::vector<std::string> commonPrefixes;
};

struct DeleteError {
    std::string key;
    std::string code;
    std::string message;
};

struct DeleteObjectsResult {
    std::vector<std::string> deleted;
    std::vector<DeleteError> errors;
};

struct CompletedPart {
    u32 partNumber = 0;
    std::string eTag;
};

struct CreateMultipartUploadResult {
    std::string bucket;
    std::string key;
    std::string uploadId;
};

struct CompleteMultipartUploadResult {
    std::string location;
    std::string bucket;
    std::string key;
    std::string eTag;
};

struct CopyResult {
    std::string eTag;
    i64 lastModifiedMs = 0;
};

// Each reader answers false when the text is not XML or its root is not the expected element.
[[nodiscard]] bool parseErrorBody(std::string_view xml, ErrorBody& out);
[[nodiscard]] bool parseListObjectsV2(std::string_view xml, ListObjectsV2Result& out);
[[nodiscard]] bool parseDeleteObjects(std::string_view xml, DeleteObjectsResult& out);
[[nodiscard]] bool parseCreateMultipartUpload(std::string_view xml, CreateMultipartUploadResult& out);
[[nodiscard]] bool parseCompleteMultipartUpload(std::string_view xml, CompleteMultipartUploadResult& out);
// CopyObjectResult or CopyPartResult.
[[nodiscard]] bool parseCopyResult(std::string_view xml, CopyResult& out);

std::string writeDeleteObjects(const std::vector<std::string>& keys, bool quiet);
std::string writeCompleteMultipartUpload(const std::vector<CompletedPart>& parts);

// ISO 8601 "2024-02-17T09:30:15.123Z" to milliseconds since 1970; false when unreadable.
[[nodiscard]] bool parseIsoTimeMs(std::string_view text, i64& out);

} // namespace vq::s3
