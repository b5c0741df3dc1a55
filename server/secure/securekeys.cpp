/*
 * Wraps the Crypto++ elliptic-curve operations of the secure channel behind functions that work on
 * fixed-size byte buffers and report failure as false. Each call builds its own library objects
 * from the one curve OID, so the calls share nothing but that constant. Identity keys go through
 * generation, text conversion, signing and verification, while ephemeral pairs are made by
 * generateEphemeralKeyPair() and consumed by agreeSharedSecret(). Points are kept uncompressed
 * throughout, because the buffers and message layouts rely on their 133 bytes.
 */
#include "server/secure/securekeys.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <span>

#include <crypto++/eccrypto.h>
#include <crypto++/filters.h>
#include <crypto++/misc.h>
#include <crypto++/queue.h>
#include <crypto++/secblock.h>

#include "arch/base64.h"
#include "arch/byteorder.h"
#include "arch/log.h"

namespace vq {

namespace {

using Curve = CryptoPP::DL_GroupParameters_EC<CryptoPP::ECP>;
using Signer = CryptoPP::ECDSA<CryptoPP::ECP, CryptoPP::SHA512>::Signer;
using Verifier = CryptoPP::ECDSA<CryptoPP::ECP, CryptoPP::SHA512>::Verifier;
using Agreement = CryptoPP::ECDH<CryptoPP::ECP>::Domain;

// 2 + 133 = 135 bytes divide evenly by 3, so the base64 text is 135 / 3 * 4 = 180 characters
// without padding.
constexpr size_t kPublicTextBytes = kKeyTextVersionSize + kPublicPointSize;  // 135

// Group parameters always come from the one OID, uncompressed, encoded by name.
Curve makeCurve() {
    Curve curve(curveOid());
    curve.SetPointCompression(false);
    curve.SetEncodeAsOID(true);
    return curve;
}

// The point decoded into a public key on the curve; false when the bytes are no point encoding.
[[nodiscard]] bool loadPublicKey(IdentityPublicKey& key, const u8* point) {
    // The curve must be set first, since DecodePoint() reads the coordinates by the field size of
    // the key's own group. Decoding does not prove that the point lies on the curve; callers that
    // need this run Validate() afterwards.
    key.AccessGroupParameters() = makeCurve();
    CryptoPP::ECP::Point element;
    if (!key.GetGroupParameters().GetCurve().DecodePoint(element, point, kPublicPointSize))
        return false;
    key.SetPublicElement(element);
    return true;
}

// A fresh reference each time: library objects carry scratch state, so none is shared.
bool isOnOurCurve(const IdentityPrivateKey& key) {
    return key.GetGroupParameters() == makeCurve();
}

} // namespace

const CryptoPP::OID& curveOid() {
    static const CryptoPP::OID oid = CryptoPP::ASN1::secp521r1();
    return oid;
}

bool derivePublicKey(u8* publicPoint, const IdentityPrivateKey& key,
                     CryptoPP::RandomNumberGenerator& rng) {
    try {
        IdentityPublicKey pubKey;
        key.MakePublicKey(pubKey);
        pubKey.AccessGroupParameters().SetPointCompression(false);
        // Full validation here also catches a private key whose public point comes out unusable,
        // before anything is handed to the caller.
        if (!pubKey.Validate(rng, kFullValidation)) {
            QV_LOG_ERROR("Invalid private key: failed to generate corresponding public key.");
            return false;
        }
        u8 publicKey[kPublicPointSize];
        // secp521r1 coordinates take 66 bytes, so the encoding is 1 + 66 + 66 = 133 bytes. The
        // check comes before EncodePoint() because that call writes without knowing the buffer's
        // size.
        QV_CHECK_FATAL(pubKey.GetGroupParameters().GetCurve().EncodedPointSize() == sizeof(publicKey));
        pubKey.GetGroupParameters().GetCurve().EncodePoint(publicKey, pubKey.GetPublicElement(),
                                                           false);
        // Copied only at the end, so publicPoint is untouched when the function returns false.
        std::memcpy(publicPoint, publicKey, sizeof(publicKey));
        return true;
    } catch (const std::exception& e) {
        QV_LOG_ERROR("Failed to calculate public key: %s", e.what());
        return false;
    }
}

bool generateKeyPair(IdentityPrivateKey& key, u8* publicPoint,
                     CryptoPP::RandomNumberGenerator& rng) {
    try {
        // Tries new keys until one validates and yields a public point; only an exception caught
        // here ends the loop with false. The key argument is overwritten by each try, so its old
        // value is lost even on failure.
        for (;;) {
            const Curve curve = makeCurve();
            key.Initialize(rng, curve);
            if (!key.Validate(rng, kFullValidation))
                continue;
            if (derivePublicKey(publicPoint, key, rng))
                return true;
        }
    } catch (const std::exception& e) {
        QV_LOG_ERROR("Failed to generate public/private keys: %s", e.what());
        return false;
    }
}

void publicKeyText(const u8* publicPoint, std::string& out) {
    u8 bytes[kPublicTextBytes];
    storeBe16(bytes, kKeyTextVersion);
    std::memcpy(bytes + kKeyTextVersionSize, publicPoint, kPublicPointSize);
    w4::base64Encode(bytes, sizeof(bytes), &out);
}

bool parsePublicKeyText(const std::string& text, u8* publicPoint,
                        CryptoPP::RandomNumberGenerator& rng, bool validate) {
    // The exact size is settled before decoding, which is what lets the bytes go into a fixed
    // 135-byte buffer.
    if (!w4::isBase64Text(text) || w4::base64DecodedSize(text) != kPublicTextBytes)
        return false;
    u8 bytes[kPublicTextBytes];
    if (!w4::base64Decode(text, bytes, sizeof(bytes)))
        return false;
    // The point is handed out before the version is looked at.
    std::memcpy(publicPoint, bytes + kKeyTextVersionSize, kPublicPointSize);
    if (loadBe16(bytes) != kKeyTextVersion)
        return false;
    try {
        IdentityPublicKey key;
        // This much is checked even with validate clear: the bytes must decode as a point.
        // Membership of the curve is only tested by the full validation below.
        if (!loadPublicKey(key, publicPoint))
            return false;
        if (validate && !key.Validate(rng, kFullValidation))
            return false;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool privateKeyText(const IdentityPrivateKey& key, std::string& out) {
    try {
        CryptoPP::ByteQueue queue;
        key.DEREncode(queue);
        // The block holds private key bytes; SecByteBlock clears its memory when it is released,
        // which a plain vector would not do. The version takes the first 2 bytes and the DER
        // follows.
        CryptoPP::SecByteBlock bytes(kKeyTextVersionSize + kMaxPrivateKeyDerSize);
        storeBe16(bytes.data(), kKeyTextVersion);
        const size_t n = queue.Get(bytes.data() + kKeyTextVersionSize, kMaxPrivateKeyDerSize);
        if (n == 0)
            return false;
        w4::base64Encode(bytes.data(), kKeyTextVersionSize + n, &out);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool parsePrivateKeyText(const std::string& text, IdentityPrivateKey& key,
                         CryptoPP::RandomNumberGenerator& rng, bool validate) {
    if (!w4::isBase64Text(text) || text.size() > kMaxPrivateKeyTextLength)
        return false;
    const u64 size = w4::base64DecodedSize(text);
    // A text with the version alone is refused, so size - kKeyTextVersionSize below is at least 1
    // and cannot wrap around.
    if (size <= kKeyTextVersionSize)
        return false;
    try {
        CryptoPP::SecByteBlock bytes(size);
        if (!w4::base64Decode(text, bytes.data(), size))
            return false;
        if (loadBe16(bytes.data()) != kKeyTextVersion)
            return false;
        IdentityPrivateKey loaded;
        // The final true pumps the whole input at once, so the DER is ready when BERDecode() asks
        // for it. Malformed DER throws and ends in the catch below.
        CryptoPP::ArraySource source(bytes.data() + kKeyTextVersionSize,
                                     size - kKeyTextVersionSize, true);
        loaded.BERDecode(source);
        // Keys on any other curve would break every fixed size of the channel.
        if (!isOnOurCurve(loaded))
            return false;
        // Decoding replaced the group parameters, so the encoding choices of makeCurve() are set
        // again for later writes of this key.
        loaded.AccessGroupParameters().SetPointCompression(false);
        loaded.AccessGroupParameters().SetEncodeAsOID(true);
        if (validate && !loaded.Validate(rng, kFullValidation))
            return false;
        // Assigned after the last check: a refused text leaves the caller's key as it was.
        key = loaded;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool signMessage(u8* signature, const IdentityPrivateKey& key, const u8* message, u64 length,
                 CryptoPP::RandomNumberGenerator& rng) {
    try {
        Signer signer(key);
        // SignMessage() writes straight into the caller's 132-byte buffer, so the length is
        // compared before signing. The signature uses a random value, so signing the same message
        // twice gives different bytes.
        if (signer.MaxSignatureLength() != kSignatureSize)
            return false;
        return signer.SignMessage(rng, message, length, signature) == kSignatureSize;
    } catch (const std::exception&) {
        return false;
    }
}

bool verifySignature(const u8* publicPoint, const u8* signature, const u8* message, u64 length,
                     CryptoPP::RandomNumberGenerator& rng) {
    try {
        IdentityPublicKey key;
        // The point may come straight from a received message, so it is fully validated before it
        // is used to verify anything.
        if (!loadPublicKey(key, publicPoint) || !key.Validate(rng, kFullValidation))
            return false;
        Verifier verifier(key);
        return verifier.VerifyMessage(message, length, signature, kSignatureSize);
    } catch (const std::exception&) {
        return false;
    }
}

bool generateEphemeralKeyPair(u8* privateValue, u8* publicPoint,
                              CryptoPP::RandomNumberGenerator& rng) {
    try {
        Agreement kap(curveOid());
        kap.AccessGroupParameters().SetPointCompression(false);
        std::span<u8, kEphemeralPrivateSize> privateKey(privateValue, kEphemeralPrivateSize);
        u8 publicKey[kPublicPointSize];
        // Both lengths are compared before GenerateKeyPair(), which writes into these buffers
        // unbounded. The private value goes directly to the caller's memory, and wiping it is the
        // caller's job.
        QV_CHECK_FATAL(privateKey.size() == kap.PrivateKeyLength());
        QV_CHECK_FATAL(sizeof(publicKey) == kap.PublicKeyLength());
        kap.GenerateKeyPair(rng, privateKey.data(), publicKey);
        std::memcpy(publicPoint, publicKey, sizeof(publicKey));
        return true;
    } catch (const std::exception& e) {
        QV_LOG_ERROR("Failed to generate public/private keys: %s", e.what());
        return false;
    }
}

bool agreeSharedSecret(u8* sharedSecretOut, const u8* ownPrivate, const u8* peerPublic) {
    try {
        Agreement kap(curveOid());
        kap.AccessGroupParameters().SetPointCompression(false);
        std::span<u8, kSharedSecretSize> sharedSecret(sharedSecretOut, kSharedSecretSize);
        QV_CHECK_FATAL(sharedSecret.size() == kap.AgreedValueLength());
        // The last argument makes the library validate the peer's point before using it; without
        // that a point off the curve could enter the calculation. A false result means that
        // sharedSecretOut must not be used.
        return kap.Agree(sharedSecret.data(), ownPrivate, peerPublic, true);
    } catch (const std::exception& e) {
        QV_LOG_ERROR("Failed to generate shared secret: %s", e.what());
        return false;
    }
}

bool seedRandomPool(CryptoPP::RandomPool& pool) {
    u8 seed[32];
    const bool ok = systemRandomBytes(seed, sizeof(seed));
    if (ok)
        pool.IncorporateEntropy(seed, sizeof(seed));
    // Wiped on both paths. When the system generator fails, the pool has received nothing from
    // this call.
    secureWipe(seed, sizeof(seed));
    return ok;
}

} // namespace vq
