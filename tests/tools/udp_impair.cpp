// A UDP impairment proxy for end-to-end tests, in userspace since the test machines have no
// traffic shaping. It sits between a client and an upstream peer on IPv4:
//
//   udp_impair <listen address:port> <upstream address:port> [--seed N] [--drop P]
//              [--duplicate P] [--reorder P] [--up-drop P | --down-drop P | ...]
//              [--stats-file PATH]
//
// Datagrams from the client (the last source seen on the listen socket) go upstream from a
// second socket; datagrams from upstream go back to the client. P is a percentage, rolled
// independently per datagram and per direction ("up" = client to upstream, "down" = back);
// --up-X / --down-X set one direction only. A reordered datagram is held and sent after the
// next delivered one of its direction, or after 10 ms. Each direction has its own generator
// seeded from --seed and draws the same number of rolls per datagram, so a given sequence of
// one direction meets the same fate on every run.
//
// Prints "port N" once bound. The counters go to --stats-file every 20 ms while they change
// (written whole and renamed, so a reader never sees half of it), and on SIGTERM/SIGINT, after
// the queued datagrams are forwarded and the held ones released, to that file and stdout:
//   up sent=N dropped=N duplicated=N reordered=N delivered=N failed=N
//   down ...
// sent counts datagrams received from the source side; delivered those handed to the kernel
// (sent - dropped + duplicated, less failed).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "arch/types.h"

namespace {

constexpr int kBatch = 64;
constexpr size_t kMaxDatagram = 65536;
constexpr u64 kHoldNs = 10'000'000;
constexpr u64 kStatsEveryNs = 20'000'000;

u64 nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return u64(ts.tv_sec) * 1'000'000'000 + u64(ts.tv_nsec);
}

struct Rates {
    double drop = 0, duplicate = 0, reorder = 0;
};

struct Counters {
    u64 sent = 0, dropped = 0, duplicated = 0, reordered = 0, delivered = 0, failed = 0;
};

// One direction: its receive batch, the batch going out, and the one datagram held back.
struct Direction {
    const char* name = "";
    int inFd = -1;
    int outFd = -1;
    const sockaddr_in* outAddress = nullptr;  // null: outFd is connected
    std::mt19937_64 rng;
    Rates rates;
    Counters counters;

    u8 buffers[kBatch][kMaxDatagram];
    iovec inIov[kBatch];
    mmsghdr in[kBatch];
    sockaddr_in sources[kBatch];

    // Each datagram twice at most, plus the held one released by the last.
    iovec outIov[2 * kBatch + 1];
    mmsghdr out[2 * kBatch + 1];
    int outCount = 0;
    bool outHasHeld = false;

    u8 held[kMaxDatagram];
    size_t heldSize = 0;
    int heldCopies = 0;  // 0: nothing held
    u64 heldSince = 0;

    // A percentage roll in [0, 100) from 53 bits of the generator.
    bool roll(double percent) {
        return double(rng() >> 11) * (100.0 / 9007199254740992.0) < percent;
    }

    void queue(const u8* data, size_t size) {
        iovec& v = outIov[outCount];
        v.iov_base = const_cast<u8*>(data);
        v.iov_len = size;
        mmsghdr& m = out[outCount];
        m = {};
        m.msg_hdr.msg_iov = &v;
        m.msg_hdr.msg_iovlen = 1;
        if (outAddress) {
            m.msg_hdr.msg_name = const_cast<sockaddr_in*>(outAddress);
            m.msg_hdr.msg_namelen = sizeof *outAddress;
        }
        ++outCount;
    }

    void flush() {
        int at = 0;
        while (at < outCount) {
            const int n = sendmmsg(outFd, out + at, unsigned(outCount - at), 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                ++counters.failed;  // e.g. an ICMP refusal reported on this one; go on
                ++at;
                continue;
            }
            counters.delivered += u64(n);
            at += n;
        }
        outCount = 0;
        outHasHeld = false;
    }

    void releaseHeld() {
        if (heldCopies == 0)
            return;
        for (int i = 0; i < heldCopies; ++i)
            queue(held, heldSize);
        heldCopies = 0;
        outHasHeld = true;
    }

