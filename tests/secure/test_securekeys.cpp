// Identity keys, key texts, signatures, key agreement and HKDF of the secure channel, checked
// against an independent implementation (python3-cryptography) where the bytes must agree.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <crypto++/randpool.h>

#include "arch/base64.h"
#include "server/secure/securekeys.h"
#include "support/testsupport.h"

namespace {

using Bytes = std::vector<u8>;
using qvtest::hex;
using qvtest::unhex;

// Runs a python3-cryptography script; its input is "name hex" lines and so is its output.
std::map<std::string, std::string> python(const std::string& script,
                                          const std::map<std::string, std::string>& in) {
    // P-521 numbers take 66 bytes each, so our signatures are r and s back to back in 132 bytes,
    // while python wants them as DER. sig132 and der convert between the two forms, padding each
    // number to 66 big-endian bytes; without the padding a small r would shift s.
    const std::string prelude =
        "from cryptography.hazmat.primitives.asymmetric import ec, utils\n"
        "from cryptography.hazmat.primitives import hashes, serialization\n"
        "from cryptography.hazmat.primitives.kdf.hkdf import HKDF\n"
        "def point(pub): return pub.public_bytes(serialization.Encoding.X962,"
        " serialization.PublicFormat.UncompressedPoint)\n"
        "def sig132(der):\n"
        "    r, s = utils.decode_dss_signature(der)\n"
        "    return r.to_bytes(66, 'big') + s.to_bytes(66, 'big')\n"
        "def der(sig): return utils.encode_dss_signature(int.from_bytes(sig[:66], 'big'),"
        " int.from_bytes(sig[66:], 'big'))\n";
    return qvtest::runPythonOnHexLines(prelude, script, in);
}

// The random pool is seeded once per test, and key generation, signing, verification and parsing
// all draw on that one pool. No keys are shared between tests.
class SecureKeys : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test works with an unseeded
    // pool.
    void SetUp() override { ASSERT_TRUE(vq::seedRandomPool(rng)); }

    struct Pair {
        vq::IdentityPrivateKey key;
        u8 point[vq::kPublicPointSize];
    };
    // ASSERT_TRUE only returns from this helper. The calling test is marked as failed but goes on,
    // so it may then work with a half-filled pair.
    void makePair(Pair& p) { ASSERT_TRUE(vq::generateKeyPair(p.key, p.point, rng)); }

    // A public-key text carrying an arbitrary version and point.
    static std::string textOf(u16 version, const u8* point) {
        // 2 version bytes and the 133-byte uncompressed point make 135 bytes. That divides by
        // three, so the text has 135 / 3 * 4 = 180 characters and no padding.
        u8 raw[135];
        // The version is written high byte first: version 2 gives 0x00 0x02.
        raw[0] = static_cast<u8>(version >> 8);
        raw[1] = static_cast<u8>(version);
        std::memcpy(raw + 2, point, 133);
        return w4::base64Encode(raw, sizeof(raw));
    }

    CryptoPP::RandomPool rng;
};

TEST_F(SecureKeys, PublicKeyTextRoundTripsAndKeepsItsSize) {
    Pair p;
    makePair(p);
    EXPECT_EQ(p.point[0], 0x04);
    std::string text;
    vq::publicKeyText(p.point, text);
    EXPECT_EQ(text.size(), vq::kPublicKeyTextLength);
    // The first 12 bits of 0x00 0x01 are zero, and each base64 character carries 6 of them, hence
    // two letters A.
    EXPECT_EQ(text.substr(0, 2), "AA");  // version bytes 0x00 0x01
    u8 back[vq::kPublicPointSize] = {};
    // A genuine point must pass both the form check alone and the full validation, with the same
    // bytes coming out.
    for (bool validate : {false, true}) {
        ASSERT_TRUE(vq::parsePublicKeyText(text, back, rng, validate));
        EXPECT_EQ(0, std::memcmp(back, p.point, sizeof(back)));
    }
}

