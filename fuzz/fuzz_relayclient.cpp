// The byte stream a relay server sends down the tunnel, read by a relay-mode vq::QorSocket
// through recvFrom. The "relay server" is a TCP listener of this process on 127.0.0.1 that
// takes the client's hello and answers with the input, then closes.
//
// Invariants: the datagrams delivered are exactly the data frames a plain reading of the
// layout finds, with their source addresses, and the first frame that breaks the layout resets
// the tunnel instead of being delivered.
#include <algorithm>
#include <cstring>
#include <vector>

#include "arch/socket.h"
#include "fuzz/fuzzsupport.h"
#include "server/net/qorsocket.h"
#include "server/net/relayclient.h"

namespace {

// The answer must fit in the tunnel's buffers before the client reads.
constexpr size_t kMaxInput = 16 * 1024;

struct Frame {
    const u8* payload;
    u16 length;
    u32 address;
    u16 port;
};

// The data frames the client should deliver, in order, up to the first bad or cut frame.
std::vector<Frame> expectedFrames(const u8* p, size_t n) {
    std::vector<Frame> frames;
    size_t pos = 0;
    while (n - pos >= vq::RELAY_HEADER_SIZE) {
        const u8* header = p + pos;
        const u16 length = vq::relayFrameLength(header);
        if (header[0] != vq::RELAY_FRAME_DATA || length > vq::RELAY_MAX_PAYLOAD ||
            n - pos - vq::RELAY_HEADER_SIZE < length)
            break;
        frames.push_back(Frame{header + vq::RELAY_HEADER_SIZE, length, vq::relayFrameAddress(header),
                               vq::relayFramePort(header)});
        pos += vq::RELAY_HEADER_SIZE + length;
    }
    return frames;
}

vq::Socket& listener() {
    static vq::Socket socket;
    if (!socket.isValid())
        QV_FUZZ_CHECK(socket.listen(vq::NetAddress(0x7F000001u, 0), 16));
    return socket;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::fuzzInit();
    size = std::min(size, kMaxInput);
    vq::NetAddress relayAddress;
    QV_FUZZ_CHECK(listener().localAddress(&relayAddress));

    vq::QorSocket client;
    client.setRelayServer(relayAddress);
    const vq::NetAddress bind(0x7F000001u, 0);
    QV_FUZZ_CHECK(client.open(bind));

    vq::Socket server;
    listener().accept(server);
    QV_FUZZ_CHECK(server.isValid());
    // The first receive completes the connect and sends the hello.
    u8 buffer[vq::QorSocket::kReceiveBufferSize];
    vq::NetAddress from;
    // Both only drive the connect; the loop looks at the state.
    for (int i = 0; i < 1000 && client.relayState() != vq::QorSocket::RelayConnected; ++i) {
        (void)client.recvFrom(buffer, sizeof buffer, &from);
        if (client.relayState() != vq::QorSocket::RelayConnected)
            (void)client.waitReadable(10);
    }
    QV_FUZZ_CHECK(client.relayState() == vq::QorSocket::RelayConnected);
    u8 hello[vq::RELAY_HELLO_SIZE];
    QV_FUZZ_CHECK(server.recvAll(hello, sizeof hello));
    QV_FUZZ_CHECK(hello[0] == vq::RELAY_FRAME_HELLO);
    QV_FUZZ_CHECK(vq::decodeRelayHello(hello).bindAddress == bind.ipv4());

    QV_FUZZ_CHECK(server.sendAll(data, size));
    server.close();

    const std::vector<Frame> expected = expectedFrames(data, size);
    size_t delivered = 0;
    while (client.relayState() == vq::QorSocket::RelayConnected) {
        if (client.waitReadable(5000) != vq::Socket::WaitResult_Readable)
            break;
        const i64 received = client.recvFrom(buffer, sizeof buffer, &from);
        if (client.relayState() != vq::QorSocket::RelayConnected)
            break;  // closed or refused: nothing was delivered
        if (received < 0)
            continue;  // a frame still arriving
        QV_FUZZ_CHECK(delivered < expected.size());
        const Frame& want = expected[delivered++];
        QV_FUZZ_CHECK(received == want.length);
        QV_FUZZ_CHECK(std::memcmp(buffer, want.payload, want.length) == 0);
        QV_FUZZ_CHECK(from.ipv4() == want.address && from.port() == want.port);
    }
    QV_FUZZ_CHECK(client.relayState() != vq::QorSocket::RelayConnected);
    QV_FUZZ_CHECK(delivered == expected.size());
    return 0;
}
