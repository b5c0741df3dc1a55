// Protect + unprotect of a full secure data packet (1182-byte payload) per cipher, as the
// secure socket does it: header as additional data, in-place open at the buffer's front.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <crypto++/randpool.h>

#include "server/secure/securekeys.h"
#include "server/secure/securesession.h"

namespace {

constexpr size_t kPayload = 1182;

struct Pair {
    std::unique_ptr<vq::SecureConnection> client, server;

    Pair() {
        CryptoPP::RandomPool rng;
        if (!vq::seedRandomPool(rng))
            std::abort();
        vq::IdentityPrivateKey key;
        u8 id[133], cPriv[66], cPub[133], sPriv[66], sPub[133], hash[64];
        vq::generateKeyPair(key, id, rng);
        vq::generateEphemeralKeyPair(cPriv, cPub, rng);
        vq::generateEphemeralKeyPair(sPriv, sPub, rng);
        rng.GenerateBlock(hash, sizeof(hash));
        client = std::make_unique<vq::SecureConnection>(vq::kSecureRoleClient, 7, id, 2, 31);
        server = std::make_unique<vq::SecureConnection>(vq::kSecureRoleServer, 7, id, 2, 31);
        client->setupKeys(cPriv, sPub, hash);
        server->setupKeys(sPriv, cPub, hash);
    }
};

void BM_ProtectUnprotect(benchmark::State& state) {
    const u32 cipher = static_cast<u32>(state.range(0));
    Pair pair;
    u8 payload[kPayload];
    std::memset(payload, 0x5c, sizeof(payload));
    u8 packet[vq::kSecureDataHeaderSize + kPayload];
    u8 header[vq::kSecureDataHeaderSize];
    for (auto _ : state) {
        packet[0] = static_cast<u8>(vq::kSecureDataTypeBase + cipher);
        packet[1] = 7;
        std::memset(packet + 2, 0, 16);
        bool ok = pair.client->encryptPacket(packet + vq::kSecureDataHeaderSize, kPayload,
                                             packet + 6, packet + 2, packet, 6, payload, cipher);
        std::memcpy(header, packet, sizeof(header));
        const u32 seq = u32(header[2]) | (u32(header[3]) << 8) | (u32(header[4]) << 16) |
                        (u32(header[5]) << 24);
        ok = ok && pair.server->decryptPacket(packet, kPayload, header + 6, seq, header, 6,
                                              packet + vq::kSecureDataHeaderSize, nullptr,
                                              cipher);
        if (!ok) {
            state.SkipWithError("packet refused");
            break;
        }
        benchmark::DoNotOptimize(packet);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
    state.SetLabel(cipher == 0   ? "aes128-gcm"
                   : cipher == 1 ? "aes256-gcm"
                   : cipher == 2 ? "none"
                   : cipher == 3 ? "aes256-gmac"
                                 : "blake2b");
}
BENCHMARK(BM_ProtectUnprotect)->DenseRange(0, 4);

} // namespace
