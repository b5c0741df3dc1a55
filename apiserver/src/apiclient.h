// vq::quorvelle::APIClient: one client connection to a server's JSON API, and the record and
// exception of its calls.
//
// Transport failures (resolving, connecting, TLS, sending, receiving) are thrown as APIError
// after the connection was closed; a failure that the server reports is a result: the call
// returns false and the APIResult holds the server's "message" and "errorType". After any
// APIError the client is unconnected and may connect again.
//
// Request envelope (written by beginApiRequest, then the caller's parameters):
//   {"request": <method>, "apiVersion": 41, "compressResponse": true (only while mCompress),
//    "parameters": {...}}
// Response envelope: "success" (bool, required), "errorType" (text), "message" (text,
// required), "return" (any); other members are ignored. A message equal to
// API_HEARTBEAT_MESSAGE is skipped while waiting for the response.
//
// Server identity: connect always verifies the server's certificate. With a trusted-
// certificate text, against exactly those certificates; without one, against the system
// store (SSL_CERT_FILE / SSL_CERT_DIR are honoured) together with a check that the
// certificate names the host connected to (DNS name, or the IP address for IP literals).
// setAllowUnverified(true) completes the handshake whatever the outcome; isVerified() then
// reports it. A peer at exactly 127.0.0.1 without secure loopback stays plain TCP (no TLS,
// isVerified() false).
//
// Responses longer than the bound given at construction are refused by the socket before
// anything is allocated for them ("Failed to receive response.").
//
// Threads: one exchange at a time; a caller does not overlap calls on one client. While
// lock-exchanges is on, an exchange holds mMutex from before the send until the response is
// in; close() takes mMutex to release the socket, so with lock-exchanges on another thread
// may close the client to end a blocked exchange.
#pragma once

#include <stdexcept>
#include <string>

#include "apisocket/src/apiframe.h"
#include "apisocket/src/apisocket.h"
#include "arch/jsonnode.h"
#include "arch/jsonwriter.h"
#include "arch/socket.h"
#include "arch/thread.h"
#include "arch/types.h"

namespace vq::quorvelle {

// A transport failure of an APIClient call; what() is the message.
class APIError : public std::runtime_error {
public:
    explicit APIError(const std::string& message) : std::runtime_error(message) {}
};

// The record of one call. Moved, not copied.
struct APIResult {
    bool success = false;
    std::string message;
    std::string errorType;
    w4::JsonNode result;  // deep copy of "return"; Undefined when absent

    APIResult() = default;
    APIResult(APIResult&&) noexcept = default;
    APIResult& operator=(APIResult&&) noexcept = default;
    APIResult(const APIResult&) = delete;
    APIResult& operator=(const APIResult&) = delete;
};

class APIClient {
public:
    static constexpr u32 kApiVersion = 41;
    static constexpr u32 kConnectTimeoutMs = 10000;
    static constexpr u32 kReceiveTimeoutMs = 15000;
    static constexpr u32 kKeepAliveIdleSeconds = 20;
    static constexpr u32 kKeepAliveIntervalSeconds = 1;

    // Tags are two characters each ("QS"/"QZ" for the API server, "LS"/"LZ" for telemetry).
    // maxResponseBytes bounds every received message (and its uncompressed form).
    APIClient(const std::string& plainTag, const std::string& compressedTag, bool secureLoopback,
              u64 maxResponseBytes = MAX_API_PAYLOAD);
    ~APIClient();
    APIClient(const APIClient&) = delete;
    APIClient& operator=(const APIClient&) = delete;

    // Closes any earlier connection, resolves host (IPv4), connects (at most
    // kConnectTimeoutMs) and secures. Throws APIError.
    void connect(const std::string& host, u16 port, const std::string& trustedCerts);
    // Takes over a connected socket (left invalid) and secures it. host is the name the
    // certificate must carry when trustedCerts is empty; empty means the peer's IP address.
    // Throws APIError.
    void secure(Socket& connected, const std::string& trustedCerts, const std::string& host = "");
    // Harmless when unconnected; may be called more than once and from another thread.
    void close();

    // One exchange. Fills *result when given; returns the response's "success". Throws
    // APIError on a transport failure.
    bool sendRequest(const std::string& request, APIResult* result);
    // As sendRequest; on success the "requestId" of the returned object goes to requestId
    // (unchanged when absent).
    bool sendAsyncRequest(const std::string& request, u64& requestId, APIResult* result);

    // Opens the envelope and its "parameters" object; the caller writes the parameters and
    // then closes both objects.
    static void beginApiRequest(w4::json::Writer& writer, const char* method,
                                bool compressResponse);
    // Never throws; missing required keys are logged.
    static void readResponseEnvelope(const w4::JsonNode& response, APIResult& result);
    // Closes the client, then throws APIError(message).
    [[noreturn]] static void throwAPIError(APIClient& client, const std::string& message);

    // Each null text is left out of the request.
    bool authAsync(const std::string* userName, const std::string* password,
                   const std::string* token, const std::string* tokenSession, u64& requestId,
                   APIResult* result);
    // "authAsync", then (only when that succeeded) "getRequestResult" for its request id.
    // True when both succeeded; *result holds the last call's record.
    bool authenticate(const std::string& userName, const std::string& password,
                      APIResult* result);
    bool authenticateWithToken(const std::string& token, const std::string& password,
                               const std::string& tokenSession, APIResult* result);
    bool superuser(APIResult* result);
    bool wrangler();
    bool getRequestStatus(u64 requestId, APIResult* result);
    bool getRequestResult(u64 requestId, APIResult* result);

    // True when the current connection's server certificate passed the check described above.
    bool isVerified() const { return mVerified; }
    // Takes effect at the next connect or secure.
    void setAllowUnverified(bool allow) { mAllowUnverified = allow; }
    bool allowUnverified() const { return mAllowUnverified; }
    // Off at construction; a successful secure turns it off again.
    void setLockExchanges(bool lock) { mLockExchanges = lock; }
    u64 maxResponseBytes() const { return mMaxResponseBytes; }

    // For raw writes of telemetry; serialise with the client's own calls.
    APISocket& socket() { return mSocket; }
    const APISocket& socket() const { return mSocket; }

    // Shorter time-outs so tests need not wait; take effect at the next connect.
    void setTimeoutsForTest(u32 connectMs, u32 receiveMs) {
        mConnectTimeoutMs = connectMs;
        mReceiveTimeoutMs = receiveMs;
    }

    // Operations of the other API methods (defined in apiclientmethods.cpp).
#include "apiserver/src/apiclientmethods.inc"

private:
    std::string mPlainTag;
    std::string mCompressedTag;
    APISocket mSocket;
    w4::Mutex mMutex;
    bool mLockExchanges = false;
    bool mCompress = true;
    bool mSecureLoopback;
    u64 mMaxResponseBytes;
    bool mAllowUnverified = false;
    bool mVerified = false;
    u32 mConnectTimeoutMs = kConnectTimeoutMs;
    u32 mReceiveTimeoutMs = kReceiveTimeoutMs;
};

} // namespace vq::quorvelle
