// Discovery and hello packets (first byte 127) arriving on a transfer socket, through
// vq::DiscoveryManager: datagrams from several sources, looks for awaited discovery ids, and
// passes of hello replies sent from a real socket on 127.0.0.1 to the sources' own sockets.
//
// Input: a list of steps, each a u8 kind (low 3 bits) then its fields.
//   0 datagram  u8 source (bits 0-2; 0-3 have a socket, 4-7 are addresses nothing answers
//               on), u8 mode, u16 length (at most 1500), that many bytes
//   1 hello     u8 source, u8 mode, 16 payload bytes (the target writes the hello text)
//   2 discovery u8 source, u8 mode, u8 id (bit 7 set: the next 8 bytes are the id, else one
//               of 8 fixed ids by bits 0-2)
//   3 look      u8 id (as above), u32 time-out in milliseconds; the wait started at the
//               input's start
//   4 replies   the receiver's pass of hello replies
//   5 time      u16 milliseconds the clock moves on
//
// Invariants: the tables follow the rules on their own: a discovery packet records its source
// only for an awaited id; a look finds exactly the recorded source, times out exactly when the
// time-out has passed without one, and forgets the id then; pending hellos are one per source
// with the payload of its last hello; a pass of replies comes at most every two seconds and
// sends each pending source exactly one reply, the reply text and its payload.
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "arch/byteorder.h"
#include "arch/socket.h"
#include "fuzz/fuzzsupport.h"
#include "server/net/discovery.h"
#include "server/net/qorsocket.h"

namespace {

constexpr size_t kMaxInput = 32 * 1024;
constexpr size_t kSources = 8;
constexpr size_t kSocketSources = 4;
constexpr u32 kMaxDatagram = 1500;
constexpr u64 kFixedIds[8] = {0, 1, 0x7F, 0xFFFFFFFFFFFFFFFFull, 0xE095F2BAFA1B697Full, 42,
                              0x8000000000000000ull, 0x0102030405060708ull};

struct Peers {
    vq::QorSocket receiver;
    vq::Socket sockets[kSocketSources];
    vq::NetAddress addresses[kSources];
};

Peers& peers() {
    static Peers* p = nullptr;
    if (p)
        return *p;
    p = new Peers;
    QV_FUZZ_CHECK(p->receiver.open(vq::NetAddress(0x7F000001u, 0)));
    for (size_t i = 0; i < kSocketSources; ++i) {
        QV_FUZZ_CHECK(p->sockets[i].createDatagram());
        QV_FUZZ_CHECK(p->sockets[i].bind(vq::NetAddress(0x7F000001u, 0)));
        QV_FUZZ_CHECK(p->sockets[i].setNonBlocking(true));
        QV_FUZZ_CHECK(p->sockets[i].localAddress(&p->addresses[i]));
    }
    // TEST-NET-1: a send from a loopback socket to them fails at once, nothing leaves the host.
    for (size_t i = kSocketSources; i < kSources; ++i)
        p->addresses[i] = vq::NetAddress(0xC0000200u + static_cast<u32>(i), 9000);
    return *p;
}

// Everything a source socket holds; an empty result when nothing came.
std::vector<std::vector<u8>> drain(vq::Socket& socket) {
    std::vector<std::vector<u8>> out;
    u8 buffer[vq::Socket::kMaxDatagramSize];
    for (;;) {
        vq::NetAddress from;
        const i64 n = socket.recvFrom(buffer, &from);
        if (n < 0)
            return out;
        out.emplace_back(buffer, buffer + n);
    }
}

using Payload = std::array<u8, vq::HELLO_PAYLOAD_SIZE>;

// What the manager's tables should hold.
struct Model {
    std::map<u64, std::optional<vq::NetAddress>> awaited;  // nullopt: waiting
    std::map<size_t, Payload> pending;                      // by source
    u64 lastPass = 0;

