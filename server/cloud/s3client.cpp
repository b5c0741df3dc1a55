/*
 * Turns each S3 operation into one HTTP exchange over libcurl. An operation fills a Request,
 * perform builds the URL, signs the headers and runs the transfer, and the answer comes back as a
 * Response that the operation turns into a result or an Error. During the transfer, curl calls
 * readBody, seekBody, writeBody and writeHeader, which share one TransferState on perform's stack.
 * Each thread keeps its own curl handle, while the process-wide CurlGlobal holds the shared DNS
 * and TLS session data behind its locks and must exist before a handle is made.
 */
#include "server/cloud/s3client.h"

#include <algorithm>
#include <ctime>
#include <mutex>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "arch/base64.h"
#include "server/cloud/s3signer.h"

namespace vq::s3 {

// What an operation asks perform to send. head, hasBody and method together choose the curl mode:
// head wins over hasBody, and a request with neither goes out without a body under its method
// name.
struct Client::Request {
    const char* method = "GET";
    std::string bucket;
    std::string key;
    bool bucketOnly = false;        // bucket-level request: no key in the path
    HeaderList query;
    HeaderList headers;
    bool hasBody = false;           // PUT and POST send a body, maybe empty
    Body body;
    std::string bodyText;           // used when body.stream is null
    // Borrowed from the caller's request. That is enough because perform returns only after the
    // transfer has ended.
    const DataSink* sink = nullptr;
    bool head = false;

    // A request on one object.
    static Request object(const char* method, const std::string& bucket, const std::string& key)
    {
        Request req;
        req.method = method;
        req.bucket = bucket;
        req.key = key;
        return req;
    }
};

// Filled from two sides: the callbacks add headers and body while the transfer runs, and perform
// sets code, httpCode and transportError. httpCode stays 0 when no status line arrived.
struct Client::Response {
    CURLcode code = CURLE_OK;
    long httpCode = 0;
    std::string transportError;
    std::string body;
    HeaderList headers;             // lower-case names

    // The comparison is exact, so name must be given in lower case. The first match wins, and a
    // missing header reads as an empty string.
    std::string header(const char* name) const
    {
        for (const auto& [n, v] : headers)
            if (n == name)
                return v;
        return {};
    }
};

namespace {

constexpr size_t MAX_ERROR_BODY = 65536;

// curl's global state: set up once, never torn down, so threads that still hold handles at
// exit never meet a cleaned-up library.
struct CurlGlobal {
    // Each handle is attached to this share in perform, so a new thread can reuse a name lookup or
    // TLS session that another thread already paid for. Connections are not shared.
    CURLSH* share = nullptr;
    // One mutex for each kind of shared data, indexed by the curl_lock_data value curl passes in,
    // so a DNS lookup does not wait for a TLS session update.
    std::mutex locks[CURL_LOCK_DATA_LAST];

