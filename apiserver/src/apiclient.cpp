/*
 * Opens one TCP connection to a server, secures it with TLS unless the peer is a loopback address
 * that may stay plain, and runs JSON requests over it. connect prepares a local socket and hands
 * it to secure, which sets up trust, attaches the socket and runs the handshake. Later calls open
 * an envelope with beginApiRequest and go through sendRequest, which waits for the answer and
 * fills an APIResult. Transport failures leave through throwAPIError, which closes the client
 * before it throws. An exchange and close share mMutex, so an exchange gives up its lock before it
 * takes that path.
 */
#include "apiserver/src/apiclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>

#include "apisocket/src/apisecuritycontext.h"
#include "arch/errortext.h"
#include "arch/jsonreader.h"
#include "arch/log.h"
#include "arch/netaddress.h"

namespace vq::quorvelle {

namespace {

// What the verify callback saw during one handshake; hung on the connection's SSL_CTX.
struct VerifyOutcome {
    // Stays false when the callback did not run at all, so that secure does not take a handshake
    // without a certificate check for a verified one.
    bool sawCertificate = false;
    bool failed = false;
};

// OpenSSL may call this several times while it checks one chain, so the outcome is gathered over
// the calls and read by secure after the handshake.
int recordVerify(int preverifyOk, X509_STORE_CTX* store) {
    SSL* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl != nullptr) {
        auto* outcome = static_cast<VerifyOutcome*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
        if (outcome != nullptr) {
            outcome->sawCertificate = true;
            // A failure sticks: results 1, 0, 1 leave failed true although the last call reported
            // success.
            outcome->failed = outcome->failed || preverifyOk != 1;
        }
    }
    // The handshake goes on either way (SSL_VERIFY_NONE); Establish or isVerified judge.
    return preverifyOk;
}

// Every PEM certificate of the text into a new store that replaces the context's.
bool setTrustedCertificates(SSL_CTX* ctx, const std::string& pem) {
    // The end of the loop below is judged by the last queued error, so errors left by earlier
    // OpenSSL calls on this thread must go first.
    ERR_clear_error();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                  &X509_STORE_free);
    if (!bio || !store)
        return false;
    // Two good blocks give two passes, then the third read finds no start line and ends the loop.
    // A damaged second block ends it too, but leaves another reason in the queue, which the check
    // below turns into false.
    for (;;) {
        std::unique_ptr<X509, decltype(&X509_free)> cert(
            PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
        if (!cert)
            break;
        if (X509_STORE_add_cert(store.get(), cert.get()) != 1)
            return false;
    }
    const unsigned long last = ERR_peek_last_error();
    if (ERR_GET_LIB(last) != ERR_LIB_PEM || ERR_GET_REASON(last) != PEM_R_NO_START_LINE) {
        QV_LOG_ERROR("Failed to add verify cert: %s",
                     APISecurityContext::lastErrorText().c_str());
        ERR_clear_error();
        return false;
    }
    ERR_clear_error();
    // The context takes ownership of the store, hence release; on the earlier returns the
    // unique_ptr frees it.
    SSL_CTX_set_cert_store(ctx, store.release());
    return true;
}

// The system store, and the name or address the certificate must carry.
bool setSystemTrust(SSL_CTX* ctx, const std::string& host) {
    ERR_clear_error();
    // Without a name there is nothing to compare the certificate with, so an empty host is refused
    // instead of being checked against the store alone.
    if (SSL_CTX_set_default_verify_paths(ctx) != 1 || host.empty())
        return false;
    // SSL objects inherit these parameters when they are created from the context, so this has to
    // happen before secure attaches the socket.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    in_addr v4{};
    in6_addr v6{};
    const bool literal = ::inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
                         ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
    const int ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                           : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    ERR_clear_error();
    return ok == 1;
}

// The split keeps tv_usec below one million: 1500 ms becomes 1 s and 500000 us. Zero means no
// limit to SO_RCVTIMEO.
bool setReceiveTimeout(SocketHandle handle, u32 milliseconds) {
    timeval tv;
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
    return ::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

enum class ConnectWait { Writable, TimedOut, Failed };

// Waits for a non-blocking connect; interrupted waits are repeated within the same limit.
ConnectWait waitForConnect(SocketHandle handle, u32 timeoutMs) {
    // The deadline is fixed once and the rest recomputed on each pass: with a limit of 10000 ms
    // and a signal after 4000 ms, the next poll waits 6000 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{handle, POLLOUT, 0};
        // poll reads a negative time-out as no limit, so a deadline that has already passed is
        // turned into 0.
        const int n = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return ConnectWait::TimedOut;
        // A refused connect reports POLLOUT together with POLLERR / POLLHUP.
        if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 || (p.revents & POLLOUT) == 0)
            return ConnectWait::Failed;
        // Writable only says that the connect has ended; SO_ERROR tells whether it succeeded.
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
            return ConnectWait::Failed;
        return ConnectWait::Writable;
    }
}

} // namespace

