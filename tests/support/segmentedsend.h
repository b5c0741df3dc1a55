// One UDP_SEGMENT send: the kernel cuts `length` bytes into datagrams of `segment` bytes (the
// last may be shorter) and, on loopback, hands them to a receiver with receive offload as one
// message. For tests of batched, offloaded receives.
#pragma once

#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstring>

#include "arch/netaddress.h"
#include "arch/socket.h"
#include "arch/types.h"

namespace qvtest {

// False, with errno, when the kernel refuses the segmented send (no offload on this path).
inline bool sendSegmented(vq::SocketHandle socket, const void* data, size_t length, u16 segment,
                          const vq::NetAddress& to) {
    iovec part{const_cast<void*>(data), length};
    alignas(cmsghdr) u8 control[CMSG_SPACE(sizeof(u16))] = {};
    msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_name = const_cast<sockaddr*>(to.sockAddr());
    message.msg_namelen = to.length();
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(u16));
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    return ::sendmsg(socket, &message, 0) == static_cast<ssize_t>(length);
}

} // namespace qvtest
