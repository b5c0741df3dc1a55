/*
 * Takes queued datagrams off a socket with one recvmmsg and presents them as a flat list of
 * entries. The constructor ties each message header to its own slice of buffer, name and control
 * space; receive then refreshes the fields the kernel overwrites and has addMessage split each
 * message. Entries point into those shared buffers, so they hold only until the next receive.
 * setSingle fills the same list for a datagram that was placed in the first buffer by other means.
 */
#include "server/net/receivebatch.h"

#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

namespace vq {

namespace {

// One UDP_GRO record; kept 8-byte aligned per message as CMSG_* expects.
constexpr size_t kControlBytes = CMSG_SPACE(sizeof(int));

} // namespace

ReceiveBatch::ReceiveBatch()
    : mBuffers(new u8[size_t(kMessages) * kMessageBytes]),
      mHeaders(new mmsghdr[kMessages]),
      mParts(new iovec[kMessages]),
      mNames(new sockaddr_storage[kMessages]),
      mControl(new u8[kMessages * kControlBytes]),
      mAddresses(new NetAddress[kMessages]),
      mEntries(new Datagram[kMaxEntries]) {
    static_assert(kControlBytes % alignof(cmsghdr) == 0);
    std::memset(mHeaders.get(), 0, sizeof(mmsghdr) * kMessages);
    for (u32 i = 0; i < kMessages; ++i) {
        mParts[i].iov_base = mBuffers.get() + size_t(i) * kMessageBytes;
        mParts[i].iov_len = kMessageBytes;
        msghdr& h = mHeaders[i].msg_hdr;
        h.msg_name = &mNames[i];
        h.msg_iov = &mParts[i];
        h.msg_iovlen = 1;
        h.msg_control = mControl.get() + i * kControlBytes;
    }
}

ReceiveBatch::~ReceiveBatch() = default;

i64 ReceiveBatch::receive(SocketHandle socket, NetCounters& counters) {
    mCount = 0;
    // The kernel writes these back on every receive.
    for (u32 i = 0; i < kMessages; ++i) {
        // A length left over from the last call would cut short the next sender address or control
        // record.
        msghdr& h = mHeaders[i].msg_hdr;
        h.msg_namelen = sizeof(sockaddr_storage);
        h.msg_controllen = kControlBytes;
        h.msg_flags = 0;
    }
    int got;
    do {
        // MSG_DONTWAIT makes an empty queue return at once, whatever mode the socket is in.
        got = ::recvmmsg(socket, mHeaders.get(), kMessages, MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return -1;
    for (u32 i = 0; i < u32(got); ++i)
        addMessage(i, mHeaders[i].msg_len, counters);
    return mCount;
}

void ReceiveBatch::addMessage(u32 i, u32 length, NetCounters& counters) {
    const msghdr& h = mHeaders[i].msg_hdr;
    u32 segment = 0;
    for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
            c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int size;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            if (size > 0)
                segment = u32(size);
        }
    }
    // Without a usable record the whole message is one datagram.
    if (segment == 0 || segment > length)
        segment = length;
    // Rounded up for a shorter last part: 3000 bytes at 1200 give 3 segments, of 1200, 1200 and
    // 600 bytes.
    const u32 segments = segment == 0 ? 0 : (length + segment - 1) / segment;
    if (h.msg_flags & MSG_TRUNC) {
        // Lost past the buffer: none of it is whole, and the drop counts at least once.
        counters.add(NetCounter_OversizedDatagram, segments > 0 ? segments : 1);
        return;
    }
    // An empty datagram yields no entry and no count, so a receive that got messages can still
    // return 0.
    if (segments == 0)
        return;
    mAddresses[i].assign(static_cast<const sockaddr*>(h.msg_name), h.msg_namelen);
    u8* data = static_cast<u8*>(mParts[i].iov_base);
    u32 dropped = 0;
    for (u32 s = 0; s < segments; ++s) {
        const u32 offset = s * segment;
        const u32 part = length - offset < segment ? length - offset : segment;
        // The segment limit bounds how many entries one message can add to mEntries.
        if (part > kMaxDatagramBytes || s >= kMaxSegments) {
            ++dropped;
            continue;
        }
        mEntries[mCount++] = Datagram{data + offset, part, &mAddresses[i]};
    }
    if (dropped != 0)
        counters.add(NetCounter_OversizedDatagram, dropped);
}

// The bytes and the sender must already be in the first buffer and address; only the entry is made
// here.
void ReceiveBatch::setSingle(u32 length) {
    mCount = 0;
    if (length == 0)
        return;
    mEntries[0] = Datagram{mBuffers.get(), length, &mAddresses[0]};
    mCount = 1;
}

} // namespace vq