    CurlGlobal()
    {
        // Must run before the first handle is created; threadHandle and the Client constructor
        // both go through curlGlobal() for this reason.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        share = curl_share_init();
        // curl does no locking of its own on a share. Without these callbacks, threads running
        // transfers at once would corrupt the shared caches.
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &CurlGlobal::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &CurlGlobal::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self)
    {
        static_cast<CurlGlobal*>(self)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self)
    {
        static_cast<CurlGlobal*>(self)->locks[data].unlock();
    }
};

CurlGlobal& curlGlobal()
{
    // The initialisation of a function-local static runs once even when several threads arrive
    // together, so the global setup cannot run twice.
    static CurlGlobal* global = new CurlGlobal;  // deliberately never freed
    return *global;
}

// One handle per thread: its connection cache gives keep-alive across requests.
struct ThreadHandle {
    CURL* handle = nullptr;
    ~ThreadHandle()
    {
        if (handle)
            curl_easy_cleanup(handle);
    }
};
// Destroyed when its thread ends, which closes that thread's idle connections.
thread_local ThreadHandle tHandle;

CURL* threadHandle()
{
    // A failed curl_easy_init leaves the handle null, so the next call on this thread tries again;
    // perform reports the null as CURLE_FAILED_INIT.
    if (!tHandle.handle) {
        curlGlobal();
        tHandle.handle = curl_easy_init();
    }
    return tHandle.handle;
}

// Changes ASCII letters only, so the result does not depend on the process locale.
std::string lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

std::string trim(const std::string& text)
{
    const size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    // b is a kept character, so the backward search is sure to find one as well. For " abc\r\n", b
    // is 1 and the last kept index is 3, giving 3 - 1 + 1 = 3 characters.
    return text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
}

// An empty or unknown scheme is not "http", so the constructor picks HTTPS for it.
bool isHttp(const std::string& scheme) { return lower(trim(scheme)) == "http"; }

// Virtual-host names must be one DNS label, or TLS names and hosts stop matching.
bool virtualHostable(const std::string& bucket)
{
    if (bucket.size() < 3 || bucket.size() > 63 || bucket.front() == '-' || bucket.back() == '-')
        return false;
    // Dots and upper-case letters fail here, so a bucket such as "my.bucket" is addressed
    // path-style even when virtual addressing is on.
    return std::all_of(bucket.begin(), bucket.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// The store's error code decides first. The HTTP status is used only when there is no code, as in
// a HEAD answer, which has no body. A 403 with an unlisted code therefore stays Unknown.
ErrorType typeOf(const std::string& code, long httpCode)
{
    static const std::pair<const char*, ErrorType> names[] = {
        {"NoSuchKey", ErrorType::NoSuchKey},
        {"NoSuchBucket", ErrorType::NoSuchBucket},
        {"NoSuchUpload", ErrorType::NoSuchUpload},
        {"AccessDenied", ErrorType::AccessDenied},
        {"InvalidAccessKeyId", ErrorType::InvalidAccessKeyId},
        {"SignatureDoesNotMatch", ErrorType::SignatureDoesNotMatch},
    };
    for (const auto& [name, type] : names)
        if (code == name)
            return type;
    if (code.empty() && httpCode == 404)
        return ErrorType::ResourceNotFound;
    if (code.empty() && httpCode == 403)
        return ErrorType::AccessDenied;
    return ErrorType::Unknown;
}

// State of one transfer, handed to the callbacks as their user pointer. It points into perform's
// locals and is valid only until perform returns.
struct TransferState {
    const Client::Request* req;
    Client::Response* resp;
    CURL* handle;
    // Body bytes already handed to curl. It is also the read position in bodyText, so seekBody has
    // to keep it in step.
    u64 sent = 0;
};

// Hands curl the next piece of the body, from the stream or from bodyText, and returns 0 at the
// announced end.
size_t readBody(char* buffer, size_t size, size_t count, void* user)
{
    auto* st = static_cast<TransferState*>(user);
    const Client::Request& req = *st->req;
    const u64 total = req.body.stream ? req.body.length : req.bodyText.size();
    // Capped at what is left of the announced length, so a longer stream is not read past it. With
    // length 100 and 96 sent, a 64 KB buffer gets 4 bytes.
    const size_t n = static_cast<size_t>(std::min<u64>(size * count, total - st->sent));
    if (n == 0)
        return 0;
    if (req.body.stream) {
        req.body.stream->read(buffer, static_cast<std::streamsize>(n));
        const auto got = static_cast<size_t>(req.body.stream->gcount());
        if (got == 0)
            return CURL_READFUNC_ABORT;  // shorter than announced: fail rather than hang
        st->sent += got;
        return got;
    }
    std::copy_n(req.bodyText.data() + st->sent, n, buffer);
    st->sent += n;
    return n;
}

// curl rewinds a body when it must send it again on the same request (a redirect or an
// authentication round).
int seekBody(void* user, curl_off_t offset, int origin)
{
    auto* st = static_cast<TransferState*>(user);
    if (origin != SEEK_SET || offset < 0)
        return CURL_SEEKFUNC_CANTSEEK;
    if (st->req->body.stream) {
        // A stream read to its end may carry the fail bit, and seekg does nothing while that bit
        // is set.
        st->req->body.stream->clear();
        st->req->body.stream->seekg(static_cast<std::streamoff>(offset));
        if (!*st->req->body.stream)
            return CURL_SEEKFUNC_FAIL;
    }
    st->sent = static_cast<u64>(offset);
    return CURL_SEEKFUNC_OK;
}

// Sends the body of a 2xx answer to the sink if there is one; otherwise it is collected in
// resp->body. Returning fewer bytes than were offered makes curl stop with a write error.
size_t writeBody(char* data, size_t size, size_t count, void* user)
{
    auto* st = static_cast<TransferState*>(user);
    const size_t n = size * count;
    long code = 0;
    // The status line has arrived before the first body byte, so the status is already known here.
    // It keeps an error document out of the caller's sink.
    curl_easy_getinfo(st->handle, CURLINFO_RESPONSE_CODE, &code);
    // Both tests are needed: getObject always sets the pointer, but the function it points to may
    // be empty.
    if (code >= 200 && code < 300 && st->req->sink && *st->req->sink)
        return (*st->req->sink)(data, n) ? n : 0;
    // Claiming the dropped bytes as taken lets the transfer finish normally, so the caller gets
    // the HTTP error and not a write error.
    if (code >= 300 && st->resp->body.size() + n > MAX_ERROR_BODY)
        return n;  // an error body past this size says nothing more
    st->resp->body.append(data, n);
    return n;
}

// curl calls this once per header line, including the status line and the blank last line. The
// data has no terminating zero, hence the copy with an explicit length.
size_t writeHeader(char* data, size_t size, size_t count, void* user)
{
    auto* st = static_cast<TransferState*>(user);
    const size_t n = size * count;
    const std::string line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        st->resp->headers.clear();  // a new response (after 100 Continue)
        return n;
    }
    // Splits at the first colon only, so values that contain colons, such as dates, stay whole.
    // The blank last line has none and is skipped.
    const size_t colon = line.find(':');
    if (colon != std::string::npos)
        st->resp->headers.emplace_back(lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
    return n;
}

// If the body is empty or is not an error document, the name and message stay empty and the type
// comes from the status alone.
Error errorFromBody(const std::string& body, long httpCode)
{
    Error e;
    e.httpCode = static_cast<int>(httpCode);
    ErrorBody parsed;
    if (!body.empty() && parseErrorBody(body, parsed)) {
        e.exceptionName = parsed.code;
        e.message = parsed.message;
    }
    e.type = typeOf(e.exceptionName, httpCode);
    return e;
}

// Encodes the 16 raw digest bytes, not their hex text, as Content-MD5 requires; the result has 24
// characters.
std::string md5Base64(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr))
        return {};
    return w4::base64Encode(digest, length);
}


// Call it only after isSuccess has said no. A transport failure becomes a Network error with
// httpCode -1, even if a status had arrived before the connection broke.
Error errorOf(const Client::Response& resp)
{
    if (resp.code != CURLE_OK) {
        Error e;
        e.type = ErrorType::Network;
        e.httpCode = -1;
        e.message = resp.transportError.empty() ? curl_easy_strerror(resp.code) : resp.transportError;
        return e;
    }
    return errorFromBody(resp.body, resp.httpCode);
}

bool isSuccess(const Client::Response& resp)
{
    return resp.code == CURLE_OK && resp.httpCode >= 200 && resp.httpCode < 300;
}

// Copies and completions may fail after the store has sent 200: the error is then the body.
bool embeddedError(const Client::Response& resp, Error& out)
{
    ErrorBody parsed;
    if (!parseErrorBody(resp.body, parsed))
        return false;
    // The record keeps the real status, so an Error from here can carry httpCode 200. Callers must
    // not judge success by that number.
    out = errorFromBody(resp.body, resp.httpCode);
    return true;
}

// For a 2xx answer whose body does not parse. The type stays Unknown, and exceptionName tells it
// apart from errors the store named itself.
Error malformed(const Client::Response& resp, const char* what)
{
    Error e;
    e.httpCode = static_cast<int>(resp.httpCode);
    e.exceptionName = "MalformedResponse";
    e.message = std::string("The answer to ") + what + " could not be read";
    return e;
}

// The XML answer of an operation: the error record of a failed answer, else the result `parse`
// reads from the body. `errorUnder200`: the operation may still fail after the store has sent
// 200, and the error is then the body.
template <typename T, typename Parse>
Outcome<T> xmlAnswer(const Client::Response& resp, const char* what, bool errorUnder200, Parse parse)
{
    if (!isSuccess(resp))
        return errorOf(resp);
    // Looks for an error document before parsing the result, so that a failed copy or completion
    // reports the store's own code and not MalformedResponse.
    Error embedded;
    if (errorUnder200 && embeddedError(resp, embedded))
        return embedded;
    T out;
    if (!parse(resp.body, out))
        return malformed(resp, what);
    return out;
}

// Reads the leading digits and stops at the first other character: "120" gives 120, and an empty
// or missing header gives 0.
u64 toU64(const std::string& text)
{
    u64 v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        v = v * 10 + u64(c - '0');
    }
    return v;
}

} // namespace