TEST_F(SecureKeys, PublicKeyTextRefusals) {
    Pair p;
    makePair(p);
    std::string good;
    vq::publicKeyText(p.point, good);

    // Version 2: refused, but the point was handed out first.
    u8 out[vq::kPublicPointSize];
    // An uncompressed point starts with 0x04, so the 0xEE filler shows whether the parser wrote to
    // the output.
    std::memset(out, 0xEE, sizeof(out));
    EXPECT_FALSE(vq::parsePublicKeyText(textOf(2, p.point), out, rng, false));
    EXPECT_EQ(0, std::memcmp(out, p.point, sizeof(out)));

    // The two wrong lengths, 176 and 184, stay multiples of four, so they are still whole base64
    // groups and the length itself must be refused. The character cases replace one character and
    // keep the length at 180; minus and underscore belong to the URL-safe base64 alphabet, which
    // is not accepted here.
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"176 characters", good.substr(0, 176)},
        {"184 characters", good + "AAAA"},
        {"minus sign", good.substr(0, 10) + "-" + good.substr(11)},
        {"underscore", good.substr(0, 10) + "_" + good.substr(11)},
        {"blank", good.substr(0, 10) + " " + good.substr(11)},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        std::memset(out, 0xEE, sizeof(out));
        EXPECT_FALSE(vq::parsePublicKeyText(c.text, out, rng, true)) << c.what;
        EXPECT_FALSE(vq::parsePublicKeyText(c.text, out, rng, false)) << c.what;
        EXPECT_EQ(out[0], 0xEE) << c.what << ": the output was written";
    }

    // A point off the curve: the form alone passes, full validation refuses it.
    u8 offCurve[vq::kPublicPointSize];
    std::memcpy(offCurve, p.point, sizeof(offCurve));
    // Byte 0 is the point's tag, bytes 1 to 66 are X and 67 to 132 are Y, so this changes Y only.
    // One X has just the two values Y and p - Y, and since p is odd, flipping this one bit can't
    // turn one into the other: the point surely leaves the curve.
    offCurve[100] ^= 0x01;
    EXPECT_TRUE(vq::parsePublicKeyText(textOf(1, offCurve), out, rng, false));
    EXPECT_FALSE(vq::parsePublicKeyText(textOf(1, offCurve), out, rng, true));
    // The temporary vector lives until the whole expression ends, so its data pointer stays valid
    // during the call.
    EXPECT_FALSE(vq::verifySignature(offCurve, std::vector<u8>(132, 1).data(),
                                     reinterpret_cast<const u8*>("x"), 1, rng));
}

TEST_F(SecureKeys, PrivateKeyTextRoundTripsAndRefusesBadTexts) {
    Pair p;
    makePair(p);
    std::string text;
    ASSERT_TRUE(vq::privateKeyText(p.key, text));
    EXPECT_LT(text.size(), vq::kMaxPrivateKeyTextLength);

    vq::IdentityPrivateKey loaded;
    // The key is loaded with validation on, then its public point is derived anew and compared,
    // which proves that the private number survived the trip through the text.
    ASSERT_TRUE(vq::parsePrivateKeyText(text, loaded, rng, true));
    u8 point[vq::kPublicPointSize];
    ASSERT_TRUE(vq::derivePublicKey(point, loaded, rng));
    EXPECT_EQ(0, std::memcmp(point, p.point, sizeof(point)));
    // Texts written once keep loading: the same key writes the same text.
    std::string again;
    ASSERT_TRUE(vq::privateKeyText(loaded, again));
    EXPECT_EQ(again, text);

    std::vector<u8> raw(text.size() / 4 * 3);
    // The decoder is told the size of its output, so the buffer is cut to the exact decoded
    // length, without what padding characters would add.
    raw.resize(w4::base64DecodedSize(text));
    ASSERT_TRUE(w4::base64Decode(text, raw.data(), raw.size()));
    std::vector<u8> wrongVersion = raw;
    // Byte 1 is the low byte of the version. The DER behind it stays intact, so only the version
    // can be the reason for the refusal.
    wrongVersion[1] = 2;
    // With ten bytes gone, the outer DER length promises more data than the text holds.
    std::vector<u8> truncated(raw.begin(), raw.end() - 10);

    // 1028 letters A decode to 771 zero bytes, so the base64 itself is in order and the refusal
    // must come from another check. The two-byte case has a correct version with no key behind it.
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"1028 characters of valid base64", std::string(1028, 'A')},
        {"version 2", w4::base64Encode(wrongVersion.data(), wrongVersion.size())},
        {"only the version", w4::base64Encode(raw.data(), 2)},
        {"truncated DER", w4::base64Encode(truncated.data(), truncated.size())},
        {"bad character", "*" + text.substr(1)},
        {"empty", ""},
    };
    // Validation is off, so the parser has to refuse each of these texts without help from the
    // deeper key checks.
    for (const Case& c : cases) {
        vq::IdentityPrivateKey k;
        EXPECT_FALSE(vq::parsePrivateKeyText(c.text, k, rng, false)) << c.what;
    }
}

