/*
 * Holds an OpenSSL context together with its certificate and key, and keeps the process-wide TLS
 * settings. initialize() must run before create(), which builds an empty SSL_CTX; a server then
 * gets its pair from generateSelfSigned() or setKeyAndCertificate(), and createSsl() runs the
 * handshake for a connected socket. The members keep their own references to certificate and key
 * beside those of the SSL_CTX, for the expiry check, for saving and for restoring the pair when a
 * replacement fails. OpenSSL's error queue belongs to the thread, so it is cleared before work
 * whose failure is read from it.
 */
#include "apisocket/src/apisecuritycontext.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <ctime>
#include <mutex>

#include "arch/clock.h"
#include "arch/log.h"
#include "arch/netaddress.h"

namespace vq {

namespace {
std::atomic<bool> sInitialized{false};
// Read when a server context is built, so a change does not reach contexts that exist already.
std::atomic<u32> sMinVersion{APISecurityContext::MinVersion_TLS1_2};

// Guards the name below, which cannot be atomic like the two values above.
std::mutex sOrganizationMutex;
std::string sOrganizationName = "API Server";

constexpr int RSA_BITS = 2048;
// Written as ASN1_TIME_set_string() takes it: four-digit year, month, day, time of day and Z for
// UTC.
constexpr const char* NOT_AFTER = "99991231235959Z";

// Indexed by SSL_get_error's value.
const char* const HANDSHAKE_ERROR_NAMES[] = {
    "none",         "non-recoverable error", "want read",   "want write",
    "want x509 lookup", "syscall",           "zero return", "want connect",
    "want accept",  "want async",            "want async job", "want hello cb",
};

i64 wallClockSeconds() { return static_cast<i64>(w4::wallClockMicros() / 1000000); }

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
// Frees the certificates as well as the stack, so whatever is pushed onto a ChainPtr must bring a
// reference that the stack may give up.
struct ChainFree {
    void operator()(STACK_OF(X509) * chain) const { sk_X509_pop_free(chain, X509_free); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using ChainPtr = std::unique_ptr<STACK_OF(X509), ChainFree>;

// A read-only memory BIO over the text, without copying it (key texts stay in one place).
BioPtr memoryBio(const std::string& text) {
    // The text must outlive the BIO and stay unchanged, as the BIO reads straight from it.
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Installs certificate, key and chain into the SSL_CTX; a mismatched pair counts as failure.
// The certificate goes first: OpenSSL drops a key that does not match a new certificate, but
// refuses a new key that does not match the certificate in place, so key-first could not
// replace a pair.
bool install(SSL_CTX* ctx, EVP_PKEY* key, X509* cert, STACK_OF(X509) * chain) {
    // The test below counts any queued error as failure, so leftovers from earlier calls have to
    // go first.
    ERR_clear_error();
    if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1 || ERR_peek_error() != 0)
        return false;
    // Without this the previous chain would stay and the new certificates would be appended to it.
    // From the first call above on, a failure leaves the SSL_CTX partly changed, and the caller
    // has to restore it.
    if (SSL_CTX_clear_extra_chain_certs(ctx) != 1)
        return false;
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
        X509* extra = sk_X509_value(chain, i);
        // The SSL_CTX owns what it is given: hand it its own reference.
        if (X509_up_ref(extra) != 1)
            return false;
        if (SSL_CTX_add_extra_chain_cert(ctx, extra) != 1) {
            // Ownership passes only on success, so the reference taken above is given back here.
            X509_free(extra);
            return false;
        }
    }
    return true;
}

// The extra chain certificates now in the SSL_CTX, each with a reference of its own.
ChainPtr currentChain(SSL_CTX* ctx) {
    // The copy needs its own references because install() clears the chain in the SSL_CTX and
    // drops the ones held there.
    ChainPtr copy(sk_X509_new_null());
    STACK_OF(X509)* chain = nullptr;
    // The returned stack still belongs to the SSL_CTX and must not be freed here; it is null when
    // there are no extra certificates.
    SSL_CTX_get_extra_chain_certs_only(ctx, &chain);
    for (int i = 0; copy && chain && i < sk_X509_num(chain); ++i) {
        X509* cert = sk_X509_value(chain, i);
        if (X509_up_ref(cert) == 1 && sk_X509_push(copy.get(), cert) <= 0)
            X509_free(cert);
    }
    return copy;
}

} // namespace

// A second call without shutdown() in between trips the check. The version is stored before the
// flag, so a thread that sees the flag set also sees the version.
void APISecurityContext::initialize(u32 minVersion)
{
    QV_CHECK_FATAL(!sInitialized);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    sMinVersion = minVersion;
    sInitialized = true;
}

// Only resets the flag, which lets initialize() run again. Existing contexts keep working, and
// OpenSSL itself stays loaded.
void APISecurityContext::shutdown()
{
    QV_CHECK_FATAL(sInitialized);
    sInitialized = false;
}

bool APISecurityContext::isInitialized() { return sInitialized; }

u32 APISecurityContext::minimumVersion() { return sMinVersion; }

int APISecurityContext::minimumProtocol()
{
    // initialize() stores its argument unchecked; a value outside the named ones ends up as TLS
    // 1.2.
    switch (sMinVersion.load()) {
    case MinVersion_TLS1_0: return TLS1_VERSION;
    case MinVersion_TLS1_1: return TLS1_1_VERSION;
    case MinVersion_TLS1_3: return TLS1_3_VERSION;
    default: return TLS1_2_VERSION;
    }
}

void APISecurityContext::setOrganizationName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(sOrganizationMutex);
    sOrganizationName = name;
}

// Returns a copy made under the lock, so the caller's string is unaffected by a later
// setOrganizationName().
std::string APISecurityContext::organizationName()
{
    std::lock_guard<std::mutex> lock(sOrganizationMutex);
    return sOrganizationName;
}

std::string APISecurityContext::lastErrorText()
{
    // Peeks at the newest entry and leaves it queued, so asking twice gives the same text. With an
    // empty queue the result is an empty string.
    const unsigned long code = ERR_peek_last_error();
    if (code == 0)
        return std::string();
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

const char* APISecurityContext::handshakeErrorName(int error)
{
    constexpr int count = sizeof(HANDSHAKE_ERROR_NAMES) / sizeof(HANDSHAKE_ERROR_NAMES[0]);
    // The table covers 0 to 11: 1 gives "non-recoverable error", while 12 or -1 gives "unknown"
    // without touching the table.
    return error >= 0 && error < count ? HANDSHAKE_ERROR_NAMES[error] : "unknown";
}

std::shared_ptr<APISecurityContext> APISecurityContext::create(u32 mode)
{
    QV_CHECK_FATAL(sInitialized);
    std::shared_ptr<APISecurityContext> context(new APISecurityContext(mode));
    // On failure the shared pointer destroys the half-built object and the caller gets null.
    if (!context->createSslContext())
        return nullptr;
    return context;
}

APISecurityContext::~APISecurityContext() { freeAll(); }

// OpenSSL's free functions accept null, and the pointers are reset, so this can run on an empty
// context or twice. Each SSL made from the SSL_CTX holds a reference to it, so open connections
// outlast this call.
void APISecurityContext::freeAll()
{
    SSL_CTX_free(mSslContext);
    mSslContext = nullptr;
    X509_free(mCertificate);
    mCertificate = nullptr;
    EVP_PKEY_free(mKey);
    mKey = nullptr;
}

bool APISecurityContext::createSslContext()
{
    // The old state goes first: after this call there is no certificate or key, and after a
    // failure no SSL_CTX either, which the other methods test for.
    freeAll();
    ERR_clear_error();
    const bool server = mMode == Mode_Server;
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ctx) {
        QV_LOG_ERROR("Failed to create TLS context: %s", lastErrorText().c_str());
        return false;
    }
    // The configured minimum applies to servers; clients ask for at least TLS 1.2 whatever was
    // set.
    const int minimum = server ? minimumProtocol() : TLS1_2_VERSION;
    if (SSL_CTX_set_min_proto_version(ctx, minimum) != 1) {
        QV_LOG_ERROR("Failed to create TLS context: %s", lastErrorText().c_str());
        SSL_CTX_free(ctx);
        return false;
    }
    if (minimum < TLS1_2_VERSION) {
        // TLS 1.0 and 1.1 sign their handshakes with SHA-1 and MD5, which every security level
        // above 0 refuses: without this the option would have no effect.
        if (SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0") != 1) {
            QV_LOG_ERROR("Failed to create TLS context: %s", lastErrorText().c_str());
            SSL_CTX_free(ctx);
            return false;
        }
        QV_LOG_WARNING("API TLS accepts %s: OpenSSL security level 0 is in force, which also "
                       "allows weak keys and ciphers.",
                       minimum == TLS1_VERSION ? "TLS 1.0 and later" : "TLS 1.1 and later");
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
    // Stored only once fully set up; the failure paths above free the local ctx and leave the
    // member null.
    mSslContext = ctx;
    return true;
}

// Builds key and certificate in local owners and moves them to the members at the very end. A
// failure before SSL_CTX_use_certificate() leaves the pair in use untouched; after it the SSL_CTX
// may be half changed, which the generate() helper in apikeyfiles.cpp answers with
// createSslContext().
bool APISecurityContext::generateSelfSigned()
{
    if (!mSslContext)
        return false;
    ERR_clear_error();
    // 65537 is EVP_RSA_gen's public exponent.
    PkeyPtr key(EVP_RSA_gen(RSA_BITS));
    if (!key) {
        QV_LOG_ERROR("Failed to generate RSA key: %s", lastErrorText().c_str());
        return false;
    }
    X509Ptr cert(X509_new());
    if (!cert) {
        QV_LOG_ERROR("Failed to create X509: %s", lastErrorText().c_str());
        return false;
    }
    if (ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1) {
        QV_LOG_ERROR("Failed to set X509 serial number: %s", lastErrorText().c_str());
        return false;
    }
    // The two setters report differently: ASN1_TIME_set() returns a pointer,
    // ASN1_TIME_set_string() returns 1. Validity starts at the current wall clock.
    if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(wallClockSeconds())) ||
        ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), NOT_AFTER) != 1) {
        QV_LOG_ERROR("Failed to set X509 valid date: %s", lastErrorText().c_str());
        return false;
    }
    if (X509_set_pubkey(cert.get(), key.get()) != 1) {
        QV_LOG_ERROR("Failed to set public key: %s", lastErrorText().c_str());
        return false;
    }
    // This points into the certificate: entries added to it land there directly, and it must not
    // be freed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (!name) {
        QV_LOG_ERROR("Failed to get X509 name: %s", lastErrorText().c_str());
        return false;
    }
    auto addEntry = [name](const char* field, const std::string& value) {
        // Position -1 with set 0 appends each entry as a component of its own, so the subject
        // reads C, O, CN in call order.
        return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>(value.c_str()),
                                          static_cast<int>(value.size()), -1, 0) == 1;
    };
    if (!addEntry("C", "CA")) {
        QV_LOG_ERROR("Failed to set X509 country code: %s", lastErrorText().c_str());
        return false;
    }
    // The name is read at this moment, so setOrganizationName() has to be called before the pair
    // is generated.
    if (!addEntry("O", organizationName())) {
        QV_LOG_ERROR("Failed to set X509 company name: %s", lastErrorText().c_str());
        return false;
    }
    if (!addEntry("CN", "localhost")) {
        QV_LOG_ERROR("Failed to set X509 common name: %s", lastErrorText().c_str());
        return false;
    }
    // Issuer equal to subject is what makes the certificate self-issued. The name is copied, so
    // this must follow the last addEntry().
    if (X509_set_issuer_name(cert.get(), name) != 1) {
        QV_LOG_ERROR("Failed to set issuer for X509: %s", lastErrorText().c_str());
        return false;
    }
    // Signing comes after the last field is set, because the signature covers them. The return
    // value is the signature's length, hence the test against zero.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
        QV_LOG_ERROR("Failed to sign X509: %s", lastErrorText().c_str());
        return false;
    }
    // Both SSL_CTX_use calls take references of their own, so cert and key still hold ours for the
    // members below.
    if (SSL_CTX_use_certificate(mSslContext, cert.get()) != 1) {
        QV_LOG_ERROR("Failed to set certificate: %s", lastErrorText().c_str());
        return false;
    }
    if (SSL_CTX_use_PrivateKey(mSslContext, key.get()) != 1) {
        QV_LOG_ERROR("Failed to set private key: %s", lastErrorText().c_str());
        return false;
    }
    X509_free(mCertificate);
    mCertificate = cert.release();
    EVP_PKEY_free(mKey);
    mKey = key.release();
    return true;
}