std::string makeUserAgent(int major, int minor, int patch)
{
    char text[MAX_USER_AGENT + 1];
    // snprintf cuts the text to the buffer, so a long curl version text is shortened to
    // MAX_USER_AGENT characters plus the terminator.
    snprintf(text, sizeof text, "Quorvelle/%d.%d.%d %s", major, minor, patch, curl_version());
    return text;
}

std::string copySourceValue(const std::string& bucket, const std::string& key)
{
    return bucket + "/" + uriEncode(key, true);
}

std::string awsErrorText(const Error& error)
{
    // Transport failures end here: they have no exception name, only curl's text.
    if (error.exceptionName.empty() && !error.message.empty())
        return error.message;
    if (!error.exceptionName.empty() && !error.message.empty())
        return error.exceptionName + ": " + error.message;
    if (!error.exceptionName.empty())
        return error.exceptionName;
    return "Failed with error " + std::to_string(error.httpCode);
}

Client::Client(ClientConfiguration config, Credentials credentials)
    : mConfig(std::move(config)), mCredentials(std::move(credentials))
{
    curlGlobal();
    // The configured text need not come from makeUserAgent, so the limit is applied here again.
    if (mConfig.userAgent.size() > MAX_USER_AGENT)
        mConfig.userAgent.resize(MAX_USER_AGENT);
    mRegion = mConfig.region.empty() ? DEFAULT_REGION : mConfig.region;
    mHttps = !isHttp(mConfig.scheme);
    std::string host = mConfig.endpointOverride;
    if (const size_t sep = host.find("://"); sep != std::string::npos) {
        mHttps = !isHttp(host.substr(0, sep));
        host = host.substr(sep + 3);
    }
    host = host.substr(0, host.find('/'));
    if (host.empty())
        host = mRegion == DEFAULT_REGION ? "s3.amazonaws.com" : "s3." + mRegion + ".amazonaws.com";
    // The same host text goes into the URL and the signed Host header, so a default port is
    // dropped to give one form: "host:443" becomes "host" under HTTPS but stays as it is under
    // HTTP.
    const std::string defaultPort = mHttps ? ":443" : ":80";
    const size_t bracket = host.rfind(']');
    const size_t colon = host.rfind(':');
    // In an IPv6 literal such as "[::1]" the colons lie inside the brackets. Only a colon after
    // the closing bracket starts a port.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket) &&
        host.substr(colon) == defaultPort)
        host.resize(colon);
    mHost = host;
}