TEST_F(SecureKeys, SignaturesVerifyAndAnyChangedByteFails) {
    Pair p, other;
    makePair(p);
    makePair(other);
    // Length 0 covers the empty message, for which the vector's data pointer may be null; signing
    // and verifying must still work.
    for (size_t length : {size_t(0), size_t(1), size_t(304), size_t(5000)}) {
        std::vector<u8> message(length);
        rng.GenerateBlock(message.data(), message.size());
        u8 sig[vq::kSignatureSize];
        ASSERT_TRUE(vq::signMessage(sig, p.key, message.data(), length, rng));
        EXPECT_TRUE(vq::verifySignature(p.point, sig, message.data(), length, rng));
        EXPECT_FALSE(vq::verifySignature(other.point, sig, message.data(), length, rng));
        // These are the first and last bytes of r (0 and 65) and of s (66 and 131). A 521-bit
        // number leaves only one bit for its top byte, so 0x40 in byte 0 or 66 makes the number
        // too large for the curve, while the changes at 65 and 131 leave it near its old value.
        for (size_t i : {size_t(0), size_t(65), size_t(66), size_t(131)}) {
            sig[i] ^= 0x40;
            EXPECT_FALSE(vq::verifySignature(p.point, sig, message.data(), length, rng)) << i;
            // The same XOR restores the byte, so each round tests one changed byte and the message
            // check below starts from a good signature.
            sig[i] ^= 0x40;
        }
        if (length > 0) {
            // This change is not undone, as the next length builds a new message. An empty message
            // has no byte to change.
            message[length / 2] ^= 1;
            EXPECT_FALSE(vq::verifySignature(p.point, sig, message.data(), length, rng));
        }
    }
}

TEST_F(SecureKeys, EphemeralPairsAgreeInBothDirections) {
    u8 privA[66], pubA[133], privB[66], pubB[133];
    ASSERT_TRUE(vq::generateEphemeralKeyPair(privA, pubA, rng));
    ASSERT_TRUE(vq::generateEphemeralKeyPair(privB, pubB, rng));
    u8 ab[66], ba[66];
    // Each side combines its own private key with the other's public point, and both must reach
    // the same 66 bytes.
    ASSERT_TRUE(vq::agreeSharedSecret(ab, privA, pubB));
    ASSERT_TRUE(vq::agreeSharedSecret(ba, privB, pubA));
    EXPECT_EQ(0, std::memcmp(ab, ba, sizeof(ab)));

    pubB[70] ^= 0x01;  // no longer on the curve
    EXPECT_FALSE(vq::agreeSharedSecret(ab, privA, pubB));
    // Byte 70 is put back first, so the next refusal can only come from the leading byte.
    pubB[70] ^= 0x01;
    pubB[0] = 0x05;    // no point encoding at all
    EXPECT_FALSE(vq::agreeSharedSecret(ab, privA, pubB));
}

