// The API server's key and certificate at start-up: read from two PEM files, or generated
// (self-signed) and, when file paths are given, saved to them.
//
// Files: the key file holds one unencrypted PKCS#8 PEM private key ("-----BEGIN PRIVATE
// KEY-----"); the certificate file holds PEM certificates, the server's first and then its
// chain in the order it is served. A generated pair is saved like a state file: each text goes
// to "<path>.tmp" (created new, never through a symbolic link; key 0600, certificate 0644),
// is fsynced and renamed over the path, and the directory is fsynced, so an interrupted save
// leaves either no file or a whole one. Key texts are wiped from memory after use.
//
// Runs on the thread that starts the API server, before the context is shared.
#pragma once

#include <string>

#include "arch/types.h"

namespace vq {

class APISecurityContext;

class APIKeyFiles {
public:
    struct Config {
        std::string certificatePath;   // PEM certificate (and chain); empty = none
        std::string privateKeyPath;    // PEM private key; empty = none
        bool checkKeyPermissions = false;  // the key file must be owner-only
        bool generateKeys = false;     // generate when no paths are given or both files are missing
    };

    // Installs the key and certificate that the configuration names into the server context.
    // False (logged) when start-up must fail. A generated pair that cannot be saved is
    // logged and kept in memory: that is still true.
    [[nodiscard]] static bool install(APISecurityContext& context, const Config& config);

    // Writes the context's key and certificate to the two paths. On failure nothing of the
    // pair is left at either path, *failedPath names the file that could not be written and
    // *error says why.
    [[nodiscard]] static bool save(const APISecurityContext& context, const std::string& keyPath,
                                   const std::string& certificatePath, std::string* failedPath,
                                   std::string* error);
};

} // namespace vq
