// A UDP impairment proxy for end-to-end tests, in userspace since the test machines have no
// traffic shaping. It sits between a client and an upstream peer on IPv4:
//
//   udp_impair <listen address:port> <upstream address:port> [--seed N] [--drop P]
//              [--duplicate P] [--reorder P] [--reorder-depth N] [--delay MS] [--jitter MS]
//              [--up-X V | --down-X V ...] [--stats-file PATH]
//
// Datagrams from the client (the last source seen on the listen socket) go upstream from a
// second socket; datagrams from upstream go back to the client. P is a percentage, rolled
// independently per datagram and per direction ("up" = client to upstream, "down" = back);
// --up-X / --down-X set one direction only. A reordered datagram is held (one at a time) and
// sent after the next N delivered ones of its direction (--reorder-depth, 1 unless told), or
// after 10 ms. After that every datagram (each copy of a duplicate on its own) waits
// delay + uniform[-jitter, +jitter] ms (never less than 0) before it goes out; while the 32 MiB
// of a direction's delay line are taken, its datagrams wait in its socket. Each direction has its own generator seeded from --seed and draws
// the same number of rolls per datagram (three, and one for the jitter when there is jitter),
// so a given sequence of one direction meets the same fate on every run.
//
// Reads with UDP_GRO and splits what the kernel coalesced at the segment size it reports, so
// every decision is still per datagram. A run of equal-size datagrams (the last may be shorter)
// goes out as one UDP_SEGMENT send, at most 64 datagrams and 65507 bytes; one by one through
// sendmmsg once the kernel refuses that.
//
// Prints "port N" once bound. The counters go to --stats-file every 20 ms while they change
// (written whole and renamed, so a reader never sees half of it), and on SIGTERM/SIGINT, after
// the queued datagrams are forwarded and the held and delayed ones released, to that file and
// stdout:
//   up sent=N dropped=N duplicated=N reordered=N delivered=N failed=N
//   down ...
// sent counts datagrams received from the source side; delivered those handed to the kernel
// (sent - dropped + duplicated, less failed). stdout then gets each direction's pass-through
// rate, what it delivered over the time from its first datagram in to its last one out:
//   up rate datagrams_per_s=N mbytes_per_s=X
//   down ...
// (not in the stats file, whose readers take every line for a line of counters).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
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
constexpr size_t kMaxDatagram = 65536;  // also the largest train UDP_GRO hands over
constexpr u64 kHoldNs = 10'000'000;
constexpr u64 kStatsEveryNs = 20'000'000;

constexpr int kOutMax = 1024;  // datagrams per flush; sendmmsg takes no more messages
constexpr int kMaxSegments = 64;
constexpr size_t kMaxTrainBytes = 65507;

// The delay line: datagram bytes in a ring, reclaimed in arrival order.
constexpr u32 kLineBytes = 32u << 20;
constexpr u32 kLineSlots = 1u << 17;
constexpr u32 kSlotMask = kLineSlots - 1;
// What one receive batch may add: every datagram twice (up to 64 per train), the held one's
// two copies, the 8-byte rounding of each, and the end of the ring left unused by a wrap.
constexpr u32 kRoomSlots = 2 * kBatch * 64 + 2;
constexpr u64 kRoomBytes = (2 * kBatch + 3) * kMaxDatagram + 8 * u64(kRoomSlots);

u64 nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return u64(ts.tv_sec) * 1'000'000'000 + u64(ts.tv_nsec);
}

struct Rates {
    double drop = 0, duplicate = 0, reorder = 0;
    u64 reorderDepth = 1;
    u64 delayNs = 0, jitterNs = 0;
};

struct Counters {
    u64 sent = 0, dropped = 0, duplicated = 0, reordered = 0, delivered = 0, failed = 0;
};

// One datagram waiting in the delay line. No initialisers: the line's pages stay untouched
// until a delay is asked for.
struct Slot {
    u64 due;
    u64 seq;  // arrival order, which also breaks ties of `due`
    u32 offset, size, span;
    bool done;  // sent, its bytes free once every older slot is done too
};

