// The telemetry wire format and the fixed buffer packets and entries are built in.
//
// Packet, written raw on the telemetry connection (no API frame):
//
//   offset  width  field
//   0       u16    version, always 1
//   2       u16    number of bytes after these 4
//   4              packed entries, back to back
//
// Packed entry:
//
//   offset  width  field
//   0       u64    time, wall-clock microseconds since 1970-01-01 UTC
//   8       u32    event id
//   12      u16    0
//   14      u16    number of field bytes after these 16
//   16             fields: each a type byte, then its payload
//
// Field payloads by type: 0 none; 1 bool as one byte 0/1; 2, 3 one byte; 4, 5 two bytes; 6, 7,
// 10 four bytes (10 a float's bits); 8, 9, 11 eight bytes; 12 (empty text) none; 13 (text all
// below 0x80) the bytes with the top bit set on the last; 14 u8 length then the bytes; 15 u16
// length then the bytes. Every multi-byte number is little-endian.
//
// A buffer never uses more than 1199 of its 1200 bytes, so a packet is at most 1199 bytes and an
// entry at most 1195 (it must fit behind a packet header).
#pragma once

#include <cstring>

#include "arch/byteorder.h"
#include "arch/types.h"

namespace vq {

constexpr u64 kTelemetryBufferBytes = 1200;

constexpr u16 kTelemetryPacketVersion = 1;
constexpr u64 kTelemetryPacketVersionOffset = 0;
constexpr u64 kTelemetryPacketLengthOffset = 2;
constexpr u64 kTelemetryPacketHeaderBytes = 4;
// A packet this full is closed rather than left for one more entry.
constexpr u64 kTelemetryPacketCloseBytes = 1184;

constexpr u64 kTelemetryEntryTimeOffset = 0;
constexpr u64 kTelemetryEntryEventOffset = 8;
constexpr u64 kTelemetryEntryReservedOffset = 12;
constexpr u64 kTelemetryEntryLengthOffset = 14;
constexpr u64 kTelemetryEntryHeaderBytes = 16;
constexpr u64 kTelemetryMaxEntryBytes =
    kTelemetryBufferBytes - 1 - kTelemetryPacketHeaderBytes;   // 1195

constexpr u64 kTelemetryMaxTextBytes = 0xFFFF;
constexpr u64 kTelemetryShortTextBytes = 0xFF;
constexpr u8 kTelemetryAsciiEndBit = 0x80;

// 1200 bytes, the bytes used and an overflow flag. An append that would reach 1200 bytes, or
// any append after one failed, writes nothing and leaves the buffer in overflow.
class TelemetryBuffer {
public:
    void clear() {
        mLength = 0;
        mOverflow = false;
    }
    bool append(const void* data, u64 n) {
        if (mOverflow || mLength + n >= kTelemetryBufferBytes) {
            mOverflow = true;
            return false;
        }
        std::memcpy(mData + mLength, data, n);
        mLength += n;
        return true;
    }
    bool appendU8(u8 v) { return append(&v, 1); }
    bool appendLe16(u16 v) {
        u8 b[2];
        storeLe16(b, v);
        return append(b, sizeof b);
    }
    bool appendLe32(u32 v) {
        u8 b[4];
        storeLe32(b, v);
        return append(b, sizeof b);
    }
    bool appendLe64(u64 v) {
        u8 b[8];
        storeLe64(b, v);
        return append(b, sizeof b);
    }
    // Rewrites two bytes already appended.
    void patchLe16(u64 offset, u16 v) { storeLe16(mData + offset, v); }

    const u8* data() const { return mData; }
    u64 length() const { return mLength; }
    bool overflow() const { return mOverflow; }

private:
    u8 mData[kTelemetryBufferBytes];
    u64 mLength = 0;
    bool mOverflow = false;
};

} // namespace vq
