// The TLS side of the API: process-wide set-up, and `APISecurityContext`, one OpenSSL context
// (SSL_CTX) with the private key and certificate installed in it.
//
// A context is either the API server's (one, shared by all its connections) or a client
// connection's (one each). Server contexts take the process-wide minimum protocol version;
// client contexts always require TLS 1.2. Compression is off; cipher suites, session cache and
// verification stay at OpenSSL's defaults (a server asks for no client certificate).
//
// initialize() runs once on the main thread during the command's start-up, before any context
// exists; shutdown() after the last one is gone. Between the two, any thread may read
// minimumVersion(). A context's key and certificate are changed only before it is shared;
// afterwards any number of threads may run createSsl on it at once (OpenSSL allows that).
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

#include "arch/types.h"

namespace vq {

class NetAddress;

class APISecurityContext {
public:
    // Minimum protocol numbers (the option api-min-ssl-version maps its names onto these).
    enum MinVersion : u32 {
        MinVersion_TLS1_0 = 0,
        MinVersion_TLS1_1 = 1,
        MinVersion_TLS1_2 = 2,
        MinVersion_TLS1_3 = 3,
    };
    enum Mode : u32 {
        Mode_Server = 0,
        Mode_Client = 1,
    };

    // The expiry warning's day limit of the periodic check; DAYS_ALWAYS always gives a text.
    static constexpr u64 EXPIRY_WARNING_DAYS = 30;
    static constexpr u64 DAYS_ALWAYS = 4294967295ull;

    // Loads the TLS and crypto layers' error strings and keeps the minimum version. A second
    // call without shutdown() in between is a fatal check.
    static void initialize(u32 minVersion);
    // Fatal check that initialize() ran; marks the layer uninitialised.
    static void shutdown();

    static bool isInitialized();
    static u32 minimumVersion();
    // The OpenSSL protocol constant (TLS1_2_VERSION, ...) for minimumVersion(); any value
    // outside 0..3 counts as TLS 1.2.
    static int minimumProtocol();

    // The organisation (O) of generated certificates. Set before the server context generates.
    static void setOrganizationName(const std::string& name);
    static std::string organizationName();

    // A context of the mode with a fresh SSL_CTX; empty when that cannot be made. Fatal check
    // that initialize() ran.
    static std::shared_ptr<APISecurityContext> create(u32 mode);

    // Frees the SSL_CTX, then the certificate, then the key.
    ~APISecurityContext();
    APISecurityContext(const APISecurityContext&) = delete;
    APISecurityContext& operator=(const APISecurityContext&) = delete;

    // Drops the SSL_CTX, key and certificate and builds a bare SSL_CTX again.
    [[nodiscard]] bool createSslContext();
    // A new RSA-2048 key and a self-signed certificate for "localhost" (serial 1, valid from
    // now to 9999-12-31 23:59:59 UTC, SHA-256), installed in the SSL_CTX.
    [[nodiscard]] bool generateSelfSigned();
    // Installs the first PEM key of keyPem and the PEM certificates of certPem: the first as
    // the certificate, the others as its chain, served in that order. On failure the previous
    // key, certificate and chain stay in force. Logs nothing.
    [[nodiscard]] bool setKeyAndCertificate(const std::string& keyPem, const std::string& certPem);

    // Creates the TLS connection on a connected, blocking socket and runs the handshake
    // (accept for a server context, connect for a client one). Null on failure, logged when
    // logErrors is set. The caller owns the SSL object; it holds a reference on the SSL_CTX.
    [[nodiscard]] static SSL* createSsl(const std::shared_ptr<APISecurityContext>& context,
                                        int socket, const NetAddress& peer, bool logErrors);

    // The certificate's expiry as wall-clock seconds when it is valid now, else 0.
    u64 certificateExpiryTime() const;
    // The expiry text for an expiry time (see certificateExpiryTime): "expired or not yet
    // valid", "will expire in N days" when fewer than `days` days remain (always with
    // DAYS_ALWAYS), else empty.
    static std::string certificateExpiryMessage(u64 expiryTime, u64 days);
    // Logs the 30-day expiry text as a WARNING when there is one.
    static void checkCertificateExpiry(u64 expiryTime);

    // The name of an SSL_get_error value ("want read", ...; "unknown" beyond the table).
    static const char* handshakeErrorName(int error);
    // OpenSSL's text of its last queued error ("" when the queue is empty).
    static std::string lastErrorText();

    u32 mode() const { return mMode; }
    EVP_PKEY* privateKey() const { return mKey; }
    X509* certificate() const { return mCertificate; }
    SSL_CTX* sslContext() const { return mSslContext; }

private:
    explicit APISecurityContext(u32 mode) : mMode(mode) {}
    void freeAll();

    EVP_PKEY* mKey = nullptr;
    X509* mCertificate = nullptr;
    SSL_CTX* mSslContext = nullptr;
    u32 mMode;
};

} // namespace vq