APIClient::APIClient(const std::string& plainTag, const std::string& compressedTag,
                     bool secureLoopback, u64 maxResponseBytes)
    : mPlainTag(plainTag),
      mCompressedTag(compressedTag),
      mSecureLoopback(secureLoopback),
      mMaxResponseBytes(maxResponseBytes) {
    mSocket.setMaxMessageBytes(maxResponseBytes);
    mSocket.setAcceptsUpgrade(false);
}

APIClient::~APIClient() { mSocket.shutdown(); }

// The message is complete before close runs, so closing cannot change the system error text in it.
// close takes mMutex, so a caller that holds it lets go first.
void APIClient::throwAPIError(APIClient& client, const std::string& message) {
    client.close();
    throw APIError(message);
}

void APIClient::close() {
    // Done before the lock is taken: an exchange blocked in a receive holds mMutex, and ending its
    // connection is what makes it return and release the lock.
    mSocket.shutdownConnection();
    w4::MutexLock lock(mMutex);
    mSocket.shutdown();
    mVerified = false;
}

void APIClient::connect(const std::string& host, u16 port, const std::string& trustedCerts) {
    close();
    NetAddress address;
    std::string lookupError;
    if (!lookupHost(host, port, &address, &lookupError, LookupMode_Stream))
        throwAPIError(*this, "Failed to resolve host name: " + lookupError);

    // Closed on every way out that does not hand it to secure().
    Socket socket;
    if (!socket.createStream())
        throwAPIError(*this, "Failed to create API connection socket: " + w4::systemErrorText());
    (void)socket.setNoDelay(true);
    // Non-blocking mode lets waitForConnect bound the connect. The receive limit matters only once
    // the socket blocks again.
    if (!setReceiveTimeout(socket.handle(), mReceiveTimeoutMs) || !socket.setNonBlocking(true))
        throwAPIError(*this,
                      "Failed to initialize API connection socket: " + w4::systemErrorText());
    if (!socket.connect(address)) {
        const SocketError error = Socket::errorFromWsa(Socket::lastError());
        if (error != SocketError_InProgress && error != SocketError_WouldBlock)
            throwAPIError(*this, "Failed to create API connection: " + w4::systemErrorText());
        switch (waitForConnect(socket.handle(), mConnectTimeoutMs)) {
        case ConnectWait::Writable:
            break;
        case ConnectWait::TimedOut:
            throwAPIError(*this, "Failed to establish network connection: Timed out.");
        case ConnectWait::Failed:
            throwAPIError(*this, "Failed to establish network connection.");
        }
    }
    // The handshake and the exchanges use blocking calls, to which the receive limit set above
    // applies.
    if (!socket.isValid() || !socket.setNonBlocking(false))
        throwAPIError(*this, "Failed to create API connection socket: " + w4::systemErrorText());
    if (!socket.setKeepAlive(kKeepAliveIdleSeconds, kKeepAliveIntervalSeconds))
        throwAPIError(*this,
                      "Failed to initialize API connection socket: " + w4::systemErrorText());
    secure(socket, trustedCerts, host);
}

