// The data packets' AES-GCM over OpenSSL: the bytes on the wire are the ones Crypto++'s GCM
// made before (the same ciphertext and 12-byte tag), in place or apart, and a packet whose
// tag, additional data or body changed does not open.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <crypto++/aes.h>
#include <crypto++/gcm.h>

#include "server/secure/aesgcm.h"

namespace {

constexpr u32 kTag = 12;

std::vector<u8> pattern(size_t n, u8 seed) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<u8>(seed + i * 29);
    return v;
}

TEST(AesGcm, MatchesCryptoppAndRefusesAlteredPackets) {
    struct Row {
        u32 keyLength;
        size_t payload;
    };
    for (const Row row : {Row{16, 1182}, Row{16, 1}, Row{32, 1030}, Row{32, 17}}) {
        SCOPED_TRACE(row.keyLength);
        SCOPED_TRACE(row.payload);
        const std::vector<u8> key = pattern(row.keyLength, 3);
        const std::vector<u8> nonce = pattern(12, 90);
        const std::vector<u8> aad = pattern(6, 200);
        const std::vector<u8> plain = pattern(row.payload, 7);

        std::vector<u8> expected(plain.size());
        u8 expectedTag[kTag];
        CryptoPP::GCM<CryptoPP::AES, CryptoPP::GCM_2K_Tables>::Encryption reference;
        reference.SetKeyWithIV(key.data(), key.size(), nonce.data(), nonce.size());
        reference.EncryptAndAuthenticate(expected.data(), expectedTag, kTag, nonce.data(),
                                         int(nonce.size()), aad.data(), aad.size(),
                                         plain.data(), plain.size());

        vq::AesGcm seal;
        vq::AesGcm open;
        ASSERT_TRUE(seal.setKey(key.data(), row.keyLength, true));
        ASSERT_TRUE(open.setKey(key.data(), row.keyLength, false));
        // Twice, so the second packet shows the nonce is set anew and nothing carries over.
        for (int round = 0; round < 2; ++round) {
            std::vector<u8> packet = plain;
            u8 tag[kTag];
            ASSERT_TRUE(seal.seal(packet.data(), tag, kTag, nonce.data(), aad.data(), aad.size(),
                                  packet.data(), packet.size()));
            EXPECT_EQ(expected, packet);
            EXPECT_EQ(0, std::memcmp(expectedTag, tag, kTag));

            std::vector<u8> out(packet.size());
            ASSERT_TRUE(open.open(out.data(), tag, kTag, nonce.data(), aad.data(), aad.size(),
                                  packet.data(), packet.size()));
            EXPECT_EQ(plain, out);

            u8 badTag[kTag];
            std::memcpy(badTag, tag, kTag);
            badTag[kTag - 1] ^= 1;
            EXPECT_FALSE(open.open(out.data(), badTag, kTag, nonce.data(), aad.data(),
                                   aad.size(), packet.data(), packet.size()));
            std::vector<u8> badAad = aad;
            badAad[0] ^= 0x80;
            EXPECT_FALSE(open.open(out.data(), tag, kTag, nonce.data(), badAad.data(),
                                   badAad.size(), packet.data(), packet.size()));
            std::vector<u8> badBody = packet;
            badBody.back() ^= 4;
            EXPECT_FALSE(open.open(badBody.data(), tag, kTag, nonce.data(), aad.data(),
                                   aad.size(), badBody.data(), badBody.size()));
            // And the good packet still opens in place after the refusals.
            ASSERT_TRUE(open.open(packet.data(), tag, kTag, nonce.data(), aad.data(), aad.size(),
                                  packet.data(), packet.size()));
            EXPECT_EQ(plain, packet);
        }
    }
}

TEST(AesGcm, RefusesUnkeyedUseAndOtherKeySizes) {
    vq::AesGcm gcm;
    u8 buf[16] = {};
    u8 tag[kTag];
    EXPECT_FALSE(gcm.seal(buf, tag, kTag, buf, buf, 0, buf, sizeof buf));
    EXPECT_FALSE(gcm.setKey(buf, 24, true));
    EXPECT_FALSE(gcm.isKeyed());
    ASSERT_TRUE(gcm.setKey(buf, 16, true));
    EXPECT_FALSE(gcm.open(buf, tag, kTag, buf, buf, 0, buf, sizeof buf));  // a sealing key
}

} // namespace
