// Public- and private-key texts as the options, the authorized-client list and the API bring
// them, through vq::parsePublicKeyText and vq::parsePrivateKeyText.
//
// Input: a 1-byte set-up, then the key.
//   0  u8   bit 0 a private-key text (else public); bit 1 full validation; bit 2 the rest is the
//           decoded bytes (version and point, or version and PKCS#8), which the target encodes
//           as base64, so the parsers behind the base64 layer are reached
//   then the text, or the bytes to encode
//
// Invariants: a text that parses writes back as a text that parses to the same key; a key that
// passes full validation also parses without it; a public point that parses with validation is
// one the signature check takes; a private key that passes validation derives its public point
// and signs, and any signature a parsed key makes verifies under its derived point.
#include <cstring>
#include <string>

#include <crypto++/randpool.h>

#include "arch/base64.h"
#include "fuzz/fuzzsupport.h"
#include "server/secure/securekeys.h"

namespace {

constexpr size_t kMaxInput = 4096;
constexpr u8 kMessage[] = "signed by a key the fuzzer gave";

CryptoPP::RandomPool& pool() {
    static CryptoPP::RandomPool rng;
    static bool seeded = false;
    if (!seeded) {
        const u8 seed[32] = {1, 2, 3, 4, 5, 6, 7, 8};
        rng.IncorporateEntropy(seed, sizeof seed);
        seeded = true;
    }
    return rng;
}

void checkPublic(const std::string& text, bool validate) {
    u8 point[vq::kPublicPointSize];
    if (!vq::parsePublicKeyText(text, point, pool(), validate))
        return;
    if (validate) {
        u8 again[vq::kPublicPointSize];
        QV_FUZZ_CHECK(vq::parsePublicKeyText(text, again, pool(), false));
        QV_FUZZ_CHECK(std::memcmp(point, again, sizeof point) == 0);
        // A point that passed validation is one a peer can be checked against: a signature
        // over nothing in particular is refused, not thrown or crashed on.
        const u8 signature[vq::kSignatureSize] = {};
        QV_FUZZ_CHECK(!vq::verifySignature(point, signature, kMessage, sizeof kMessage, pool()));
    }
    std::string written;
    vq::publicKeyText(point, written);
    QV_FUZZ_CHECK(written.size() == vq::kPublicKeyTextLength);
    u8 back[vq::kPublicPointSize];
    QV_FUZZ_CHECK(vq::parsePublicKeyText(written, back, pool(), validate));
    QV_FUZZ_CHECK(std::memcmp(point, back, sizeof point) == 0);
}

void checkPrivate(const std::string& text, bool validate) {
    vq::IdentityPrivateKey key;
    if (!vq::parsePrivateKeyText(text, key, pool(), validate))
        return;
    if (validate) {
        vq::IdentityPrivateKey loose;
        QV_FUZZ_CHECK(vq::parsePrivateKeyText(text, loose, pool(), false));
        QV_FUZZ_CHECK(loose.GetPrivateExponent() == key.GetPrivateExponent());
    }
    std::string written;
    QV_FUZZ_CHECK(vq::privateKeyText(key, written));
    QV_FUZZ_CHECK(written.size() <= vq::kMaxPrivateKeyTextLength);
    vq::IdentityPrivateKey back;
    QV_FUZZ_CHECK(vq::parsePrivateKeyText(written, back, pool(), validate));
    QV_FUZZ_CHECK(back.GetPrivateExponent() == key.GetPrivateExponent());

    // Without validation the exponent may be 0 or beyond the group order: deriving or signing
    // may then fail, as a result, and a signature made all the same must still verify.
    u8 point[vq::kPublicPointSize];
    const bool derived = vq::derivePublicKey(point, key, pool());
    QV_FUZZ_CHECK(derived || !validate);
    if (!derived)
        return;
    u8 signature[vq::kSignatureSize];
    const bool signedOk = vq::signMessage(signature, key, kMessage, sizeof kMessage, pool());
    QV_FUZZ_CHECK(signedOk || !validate);
    if (signedOk)
        QV_FUZZ_CHECK(vq::verifySignature(point, signature, kMessage, sizeof kMessage, pool()));
    std::string pointText;
    vq::publicKeyText(point, pointText);
    u8 parsed[vq::kPublicPointSize];
    QV_FUZZ_CHECK(vq::parsePublicKeyText(pointText, parsed, pool(), true));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::fuzzInit();
    if (size == 0 || size > kMaxInput)
        return 0;
    const u8 setup = data[0];
    const bool isPrivate = (setup & 1) != 0;
    const bool validate = (setup & 2) != 0;
    std::string text;
    if (setup & 4)
        w4::base64Encode(data + 1, size - 1, &text);
    else
        text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    if (isPrivate)
        checkPrivate(text, validate);
    else
        checkPublic(text, validate);
    return 0;
}
