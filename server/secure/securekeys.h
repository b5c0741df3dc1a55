// Public-key groundwork of the secure channel: identity keys on secp521r1, their two text
// forms, ECDSA-SHA512 signatures and ephemeral ECDH. The symmetric primitives it shares with
// the rest of the server (HKDF, HMAC, SHA-512, wipe, randomness) are in arch/crypto.h.
//
// Sizes (every point is the uncompressed SEC 1 form, 0x04 || X || Y):
//   public point           133 bytes
//   ephemeral private       66 bytes
//   shared secret           66 bytes (X coordinate of the agreed point)
//   signature              132 bytes (r || s, 66 bytes each, IEEE P1363)
//
// Public-key text:  base64( u16 version 1, big-endian || public point )   -> 180 characters
// Private-key text: base64( u16 version 1, big-endian || PKCS#8 DER )     <= 1024 characters
//                   (RFC 5208 PrivateKeyInfo, id-ecPublicKey, named curve, RFC 5915 key)
//
// Every function is stateless, thread-safe and never throws: library exceptions become false
// results. Callers pass their own random generator; a generator is not shared between threads.
// Pointer arguments documented with a size must point at that many bytes.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

#include <crypto++/eccrypto.h>
#include <crypto++/oids.h>
#include <crypto++/randpool.h>
#include <crypto++/sha.h>

#include "arch/crypto.h"
#include "arch/types.h"

namespace vq {

using IdentityPrivateKey = CryptoPP::ECDSA<CryptoPP::ECP, CryptoPP::SHA512>::PrivateKey;
using IdentityPublicKey = CryptoPP::ECDSA<CryptoPP::ECP, CryptoPP::SHA512>::PublicKey;

constexpr size_t kPublicPointSize = 133;
constexpr size_t kEphemeralPrivateSize = 66;
constexpr size_t kSharedSecretSize = 66;
constexpr size_t kSignatureSize = 132;
constexpr u16 kKeyTextVersion = 1;
constexpr size_t kKeyTextVersionSize = 2;
constexpr size_t kPublicKeyTextLength = 180;
constexpr size_t kMaxPrivateKeyDerSize = 1024;     // DER bytes taken when writing
constexpr size_t kMaxPrivateKeyTextLength = 1024;  // longer texts are refused when reading
constexpr unsigned kFullValidation = 3;            // the library's most thorough level

// secp521r1 (1.3.132.0.35); one object for the process, built on first use.
const CryptoPP::OID& curveOid();

// Identity keys.
[[nodiscard]] bool generateKeyPair(IdentityPrivateKey& key, u8* publicPoint /*133*/,
                                   CryptoPP::RandomNumberGenerator& rng);
[[nodiscard]] bool derivePublicKey(u8* publicPoint /*133*/, const IdentityPrivateKey& key,
                                   CryptoPP::RandomNumberGenerator& rng);

// Key texts. parsePublicKeyText writes the point output as soon as the decoded size is right,
// also when the version then refuses the text. With validate clear only the form is checked.
void publicKeyText(const u8* publicPoint /*133*/, std::string& out);
[[nodiscard]] bool parsePublicKeyText(const std::string& text, u8* publicPoint /*133*/,
                                      CryptoPP::RandomNumberGenerator& rng, bool validate);
[[nodiscard]] bool privateKeyText(const IdentityPrivateKey& key, std::string& out);
// Refuses keys on any curve other than secp521r1 (whatever `validate` says).
[[nodiscard]] bool parsePrivateKeyText(const std::string& text, IdentityPrivateKey& key,
                                       CryptoPP::RandomNumberGenerator& rng, bool validate);

// ECDSA with SHA-512; signatures are exactly 132 bytes.
[[nodiscard]] bool signMessage(u8* signature /*132*/, const IdentityPrivateKey& key,
                               const u8* message, u64 length, CryptoPP::RandomNumberGenerator& rng);
[[nodiscard]] bool verifySignature(const u8* publicPoint /*133*/, const u8* signature /*132*/,
                                   const u8* message, u64 length,
                                   CryptoPP::RandomNumberGenerator& rng);

// Ephemeral ECDH. agreeSharedSecret validates the peer's point; false when it is not on the curve.
[[nodiscard]] bool generateEphemeralKeyPair(u8* privateValue /*66*/, u8* publicPoint /*133*/,
                                            CryptoPP::RandomNumberGenerator& rng);
[[nodiscard]] bool agreeSharedSecret(u8* sharedSecret /*66*/, const u8* ownPrivate /*66*/,
                                     const u8* peerPublic /*133*/);

// Adds 32 bytes from the system generator to the pool and wipes them.
[[nodiscard]] bool seedRandomPool(CryptoPP::RandomPool& pool);

} // namespace vq