    void onPacket(size_t source, const vq::NetAddress& address, const u8* p, u64 n, u32 mode) {
        if (n == vq::DISCOVERY_PACKET_SIZE && (mode & 1) &&
            vq::loadLe64(p) == vq::DISCOVERY_MAGIC) {
            auto it = awaited.find(vq::loadLe64(p + 8));
            if (it != awaited.end())
                it->second = address;
            return;
        }
        if (n == vq::HELLO_PACKET_SIZE && (mode & 2) &&
            std::memcmp(p, vq::HELLO_TEXT, vq::HELLO_TEXT_SIZE) == 0) {
            Payload payload;
            std::memcpy(payload.data(), p + vq::HELLO_TEXT_SIZE, payload.size());
            pending[source] = payload;
        }
    }
};

u64 readId(qvfuzz::InputReader& in) {
    const u8 choice = in.u8Field();
    if (!(choice & 0x80))
        return kFixedIds[choice & 7];
    u64 id = in.u32Field();
    return id | (u64{in.u32Field()} << 32);
}

void deliver(vq::DiscoveryManager& manager, Model& model, size_t source, const u8* p, u64 n,
             u32 mode) {
    const vq::NetAddress& address = peers().addresses[source];
    // An exact-size copy, so reading past the datagram is caught.
    std::unique_ptr<u8[]> copy(new u8[n > 0 ? n : 1]);
    if (n > 0)
        std::memcpy(copy.get(), p, n);
    manager.onPacket(address, copy.get(), n, mode);
    model.onPacket(source, address, copy.get(), n, mode);
}

void checkPass(vq::DiscoveryManager& manager, Model& model, u64 now) {
    Peers& p = peers();
    manager.sendPendingHellos(p.receiver);
    const bool due = !model.pending.empty() &&
                     (model.lastPass == 0 || now - model.lastPass >= 2000000);
    for (size_t i = 0; i < kSocketSources; ++i) {
        const std::vector<std::vector<u8>> got = drain(p.sockets[i]);
        auto it = model.pending.find(i);
        if (!due || it == model.pending.end()) {
            QV_FUZZ_CHECK(got.empty());
            continue;
        }
        QV_FUZZ_CHECK(got.size() == 1);
        QV_FUZZ_CHECK(got[0].size() == vq::HELLO_PACKET_SIZE);
        QV_FUZZ_CHECK(std::memcmp(got[0].data(), vq::HELLO_REPLY_TEXT, vq::HELLO_TEXT_SIZE) == 0);
        QV_FUZZ_CHECK(std::memcmp(got[0].data() + vq::HELLO_TEXT_SIZE, it->second.data(),
                                  vq::HELLO_PAYLOAD_SIZE) == 0);
    }
    if (due) {
        model.pending.clear();
        model.lastPass = now;
    }
    QV_FUZZ_CHECK(manager.pendingHelloCount() == model.pending.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::fuzzInit();
    if (size > kMaxInput)
        return 0;
    Peers& p = peers();
    for (vq::Socket& socket : p.sockets)
        drain(socket);
    qvfuzz::InputClock clock;
    const u64 start = clock.micros();
    vq::DiscoveryManager manager;
    Model model;
    qvfuzz::InputReader in(data, size);
    while (!in.empty()) {
        const u8 kind = in.u8Field() & 7;
        switch (kind) {
        case 0: {
            const size_t source = in.u8Field() % kSources;
            const u32 mode = in.u8Field();
            u32 wanted = in.u16Field();
            if (wanted > kMaxDatagram)
                wanted = kMaxDatagram;
            const u8* bytes = nullptr;
            const size_t n = in.take(wanted, &bytes);
            deliver(manager, model, source, bytes, n, mode);
            break;
        }
        case 1: {
            const size_t source = in.u8Field() % kSources;
            const u32 mode = in.u8Field();
            u8 hello[vq::HELLO_PACKET_SIZE] = {};
            const u8* payload = nullptr;
            const size_t n = in.take(vq::HELLO_PAYLOAD_SIZE, &payload);
            Payload full{};
            std::memcpy(full.data(), payload, n);
            vq::writeHelloPacket(hello, full.data(), false);
            deliver(manager, model, source, hello, sizeof hello, mode);
            break;
        }
        case 2: {
            const size_t source = in.u8Field() % kSources;
            const u32 mode = in.u8Field();
            u8 packet[vq::DISCOVERY_PACKET_SIZE];
            vq::writeDiscoveryPacket(packet, readId(in));
            deliver(manager, model, source, packet, sizeof packet, mode);
            break;
        }
        case 3: {
            const u64 id = readId(in);
            const u64 timeout = u64{in.u32Field()} * 1000;
            vq::NetAddress found;
            const vq::DiscoveryManager::Look look = manager.lookForId(id, start, timeout, &found);
            auto it = model.awaited.find(id);
            if (it == model.awaited.end()) {
                QV_FUZZ_CHECK(look == vq::DiscoveryManager::Look_Waiting);
                model.awaited.emplace(id, std::nullopt);
            } else if (it->second) {
                QV_FUZZ_CHECK(look == vq::DiscoveryManager::Look_Found);
                QV_FUZZ_CHECK(found == *it->second);
            } else if (clock.micros() - start > timeout) {
                QV_FUZZ_CHECK(look == vq::DiscoveryManager::Look_TimedOut);
                model.awaited.erase(it);
            } else {
                QV_FUZZ_CHECK(look == vq::DiscoveryManager::Look_Waiting);
            }
            QV_FUZZ_CHECK(manager.isAwaited(id) ==
                          (model.awaited.count(id) != 0 && !model.awaited[id]));
            break;
        }
        case 4:
            checkPass(manager, model, clock.micros());
            break;
        case 5:
            clock.advance(u64{in.u16Field()} * 1000);
            break;
        default:
            break;
        }
        QV_FUZZ_CHECK(manager.pendingHelloCount() == model.pending.size());
    }
    return 0;
}
