// Address and CIDR texts of the relay server's allow list (--allow-client), through
// vq::parseIPv4Network and the server's client check.
//
// Invariants: a refusal leaves the network untouched and names the text; an accepted network
// has no host bits, writes out as text that reads back to itself, and the server allows exactly
// the addresses inside it.
#include <string>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "server/net/relayserver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::fuzzInit();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const vq::IPv4Network untouched{0x01020304u, 7};
    vq::IPv4Network network = untouched;
    std::string error;
    if (!vq::parseIPv4Network(text, &network, &error)) {
        QV_FUZZ_CHECK(network == untouched);
        QV_FUZZ_CHECK(error == "Invalid address or CIDR block: " + text);
        return 0;
    }
    QV_FUZZ_CHECK(error.empty());
    QV_FUZZ_CHECK(network.prefixLength <= 32);
    QV_FUZZ_CHECK((network.address & ~network.mask()) == 0);

    const std::string canonical = network.toString();
    vq::IPv4Network again;
    QV_FUZZ_CHECK(vq::parseIPv4Network(canonical, &again));
    QV_FUZZ_CHECK(again == network);
    QV_FUZZ_CHECK(again.toString() == canonical);

    vq::RelayServer server;
    server.setAllowedClients({network});
    const u32 last = network.address | ~network.mask();
    QV_FUZZ_CHECK(server.isClientAllowed(vq::NetAddress(network.address, 1)));
    QV_FUZZ_CHECK(server.isClientAllowed(vq::NetAddress(last, 1)));
    if (network.prefixLength > 0) {
        QV_FUZZ_CHECK(!server.isClientAllowed(vq::NetAddress(network.address - 1, 1)) ||
                      network.address == 0);
        QV_FUZZ_CHECK(!server.isClientAllowed(vq::NetAddress(last + 1, 1)) || last == ~0u);
    }
    QV_FUZZ_CHECK(!server.isClientAllowed(vq::NetAddress()));
    return 0;
}
