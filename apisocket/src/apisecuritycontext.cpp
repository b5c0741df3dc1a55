#include "apisocket/src/apisecuritycontext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>

#include "arch/log.h"

namespace vq {

namespace {
std::atomic<bool> sInitialized{false};
std::atomic<u32> sMinVersion{APISecurityContext::MinVersion_TLS1_2};
} // namespace

void APISecurityContext::initialize(u32 minVersion)
{
    QV_CHECK_FATAL(!sInitialized);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    sMinVersion = minVersion;
    sInitialized = true;
}

void APISecurityContext::shutdown()
{
    QV_CHECK_FATAL(sInitialized);
    sInitialized = false;
}

bool APISecurityContext::isInitialized() { return sInitialized; }

u32 APISecurityContext::minimumVersion() { return sMinVersion; }

int APISecurityContext::minimumProtocol()
{
    switch (sMinVersion.load()) {
    case MinVersion_TLS1_0: return TLS1_VERSION;
    case MinVersion_TLS1_1: return TLS1_1_VERSION;
    case MinVersion_TLS1_3: return TLS1_3_VERSION;
    default: return TLS1_2_VERSION;
    }
}

} // namespace vq
