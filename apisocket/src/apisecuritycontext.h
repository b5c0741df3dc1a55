// Process-wide TLS set-up of the API: the TLS library's one-time initialisation and the minimum
// protocol version that every server-side API TLS context made later enforces.
//
// initialize() runs once on the main thread during the server command's start-up, before the
// API manager exists; shutdown() after the API manager is destroyed. Between the two, any
// thread may read minimumVersion().
#pragma once

#include "arch/types.h"

namespace vq {

class APISecurityContext {
public:
    // Minimum protocol numbers (the option api-min-ssl-version maps its names onto these).
    enum MinVersion : u32 {
        MinVersion_TLS1_0 = 0,
        MinVersion_TLS1_1 = 1,
        MinVersion_TLS1_2 = 2,
        MinVersion_TLS1_3 = 3,
    };

    // Loads the TLS and crypto layers' error strings and keeps the minimum version. A second
    // call without shutdown() in between is a fatal check.
    static void initialize(u32 minVersion);
    // Fatal check that initialize() ran; marks the layer uninitialised.
    static void shutdown();

    static bool isInitialized();
    static u32 minimumVersion();
    // The OpenSSL protocol constant (TLS1_2_VERSION, ...) for minimumVersion().
    static int minimumProtocol();
};

} // namespace vq