// Runs one request from start to end on the calling thread's handle. HTTP errors are not judged
// here: code tells only whether the exchange worked, and callers check both with isSuccess.
Client::Response Client::perform(const Request& req) const
{
    Response resp;
    CURL* h = threadHandle();
    if (!h) {
        resp.code = CURLE_FAILED_INIT;
        return resp;
    }
    // Clears the options of the previous request, so none leaks into this one. Open connections
    // survive the reset, which is what makes the reuse worthwhile.
    curl_easy_reset(h);

    const bool virtualHost = mConfig.useVirtualAddressing && virtualHostable(req.bucket);
    const std::string authority = virtualHost ? req.bucket + "." + mHost : mHost;
    std::string path = virtualHost ? std::string() : "/" + req.bucket;
    // For bucket "logs" and key "a b", this gives "/logs/a%20b" path-style and "/a%20b" on a
    // virtual host. A bucket-level request gives "/logs" or, as its key is empty, "/".
    if (!req.bucketOnly || virtualHost)
        path += "/" + uriEncode(req.key, true);
    std::string url = (mHttps ? "https://" : "http://") + authority + path;
    if (!req.query.empty()) {
        std::string query = canonicalQuery(req.query);
        // Flag parameters ("uploads", "delete") go out bare, as stores expect them.
        std::string line;
        for (const auto& [name, value] : req.query) {
            line += line.empty() ? "?" : "&";
            line += uriEncode(name, false);
            if (!value.empty())
                line += "=" + uriEncode(value, false);
        }
        url += line;
    }

    HeaderList headers = req.headers;
    headers.emplace_back("Host", authority);
    // The signature covers the headers gathered so far, so a header that must be signed has to be
    // added before in.headers is set. Authorization comes last because it carries the result.
    if (!mCredentials.empty()) {
        SigningInput in;
        in.method = req.method;
        in.path = path;
        in.query = req.query;
        in.region = mRegion;
        // The time is read once, and the same text goes into the header and the signature; two
        // readings could differ by a second and make the signature invalid.
        in.amzDate = amzDateOf(static_cast<long long>(std::time(nullptr)));
        headers.emplace_back("X-Amz-Date", in.amzDate);
        headers.emplace_back("X-Amz-Content-SHA256", UNSIGNED_PAYLOAD);
        if (!mCredentials.sessionToken.empty())
            headers.emplace_back("X-Amz-Security-Token", mCredentials.sessionToken);
        in.headers = headers;
        const Signature sig = signV4(in, mCredentials.secretKey);
        if (sig.signature.empty()) {
            resp.code = CURLE_FAILED_INIT;
            resp.transportError = "Request signing failed";
            return resp;
        }
        headers.emplace_back("Authorization", authorizationValue(sig, mCredentials.accessKeyId, in));
    }

    // curl_slist_append copies each line, so the temporary strings may go. curl does not copy the
    // list itself, which must live until the transfer is over.
    curl_slist* list = nullptr;
    bool hasContentType = false;
    for (const auto& [name, value] : headers) {
        hasContentType = hasContentType || lower(name) == "content-type";
        list = curl_slist_append(list, (name + ": " + value).c_str());
    }
    // curl would add Expect: 100-continue to large bodies and a form type to POSTs.
    list = curl_slist_append(list, "Expect:");
    // A name with a colon and no value tells curl to leave out a header it would add by itself.
    if (!hasContentType)
        list = curl_slist_append(list, "Content-Type:");

    TransferState st{&req, &resp, h};
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_SHARE, curlGlobal().share);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // The path was signed exactly as written. If curl folded "a/../b" to "b", the signature would
    // no longer match and the key would be another one.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    // Keeps curl from using signals for time-outs, which is not workable in a process with many
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, static_cast<long>(std::max<u32>(mConfig.maxConnections, 1)));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(mConfig.connectTimeoutMs));
    // Together with the next option this is the no-progress time-out: the transfer fails after
    // that many seconds below 1 byte per second. Milliseconds are rounded up, so 1500 gives 2 and
    // 60000 gives 60; the minimum of 1 matters because 0 would switch the check off.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<u32>((mConfig.requestTimeoutMs + 999) / 1000, 1)));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_USERAGENT, mConfig.userAgent.c_str());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, mConfig.verifySSL ? 1L : 0L);
    // 2 makes curl check that the certificate was issued for the host name, which the peer check
    // alone does not do.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, mConfig.verifySSL ? 2L : 0L);
    if (!mConfig.caFile.empty())
        curl_easy_setopt(h, CURLOPT_CAINFO, mConfig.caFile.c_str());
    if (!mConfig.caPath.empty())
        curl_easy_setopt(h, CURLOPT_CAPATH, mConfig.caPath.c_str());
    if (mConfig.proxyHost.empty()) {
        curl_easy_setopt(h, CURLOPT_PROXY, "");  // never the environment's proxy
    } else {
        // Unlike the endpoint's scheme, an empty proxy scheme means plain HTTP. curl copies string
        // options, so this local may end with the block.
        const std::string proxy =
            std::string(isHttp(mConfig.proxyScheme) || mConfig.proxyScheme.empty() ? "http://" : "https://") +
            mConfig.proxyHost;
        curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(h, CURLOPT_PROXYPORT, static_cast<long>(mConfig.proxyPort));
        if (!mConfig.proxyUserName.empty())
            curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, mConfig.proxyUserName.c_str());
        if (!mConfig.proxyPassword.empty())
            curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, mConfig.proxyPassword.c_str());
        curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, mConfig.verifySSL ? 1L : 0L);
        curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, mConfig.verifySSL ? 2L : 0L);
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &writeBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &writeHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);

    if (req.head) {
        // Makes curl send HEAD and not wait for a body, although the answer announces a
        // Content-Length. Setting only the method name would leave it waiting for those bytes.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.hasBody) {
        if (req.body.stream) {
            // Each attempt starts at position 0, so a caller can repeat a request with a stream
            // that an earlier attempt has read part of.
            req.body.stream->clear();
            req.body.stream->seekg(0);
            if (!*req.body.stream) {
                curl_slist_free_all(list);
                resp.code = CURLE_READ_ERROR;
                resp.transportError = "The request body cannot be read from its start";
                return resp;
            }
        }
        const u64 length = req.body.stream ? req.body.length : req.bodyText.size();
        // Upload mode reads the body through readBody and would send PUT; the custom method turns
        // it into POST where needed. The exact size below gives a Content-Length header in place
        // of chunked encoding.
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &readBody);
        curl_easy_setopt(h, CURLOPT_READDATA, &st);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &seekBody);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &st);
    } else if (std::string_view(req.method) != "GET") {
        // GET is curl's default after the reset; DELETE takes this branch.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method);
    }

    resp.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.httpCode);
    if (resp.code != CURLE_OK)
        resp.transportError = errorBuffer[0] ? errorBuffer : curl_easy_strerror(resp.code);
    // The handle outlives this call; nothing of ours may stay reachable from it.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(list);
    return resp;
}