// One direction: its receive batch, the batch going out, the one datagram held back and the
// delay line.
struct Direction {
    const char* name = "";
    int inFd = -1;
    int outFd = -1;
    const sockaddr_in* outAddress = nullptr;  // null: outFd is connected
    std::mt19937_64 rng;
    Rates rates;
    Counters counters;
    bool gso = true;  // until the kernel refuses UDP_SEGMENT
    u64 firstNs = 0, lastNs = 0, deliveredBytes = 0;

    u8 buffers[kBatch][kMaxDatagram];
    iovec inIov[kBatch];
    mmsghdr in[kBatch];
    sockaddr_in sources[kBatch];
    struct alignas(cmsghdr) InControl {
        u8 bytes[CMSG_SPACE(sizeof(int))];
    } inControl[kBatch];

    // The datagrams going out, pointing into the receive buffers, `held` or the line.
    struct Out {
        const u8* data;
        u32 size;
    } out[kOutMax];
    int outCount = 0;
    bool outHasHeld = false;
    // One message per run of `out`.
    iovec outIov[kOutMax];
    mmsghdr messages[kOutMax];
    int messageFirst[kOutMax];
    int messageSegments[kOutMax];
    struct alignas(cmsghdr) OutControl {
        u8 bytes[CMSG_SPACE(sizeof(u16))];
    } outControl[kOutMax];

    u8 held[kMaxDatagram];
    size_t heldSize = 0;
    int heldCopies = 0;  // 0: nothing held
    u64 heldSince = 0;
    u64 heldLeft = 0;  // datagrams still to pass it
    u64 heldJitter = 0;

    u8 line[kLineBytes];
    Slot slots[kLineSlots];
    u32 heap[kLineSlots];  // slot indexes, earliest due first
    u32 heapSize = 0;
    u64 headSeq = 0, tailSeq = 0;  // slots [tailSeq, headSeq) hold bytes
    u32 headByte = 0;
    u32 sentSlots[kOutMax];  // in the out batch, done once it is flushed
    int sentSlotCount = 0;

    bool delayed() const { return rates.delayNs != 0 || rates.jitterNs != 0; }

    // A percentage roll in [0, 100) from 53 bits of the generator.
    bool roll(double percent) {
        return double(rng() >> 11) * (100.0 / 9007199254740992.0) < percent;
    }

    void queue(const u8* data, u32 size) {
        if (outCount == kOutMax)
            flush();
        out[outCount++] = {data, size};
    }

