// A minimal STUN server for the gateway tests: it answers every Binding Request as a server
// behind no NAT would, except that the address it reports is the one given on the command line
// (with the request's own source port). A test gateway asks it whether its external side can
// take port forwards, and from then on reports that address as its external one.
//
//   stunresponder <bind address> <port> <reported address>
//
// Prints "ready" once bound; runs until its standard input ends (or it is killed), so that it
// does not outlive a test that dies without stopping it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arch/types.h"

namespace {

// STUN message layout (big-endian): type u16, length u16 (of the attributes), magic cookie
// u32, transaction id 12 bytes, then attributes: type u16, length u16, value padded to 4.
constexpr u16 kBindingRequest = 0x0001;
constexpr u16 kBindingSuccess = 0x0101;
constexpr u16 kAttrMappedAddress = 0x0001;
constexpr u16 kAttrXorMappedAddress = 0x0020;
constexpr u32 kMagicCookie = 0x2112A442;
constexpr size_t kHeaderSize = 20;

void put16(u8* p, u16 v) {
    p[0] = u8(v >> 8);
    p[1] = u8(v);
}

void put32(u8* p, u32 v) {
    put16(p, u16(v >> 16));
    put16(p + 2, u16(v));
}

// An IPv4 address attribute: reserved u8, family u8 (1), port u16, address u32.
u8* putAddress(u8* p, u16 type, u16 port, u32 address) {
    put16(p, type);
    put16(p + 2, 8);
    p[4] = 0;
    p[5] = 1;
    put16(p + 6, port);
    put32(p + 8, address);
    return p + 12;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: stunresponder <bind address> <port> <reported address>\n");
        return 2;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(u16(std::atoi(argv[2])));
    in_addr reported{};
    if (inet_pton(AF_INET, argv[1], &local.sin_addr) != 1 ||
        inet_pton(AF_INET, argv[3], &reported) != 1) {
        std::fprintf(stderr, "stunresponder: bad address\n");
        return 2;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::perror("stunresponder: bind");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    const u32 mapped = ntohl(reported.s_addr);
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents != 0) {
            char scratch[256];
            if (read(0, scratch, sizeof scratch) <= 0)
                return 0;  // the test is gone
        }
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        u8 request[1500];
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        const ssize_t n = recvfrom(fd, request, sizeof request, 0,
                                   reinterpret_cast<sockaddr*>(&peer), &peerLength);
        if (n < ssize_t(kHeaderSize))
            continue;
        if (((u16(request[0]) << 8) | request[1]) != kBindingRequest)
            continue;
        const u16 port = ntohs(peer.sin_port);

        u8 response[kHeaderSize + 24];
        put16(response, kBindingSuccess);
        put16(response + 2, 24);
        std::memcpy(response + 4, request + 4, 16);  // cookie and transaction id
        u8* p = response + kHeaderSize;
        p = putAddress(p, kAttrXorMappedAddress, u16(port ^ (kMagicCookie >> 16)),
                       mapped ^ kMagicCookie);
        putAddress(p, kAttrMappedAddress, port, mapped);
        sendto(fd, response, sizeof response, 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
    }
}