// Replaces the pair, or sets the first one, and returns false without logging; the caller reports.
// keyPem is only read in place and can be wiped afterwards.
bool APISecurityContext::setKeyAndCertificate(const std::string& keyPem, const std::string& certPem)
{
    if (!mSslContext)
        return false;
    ERR_clear_error();
    // Everything is read before the SSL_CTX is touched, so a bad text changes nothing.
    BioPtr keyBio = memoryBio(keyPem);
    if (!keyBio)
        return false;
    PkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    keyBio.reset();
    if (!key)
        return false;
    BioPtr certBio = memoryBio(certPem);
    if (!certBio)
        return false;
    // The first certificate is the server's own. The loop below goes on from the same BIO position
    // and collects the rest as the chain.
    X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    if (!cert)
        return false;
    ChainPtr chain(sk_X509_new_null());
    if (!chain)
        return false;
    for (;;) {
        X509Ptr extra(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
        if (!extra)
            break;
        // On failure extra still owns its certificate and frees it; after a successful push the
        // stack owns it, so release() must follow.
        if (sk_X509_push(chain.get(), extra.get()) <= 0)
            return false;
        extra.release();
    }
    // Only the end of the text may stop the chain; a damaged certificate fails it.
    const unsigned long end = ERR_peek_last_error();
    // With two certificates in the text, the second is read in the first round; the next round
    // finds no further start line and leaves exactly this reason.
    if (ERR_GET_LIB(end) != ERR_LIB_PEM || ERR_GET_REASON(end) != PEM_R_NO_START_LINE)
        return false;
    ERR_clear_error();

    // Taken before install(), which clears the chain that a rollback needs.
    ChainPtr previousChain = currentChain(mSslContext);
    if (!install(mSslContext, key.get(), cert.get(), chain.get())) {
        // Puts the former pair and chain back, so connections can go on being accepted with them.
        // On a first installation there is nothing to restore.
        if (mKey && mCertificate)
            (void)install(mSslContext, mKey, mCertificate, previousChain.get());
        ERR_clear_error();
        return false;
    }
    // The old references are dropped only now, after the new pair is in place, because the
    // rollback above needs them.
    X509_free(mCertificate);
    mCertificate = cert.release();
    EVP_PKEY_free(mKey);
    mKey = key.release();
    return true;
}

// Returns a connected SSL that the caller must free, or null. The socket stays the caller's in
// both cases: SSL_set_fd() does not make SSL_free() close it.
SSL* APISecurityContext::createSsl(const std::shared_ptr<APISecurityContext>& context, int socket,
                                   const NetAddress& peer, bool logErrors)
{
    if (!context || !context->mSslContext)
        return nullptr;
    ERR_clear_error();
    SSL* ssl = SSL_new(context->mSslContext);
    if (!ssl) {
        QV_LOG_ERROR("Failed to create SSL object: %s", lastErrorText().c_str());
        return nullptr;
    }
    ERR_clear_error();
    if (SSL_set_fd(ssl, socket) != 1) {
        QV_LOG_ERROR("Failed to set SSL file descriptor: %s", lastErrorText().c_str());
        SSL_free(ssl);
        return nullptr;
    }
    // SSL_get_error() also looks at the error queue, so an old entry would distort its answer
    // about this handshake.
    ERR_clear_error();
    const int rc = context->mMode == Mode_Server ? SSL_accept(ssl) : SSL_connect(ssl);
    // Any result other than 1 ends the attempt, including "want read" from a non-blocking socket,
    // so the socket has to block during this call.
    if (rc == 1)
        return ssl;
    if (logErrors) {
        // Must come before SSL_free() and before other OpenSSL calls on this thread, as it reads
        // both the object and the queue. No record of the peer is kept here; logErrors is the
        // caller's decision.
        const int error = SSL_get_error(ssl, rc);
        QV_LOG_ERROR("Failed to initiate SSL handshake with %s: (%s) %s (next handshake errors "
                     "from %s will be ignored for 1h)",
                     peer.toString().c_str(), handshakeErrorName(error), lastErrorText().c_str(),
                     peer.ipString().c_str());
    }
    SSL_free(ssl);
    return nullptr;
}

// Gives the expiry in seconds since the epoch, or 0 when there is no certificate, when it is not
// valid at present or when the time cannot be worked out.
u64 APISecurityContext::certificateExpiryTime() const
{
    if (!mCertificate)
        return 0;
    const i64 nowSeconds = wallClockSeconds();
    time_t now = static_cast<time_t>(nowSeconds);
    // X509_cmp_time() returns 0 on error, so the inclusive comparisons treat an unreadable date as
    // not valid.
    if (X509_cmp_time(X509_get0_notBefore(mCertificate), &now) >= 0 ||
        X509_cmp_time(X509_get0_notAfter(mCertificate), &now) <= 0)
        return 0;
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> nowTime(ASN1_TIME_set(nullptr, now),
                                                                   &ASN1_TIME_free);
    int days = 0;
    int seconds = 0;
    if (!nowTime ||
        ASN1_TIME_diff(&days, &seconds, nowTime.get(), X509_get0_notAfter(mCertificate)) != 1)
        return 0;
    // The difference comes split in two: 1 day and 3600 seconds make 90000 seconds.
    const i64 remaining = static_cast<i64>(days) * 86400 + seconds;
    return remaining > 0 ? static_cast<u64>(nowSeconds + remaining) : 0;
}

std::string APISecurityContext::certificateExpiryMessage(u64 expiryTime, u64 days)
{
    // An expiryTime of 0 from certificateExpiryTime() gives a negative rest and so the "expired or
    // not yet valid" text.
    const i64 left = static_cast<i64>(expiryTime) - wallClockSeconds();
    if (left <= 0)
        return "Server certificate is expired or not yet valid";
    // With days = 10 the limit is 864000 seconds: exactly that much left gives an empty string,
    // one second less gives "9 days", since the division rounds down. DAYS_ALWAYS is tested first
    // and skips the limit.
    if (days == DAYS_ALWAYS || static_cast<u64>(left) < days * 86400) {
        char text[80];
        snprintf(text, sizeof(text), "Server certificate will expire in %llu days",
                 static_cast<unsigned long long>(left / 86400));
        return text;
    }
    return std::string();
}

void APISecurityContext::checkCertificateExpiry(u64 expiryTime)
{
    // Empty means the expiry lies outside the warning window, so nothing is logged.
    const std::string message = certificateExpiryMessage(expiryTime, EXPIRY_WARNING_DAYS);
    if (!message.empty())
        QV_LOG_WARNING("%s", message.c_str());
}

} // namespace vq
