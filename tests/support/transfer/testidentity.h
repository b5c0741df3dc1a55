// A fresh identity key pair in its text forms, for the secure ends of transfer tests.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include <crypto++/osrng.h>

#include "server/secure/securekeys.h"

namespace vq::testtransfer {

struct Identity {
    std::string privateText;
    std::string publicText;
};

inline Identity makeIdentity() {
    Identity id;
    IdentityPrivateKey key;
    u8 point[kPublicPointSize];
    CryptoPP::AutoSeededRandomPool rng;
    EXPECT_TRUE(generateKeyPair(key, point, rng));
    EXPECT_TRUE(privateKeyText(key, id.privateText));
    publicKeyText(point, id.publicText);
    return id;
}

} // namespace vq::testtransfer
