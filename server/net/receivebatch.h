// vq::ReceiveBatch: the storage of one batched datagram receive (recvmmsg), and the datagrams
// it brought, flattened.
//
// Storage, all made once by the constructor; nothing is allocated per receive:
//   kMessages message slots, each with
//     - a kMessageBytes buffer: room for a whole receive-offload (UDP_GRO) message, which
//       carries up to 64 KiB of back-to-back datagrams of one source;
//     - a sockaddr_storage for the source and its NetAddress;
//     - control space for one UDP_GRO record (an int: the segment size of the message);
//   and kMaxEntries datagram entries {data, length, from}.
// The buffers are left untouched until the kernel writes them, so the pages a receive never
// reaches cost no memory.
//
// After receive(), datagram(0 .. count-1) are the datagrams in arrival order. A message with a
// UDP_GRO record of segment size s gives one entry per s bytes (the last may be shorter); any
// other message gives one entry. Entries point into the slot buffers and stay valid, and
// writable in place, until the next receive. Dropped, each counted as
// NetCounter_OversizedDatagram on the counters passed: a datagram longer than
// kMaxDatagramBytes, every datagram of a message the kernel cut short (MSG_TRUNC), and the
// segments of a message beyond kMaxSegments. Empty datagrams carry nothing and are left out.
//
// Threads: one owner thread (the engine's); not copyable.
#pragma once

#include <sys/socket.h>

#include <memory>

#include "arch/netaddress.h"
#include "arch/socket.h"
#include "arch/types.h"
#include "server/net/datagram.h"
#include "server/net/netcounters.h"

namespace vq {

class ReceiveBatch {
public:
    static constexpr u32 kMessages = 64;
    static constexpr u32 kMessageBytes = 65536;
    // Local senders may hand loopback up to 128 segments in one send; GRO merges at most 64.
    static constexpr u32 kMaxSegments = 128;
    static constexpr u32 kMaxEntries = kMessages * kMaxSegments;
    // The longest datagram delivered; the same bound as QorSocket::recvFrom.
    static constexpr u32 kMaxDatagramBytes = ReceiveBufferSize;

    struct Datagram {
        u8* data;
        u32 length;
        const NetAddress* from;
    };

    ReceiveBatch();
    ~ReceiveBatch();
    ReceiveBatch(const ReceiveBatch&) = delete;
    ReceiveBatch& operator=(const ReceiveBatch&) = delete;

    // One recvmmsg(MSG_DONTWAIT) of up to kMessages messages on the datagram socket, retried
    // on EINTR. The number of entries (0 when everything received was dropped), or -1 with
    // errno (EWOULDBLOCK when nothing was there); -1 leaves no entries.
    [[nodiscard]] i64 receive(SocketHandle socket, NetCounters& counters);

    // For receivers that take one datagram at a time (the relay tunnel): the first slot's
    // buffer and address to receive into, then setSingle with what arrived (0: no entry).
    u8* singleBuffer() { return mBuffers.get(); }
    NetAddress* singleAddress() { return &mAddresses[0]; }
    void setSingle(u32 length);

    u32 count() const { return mCount; }
    const Datagram& datagram(u32 i) const { return mEntries[i]; }

private:
    // Entries for message i of `length` bytes, split by the UDP_GRO segment size if it has one.
    void addMessage(u32 i, u32 length, NetCounters& counters);

    std::unique_ptr<u8[]> mBuffers;  // kMessages * kMessageBytes, not initialised
    std::unique_ptr<mmsghdr[]> mHeaders;
    std::unique_ptr<iovec[]> mParts;
    std::unique_ptr<sockaddr_storage[]> mNames;
    std::unique_ptr<u8[]> mControl;  // kControlBytes per message
    std::unique_ptr<NetAddress[]> mAddresses;
    std::unique_ptr<Datagram[]> mEntries;
    u32 mCount = 0;
};

} // namespace vq
