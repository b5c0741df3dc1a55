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
//   EngineSend         the sender engine's own send path (see its section below).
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

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include <boost/filesystem.hpp>

#include "arch/byteorder.h"
#include "arch/types.h"
#include "server/events/eventlog.h"
#include "server/events/triggermanager.h"
#include "server/manifests/manifest.h"
#include "server/sender/ratebalancer.h"
#include "server/sender/sender.h"
#include "server/sender/sendertransfer.h"
#include "server/users/superusers.h"
#include "server/users/user.h"
#include "support/transfer/udpreceiver.h"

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
// One sender engine, rate control off at 10 Gbit/s so that its own thread is the limit, sends
// transfers of a 64 MiB file on tmpfs (reads enabled) to the scripted receivers behind a
// plain socket on 127.0.0.1, whose acks keep it going. One iteration is one transfer queued
// through the request interface until it completes. datagrams_per_s and bytes_per_s are the
// transfers' own packets and datagram bytes; delivered is the receiver's datagrams over
// those; cpu_s_per_GB is the "sender" thread's CPU time (from /proc) per 10^9 bytes sent.

// CPU seconds of this process's thread with that name (the first one found), -1 if none.
double namedThreadCpuSeconds(const char* name) {
    const std::string task = "/proc/self/task";
    for (const auto& entry : boost::filesystem::directory_iterator(task)) {
        std::ifstream comm(entry.path().string() + "/comm");
        std::string text;
        std::getline(comm, text);
        if (text != name)
            continue;
        std::ifstream stat(entry.path().string() + "/stat");
        std::string line;
        std::getline(stat, line);
        // Fields after the parenthesised name; utime and stime are the 14th and 15th.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i)
            if (i >= 14)
                ticks += std::stod(field);
        return ticks / double(sysconf(_SC_CLK_TCK));
    }
    return -1.0;
}

class EngineFixture {
public:
    static constexpr u64 kFileSize = 64ull << 20;
    static constexpr const char* kDestination = "00000000000000013000000000000002";

    EngineFixture() {
        vq::TriggerManager::sManager = new vq::TriggerManager();
        if (vq::EventLog::sEventLog == nullptr) {
            vq::EventLog::sEventLog = new vq::EventLog();
            (void)vq::EventLog::sEventLog->start();
        }
        vq::Superusers::resetForTest();
        vq::User::initialize("", {}, {});
        vq::resetThreadImpersonationName();
        user = vq::User::makeProcessUser(vq::RootPath());
        (void)user->authenticate("");
        dir = "/dev/shm/qv-bench-engine-" + std::to_string(getpid());
        boost::filesystem::create_directories(dir);
        path = dir + "/source";
        std::string bytes(kFileSize, '\0');
        std::mt19937_64 rng(11);
        for (size_t i = 0; i + 8 <= bytes.size(); i += 8)
            vq::storeLe64(reinterpret_cast<u8*>(bytes.data()) + i, rng());
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
            return;
        std::fclose(f);

        vq::testtransfer::UdpReceiver::Options options;
        receiver = std::make_unique<vq::testtransfer::UdpReceiver>(options);
        receiver->setSessionSetup(
            [](vq::testtransfer::ScriptedReceiver& r) { r.setAckInterval(10000); });
        if (!receiver->start())
            return;
        auto balancer = std::make_shared<vq::RateBalancer>(std::vector<vq::Receiver*>{},
                                                           nullptr, nullptr);
        sender = std::make_unique<vq::Sender>(2, "bench", receiver->address(),
                                              vq::NetAddress(0u, 0), nullptr, balancer, nullptr);
        if (!sender->start({}, vq::NetAddress()).success ||
            !sender->addDestination(kDestination, -1.0f, "", {}).success)
            return;
        vq::Sender::ConnectionParams params;
        params.hasRateControl = true;
        params.rateControlEnabled = false;
        params.hasSendRateMax = true;
        params.sendRateMax = 1.25e9f;
        params.hasSendRate = true;
        params.sendRate = 1.25e9f;
        vq::AsyncResponse<std::string> set = sender->updateConnectionParams(params);
        ok = set.success;
    }
    ~EngineFixture() {
        if (sender)
            sender->stop();
        sender.reset();
        if (receiver)
            receiver->stop();
        receiver.reset();
        boost::system::error_code ignored;
        boost::filesystem::remove_all(dir, ignored);
        delete vq::TriggerManager::sManager;
        vq::TriggerManager::sManager = nullptr;
    }