void APIClient::secure(Socket& connected, const std::string& trustedCerts,
                       const std::string& host) {
    close();
    std::shared_ptr<APISecurityContext> context =
        APISecurityContext::create(APISecurityContext::Mode_Client);
    if (!context || context->sslContext() == nullptr)
        throwAPIError(*this, "Failed to initialize security parameters.");
    SSL_CTX* ctx = context->sslContext();

    NetAddress peer;
    const bool havePeer = connected.peerAddress(&peer);
    std::string identity = host;
    if (identity.empty() && havePeer)
        identity = peer.ipString();
    // A connection that attach keeps plain needs no system store, and loading one costs more
    // than the rest of a local connect; a given trust text is still checked.
    const bool staysPlain = !mSecureLoopback && havePeer && peer.isLoopback();
    // With no trust text, a loopback peer and mSecureLoopback false, this is true without loading
    // any store. With neither a text, a host nor a peer address, setSystemTrust gets an empty
    // identity and the call fails.
    const bool trusted = !trustedCerts.empty() ? setTrustedCertificates(ctx, trustedCerts)
                                               : staysPlain || setSystemTrust(ctx, identity);
    if (!trusted)
        throwAPIError(*this, "Failed to set trusted certs.");

    // The context belongs to this connection alone, so its app data may point at the outcome.
    // A failure below frees the context (close) before the outcome goes out of scope.
    VerifyOutcome outcome;
    SSL_CTX_set_app_data(ctx, &outcome);
    // A client still checks the chain and runs the callback under SSL_VERIFY_NONE, but a bad
    // result does not end the handshake by itself.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, &recordVerify);

    if (!mSocket.attach(connected, context, mSecureLoopback))
        throwAPIError(*this, "Failed to establish secure connection.");
    const bool secured = mSocket.isSecure();
    // Drops the local reference so that close, on a failed Establish, can release the last one
    // while outcome still exists. ctx is used again only for a secured connection.
    context.reset();
    std::string errorText;
    if (!mSocket.Establish(mPlainTag.c_str(), mCompressedTag.c_str(), mAllowUnverified,
                           &errorText, true))
        throwAPIError(*this, errorText);
    if (secured) {
        // The handshake is over: nothing reads the outcome through the context any more.
        SSL_CTX_set_app_data(ctx, nullptr);
        // A plain connection skips this and keeps the false that close stored.
        mVerified = outcome.sawCertificate && !outcome.failed;
    }
    // A caller that wants locked exchanges has to switch them on after each successful connect or
    // secure.
    mLockExchanges = false;
}

bool APIClient::sendRequest(const std::string& request, APIResult* result) {
    std::string response;
    {
        std::optional<w4::MutexLock> lock;
        if (mLockExchanges)
            lock.emplace(mMutex);
        const char* failure = nullptr;
        APISocket::SendOptions options;
        options.compress = mCompress;
        if (!mSocket.isValid() || mSocket.isClosed() ||
            mSocket.sendMessage(request, options) != APISocket::Result_Ok) {
            failure = "Failed to send command.";
        } else {
            // A heartbeat leads to another receive, so the receive limit covers the gap between
            // messages and not the whole wait for the answer.
            do {
                if (mSocket.receiveMessage(&response) != APISocket::Result_Ok) {
                    failure = "Failed to receive response.";
                    break;
                }
            } while (response == API_HEARTBEAT_MESSAGE);
        }
        if (failure != nullptr) {
            // throwAPIError closes the client, and close locks mMutex, so this thread must not
            // hold it any longer.
            lock.reset();
            throwAPIError(*this, failure);
        }
    }
    w4::JsonReader reader(false);
    (void)reader.parse(response, 1);
    APIResult local;
    readResponseEnvelope(reader.root(), local);
    // Kept apart because local may be moved away next. *result is written only here, so an
    // exchange that throws leaves it untouched.
    const bool success = local.success;
    if (result != nullptr)
        *result = std::move(local);
    return success;
}