// With a sink, the body goes out piece by piece during perform and out.body stays empty. The sink
// may have received data even when the call ends in an error.
Outcome<GetObjectResult> Client::getObject(const GetObjectRequest& r) const
{
    Request req;
    req.bucket = r.bucket;
    req.key = r.key;
    // Both ends are included: first 0 and last 99 ask for 100 bytes.
    if (r.range)
        req.headers.emplace_back("Range", "bytes=" + std::to_string(r.range->first) + "-" +
                                              std::to_string(r.range->last));
    req.sink = &r.sink;
    Response resp = perform(req);
    if (!isSuccess(resp))
        return errorOf(resp);
    GetObjectResult out;
    out.body = std::move(resp.body);
    // For a range request this is the length of the returned piece; the size of the whole object
    // is in contentRange.
    out.contentLength = toU64(resp.header("content-length"));
    out.contentRange = resp.header("content-range");
    out.eTag = resp.header("etag");
    return out;
}

Outcome<HeadObjectResult> Client::headObject(const std::string& bucket, const std::string& key) const
{
    Request req;
    req.method = "HEAD";
    req.head = true;
    req.bucket = bucket;
    req.key = key;
    const Response resp = perform(req);
    if (!isSuccess(resp))
        return errorOf(resp);
    HeadObjectResult out;
    out.contentLength = toU64(resp.header("content-length"));
    out.eTag = resp.header("etag");
    out.contentType = resp.header("content-type");
    // curl_getdate gives -1 for a missing or unreadable date, which becomes 0. Otherwise seconds
    // become milliseconds, so 10 gives 10000.
    const time_t t = curl_getdate(resp.header("last-modified").c_str(), nullptr);
    out.lastModifiedMs = t > 0 ? i64(t) * 1000 : 0;
    return out;
}

