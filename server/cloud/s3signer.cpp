/*
 * Builds the text that authenticates S3 requests, keeping no state between calls. A caller formats
 * the time with amzDateOf, places it in a SigningInput, runs signV4 and hands the result with the
 * same input to authorizationValue. The query on the request line has to be the output of
 * canonicalQuery, because signV4 hashes exactly that text. A hash or MAC failure comes back as an
 * empty Signature, so test for that before building the header.
 */
#include "server/cloud/s3signer.h"

#include <algorithm>
#include <ctime>

#include "arch/crypto.h"
#include "arch/hex.h"

namespace vq::s3 {

namespace {

const char HEX_UPPER[] = "0123456789ABCDEF";

bool unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}



// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

// Trims and collapses runs of blanks, as the canonical form wants.
std::string collapse(const std::string& value)
{
    std::string out;
    bool blank = false;
    for (char c : value) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            // A blank is only remembered here and written before the next visible character.
            // Leading blanks vanish because out is still empty, trailing ones because nothing
            // follows them: " a \t b " becomes "a b".
            blank = !out.empty();
            continue;
        }
        if (blank)
            out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

bool hmac(u8* out, const u8* key, size_t keyLength, const std::string& data)
{
    return hmacSha256(out, key, keyLength, {{data.data(), data.size()}});
}

} // namespace

std::string uriEncode(std::string_view text, bool keepSlash)
{
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (char ch : text) {
        // The cast keeps bytes from 0x80 up positive; as a negative char they would index outside
        // HEX_UPPER. Byte 0xC3 becomes %C3.
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c) || (keepSlash && c == '/')) {
            out += ch;
        } else {
            out += '%';
            out += HEX_UPPER[c >> 4];
            out += HEX_UPPER[c & 15];
        }
    }
    return out;
}

std::string urlDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && w4::hexDigitValue(text[i + 1]) >= 0 && w4::hexDigitValue(text[i + 2]) >= 0) {
            out += char(w4::hexDigitValue(text[i + 1]) * 16 + w4::hexDigitValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string canonicalQuery(const HeaderList& query)
{
    std::vector<std::pair<std::string, std::string>> encoded;
    encoded.reserve(query.size());
    for (const auto& [name, value] : query)
        encoded.emplace_back(uriEncode(name, false), uriEncode(value, false));
    // Sorted after encoding, since the order has to be that of the encoded text; the value decides
    // between equal names.
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& [name, value] : encoded) {
        if (!out.empty())
            out += '&';
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

Signature signV4(const SigningInput& in, const std::string& secretKey)
{
    Signature sig;
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [name, value] : in.headers)
        headers.emplace_back(lower(name), collapse(value));
    // A stable sort keeps repeated names in their input order, which fixes the order of their
    // joined values.
    std::stable_sort(headers.begin(), headers.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    std::string canonicalHeaders;
    for (size_t i = 0; i < headers.size(); ++i) {
        // Overwrites the newline that ended the previous value: "a:1\n" followed by another a with
        // value 2 becomes "a:1,2\n", and the name enters signedHeaders once.
        if (i > 0 && headers[i].first == headers[i - 1].first) {
            canonicalHeaders.back() = ',';  // repeated names join their values
        } else {
            canonicalHeaders += headers[i].first;
            canonicalHeaders += ':';
            if (!sig.signedHeaders.empty())
                sig.signedHeaders += ';';
            sig.signedHeaders += headers[i].first;
        }
        canonicalHeaders += headers[i].second;
        canonicalHeaders += '\n';
    }

    // canonicalHeaders already ends in a newline, so the one added after it makes the required
    // empty line.
    sig.canonicalRequest = in.method + "\n" + in.path + "\n" + canonicalQuery(in.query) + "\n" +
                           canonicalHeaders + "\n" + sig.signedHeaders + "\n" + UNSIGNED_PAYLOAD;

    u8 digest[kSha256Size];
    if (!sha256(digest, {{sig.canonicalRequest.data(), sig.canonicalRequest.size()}}))
        return {};
    const std::string date = in.amzDate.substr(0, 8);
    const std::string scope = date + "/" + in.region + "/s3/aws4_request";
    sig.stringToSign = "AWS4-HMAC-SHA256\n" + in.amzDate + "\n" + scope + "\n" +
                       w4::hexLower(digest, sizeof digest);

    const std::string first = "AWS4" + secretKey;
    u8 k1[kSha256Size], k2[kSha256Size], k3[kSha256Size], k4[kSha256Size], out[kSha256Size];
    // Each key feeds the next MAC, so the chain stops at the first failure and out is then not
    // usable.
    const bool ok = hmac(k1, reinterpret_cast<const u8*>(first.data()), first.size(), date) &&
                    hmac(k2, k1, sizeof k1, in.region) && hmac(k3, k2, sizeof k2, "s3") &&
                    hmac(k4, k3, sizeof k3, "aws4_request") &&
                    hmac(out, k4, sizeof k4, sig.stringToSign);
    // The derived keys are wiped before ok is tested, so the failure path clears them too.
    secureWipe(k1, sizeof k1);
    secureWipe(k2, sizeof k2);
    secureWipe(k3, sizeof k3);
    secureWipe(k4, sizeof k4);
    if (!ok)
        return {};
    sig.signature = w4::hexLower(out, sizeof out);
    return sig;
}

// Rebuilds the scope from in, so date and region must be those that were signed. An empty
// Signature is not noticed here.
std::string authorizationValue(const Signature& sig, const std::string& accessKeyId,
                               const SigningInput& in)
{
    return "AWS4-HMAC-SHA256 Credential=" + accessKeyId + "/" + in.amzDate.substr(0, 8) + "/" +
           in.region + "/s3/aws4_request, SignedHeaders=" + sig.signedHeaders +
           ", Signature=" + sig.signature;
}

std::string amzDateOf(long long unixSeconds)
{
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // A four-digit year gives 16 characters plus the terminator; 0 seconds gives
    // "19700101T000000Z".
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return text;
}

} // namespace vq::s3
