// The byte stream a relay client sends on its tunnel connection, read by the relay server:
// the 28-byte hello, then frames through vq::RelayServer::forwardFrame until it ends the
// connection.
//
// The tunnel is one end of a Unix stream socket pair holding the input. The "UDP" socket the
// server forwards to is one end of a Unix datagram pair: a frame for the fixed peer (address 0)
// arrives at the other end, and a frame for an IPv4 address is refused by the socket, so no
// datagram leaves the process.
//
// Invariants: the frames forwarded and their payloads are exactly those a plain reading of the
// layout finds, and the server stops at the first frame that breaks it.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "server/net/relayclient.h"
#include "server/net/relayserver.h"

namespace {

// Bytes the tunnel holds at most: all of it must fit in the socket buffer before reading.
constexpr size_t kMaxInput = 64 * 1024;

struct Payload {
    const u8* data;
    u32 length;
};

// Walks the frames after the hello as the layout says; returns the count the server should
// accept and collects the payloads meant for the fixed peer.
size_t expectedFrames(const u8* p, size_t n, std::vector<Payload>* toPeer) {
    size_t pos = 0;
    size_t frames = 0;
    while (pos < n) {
        const u8 type = p[pos];
        if (type == vq::RELAY_FRAME_HELLO) {
            if (n - pos < vq::RELAY_HELLO_SIZE)
                break;
            pos += vq::RELAY_HELLO_SIZE;
        } else if (type == vq::RELAY_FRAME_DATA) {
            if (n - pos < vq::RELAY_HEADER_SIZE)
                break;
            const u8* header = p + pos;
            const u16 length = vq::relayFrameLength(header);
            if (length > vq::RELAY_MAX_PAYLOAD || n - pos - vq::RELAY_HEADER_SIZE < length)
                break;
            if (vq::relayFrameAddress(header) == 0)
                toPeer->push_back(Payload{header + vq::RELAY_HEADER_SIZE, length});
            pos += vq::RELAY_HEADER_SIZE + length;
        } else {
            break;
        }
        ++frames;
    }
    return frames;
}

void makePair(int type, int fds[2]) {
    QV_FUZZ_CHECK(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::fuzzInit();
    size = std::min(size, kMaxInput);
    if (size < vq::RELAY_HELLO_SIZE)
        return 0;

    // The hello: the type byte the server checks, the fields it decodes.
    const vq::RelayHello hello = vq::decodeRelayHello(data);
    u8 encoded[vq::RELAY_HELLO_SIZE];
    vq::encodeRelayHello(encoded, hello);
    const vq::RelayHello decoded = vq::decodeRelayHello(encoded);
    QV_FUZZ_CHECK(decoded.bindAddress == hello.bindAddress && decoded.bindPort == hello.bindPort &&
                  decoded.recvBufferSize == hello.recvBufferSize &&
                  decoded.sendBufferSize == hello.sendBufferSize &&
                  decoded.peerAddress == hello.peerAddress && decoded.peerPort == hello.peerPort);
    if (data[0] != vq::RELAY_FRAME_HELLO)
        return 0;
    const u8* frames = data + vq::RELAY_HELLO_SIZE;
    const size_t framesSize = size - vq::RELAY_HELLO_SIZE;

    int tunnel[2];
    makePair(SOCK_STREAM, tunnel);
    const int sndbuf = static_cast<int>(2 * kMaxInput);
    ::setsockopt(tunnel[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    size_t written = 0;
    while (written < framesSize) {
        ssize_t n = ::send(tunnel[1], frames + written, framesSize - written, MSG_NOSIGNAL);
        QV_FUZZ_CHECK(n > 0);
        written += static_cast<size_t>(n);
    }
    ::close(tunnel[1]);

    int udp[2];
    makePair(SOCK_DGRAM, udp);
    ::fcntl(udp[0], F_SETFL, O_NONBLOCK);
    ::fcntl(udp[1], F_SETFL, O_NONBLOCK);

    std::vector<Payload> toPeer;
    const size_t expected = expectedFrames(frames, framesSize, &toPeer);

    vq::RelayServer server;
    vq::RelayConnection connection;
    connection.socket = vq::Socket(tunnel[0]);
    connection.client = vq::NetAddress(0x7F000001u, 40000);
    connection.server = &server;
    vq::Socket forward(udp[0]);
    u8 buffer[vq::MAX_RELAY_PACKET];
    u8 received[vq::MAX_RELAY_PACKET + 1];
    size_t accepted = 0;
    size_t delivered = 0;
    while (server.forwardFrame(connection, forward, buffer)) {
        ++accepted;
        QV_FUZZ_CHECK(accepted <= expected);
        // Drained after every frame, so the datagram queue never fills.
        for (;;) {
            ssize_t n = ::recv(udp[1], received, sizeof received, 0);
            if (n < 0)
                break;
            QV_FUZZ_CHECK(delivered < toPeer.size());
            const Payload& want = toPeer[delivered++];
            QV_FUZZ_CHECK(static_cast<u32>(n) == want.length);
            QV_FUZZ_CHECK(n == 0 || std::memcmp(received, want.data, want.length) == 0);
        }
    }
    QV_FUZZ_CHECK(accepted == expected);
    QV_FUZZ_CHECK(delivered == toPeer.size());
    ::close(udp[1]);
    return 0;
}