bool APIClient::sendAsyncRequest(const std::string& request, u64& requestId,
                                 APIResult* result) {
    APIResult local;
    // A local record is used so that the identifier can be read even when the caller passes a null
    // result, and before the record is moved out.
    const bool success = sendRequest(request, &local);
    if (success)
        (void)local.result.get<u64>("requestId", requestId);
    if (result != nullptr)
        *result = std::move(local);
    return success;
}

void APIClient::beginApiRequest(w4::json::Writer& writer, const char* method,
                                bool compressResponse) {
    // For "superuser" with compression the finished text is
    // {"request":"superuser","apiVersion":41,"compressResponse":true,"parameters":{}}.
    writer << w4::json::StartObject << "request" << method << "apiVersion" << kApiVersion;
    if (compressResponse)
        writer << "compressResponse" << true;
    writer << "parameters" << w4::json::StartObject;
}

void APIClient::readResponseEnvelope(const w4::JsonNode& response, APIResult& result) {
    (void)response.getRequired<bool>("success", result.success);
    (void)response.get<std::string>("errorType", result.errorType);
    (void)response.getRequired<std::string>("message", result.message);
    const w4::JsonNode* returned = response.isMapping() ? response.find("return") : nullptr;
    // Copied because the node belongs to the reader, which sendRequest destroys on return.
    result.result = returned != nullptr ? w4::JsonNode(*returned) : w4::JsonNode();
}

bool APIClient::authAsync(const std::string* userName, const std::string* password,
                          const std::string* token, const std::string* tokenSession,
                          u64& requestId, APIResult* result) {
    w4::json::Writer writer;
    beginApiRequest(writer, "authAsync", mCompress);
    if (userName != nullptr)
        writer << "userName" << *userName;
    if (password != nullptr)
        writer << "password" << *password;
    if (token != nullptr)
        writer << "token" << *token;
    if (tokenSession != nullptr)
        writer << "tokenSession" << *tokenSession;
    writer << w4::json::EndObject << w4::json::EndObject;
    return sendAsyncRequest(writer.getString(), requestId, result);
}

bool APIClient::authenticate(const std::string& userName, const std::string& password,
                             APIResult* result) {
    // The first answer only supplies the identifier; the second call tells whether the login
    // succeeded, and its record replaces the first in *result.
    u64 requestId = 0;
    if (!authAsync(&userName, &password, nullptr, nullptr, requestId, result))
        return false;
    return getRequestResult(requestId, result);
}

bool APIClient::authenticateWithToken(const std::string& token, const std::string& password,
                                      const std::string& tokenSession, APIResult* result) {
    u64 requestId = 0;
    // userName is null and left out, while password is passed by address and therefore sent even
    // when empty.
    if (!authAsync(nullptr, &password, &token, &tokenSession, requestId, result))
        return false;
    return getRequestResult(requestId, result);
}

bool APIClient::superuser(APIResult* result) {
    w4::json::Writer writer;
    beginApiRequest(writer, "superuser", mCompress);
    writer << w4::json::EndObject << w4::json::EndObject;
    return sendRequest(writer.getString(), result);
}

bool APIClient::wrangler() {
    w4::json::Writer writer;
    beginApiRequest(writer, "wrangler", mCompress);
    writer << w4::json::EndObject << w4::json::EndObject;
    // No record is kept, so a caller learns that the server refused but not its message.
    return sendRequest(writer.getString(), nullptr);
}

bool APIClient::getRequestStatus(u64 requestId, APIResult* result) {
    w4::json::Writer writer;
    beginApiRequest(writer, "getRequestStatus", mCompress);
    writer << "requestId" << requestId << w4::json::EndObject << w4::json::EndObject;
    return sendRequest(writer.getString(), result);
}

bool APIClient::getRequestResult(u64 requestId, APIResult* result) {
    w4::json::Writer writer;
    beginApiRequest(writer, "getRequestResult", mCompress);
    writer << "requestId" << requestId << w4::json::EndObject << w4::json::EndObject;
    return sendRequest(writer.getString(), result);
}

} // namespace vq::quorvelle
