// vq::QorSocket, the batched send.
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "arch/log.h"
#include "server/net/packettrace.h"
#include "server/net/qorsocket.h"

namespace vq {

namespace {

// The kernel's limits on one segmented send: UDP_MAX_SEGMENTS datagrams, and the bytes an IPv4
// packet can carry after its headers.
constexpr u32 kMaxSegments = 64;
// 65535 less 20 bytes of IP header and 8 of UDP header. At 1200 bytes a datagram this limit comes
// first: 54 make 64800 bytes and a 55th would make 66000. Up to 1023 bytes each, the 64 segments
// run out first.
constexpr u32 kMaxSegmentedBytes = 65507;

// What a send answers when the path cannot segment: a device without checksum offload (EIO),
// an old kernel (EINVAL, ENOPROTOOPT, EOPNOTSUPP).
bool refusesSegmentation(int error) {
    return error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EOPNOTSUPP;
}

} // namespace

// Works in two passes: the first groups the datagrams into messages, the second hands those to the
// kernel. Vectors are indexed by datagram and headers by message, so a run's vectors lie side by
// side and its header just points at the first.
u32 QorSocket::sendMessages(SendBatch& batch, u32 first, u32 end, const NetAddress& to,
                            int* error) {
    mmsghdr* headers = batch.headers();
    iovec* vectors = batch.vectors();
    u32 messages = 0;
    for (u32 i = first; i < end;) {
        const u32 size = batch.datagramLength(i);
        u32 run = 1;
        u32 bytes = size;
        if (!mSegmentationRefused) {
            while (i + run < end && run < kMaxSegments) {
                const u32 next = batch.datagramLength(i + run);
                // Lengths 1200, 1200, 500, 1200 give two messages: the first three as one run,
                // closed by the shorter 500, then the last alone. A longer datagram can't join,
                // because the segment size is that of the run's first.
                if (next > size || bytes + next > kMaxSegmentedBytes)
                    break;
                bytes += next;
                ++run;
                if (next < size)
                    break;  // only a run's last datagram may be shorter
            }
        }
        for (u32 k = 0; k < run; ++k)
            vectors[i + k] = iovec{batch.datagram(i + k), batch.datagramLength(i + k)};
        msghdr& header = headers[messages].msg_hdr;
        // The batch's headers are reused, so a control record or address from an earlier send must
        // not survive.
        std::memset(&header, 0, sizeof(header));
        header.msg_iov = vectors + i;
        header.msg_iovlen = run;
        if (to.isValid()) {
            header.msg_name = const_cast<sockaddr*>(to.sockAddr());
            header.msg_namelen = to.length();
        }
        if (run > 1) {
            header.msg_control = batch.control(messages);
            header.msg_controllen = SendBatch::kControlSize;
            cmsghdr* control = CMSG_FIRSTHDR(&header);
            control->cmsg_level = SOL_UDP;
            control->cmsg_type = UDP_SEGMENT;
            control->cmsg_len = CMSG_LEN(sizeof(u16));
            // The option takes a 16-bit size. A run of two or more has passed the byte limit
            // above, so the value fits.
            const u16 segment = static_cast<u16>(size);
            std::memcpy(CMSG_DATA(control), &segment, sizeof(segment));
        }
        batch.runLength(messages) = run;
        ++messages;
        i += run;
    }

    u32 taken = 0;
    u32 at = 0;
    while (at < messages) {
        // The kernel may take only some messages and keep quiet about why it stopped. The loop
        // then starts again at the first one left, so a failure always belongs to message `at`.
        const int sent = ::sendmmsg(mSocket.handle(), headers + at, messages - at, 0);
        if (sent < 0) {
            const int failure = errno;
            if (failure == EINTR)
                continue;
            // A message of one datagram carries no segment option, so the same error there is an
            // ordinary failure.
            if (batch.runLength(at) > 1 && refusesSegmentation(failure) &&
                !mSegmentationRefused) {
                mSegmentationRefused = true;
                QV_LOG_WARNING("The kernel refuses UDP segmentation offload (%s): sending one "
                               "datagram per message from now on.",
                               std::strerror(failure));
                // Regroups from the first datagram not yet taken. The flag is set by now, so runs
                // are one long and this can't recurse again.
                return taken + sendMessages(batch, first + taken, end, to, error);
            }
            *error = failure;
            return taken;
        }
        for (int k = 0; k < sent; ++k)
            taken += batch.runLength(at + u32(k));
        at += u32(sent);
    }
    return taken;
}

i64 QorSocket::sendBatch(SendBatch& batch, const NetAddress& to) {
    // Cleared first, so the early returns below don't leave the outcome of a previous send on the
    // batch.
    batch.setOutcome(0, 0);
    const u32 count = batch.count();
    if (count == 0)
        return 0;
    const NetAddress* destination = sendDestination(to);
    if (destination == nullptr)
        return SendResult_NoDestination;
    // Only the datagrams before the first oversized one may go: with a limit of 1200, lengths
    // 1200, 1300, 100 give 1, and the 100 stays unsent too. What was sent is thus always the front
    // of the batch.
    u32 usable = 0;
    while (usable < count && batch.datagramLength(usable) <= mMaxDatagramSize)
        ++usable;
    if (usable == 0)
        return SendResult_TooLarge;

    u32 taken = 0;
    int error = 0;
    if (mRelayMode) {
        for (; taken < usable; ++taken) {
            const u32 length = batch.datagramLength(taken);
            if (sendRelay(batch.datagram(taken), length, *destination) != i64(length)) {
                error = errno;
                break;
            }
        }
    } else {
        taken = sendMessages(batch, 0, usable, *destination, &error);
    }
    // Set only when everything before the oversized datagram went; otherwise the earlier send
    // error is the one to report.
    if (taken == usable && usable < count)
        error = EMSGSIZE;  // an oversized datagram stopped the batch
    batch.setOutcome(taken, error);
    for (u32 i = 0; i < taken; ++i)
        batch.setSent(i, batch.datagramLength(i));

    if (taken > 0 && isPacketTraceEnabled()) {
        const NetAddress& other = mPeerAddress.isValid() ? mPeerAddress : to;
        for (u32 i = 0; i < taken; ++i)
            tracePacket(batch.datagram(i), batch.datagramLength(i), other, true);
    }
    if (taken == 0) {
        if (error == EMSGSIZE)
            return SendResult_TooLarge;
        errno = error;
        return SendResult_Error;
    }
    return taken;
}

} // namespace vq