Outcome<ETagResult> Client::putObject(const PutObjectRequest& r) const
{
    Request req = Request::object("PUT", r.bucket, r.key);
    // Set even when r.body has no stream: the request then announces a length of 0 and creates an
    // empty object.
    req.hasBody = true;
    req.body = r.body;
    if (!r.contentType.empty())
        req.headers.emplace_back("Content-Type", r.contentType);
    const Response resp = perform(req);
    if (!isSuccess(resp))
        return errorOf(resp);
    return ETagResult{resp.header("etag")};
}

// Fetches one page. To list further, the caller repeats the request with the continuation token
// from the previous answer.
Outcome<ListObjectsV2Result> Client::listObjectsV2(const ListObjectsV2Request& r) const
{
    Request req;
    req.bucket = r.bucket;
    req.bucketOnly = true;
    req.query.emplace_back("list-type", "2");
    if (!r.prefix.empty())
        req.query.emplace_back("prefix", r.prefix);
    if (!r.delimiter.empty())
        req.query.emplace_back("delimiter", r.delimiter);
    if (!r.continuationToken.empty())
        req.query.emplace_back("continuation-token", r.continuationToken);
    if (r.encodingTypeUrl)
        req.query.emplace_back("encoding-type", "url");
    if (r.maxKeys)
        req.query.emplace_back("max-keys", std::to_string(r.maxKeys));
    return xmlAnswer<ListObjectsV2Result>(perform(req), "ListObjectsV2", false, parseListObjectsV2);
}