TEST_F(SecureKeys, ConstantTimeCompareAndWipe) {
    u8 a[64], b[64];
    rng.GenerateBlock(a, sizeof(a));
    std::memcpy(b, a, sizeof(b));
    EXPECT_TRUE(vq::constantTimeEqual(a, b, sizeof(a)));
    // The first, a middle and the last byte are changed in turn, so a comparison that stops early
    // or skips an end would be noticed. 0x80 sets the difference in the top bit alone.
    for (size_t i : {size_t(0), size_t(31), size_t(63)}) {
        b[i] ^= 0x80;
        EXPECT_FALSE(vq::constantTimeEqual(a, b, sizeof(a))) << i;
        b[i] ^= 0x80;
    }
    vq::secureWipe(a, sizeof(a));
    EXPECT_EQ(std::vector<u8>(a, a + 64), std::vector<u8>(64, 0));
}

// --- Independent implementation --------------------------------------------------------

TEST_F(SecureKeys, OurSignaturesAndKeyTextsWorkInPython) {
    Pair p;
    makePair(p);
    std::string text;
    ASSERT_TRUE(vq::privateKeyText(p.key, text));
    std::vector<u8> raw(w4::base64DecodedSize(text));
    ASSERT_TRUE(w4::base64Decode(text, raw.data(), raw.size()));
    // The two version bytes are our own framing and not part of the DER, so they are checked here
    // and cut off below before python gets the key.
    ASSERT_EQ(raw[0], 0);
    ASSERT_EQ(raw[1], 1);

    Bytes message(436);
    rng.GenerateBlock(message.data(), 304);
    u8 sig[132];
    ASSERT_TRUE(vq::signMessage(sig, p.key, message.data(), 304, rng));

    auto r = python(
        "key = serialization.load_der_private_key(I['der'], None)\n"
        "assert isinstance(key.curve, ec.SECP521R1)\n"
        "out('point', point(key.public_key()))\n"
        "pub = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP521R1(), I['point'])\n"
        "pub.verify(der(I['sig']), I['msg'], ec.ECDSA(hashes.SHA512()))\n"
        "out('verified', b'\\x01')\n"
        "out('pysig', sig132(key.sign(I['msg'], ec.ECDSA(hashes.SHA512()))))\n",
        {{"der", hex(Bytes(raw.begin() + 2, raw.end()))},
         {"point", hex(p.point, 133)},
         {"sig", hex(sig, 132)},
         {"msg", hex(message.data(), 304)}});
    // Looking up a name that python did not write yields an empty string, so a missing result
    // fails the comparison.
    EXPECT_EQ(r["point"], hex(p.point, 133)) << "python derives another public key";
    EXPECT_EQ(r["verified"], "01") << "python refuses our signature";
    Bytes pysig = unhex(r["pysig"]);
    // verifySignature gets a bare pointer and expects 132 bytes behind it, so a shorter result
    // must end the test here.
    ASSERT_EQ(pysig.size(), 132u);
    EXPECT_TRUE(vq::verifySignature(p.point, pysig.data(), message.data(), 304, rng))
        << "we refuse python's signature made with our loaded key";
}