    void take(const u8* data, size_t size) {
        ++counters.sent;
        // Always three draws, so that a datagram's fate depends only on its position.
        const bool drop = roll(rates.drop);
        const bool duplicate = roll(rates.duplicate);
        const bool reorder = roll(rates.reorder);
        if (drop) {
            ++counters.dropped;
            return;
        }
        const int copies = duplicate ? 2 : 1;
        if (duplicate)
            ++counters.duplicated;
        if (reorder && heldCopies == 0) {
            ++counters.reordered;
            if (outHasHeld)
                flush();  // the out batch still points into the held buffer
            std::memcpy(held, data, size);
            heldSize = size;
            heldCopies = copies;
            heldSince = nowNs();
            return;
        }
        for (int i = 0; i < copies; ++i)
            queue(data, size);
        releaseHeld();
    }

    void releaseIfStale(u64 now) {
        if (heldCopies != 0 && now - heldSince >= kHoldNs) {
            releaseHeld();
            flush();
        }
    }

    // One batch from inFd; false when nothing was waiting.
    bool pump(sockaddr_in* client, bool learnClient) {
        for (int i = 0; i < kBatch; ++i) {
            inIov[i] = {buffers[i], kMaxDatagram};
            in[i] = {};
            in[i].msg_hdr.msg_iov = &inIov[i];
            in[i].msg_hdr.msg_iovlen = 1;
            in[i].msg_hdr.msg_name = &sources[i];
            in[i].msg_hdr.msg_namelen = sizeof sources[i];
        }
        const int n = recvmmsg(inFd, in, kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0)
            return false;
        for (int i = 0; i < n; ++i) {
            if (learnClient) {
                const sockaddr_in& s = sources[i];
                if (s.sin_port != client->sin_port || s.sin_addr.s_addr != client->sin_addr.s_addr) {
                    // The other direction sends from its own batch, flushed already.
                    *client = s;
                }
            } else if (client->sin_family == 0) {
                ++counters.sent;  // nobody to send it to yet
                ++counters.dropped;
                continue;
            }
            take(buffers[i], in[i].msg_len);
        }
        flush();
        return true;
    }
};

bool parseEndpoint(const char* text, sockaddr_in* out) {
    const char* colon = std::strrchr(text, ':');
    if (!colon)
        return false;
    const std::string host(text, colon);
    char* end = nullptr;
    const long port = std::strtol(colon + 1, &end, 10);
    if (*end != '\0' || end == colon + 1 || port < 0 || port > 65535)
        return false;
    *out = {};
    out->sin_family = AF_INET;
    out->sin_port = htons(u16(port));
    return inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1;
}

bool parsePercent(const char* text, double* out) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= 0 && v <= 100))
        return false;
    *out = v;
    return true;
}

std::string statsText(const Direction& up, const Direction& down) {
    std::string text;
    for (const Direction* d : {&up, &down}) {
        const Counters& c = d->counters;
        char line[256];
        std::snprintf(line, sizeof line,
                      "%s sent=%llu dropped=%llu duplicated=%llu reordered=%llu delivered=%llu "
                      "failed=%llu\n",
                      d->name, (unsigned long long)c.sent, (unsigned long long)c.dropped,
                      (unsigned long long)c.duplicated, (unsigned long long)c.reordered,
                      (unsigned long long)c.delivered, (unsigned long long)c.failed);
        text += line;
    }
    return text;
}

void writeStats(const std::string& path, const std::string& text) {
    if (path.empty())
        return;
    const std::string temp = path + ".tmp";
    FILE* f = std::fopen(temp.c_str(), "w");
    if (!f)
        return;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) == 0 && ok)
        std::rename(temp.c_str(), path.c_str());
}