    // Queues one transfer of the file and waits for its end; false when it did not complete.
    bool transfer(u32 n, vq::TransferStatus* status) {
        char id[33];
        std::snprintf(id, sizeof(id), "0123456789abcdef2%015x", n);
        vq::ManifestSet set;
        set.type = 0;
        set.sources.push_back(path);
        set.destinations.push_back("source");
        set.sizes.push_back(kFileSize);
        set.times.push_back(1000);
        set.flags.push_back(0);
        set.indexes.push_back(0);
        set.size = kFileSize;
        vq::ManifestOptions o;
        o.destinationRoot = dir + "/dst";
        o.transferId = id;
        o.partFiles = 1;
        o.overwriteMode = 3;
        o.creationTime = 1700000000000000;
        vq::SenderDestination::TransferSource source;
        source.sets.push_back(vq::writeSetManifests(set, o, 0, 1));
        source.completion = vq::writeCompletionManifests(set, 1, o);
        source.fileCount = 1;
        source.user = user;
        source.handlerFlags = vq::SenderTransferFlag_ReadsEnabled |
                              vq::SenderTransferFlag_WritesEnabled;
        vq::TransferRequest request;
        request.transferId = id;
        request.destinationId = kDestination;
        request.manifestId = "m-1";
        request.destinationPath = dir + "/dst";
        request.userName = user->getUserName();
        if (!sender->addTransfer(request, std::move(source), nullptr).success ||
            !sender->resumeTransfer(kDestination, id, false).success)
            return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!sender->getTransferStatus(kDestination, id, status, false).success)
                return false;
            if (status->progressState == vq::ProgressState_Complete)
                return true;
            if (status->progressState == vq::ProgressState_Error)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    vq::User::Ptr user;
    std::string dir;
    std::string path;
    std::unique_ptr<vq::testtransfer::UdpReceiver> receiver;
    std::unique_ptr<vq::Sender> sender;
    bool ok = false;
};

void EngineSend(benchmark::State& state) {
    EngineFixture fixture;
    if (!fixture.ok) {
        state.SkipWithError("engine or receiver did not start");
        return;
    }
    u64 packets = 0;
    u64 bytes = 0;
    u32 n = 0;
    const u64 received0 = fixture.receiver->counters().datagrams;
    const double cpu0 = namedThreadCpuSeconds("sender");
    for (auto _ : state) {
        vq::TransferStatus status;
        if (!fixture.transfer(++n, &status)) {
            state.SkipWithError(("transfer did not complete: " + status.errorMessage).c_str());
            return;
        }
        packets += status.packetsSent;
        bytes += status.bytesSent;
    }
    const double cpu = namedThreadCpuSeconds("sender") - cpu0;
    using benchmark::Counter;
    state.counters["datagrams_per_s"] = Counter(double(packets), Counter::kIsRate);
    state.counters["bytes_per_s"] = Counter(double(bytes), Counter::kIsRate);
    state.counters["delivered"] =
        packets ? double(fixture.receiver->counters().datagrams - received0) / double(packets)
                : 0.0;
    state.counters["cpu_s_per_GB"] = bytes > 0 ? cpu / (double(bytes) / 1e9) : 0.0;
}

BENCHMARK(EngineSend)->UseRealTime()->MinTime(2.0);

} // namespace
