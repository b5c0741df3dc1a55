// A small S3 client over libcurl: the operations the cloud layer calls, each one synchronous
// on the calling thread, each answering an outcome that holds the result or an error record.
//
// Requests: path-style "/<bucket>/<key>" or virtual-host "<bucket>.<host>/<key>", the key
// percent-encoded (RFC 3986, '/' kept) and sent as is (no dot-segment folding). With
// credentials every request is signed with SigV4 over UNSIGNED-PAYLOAD, plus
// X-Amz-Security-Token when a session token is set; without any, requests go unsigned.
//
// Transport: each thread reuses one curl handle (keep-alive connections), and all handles share
// their TLS sessions and DNS answers. No retries here: the caller decides, and a body is read
// from its first byte on every attempt. The request time-out is time without progress, not a
// total. curl's global state is set up once and lives until the process ends.
//
// Thread safety: a Client is immutable after construction and may be used by any number of
// threads at once.
#pragma once

#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arch/types.h"
#include "server/cloud/s3signer.h"
#include "server/cloud/s3xml.h"

namespace vq::s3 {

constexpr const char* DEFAULT_REGION = "us-east-1";
constexpr size_t MAX_USER_AGENT = 511;

struct ClientConfiguration {
    std::string userAgent;
    std::string scheme = "https";   // "http" (trimmed, any case) is plain HTTP, anything else HTTPS
    std::string region;             // empty: DEFAULT_REGION
    std::string endpointOverride;   // "host[:port]", optionally with a scheme that then wins
    std::string proxyScheme;        // as scheme
    std::string proxyHost;          // empty: no proxy (the environment is never read)
    u32 proxyPort = 0;
    std::string proxyUserName;
    std::string proxyPassword;
    bool verifySSL = true;
    std::string caPath;
    std::string caFile;
    bool useVirtualAddressing = true;
    u32 maxConnections = 128;       // idle connections a thread's handle keeps
    u32 requestTimeoutMs = 60000;   // without a byte moving
    u32 connectTimeoutMs = 30000;
};

struct Credentials {
    std::string accessKeyId;
    std::string secretKey;
    std::string sessionToken;

