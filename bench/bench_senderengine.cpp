// The sender engine's send path on loopback, beside the ceiling of the link it runs on,
// measured in the same run: 1,048-byte datagrams to a receiver socket on 127.0.0.1, sent
//   LoopbackSend       one per send(2) call,
//   LoopbackSendmmsg   in sendmmsg(2) batches of 32,
//   LoopbackGso        as one UDP_SEGMENT (GSO) send of 62 segments per call,
// while a receiver thread drains the socket with recvmmsg(2), so the socket buffer is emptied
// the way a receiver engine empties it rather than only dropping.
//
// Counters per benchmark (rates over wall time):
//   datagrams_per_s, bytes_per_s   what the sending thread handed to the kernel
//   delivered                      share of those the receiver thread read (loopback drops
//                                  what the receive buffer cannot hold)
//   cpu_s_per_GB                   the sending thread's CPU seconds per 10^9 bytes sent
// The Time column is per call (a batch for sendmmsg and GSO) and is not the figure. Absolute
// figures move 2x with the machine's load: compare the engine with the ceiling of the same run.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "arch/types.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace {

constexpr u32 kDatagramSize = 1048;
constexpr u32 kMmsgBatch = 32;
// 62 segments keep the whole send under the 65,507-byte limit of one UDP datagram.
constexpr u32 kGsoSegments = 62;
constexpr u32 kDrainBatch = 64;
constexpr int kBufferBytes = 8 << 20;

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// A receiver socket on 127.0.0.1 with its draining thread, and a sending socket connected to
// it. Datagrams and bytes read are counted; stop() ends the thread.
class LoopbackLink {
public:
    LoopbackLink() {
        mReceiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        mSender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (mReceiver < 0 || mSender < 0)
            return;
        (void)::setsockopt(mReceiver, SOL_SOCKET, SO_RCVBUF, &kBufferBytes, sizeof(kBufferBytes));
        (void)::setsockopt(mSender, SOL_SOCKET, SO_SNDBUF, &kBufferBytes, sizeof(kBufferBytes));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (::bind(mReceiver, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            ::getsockname(mReceiver, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            ::connect(mSender, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
            return;
        mOk = true;
        mDrain = std::thread([this] { drain(); });
    }
    ~LoopbackLink() {
        stop();
        if (mReceiver >= 0)
            ::close(mReceiver);
        if (mSender >= 0)
            ::close(mSender);
    }
    LoopbackLink(const LoopbackLink&) = delete;
    LoopbackLink& operator=(const LoopbackLink&) = delete;

    bool ok() const { return mOk; }
    int sender() const { return mSender; }
    // Lets the drain take what is queued, then ends it.
    void stop() {
        if (!mDrain.joinable())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        mStop = true;
        mDrain.join();
    }
    u64 received() const { return mReceived.load(); }

private:
    void drain() {
        std::vector<u8> buffers(size_t{kDrainBatch} * 1500);
        mmsghdr msgs[kDrainBatch];
        iovec iovs[kDrainBatch];
        for (u32 i = 0; i < kDrainBatch; ++i) {
            iovs[i] = iovec{buffers.data() + size_t{i} * 1500, 1500};
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        while (!mStop.load(std::memory_order_relaxed)) {
            const int n = ::recvmmsg(mReceiver, msgs, kDrainBatch, MSG_DONTWAIT, nullptr);
            if (n > 0) {
                mReceived.fetch_add(u64(n), std::memory_order_relaxed);
                continue;
            }
            pollfd p{mReceiver, POLLIN, 0};
            (void)::poll(&p, 1, 5);
        }
    }

    int mReceiver = -1;
    int mSender = -1;
    bool mOk = false;
    std::atomic<bool> mStop{false};
    std::atomic<u64> mReceived{0};
    std::thread mDrain;
};

// `untimed`: datagrams sent outside the timed loop, which the receiver counts too.
void report(benchmark::State& state, LoopbackLink& link, u64 sent, double cpuSeconds,
            u64 untimed = 0) {
    link.stop();
    using benchmark::Counter;
    const double bytes = double(sent) * kDatagramSize;
    state.counters["datagrams_per_s"] = Counter(double(sent), Counter::kIsRate);
    state.counters["bytes_per_s"] = Counter(bytes, Counter::kIsRate);
    state.counters["delivered"] =
        sent ? double(link.received()) / double(sent + untimed) : 0.0;
    state.counters["cpu_s_per_GB"] = bytes > 0 ? cpuSeconds / (bytes / 1e9) : 0.0;
}

void LoopbackSend(benchmark::State& state) {
    LoopbackLink link;
    if (!link.ok()) {
        state.SkipWithError("no loopback socket pair");
        return;
    }
    std::vector<u8> datagram(kDatagramSize, 0x5a);
    u64 sent = 0;
    const double cpu0 = threadCpuSeconds();
    for (auto _ : state) {
        if (::send(link.sender(), datagram.data(), datagram.size(), 0) ==
            static_cast<ssize_t>(kDatagramSize))
            ++sent;
    }
    report(state, link, sent, threadCpuSeconds() - cpu0);
}

void LoopbackSendmmsg(benchmark::State& state) {
    LoopbackLink link;
    if (!link.ok()) {
        state.SkipWithError("no loopback socket pair");
        return;
    }
    std::vector<u8> datagram(kDatagramSize, 0x5a);
    iovec iov{datagram.data(), datagram.size()};
    mmsghdr msgs[kMmsgBatch];
    for (mmsghdr& m : msgs) {
        m = mmsghdr{};
        m.msg_hdr.msg_iov = &iov;
        m.msg_hdr.msg_iovlen = 1;
    }
    u64 sent = 0;
    const double cpu0 = threadCpuSeconds();
    for (auto _ : state) {
        const int n = ::sendmmsg(link.sender(), msgs, kMmsgBatch, 0);
        if (n > 0)
            sent += u64(n);
    }
    report(state, link, sent, threadCpuSeconds() - cpu0);
}

void LoopbackGso(benchmark::State& state) {
    LoopbackLink link;
    if (!link.ok()) {
        state.SkipWithError("no loopback socket pair");
        return;
    }
    std::vector<u8> buffer(size_t{kDatagramSize} * kGsoSegments, 0x5a);
    iovec iov{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(u16))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(u16));
    const u16 segment = kDatagramSize;
    std::memcpy(CMSG_DATA(c), &segment, sizeof(segment));
    if (::sendmsg(link.sender(), &msg, 0) < 0) {
        state.SkipWithError(("UDP_SEGMENT refused: " + std::string(std::strerror(errno))).c_str());
        return;
    }
    u64 sent = 0;
    const double cpu0 = threadCpuSeconds();
    for (auto _ : state) {
        if (::sendmsg(link.sender(), &msg, 0) == static_cast<ssize_t>(buffer.size()))
            sent += kGsoSegments;
    }
    report(state, link, sent, threadCpuSeconds() - cpu0, kGsoSegments);
}

BENCHMARK(LoopbackSend)->UseRealTime()->MinTime(1.0);
BENCHMARK(LoopbackSendmmsg)->UseRealTime()->MinTime(1.0);
BENCHMARK(LoopbackGso)->UseRealTime()->MinTime(1.0);

// --- The engine's send path. ---------------------------------------------------------------------
// ENGINE FIGURE GOES HERE: one sender engine sending a transfer to a receiver on a LoopbackLink
// socket, with the same four counters, so its datagrams_per_s and cpu_s_per_GB stand beside
// the three ceilings above (and their ratio to LoopbackSendmmsg is the figure to watch).

} // namespace