    // Runs of out[at..] as messages, as many as fit; answers where the next run starts.
    int buildMessages(int at, int* count) {
        int m = 0;
        while (at < outCount && m < kOutMax) {
            const int first = at;
            const u32 size = out[at].size;
            size_t bytes = size;
            ++at;
            if (gso && size != 0) {
                while (at < outCount && at - first < kMaxSegments && out[at].size != 0 &&
                       out[at].size <= size && bytes + out[at].size <= kMaxTrainBytes) {
                    bytes += out[at].size;
                    if (out[at++].size < size)
                        break;  // a shorter one ends the run
                }
            }
            for (int k = first; k < at; ++k)
                outIov[k] = {const_cast<u8*>(out[k].data), out[k].size};
            mmsghdr& message = messages[m];
            message = {};
            message.msg_hdr.msg_iov = &outIov[first];
            message.msg_hdr.msg_iovlen = size_t(at - first);
            if (outAddress) {
                message.msg_hdr.msg_name = const_cast<sockaddr_in*>(outAddress);
                message.msg_hdr.msg_namelen = sizeof *outAddress;
            }
            if (at - first > 1) {
                message.msg_hdr.msg_control = outControl[m].bytes;
                message.msg_hdr.msg_controllen = CMSG_SPACE(sizeof(u16));
                cmsghdr* c = CMSG_FIRSTHDR(&message.msg_hdr);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(u16));
                const u16 segment = u16(size);
                std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
            }
            messageFirst[m] = first;
            messageSegments[m] = at - first;
            ++m;
        }
        *count = m;
        return at;
    }

    void flush() {
        int at = 0;
        bool any = false;
        while (at < outCount) {
            int count = 0;
            int next = buildMessages(at, &count);
            int m = 0;
            while (m < count) {
                const int n = sendmmsg(outFd, messages + m, unsigned(count - m), 0);
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    if (messageSegments[m] > 1 &&
                        (errno == EIO || errno == EINVAL || errno == ENOTSUP)) {
                        gso = false;  // rebuild the rest one datagram a message
                        next = messageFirst[m];
                        break;
                    }
                    // e.g. an ICMP refusal reported on this one; go on
                    counters.failed += u64(messageSegments[m]);
                    ++m;
                    continue;
                }
                for (int k = m; k < m + n; ++k) {
                    counters.delivered += u64(messageSegments[k]);
                    for (int s = 0; s < messageSegments[k]; ++s)
                        deliveredBytes += out[messageFirst[k] + s].size;
                }
                any = any || n > 0;
                m += n;
            }
            at = next;
        }
        if (any)
            lastNs = nowNs();
        outCount = 0;
        outHasHeld = false;
        for (int i = 0; i < sentSlotCount; ++i)
            slots[sentSlots[i]].done = true;
        sentSlotCount = 0;
        while (tailSeq != headSeq && slots[tailSeq & kSlotMask].done)
            ++tailSeq;
    }

    // Min-heap order of the line: earlier due first, then earlier arrival.
    bool later(u32 a, u32 b) const {
        const Slot& x = slots[a];
        const Slot& y = slots[b];
        return x.due != y.due ? x.due > y.due : x.seq > y.seq;
    }

    u64 lineFreeBytes() const {
        if (tailSeq == headSeq)
            return kLineBytes;
        const u32 oldest = slots[tailSeq & kSlotMask].offset;
        if (headByte <= oldest)
            return oldest - headByte;  // wrapped: the gap up to the oldest
        return u64(kLineBytes - headByte) + oldest;
    }

    // Whether the delay line takes a whole receive batch; if not, the batch waits in the
    // socket, as it would in a full router queue.
    bool hasRoom() const {
        return !delayed() ||
               (kLineSlots - (headSeq - tailSeq) >= kRoomSlots && lineFreeBytes() >= kRoomBytes);
    }

    void delay(const u8* data, u32 size, u32 jitterBits, u64 now) {
        double wait = double(rates.delayNs);
        if (rates.jitterNs != 0)
            wait += (double(jitterBits) * (2.0 / 4294967296.0) - 1.0) * double(rates.jitterNs);
        const u32 span = std::max<u32>(8, (size + 7) & ~7u);
        u32 at = 0;
        bool fits = headSeq - tailSeq < kLineSlots;
        if (fits && tailSeq != headSeq) {
            const u32 oldest = slots[tailSeq & kSlotMask].offset;
            if (headByte > oldest && u64(headByte) + span <= kLineBytes)
                at = headByte;
            else if (headByte > oldest)
                fits = span <= oldest;  // wrap to the start
            else {
                at = headByte;
                fits = u64(headByte) + span <= oldest;
            }
        }
        if (!fits) {
            ++counters.failed;  // hasRoom() keeps this from happening
            return;
        }
        const u32 index = u32(headSeq & kSlotMask);
        slots[index] = {now + (wait > 0 ? u64(wait) : 0), headSeq, at, size, span, false};
        std::memcpy(line + at, data, size);
        ++headSeq;
        headByte = at + span;
        heap[heapSize++] = index;
        std::push_heap(heap, heap + heapSize, [this](u32 a, u32 b) { return later(a, b); });
    }

    // Copy `copy` (0 or 1) of a datagram, its jitter from that half of the draw.
    void emit(const u8* data, u32 size, u64 jitterDraw, int copy, u64 now) {
        if (delayed())
            delay(data, size, u32(jitterDraw >> (32 * copy)), now);
        else
            queue(data, size);
    }

    void releaseHeld(u64 now) {
        if (heldCopies == 0)
            return;
        for (int i = 0; i < heldCopies; ++i)
            emit(held, u32(heldSize), heldJitter, i, now);
        heldCopies = 0;
        outHasHeld = !delayed();
    }

    void take(const u8* data, u32 size, u64 now) {
        ++counters.sent;
        // Always the same draws, so that a datagram's fate depends only on its position.
        const bool drop = roll(rates.drop);
        const bool duplicate = roll(rates.duplicate);
        const bool reorder = roll(rates.reorder);
        const u64 jitterDraw = rates.jitterNs != 0 ? rng() : 0;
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
            heldSince = now;
            heldLeft = rates.reorderDepth;
            heldJitter = jitterDraw;
            return;
        }
        for (int i = 0; i < copies; ++i)
            emit(data, size, jitterDraw, i, now);
        if (heldCopies != 0 && --heldLeft == 0)
            releaseHeld(now);
    }

    // When the held datagram or the earliest delayed one is due; ~0 for never.
    u64 nextDue() const {
        u64 due = heldCopies != 0 ? heldSince + kHoldNs : ~u64(0);
        if (heapSize != 0)
            due = std::min(due, slots[heap[0]].due);
        return due;
    }

    void releaseDue(u64 now) {
        if (heldCopies != 0 && now - heldSince >= kHoldNs)
            releaseHeld(now);
        while (heapSize != 0 && slots[heap[0]].due <= now) {
            std::pop_heap(heap, heap + heapSize, [this](u32 a, u32 b) { return later(a, b); });
            const Slot& s = slots[heap[--heapSize]];
            queue(line + s.offset, s.size);
            sentSlots[sentSlotCount++] = heap[heapSize];
        }
        flush();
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
            in[i].msg_hdr.msg_control = inControl[i].bytes;
            in[i].msg_hdr.msg_controllen = sizeof inControl[i].bytes;
        }
        const int n = recvmmsg(inFd, in, kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0)
            return false;
        const u64 now = nowNs();
        if (firstNs == 0)
            firstNs = now;
        for (int i = 0; i < n; ++i) {
            int segment = 0;  // coalesced by UDP_GRO: the size of all but the last
            for (cmsghdr* c = CMSG_FIRSTHDR(&in[i].msg_hdr); c; c = CMSG_NXTHDR(&in[i].msg_hdr, c))
                if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO)
                    std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
            const u32 length = in[i].msg_len;
            const u32 step = segment > 0 ? u32(segment) : std::max<u32>(length, 1);
            if (learnClient) {
                const sockaddr_in& s = sources[i];
                if (s.sin_port != client->sin_port || s.sin_addr.s_addr != client->sin_addr.s_addr) {
                    // The other direction sends from its own batch, flushed already.
                    *client = s;
                }
            } else if (client->sin_family == 0) {
                const u64 count = length == 0 ? 1 : (length + step - 1) / step;
                counters.sent += count;  // nobody to send it to yet
                counters.dropped += count;
                continue;
            }
            u32 at = 0;
            do {
                const u32 size = std::min(step, length - at);
                take(buffers[i] + at, size, now);
                at += size;
            } while (at < length);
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

