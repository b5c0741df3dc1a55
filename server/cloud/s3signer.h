// AWS Signature Version 4 for S3 requests, with the payload always unsigned.
//
// Canonical request (one '\n' between the lines):
//   METHOD
//   path                     as sent: already percent-encoded, never normalised
//   query                    name=value pairs, each side uriEncode(.., false), sorted, '&'
//   headers                  lower-case name ':' value with blank runs collapsed, sorted,
//                            one per line, then an empty line
//   signed header names      lower-case, sorted, ';'
//   UNSIGNED-PAYLOAD
// String to sign: "AWS4-HMAC-SHA256", the X-Amz-Date value, the scope
// "<date>/<region>/s3/aws4_request" and the hex SHA-256 of the canonical request.
// The key: HMAC chain over "AWS4" + secret, date, region, "s3", "aws4_request".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq::s3 {

constexpr const char* UNSIGNED_PAYLOAD = "UNSIGNED-PAYLOAD";

// RFC 3986 percent-encoding: letters, digits and "-_.~" stay, every other byte becomes %XX
// (upper-case hex); '/' stays as well when keepSlash is set (object keys in paths and copy
// sources).
std::string uriEncode(std::string_view text, bool keepSlash);

// Form decoding of the keys a listing with EncodingType url answers: '+' becomes a blank, then
// %XX (either case) becomes its byte; a '%' that starts no such escape is kept.
std::string urlDecode(std::string_view text);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SigningInput {
    std::string method;           // "GET", "PUT", ...
    std::string path;             // encoded, as on the request line
    HeaderList query;             // raw names and values
    HeaderList headers;           // every header that is signed, host and x-amz-* included
    std::string region;
    std::string amzDate;          // "20240102T030405Z"
};

struct Signature {
    std::string canonicalRequest;
    std::string stringToSign;
    std::string signature;        // lower-case hex
    std::string signedHeaders;
};

// The canonical query string, also what goes on the request line.
std::string canonicalQuery(const HeaderList& query);

// Empty signature when the hash or MAC backend fails.
[[nodiscard]] Signature signV4(const SigningInput& in, const std::string& secretKey);

// The Authorization header's value.
std::string authorizationValue(const Signature& sig, const std::string& accessKeyId,
                               const SigningInput& in);

// "YYYYMMDDTHHMMSSZ" of a time in seconds since 1970 (UTC).
std::string amzDateOf(long long unixSeconds);

} // namespace vq::s3