TEST_F(SecureKeys, PythonKeysLoadAsKeyTextsAndBack) {
    auto r = python(
        "key = ec.generate_private_key(ec.SECP521R1())\n"
        "out('der', key.private_bytes(serialization.Encoding.DER,"
        " serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))\n"
        "out('point', point(key.public_key()))\n"
        "p256 = ec.generate_private_key(ec.SECP256R1())\n"
        "out('p256', p256.private_bytes(serialization.Encoding.DER,"
        " serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))\n",
        {});
    Bytes der = unhex(r["der"]);
    ASSERT_FALSE(der.empty());
    Bytes withVersion = {0, 1};
    withVersion.insert(withVersion.end(), der.begin(), der.end());
    const std::string text = w4::base64Encode(withVersion.data(), withVersion.size());

    vq::IdentityPrivateKey key;
    ASSERT_TRUE(vq::parsePrivateKeyText(text, key, rng, true));
    u8 point[133];
    ASSERT_TRUE(vq::derivePublicKey(point, key, rng));
    EXPECT_EQ(hex(point, 133), r["point"]);

    // Written back by us, python loads the same key.
    std::string ours;
    ASSERT_TRUE(vq::privateKeyText(key, ours));
    std::vector<u8> raw(w4::base64DecodedSize(ours));
    ASSERT_TRUE(w4::base64Decode(ours, raw.data(), raw.size()));
    // The private numbers are compared rather than the DER bytes, because two encoders may write
    // the same key with different optional fields.
    auto back = python(
        "key = serialization.load_der_private_key(I['der'], None)\n"
        "orig = serialization.load_der_private_key(I['orig'], None)\n"
        "out('same', bytes([key.private_numbers().private_value =="
        " orig.private_numbers().private_value]))\n",
        {{"der", hex(Bytes(raw.begin() + 2, raw.end()))}, {"orig", r["der"]}});
    EXPECT_EQ(back["same"], "01");

    // A key on another curve is refused, not left to break the fixed sizes later.
    Bytes p256 = unhex(r["p256"]);
    // The P-256 key gets a correct version in front, which leaves the curve as the only thing
    // wrong with it.
    p256.insert(p256.begin(), {0, 1});
    vq::IdentityPrivateKey other;
    EXPECT_FALSE(vq::parsePrivateKeyText(w4::base64Encode(p256.data(), p256.size()), other, rng,
                                         false));
}

TEST_F(SecureKeys, AgreementAndHkdfMatchPython) {
    u8 priv[66], pub[133];
    ASSERT_TRUE(vq::generateEphemeralKeyPair(priv, pub, rng));
    u8 salt[64], secret[66], info[41];
    rng.GenerateBlock(salt, sizeof(salt));
    rng.GenerateBlock(secret, sizeof(secret));
    rng.GenerateBlock(info, sizeof(info));

    // The HKDF lengths lie around the 64-byte output of SHA-512: 8, 16 and 32 need part of one
    // block, 64 exactly one, and 200 needs four, the last cut to 8 bytes. The HMAC uses just the
    // first 32 salt bytes as its key.
    auto r = python(
        "key = ec.generate_private_key(ec.SECP521R1())\n"
        "peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP521R1(), I['pub'])\n"
        "out('point', point(key.public_key()))\n"
        "out('shared', key.exchange(ec.ECDH(), peer))\n"
        "for n in (8, 16, 32, 64, 200):\n"
        "    out('hkdf%d' % n, HKDF(hashes.SHA512(), n, I['salt'], I['info'])"
        ".derive(I['secret']))\n"
        "out('hmac', __import__('hmac').new(I['salt'][:32], I['info'] + I['secret'],"
        " 'sha256').digest())\n"
        "out('sha', hashlib.sha512(I['info'] + I['secret']).digest())\n",
        {{"pub", hex(pub, 133)},
         {"salt", hex(salt, 64)},
         {"secret", hex(secret, 66)},
         {"info", hex(info, 41)}});
    Bytes peer = unhex(r["point"]);
    // agreeSharedSecret reads a 133-byte point through a bare pointer, so the size is settled
    // first.
    ASSERT_EQ(peer.size(), 133u);
    u8 shared[66];
    ASSERT_TRUE(vq::agreeSharedSecret(shared, priv, peer.data()));
    EXPECT_EQ(hex(shared, 66), r["shared"]);

    for (size_t n : {8, 16, 32, 64, 200}) {
        Bytes out(n);
        ASSERT_TRUE(vq::hkdfSha512(out.data(), n, secret, 66, salt, 64, info, 41));
        EXPECT_EQ(hex(out), r["hkdf" + std::to_string(n)]) << n;
    }
    u8 mac[32], digest[64];
    // We pass info and secret as separate pieces and python joins them first. Equal results show
    // that the split into pieces does not enter the hash.
    ASSERT_TRUE(vq::hmacSha256(mac, salt, 32, {{info, 41}, {secret, 66}}));
    EXPECT_EQ(hex(mac, 32), r["hmac"]);
    ASSERT_TRUE(vq::sha512(digest, {{info, 41}, {secret, 66}}));
    EXPECT_EQ(hex(digest, 64), r["sha"]);
}

} // namespace