    bool empty() const { return accessKeyId.empty() && secretKey.empty(); }
};

enum class ErrorType {
    Unknown,
    Network,            // no answer: httpCode -1
    NoSuchKey,
    NoSuchBucket,
    NoSuchUpload,
    ResourceNotFound,   // 404 without a body (HEAD)
    AccessDenied,
    InvalidAccessKeyId,
    SignatureDoesNotMatch,
};

// What a failed request leaves. No answer: httpCode -1, no exception name, curl's text.
struct Error {
    ErrorType type = ErrorType::Unknown;
    std::string exceptionName;  // the answer's <Code>
    std::string message;        // the answer's <Message>
    int httpCode = -1;
};

template <typename T>
class Outcome {
public:
    Outcome(T result) : mResult(std::move(result)) {}
    Outcome(Error error) : mError(std::move(error)), mOk(false) {}
    bool isSuccess() const { return mOk; }
    const T& result() const { return mResult; }
    T& result() { return mResult; }
    const Error& error() const { return mError; }
private:
    T mResult{};
    Error mError;
    bool mOk = true;
};

struct NoResult {};

// A request body: read from the stream's start, exactly length bytes. The stream must seek.
struct Body {
    std::istream* stream = nullptr;
    u64 length = 0;
};

// Byte range [first, last], both included.
struct ByteRange {
    u64 first = 0;
    u64 last = 0;
};

// Receives a GetObject body in pieces; false aborts the transfer (a Network error).
using DataSink = std::function<bool(const char* data, size_t size)>;

struct GetObjectRequest {
    std::string bucket;
    std::string key;
    std::optional<ByteRange> range;
    DataSink sink;              // empty: the body is kept in the result
};

struct GetObjectResult {
    std::string body;           // only without a sink
    u64 contentLength = 0;
    std::string contentRange;
    std::string eTag;
};

struct HeadObjectResult {
    u64 contentLength = 0;
    std::string eTag;
    std::string contentType;
    i64 lastModifiedMs = 0;
};

struct PutObjectRequest {
    std::string bucket;
    std::string key;
    Body body;                  // no stream: an empty object
    std::string contentType;    // empty: none sent
};

struct ETagResult {
    std::string eTag;
};

struct ListObjectsV2Request {
    std::string bucket;
    std::string prefix;             // sent when not empty
    std::string delimiter;          // sent when not empty
    std::string continuationToken;  // sent when not empty
    bool encodingTypeUrl = false;
    u32 maxKeys = 0;                // 0: the store's default
};

struct CopyObjectRequest {
    std::string bucket;
    std::string key;
    std::string sourceBucket;
    std::string sourceKey;          // the plain key; encoded on the way out
};

struct CreateMultipartUploadRequest {
    std::string bucket;
    std::string key;
    std::string contentType;
};

struct UploadPartRequest {
    std::string bucket;
    std::string key;
    std::string uploadId;
    u32 partNumber = 0;             // from 1
    Body body;
};

struct UploadPartCopyRequest {
    std::string bucket;
    std::string key;
    std::string uploadId;
    u32 partNumber = 0;
    std::string sourceBucket;
    std::string sourceKey;
    std::string sourceRange;        // "bytes=first-last"; empty: the whole source
};

struct CompleteMultipartUploadRequest {
    std::string bucket;
    std::string key;
    std::string uploadId;
    std::vector<CompletedPart> parts;
};

struct MultipartUploadId {
    std::string bucket;
    std::string key;
    std::string uploadId;
};

// "Quorvelle/<major>.<minor>.<patch> <curl's version text>", at most MAX_USER_AGENT characters.
std::string makeUserAgent(int major, int minor, int patch);

// The copy-source header value: "<bucket>/<key>", the key percent-encoded with '/' kept.
std::string copySourceValue(const std::string& bucket, const std::string& key);

// The text the cloud layer logs and answers for an error record: "<exception name>: <message>",
// either one alone when the other is empty, "Failed with error <httpCode>" when both are.
std::string awsErrorText(const Error& error);

class Client {
public:
    Client(ClientConfiguration config, Credentials credentials);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const ClientConfiguration& configuration() const { return mConfig; }

    [[nodiscard]] Outcome<GetObjectResult> getObject(const GetObjectRequest& req) const;
    [[nodiscard]] Outcome<HeadObjectResult> headObject(const std::string& bucket,
                                                       const std::string& key) const;
    [[nodiscard]] Outcome<ETagResult> putObject(const PutObjectRequest& req) const;
    [[nodiscard]] Outcome<ListObjectsV2Result> listObjectsV2(const ListObjectsV2Request& req) const;
    [[nodiscard]] Outcome<NoResult> deleteObject(const std::string& bucket,
                                                 const std::string& key) const;
    // At most 1000 keys (more answer an error without a request). Content-MD5 is sent; keys
    // the store could not delete come back in the result's errors.
    [[nodiscard]] Outcome<DeleteObjectsResult> deleteObjects(const std::string& bucket,
                                                             const std::vector<std::string>& keys,
                                                             bool quiet = false) const;
    [[nodiscard]] Outcome<CopyResult> copyObject(const CopyObjectRequest& req) const;
    [[nodiscard]] Outcome<CreateMultipartUploadResult>
    createMultipartUpload(const CreateMultipartUploadRequest& req) const;
    [[nodiscard]] Outcome<ETagResult> uploadPart(const UploadPartRequest& req) const;
    [[nodiscard]] Outcome<CopyResult> uploadPartCopy(const UploadPartCopyRequest& req) const;
    [[nodiscard]] Outcome<CompleteMultipartUploadResult>
    completeMultipartUpload(const CompleteMultipartUploadRequest& req) const;
    [[nodiscard]] Outcome<NoResult> abortMultipartUpload(const MultipartUploadId& id) const;

    struct Request;
    struct Response;
private:
    [[nodiscard]] Response perform(const Request& req) const;

    ClientConfiguration mConfig;
    Credentials mCredentials;
    std::string mRegion;
    bool mHttps = true;
    std::string mHost;        // host[:port], the port only when not the scheme's default
};

} // namespace vq::s3