Outcome<NoResult> Client::deleteObject(const std::string& bucket, const std::string& key) const
{
    Request req = Request::object("DELETE", bucket, key);
    const Response resp = perform(req);
    if (!isSuccess(resp))
        return errorOf(resp);
    return NoResult{};
}

Outcome<DeleteObjectsResult> Client::deleteObjects(const std::string& bucket,
                                                   const std::vector<std::string>& keys, bool quiet) const
{
    // Refused before anything is sent, so the error keeps the default httpCode -1 but has the type
    // Unknown, not Network.
    if (keys.empty() || keys.size() > 1000) {
        Error e;
        e.exceptionName = "InvalidRequest";
        e.message = "DeleteObjects takes 1 to 1000 keys, not " + std::to_string(keys.size());
        return e;
    }
    Request req;
    req.method = "POST";
    req.bucket = bucket;
    req.bucketOnly = true;
    req.query.emplace_back("delete", "");
    req.hasBody = true;
    // The body text must be final before the MD5 is taken two lines below, as the header has to
    // match the bytes sent.
    req.bodyText = writeDeleteObjects(keys, quiet);
    req.headers.emplace_back("Content-Type", "application/xml");
    req.headers.emplace_back("Content-MD5", md5Base64(req.bodyText));
    return xmlAnswer<DeleteObjectsResult>(perform(req), "DeleteObjects", false, parseDeleteObjects);
}

