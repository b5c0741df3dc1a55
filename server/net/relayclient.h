// The relay tunnel's frame format: what a relay-mode vq::QorSocket and vq::RelayServer say to
// each other on their one TCP connection. The client's side of the tunnel (connect state
// machine, frame queue) is part of vq::QorSocket and lives in relayclient.cpp.
//
// Hello, client to server, once, first thing on the connection (28 bytes):
//   0   u8        frame type 0
//   1   3 bytes   0
//   4   u32 BE    IPv4 address for the server's UDP socket to bind
//   8   u16 BE    UDP port to bind
//   10  2 bytes   0
//   12  u32 LE    receive buffer size to request for the UDP socket (0: system default)
//   16  u32 LE    send buffer size to request
//   20  u32 BE    IPv4 address of the fixed peer; 0 for none
//   24  u16 BE    port of the fixed peer
//   26  2 bytes   0
//
// Data frame, either direction (12-byte header, then the payload):
//   0   u8        frame type 1
//   1   3 bytes   0
//   4   u32 BE    IPv4 address: from the client the datagram's destination (0: the fixed peer),
//                 from the server the datagram's source
//   8   u16 BE    port, as the address
//   10  u16 LE    payload length, at most 1500
//   12  ...       payload
//
// Plain functions on caller-owned buffers; no state, any thread.
#pragma once

#include <cstring>

#include "arch/byteorder.h"
#include "arch/types.h"
#include "server/net/datagram.h"

namespace vq {

constexpr u8 RELAY_FRAME_HELLO = 0;
constexpr u8 RELAY_FRAME_DATA = 1;
constexpr u32 RELAY_HELLO_SIZE = 28;
constexpr u32 RELAY_HEADER_SIZE = 12;
// A frame carries one whole datagram: whatever the relay server's UDP socket receives.
constexpr u32 RELAY_MAX_PAYLOAD = ReceiveBufferSize;
// The largest frame, header included.
constexpr u32 MAX_RELAY_PACKET = RELAY_HEADER_SIZE + RELAY_MAX_PAYLOAD;
static_assert(MAX_RELAY_PACKET == 1512, "the frame limit is part of the tunnel format");
static_assert(RELAY_MAX_PAYLOAD >= MaxTransferDatagramSize && RELAY_MAX_PAYLOAD <= 0xFFFF,
              "any datagram a transfer socket sends fits one frame and its u16 length");

struct RelayHello {
    u32 bindAddress = 0;  // host order
    u16 bindPort = 0;
    u32 recvBufferSize = 0;
    u32 sendBufferSize = 0;
    u32 peerAddress = 0;  // host order; 0 for none
    u16 peerPort = 0;
};

// Writes the 28-byte hello.
inline void encodeRelayHello(u8* out, const RelayHello& hello) {
    std::memset(out, 0, RELAY_HELLO_SIZE);
    out[0] = RELAY_FRAME_HELLO;
    storeBe32(out + 4, hello.bindAddress);
    storeBe16(out + 8, hello.bindPort);
    storeLe32(out + 12, hello.recvBufferSize);
    storeLe32(out + 16, hello.sendBufferSize);
    storeBe32(out + 20, hello.peerAddress);
    storeBe16(out + 24, hello.peerPort);
}

// Reads the fields of a 28-byte hello (the type byte is the caller's to check).
inline RelayHello decodeRelayHello(const u8* in) {
    RelayHello hello;
    hello.bindAddress = loadBe32(in + 4);
    hello.bindPort = loadBe16(in + 8);
    hello.recvBufferSize = loadLe32(in + 12);
    hello.sendBufferSize = loadLe32(in + 16);
    hello.peerAddress = loadBe32(in + 20);
    hello.peerPort = loadBe16(in + 24);
    return hello;
}

// Writes a 12-byte data frame header. address and port are in host order; 0 and 0 mean the
// fixed peer (client to server).
inline void encodeRelayDataHeader(u8* out, u32 address, u16 port, u16 length) {
    out[0] = RELAY_FRAME_DATA;
    out[1] = out[2] = out[3] = 0;
    storeBe32(out + 4, address);
    storeBe16(out + 8, port);
    storeLe16(out + 10, length);
}

// How many times a tunnel of this process reached RelayConnected; for tests, which must see a
// failed connect never count.
u64 relayTunnelsConnected();

inline u32 relayFrameAddress(const u8* header) { return loadBe32(header + 4); }
inline u16 relayFramePort(const u8* header) { return loadBe16(header + 8); }
inline u16 relayFrameLength(const u8* header) { return loadLe16(header + 10); }

} // namespace vq