void bigBuffers(int fd) {
    const int size = 8 << 20;  // capped by the kernel's limit; still the most we can get
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

int usage() {
    std::fprintf(stderr,
                 "usage: udp_impair <listen address:port> <upstream address:port> [--seed N] "
                 "[--drop P] [--duplicate P] [--reorder P] [--up-X P] [--down-X P] "
                 "[--stats-file PATH]\n");
    return 2;
}

// Two directions of 4 MiB buffers each: static, not on the stack.
Direction gUp, gDown;

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return usage();
    sockaddr_in listenAt{}, upstream{};
    if (!parseEndpoint(argv[1], &listenAt) || !parseEndpoint(argv[2], &upstream)) {
        std::fprintf(stderr, "udp_impair: bad address (want IPv4 address:port)\n");
        return 2;
    }
    Direction& up = gUp;
    Direction& down = gDown;
    up.name = "up";
    down.name = "down";
    u64 seed = 1;
    std::string statsPath;
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            return usage();
        const char* value = argv[++i];
        if (option == "--seed") {
            char* end = nullptr;
            seed = std::strtoull(value, &end, 10);
            if (end == value || *end != '\0')
                return usage();
            continue;
        }
        if (option == "--stats-file") {
            statsPath = value;
            continue;
        }
        std::string rate = option;
        Direction* only = nullptr;
        if (rate.rfind("--up-", 0) == 0) {
            only = &up;
            rate = "--" + rate.substr(5);
        } else if (rate.rfind("--down-", 0) == 0) {
            only = &down;
            rate = "--" + rate.substr(7);
        }
        double percent = 0;
        if (!parsePercent(value, &percent)) {
            std::fprintf(stderr, "udp_impair: %s wants a percentage 0..100\n", option.c_str());
            return 2;
        }
        double Rates::*field = nullptr;
        if (rate == "--drop")
            field = &Rates::drop;
        else if (rate == "--duplicate")
            field = &Rates::duplicate;
        else if (rate == "--reorder")
            field = &Rates::reorder;
        else
            return usage();
        for (Direction* d : {&up, &down})
            if (!only || only == d)
                d->rates.*field = percent;
    }
    up.rng.seed(seed);
    down.rng.seed(seed ^ 0x9e3779b97f4a7c15ULL);

    const int listenFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int upstreamFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0 || upstreamFd < 0 ||
        bind(listenFd, reinterpret_cast<sockaddr*>(&listenAt), sizeof listenAt) != 0 ||
        connect(upstreamFd, reinterpret_cast<sockaddr*>(&upstream), sizeof upstream) != 0) {
        std::perror("udp_impair: socket");
        return 1;
    }
    bigBuffers(listenFd);
    bigBuffers(upstreamFd);
    sockaddr_in bound{};
    socklen_t boundLength = sizeof bound;
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&bound), &boundLength);

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signalFd < 0) {
        std::perror("udp_impair: signalfd");
        return 1;
    }

    sockaddr_in client{};  // sin_family 0 until the first client datagram
    up.inFd = listenFd;
    up.outFd = upstreamFd;
    down.inFd = upstreamFd;
    down.outFd = listenFd;
    down.outAddress = &client;

    std::printf("port %u\n", unsigned(ntohs(bound.sin_port)));
    std::fflush(stdout);

    u64 lastStats = 0;
    std::string lastText;
    for (;;) {
        int timeoutMs = -1;
        const u64 now = nowNs();
        for (const Direction* d : {&up, &down})
            if (d->heldCopies != 0) {
                const u64 due = d->heldSince + kHoldNs;
                const int ms = due > now ? int((due - now) / 1'000'000) + 1 : 0;
                timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
            }
        if (!statsPath.empty())
            timeoutMs = timeoutMs < 0 ? 20 : std::min(timeoutMs, 20);
        pollfd fds[3] = {{listenFd, POLLIN, 0}, {upstreamFd, POLLIN, 0}, {signalFd, POLLIN, 0}};
        if (poll(fds, 3, timeoutMs) < 0 && errno != EINTR)
            return 1;
        if (fds[2].revents != 0)
            break;
        if (fds[0].revents != 0)
            up.pump(&client, true);
        if (fds[1].revents != 0)
            down.pump(&client, false);
        const u64 after = nowNs();
        up.releaseIfStale(after);
        down.releaseIfStale(after);
        if (!statsPath.empty() && after - lastStats >= kStatsEveryNs) {
            lastStats = after;
            std::string text = statsText(up, down);
            if (text != lastText) {
                writeStats(statsPath, text);
                lastText = std::move(text);
            }
        }
    }

    // Whatever was sent before the signal is queued on our sockets by now: forward it.
    for (bool more = true; more;) {
        more = up.pump(&client, true);
        more = down.pump(&client, false) || more;
    }
    for (Direction* d : {&up, &down}) {
        d->releaseHeld();
        d->flush();
    }
    const std::string text = statsText(up, down);
    writeStats(statsPath, text);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return 0;
}