Outcome<CopyResult> Client::copyObject(const CopyObjectRequest& r) const
{
    Request req = Request::object("PUT", r.bucket, r.key);
    // The copy has no content of its own, but as a PUT it still needs an explicit length of 0.
    req.hasBody = true;
    req.headers.emplace_back("X-Amz-Copy-Source", copySourceValue(r.sourceBucket, r.sourceKey));
    return xmlAnswer<CopyResult>(perform(req), "CopyObject", true, parseCopyResult);
}

Outcome<CreateMultipartUploadResult>
Client::createMultipartUpload(const CreateMultipartUploadRequest& r) const
{
    Request req = Request::object("POST", r.bucket, r.key);
    req.query.emplace_back("uploads", "");
    req.hasBody = true;
    if (!r.contentType.empty())
        req.headers.emplace_back("Content-Type", r.contentType);
    return xmlAnswer<CreateMultipartUploadResult>(
        perform(req), "CreateMultipartUpload", false,
        [](const std::string& body, CreateMultipartUploadResult& out) {
            // An answer without an upload id counts as malformed, because parts, completion and
            // abort all need the id.
            return parseCreateMultipartUpload(body, out) && !out.uploadId.empty();
        });
}

Outcome<ETagResult> Client::uploadPart(const UploadPartRequest& r) const
{
    Request req = Request::object("PUT", r.bucket, r.key);
    req.query = {{"partNumber", std::to_string(r.partNumber)}, {"uploadId", r.uploadId}};
    req.hasBody = true;
    // perform rewinds the stream to position 0, so the stream must hold just this part; one over
    // the whole file, placed at the part's offset, would send the file's first bytes. The returned
    // ETag is needed later for the completion.
    req.body = r.body;
    const Response resp = perform(req);
    if (!isSuccess(resp))
        return errorOf(resp);
    return ETagResult{resp.header("etag")};
}

Outcome<CopyResult> Client::uploadPartCopy(const UploadPartCopyRequest& r) const
{
    Request req = Request::object("PUT", r.bucket, r.key);
    // The part number and upload id make this PUT a part of the upload; without them it would be a
    // plain copy onto the key.
    req.query = {{"partNumber", std::to_string(r.partNumber)}, {"uploadId", r.uploadId}};
    req.hasBody = true;
    req.headers.emplace_back("X-Amz-Copy-Source", copySourceValue(r.sourceBucket, r.sourceKey));
    if (!r.sourceRange.empty())
        req.headers.emplace_back("X-Amz-Copy-Source-Range", r.sourceRange);
    return xmlAnswer<CopyResult>(perform(req), "UploadPartCopy", true, parseCopyResult);
}

Outcome<CompleteMultipartUploadResult>
Client::completeMultipartUpload(const CompleteMultipartUploadRequest& r) const
{
    Request req = Request::object("POST", r.bucket, r.key);
    req.query.emplace_back("uploadId", r.uploadId);
    req.hasBody = true;
    // The list is passed on as given. S3 expects it in ascending part number, each part with the
    // ETag its upload returned.
    req.bodyText = writeCompleteMultipartUpload(r.parts);
    req.headers.emplace_back("Content-Type", "application/xml");
    return xmlAnswer<CompleteMultipartUploadResult>(perform(req), "CompleteMultipartUpload", true,
                                                    parseCompleteMultipartUpload);
}

Outcome<NoResult> Client::abortMultipartUpload(const MultipartUploadId& id) const
{
    Request req = Request::object("DELETE", id.bucket, id.key);
    // The upload id makes this DELETE drop the unfinished upload; without it the same request
    // would delete the object under that key.
    req.query.emplace_back("uploadId", id.uploadId);
    const Response resp = perform(req);
    if (!isSuccess(resp))
        return errorOf(resp);
    return NoResult{};
}

} // namespace vq::s3