bool parseNumber(const char* text, double low, double high, double* out) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= low && v <= high))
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

std::string rateText(const Direction& up, const Direction& down) {
    std::string text;
    for (const Direction* d : {&up, &down}) {
        const double seconds =
            d->lastNs > d->firstNs ? double(d->lastNs - d->firstNs) / 1e9 : 0.0;
        const double datagrams = seconds > 0 ? double(d->counters.delivered) / seconds : 0.0;
        const double mbytes = seconds > 0 ? double(d->deliveredBytes) / seconds / 1e6 : 0.0;
        char line[128];
        std::snprintf(line, sizeof line, "%s rate datagrams_per_s=%.0f mbytes_per_s=%.3f\n",
                      d->name, datagrams, mbytes);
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

void setUp(int fd) {
    // With CAP_NET_ADMIN the forced forms pass net.core.rmem_max: a proxy with the kernel's
    // default buffer would drop the engine's 5 MiB bursts itself, and those losses are not the
    // ones it was told to make. Without the capability, the capped size is still the most.
    const int size = 8 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    const int on = 1;
    setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);  // an older kernel: datagrams one by one
}

int usage() {
    std::fprintf(stderr,
                 "usage: udp_impair <listen address:port> <upstream address:port> [--seed N] "
                 "[--drop P] [--duplicate P] [--reorder P] [--reorder-depth N] [--delay MS] "
                 "[--jitter MS] [--up-X V] [--down-X V] [--stats-file PATH]\n");
    return 2;
}

void sleepUntil(u64 due) {
    const u64 now = nowNs();
    if (due <= now)
        return;
    const u64 wait = due - now;
    const timespec ts{time_t(wait / 1'000'000'000), long(wait % 1'000'000'000)};
    nanosleep(&ts, nullptr);
}

// Two directions of 40 MiB each: static, not on the stack.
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
        double number = 0;
        if (rate == "--drop" || rate == "--duplicate" || rate == "--reorder") {
            if (!parseNumber(value, 0, 100, &number)) {
                std::fprintf(stderr, "udp_impair: %s wants a percentage 0..100\n", option.c_str());
                return 2;
            }
            double Rates::*field = rate == "--drop"        ? &Rates::drop
                                   : rate == "--duplicate" ? &Rates::duplicate
                                                           : &Rates::reorder;
            for (Direction* d : {&up, &down})
                if (!only || only == d)
                    d->rates.*field = number;
        } else if (rate == "--reorder-depth") {
            if (!parseNumber(value, 1, 100000, &number) || number != double(u64(number))) {
                std::fprintf(stderr, "udp_impair: %s wants a count 1..100000\n", option.c_str());
                return 2;
            }
            for (Direction* d : {&up, &down})
                if (!only || only == d)
                    d->rates.reorderDepth = u64(number);
        } else if (rate == "--delay" || rate == "--jitter") {
            if (!parseNumber(value, 0, 60000, &number)) {
                std::fprintf(stderr, "udp_impair: %s wants milliseconds 0..60000\n",
                             option.c_str());
                return 2;
            }
            u64 Rates::*field = rate == "--delay" ? &Rates::delayNs : &Rates::jitterNs;
            for (Direction* d : {&up, &down})
                if (!only || only == d)
                    d->rates.*field = u64(number * 1e6);
        } else {
            return usage();
        }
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
    setUp(listenFd);
    setUp(upstreamFd);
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
        u64 due = std::min(up.nextDue(), down.nextDue());
        const u64 now = nowNs();
        if (!statsPath.empty())
            due = std::min(due, now + kStatsEveryNs);
        timespec wait{};
        if (due > now && due != ~u64(0))
            wait = {time_t((due - now) / 1'000'000'000), long((due - now) % 1'000'000'000)};
        // A direction whose delay line is full leaves its datagrams in the socket.
        pollfd fds[3] = {{listenFd, short(up.hasRoom() ? POLLIN : 0), 0},
                         {upstreamFd, short(down.hasRoom() ? POLLIN : 0), 0},
                         {signalFd, POLLIN, 0}};
        if (ppoll(fds, 3, due == ~u64(0) ? nullptr : &wait, nullptr) < 0 && errno != EINTR)
            return 1;
        if (fds[2].revents != 0)
            break;
        for (const pollfd& p : {fds[0], fds[1]})
            if (p.revents & POLLERR) {  // e.g. an ICMP refusal; cleared, or poll never blocks
                int error = 0;
                socklen_t length = sizeof error;
                getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            }
        if (fds[0].revents & POLLIN)
            up.pump(&client, true);
        if (fds[1].revents & POLLIN)
            down.pump(&client, false);
        const u64 after = nowNs();
        up.releaseDue(after);
        down.releaseDue(after);
        if (!statsPath.empty() && after - lastStats >= kStatsEveryNs) {
            lastStats = after;
            std::string text = statsText(up, down);
            if (text != lastText) {
                writeStats(statsPath, text);
                lastText = std::move(text);
            }
        }
    }

    // Whatever was sent before the signal is queued on our sockets by now: forward it, then
    // what is held, each delayed datagram at its time.
    for (;;) {
        bool more = false, full = false;
        for (Direction* d : {&up, &down}) {
            if (!d->hasRoom())
                full = true;
            else if (d->pump(&client, d == &up))
                more = true;
        }
        if (!more && !full)
            break;
        if (!more)
            sleepUntil(std::min(up.nextDue(), down.nextDue()));
        const u64 now = nowNs();
        up.releaseDue(now);
        down.releaseDue(now);
    }
    for (Direction* d : {&up, &down}) {
        d->releaseHeld(nowNs());
        d->flush();
    }
    while (up.heapSize != 0 || down.heapSize != 0) {
        sleepUntil(std::min(up.nextDue(), down.nextDue()));
        const u64 now = nowNs();
        up.releaseDue(now);
        down.releaseDue(now);
    }
    const std::string text = statsText(up, down);
    writeStats(statsPath, text);
    std::fputs(text.c_str(), stdout);
    std::fputs(rateText(up, down).c_str(), stdout);
    std::fflush(stdout);
    return 0;
}
