// The datagram type space: what the first byte of a transfer datagram says it is, and the sizes
// that every datagram format on a transfer socket shares.
//
//   first byte  kind
//   0..125      plain transfer packet; the byte is the protocol version (protocol.h)
//   126         unused
//   127         discovery and hello packets (discovery.h)
//   128         unused
//   129..133    secure handshake messages (securehandshake.h)
//   134..138    secure data packets, 134 + cipher (securesession.h)
//   139..255    unused
//
// Every secure kind has the top bit set and no plain or discovery byte has it. The version
// checks of both ends answer any byte with that bit as an encryption mismatch, so a peer
// speaking a secure form this build does not know still learns that encryption differs.
//
// Sizes: a transfer socket sends at most 1200 bytes; a secure data packet spends 18 of them on
// its header, leaving 1182 for the payload; datagrams are always received into a buffer of the
// most one receive returns (Socket::kMaxDatagramSize, 1500).
//
// Constant expressions only: any thread, nothing allocated, a few compares per datagram.
#pragma once

#include "arch/socket.h"
#include "arch/types.h"

namespace vq {

enum DatagramKind : u8 {
    DatagramKind_Plain,
    DatagramKind_Discovery,
    DatagramKind_SecureHandshake,
    DatagramKind_SecureData,
    DatagramKind_Unknown,  // empty, or a first byte no kind uses
};

constexpr u8 DatagramPlainLast = 125;
constexpr u8 DatagramDiscoveryByte = 127;
constexpr u8 DatagramSecureHandshakeFirst = 129;
constexpr u8 DatagramSecureHandshakeLast = 133;
constexpr u8 DatagramSecureDataFirst = 134;
constexpr u8 DatagramSecureDataLast = 138;
constexpr u8 DatagramSecureMark = 0x80;

constexpr DatagramKind datagramKindOf(u8 first) {
    if (first <= DatagramPlainLast)
        return DatagramKind_Plain;
    if (first == DatagramDiscoveryByte)
        return DatagramKind_Discovery;
    if (first >= DatagramSecureHandshakeFirst && first <= DatagramSecureHandshakeLast)
        return DatagramKind_SecureHandshake;
    if (first >= DatagramSecureDataFirst && first <= DatagramSecureDataLast)
        return DatagramKind_SecureData;
    return DatagramKind_Unknown;
}

constexpr DatagramKind classifyDatagram(const u8* data, u64 length) {
    return length == 0 ? DatagramKind_Unknown : datagramKindOf(data[0]);
}

constexpr bool hasSecureMark(u8 first) { return (first & DatagramSecureMark) != 0; }

static_assert(!hasSecureMark(DatagramPlainLast) && !hasSecureMark(DatagramDiscoveryByte) &&
                  hasSecureMark(DatagramSecureHandshakeFirst),
              "the top bit tells the secure kinds from the clear ones");

// Largest datagram a transfer socket sends.
constexpr u32 MaxTransferDatagramSize = 1200;
// What a secure data packet puts before its payload.
constexpr u32 SecureDataHeaderSize = 18;
constexpr u32 MaxSecurePayloadSize = MaxTransferDatagramSize - SecureDataHeaderSize;
// Datagrams are always received into a buffer this large, whatever the sender's cap.
constexpr u32 ReceiveBufferSize = static_cast<u32>(Socket::kMaxDatagramSize);
static_assert(ReceiveBufferSize >= MaxTransferDatagramSize,
              "a receive buffer holds the largest datagram a transfer socket sends");

} // namespace vq
