// The sender transfer's hot paths on one core:
//   BM_SendStep: send steps of 64 KiB into a null datagram sender, reading a file on tmpfs
//     (/dev/shm) with block checksums on; beside it, in the same run, the raw work of a packet
//     over the same bytes: pread of 1024 bytes and the CRC-32C of its four blocks. ratio =
//     reference ns per packet / send-step ns per packet (above 1: the step costs less than the
//     raw read and checksum). The step time excludes the acks between steps; bytes_per_second
//     counts datagram bytes. allocs_per_packet counts the heap allocations of the measured
//     steps (a new transfer opens its file once).
//   BM_ProcessAck100: range acks of 100 ranges each, beside parseAck alone of the same packets;
//     ratio = parseAck ns / processAck ns.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "arch/byteorder.h"
#include "server/events/triggermanager.h"
#include "server/files/filemapper.h"
#include "server/manifests/manifest.h"
#include "server/net/acks.h"
#include "server/net/block.h"
#include "server/net/protocol.h"
#include "server/sender/sendertransfer.h"
#include "server/users/superusers.h"
#include "server/users/user.h"
// Last: it defines malloc and friends.
#include "tests/support/allocationcounter.h"

namespace {

using Clock = std::chrono::steady_clock;
using vq::storeLe32;
using vq::storeLe64;

class NullSender : public vq::DatagramSender {
public:
    i64 send(const u8*, u32 length, const std::string&, u32) override {
        bytes += length;
        ++packets;
        return length;
    }
    u32 payloadSize() const override { return 1200; }
    bool isSecure() const override { return false; }
    u32 socketError() const override { return 0; }
    std::string resultText(i64) const override { return std::string(); }
    u64 bytes = 0;
    u64 packets = 0;
};

// One source file on tmpfs, a process user, and transfers over the file.
class Fixture {
public:
    static constexpr u64 kFileSize = 128ull << 20;

    Fixture() {
        vq::TriggerManager::sManager = new vq::TriggerManager();
        vq::Superusers::resetForTest();
        vq::User::initialize("", {}, {});
        vq::resetThreadImpersonationName();
        user = vq::User::makeProcessUser(vq::RootPath());
        (void)user->authenticate("");
        dir = "/dev/shm/qv-bench-stx-" + std::to_string(getpid());
        boost::filesystem::create_directories(dir);
        path = dir + "/source";
        std::string bytes(kFileSize, '\0');
        std::mt19937_64 rng(7);
        for (size_t i = 0; i + 8 <= bytes.size(); i += 8)
            storeLe64(reinterpret_cast<u8*>(bytes.data()) + i, rng());
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);

        vq::ManifestSet set;
        set.type = 0;
        set.sources = {path};
        set.destinations = {"source"};
        set.sizes = {kFileSize};
        set.times = {1000};
        set.flags = {0};
        set.indexes = {0};
        set.size = kFileSize;
        vq::ManifestOptions options;
        options.destinationRoot = dir + "/dst";
        options.transferId = "0123456789abcdef20000000000000a7";
        options.flags = vq::Manifest::ManifestFlags_Checksums;
        options.creationTime = 1700000000000000;
        pair = vq::writeSetManifests(set, options, 0, 1);
    }
    ~Fixture() {
        boost::filesystem::remove_all(dir);
        delete vq::TriggerManager::sManager;
        vq::TriggerManager::sManager = nullptr;
    }

    // A transfer in the sending-files state, the receiver taking data.
    std::unique_ptr<vq::SenderTransfer> sendingTransfer(NullSender& socket) {
        auto t = std::make_unique<vq::SenderTransfer>(&mapper, nullptr, pair, 1, 0, 0, user);
        if (t->state() != vq::SenderTransfer::State_Init) {
            std::fprintf(stderr, "transfer not built: %s\n", t->lastErrorMessage().c_str());
            std::abort();
        }
        t->beginSending(w4::monotonicMicros());
        (void)t->send(socket, "", 1, 0, 1u << 20, 1.0f, false);
        const u32 blocks = t->manifestStreamData().blockState.blockCount;
        u8 ack[64];
        vq::AckHeader h;
        h.type = vq::AckManifestRanges;
        u32 n = vq::writeAckHeader(ack, h);
        storeLe64(ack + n, 77);
        storeLe32(ack + n + 8, 0);
        storeLe32(ack + n + 12, blocks - 1);
        (void)t->processAck(ack, n + 16);
        h.type = vq::AckFileRanges;
        n = vq::writeAckHeader(ack, h);
        (void)t->processAck(ack, n);
        return t;
    }

    vq::User::Ptr user;
    std::string dir;
    std::string path;
    vq::ManifestPair pair;
    vq::FileMapper mapper{false, 16};
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// ns per packet of pread (1024 bytes, four blocks) and the blocks' CRC-32C.
double referenceNsPerPacket(const std::string& path, u64 packets) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    u8 buffer[1500];
    u64 offset = 0;
    u32 sink = 0;
    const auto start = Clock::now();
    for (u64 i = 0; i < packets; ++i) {
        if (offset + 1024 > Fixture::kFileSize)
            offset = 0;
        if (::pread(fd, buffer, 1024, off_t(offset)) != 1024)
            break;
        vq::BlockChecksumEntry entries[4];
        for (u32 b = 0; b < 4; ++b)
            entries[b] = vq::BlockChecksumEntry{u32(offset / 256 + b), buffer + 256 * b, 256};
        u32 values[4];
        vq::blockChecksums(entries, 4, values);
        sink += values[0] ^ values[3];
        offset += 1024;
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    benchmark::DoNotOptimize(sink);
    ::close(fd);
    return ns / double(packets);
}

void BM_SendStep(benchmark::State& state) {
    Fixture& f = fixture();
    NullSender socket;
    auto t = f.sendingTransfer(socket);
    const vq::SenderTransfer::BlockState& blocks = t->fileStreamData().blockState;
    u64 packetsBefore = socket.packets;
    u64 packets = 0;
    u64 bytes = 0;
    u64 allocations = 0;
    double stepNs = 0;
    u32 acked = 0;
    u8 ack[64];
    for (auto _ : state) {
        if (blocks.mCurrBlock + 1024 >= blocks.blockCount) {
            state.PauseTiming();
            t = f.sendingTransfer(socket);
            acked = 0;
            packetsBefore = socket.packets;
            state.ResumeTiming();
        }
        const u64 sentBefore = socket.bytes;
        const auto start = Clock::now();
        qvtest::startCountingAllocations();
        const vq::SenderTransfer::SendResult r = t->send(socket, "", 1, 0, 65536, 1.0f, false);
        allocations += qvtest::stopCountingAllocations();
        stepNs += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        benchmark::DoNotOptimize(r);
        bytes += socket.bytes - sentBefore;
        packets += socket.packets - packetsBefore;
        packetsBefore = socket.packets;
        // The receiver's ack of the step, so that the in-flight records stay few.
        vq::AckHeader h;
        u32 n = vq::writeAckHeader(ack, h);
        storeLe32(ack + n, acked);
        storeLe32(ack + n + 4, blocks.mCurrBlock - 1);
        (void)t->processAck(ack, n + 8);
        acked = blocks.mCurrBlock;
    }
    state.SetItemsProcessed(int64_t(packets));
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["pkts_per_s"] = benchmark::Counter(double(packets), benchmark::Counter::kIsRate);
    state.counters["allocs_per_packet"] = packets ? double(allocations) / double(packets) : 0.0;
    // The reference over as many packets, measured now, on the same core and load.
    const double refNs = referenceNsPerPacket(f.path, std::max<u64>(packets, 1));
    const double mineNs = stepNs / double(std::max<u64>(packets, 1));
    state.counters["step_ns_per_pkt"] = mineNs;
    state.counters["ref_ns_per_pkt"] = refNs;
    state.counters["ref_MBps"] = 1024.0 / refNs * 1e3;
    state.counters["ratio"] = refNs / mineNs;
}
BENCHMARK(BM_SendStep)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

constexpr u32 kAckRanges = 100;
constexpr u32 kAckSets = 16;

// Sixteen acks of 100 single-block ranges each, even blocks only, so the stream never
// completes and the acknowledged list settles at 1,600 ranges.
std::vector<std::vector<u8>> hundredRangeAcks() {
    std::vector<std::vector<u8>> acks;
    for (u32 k = 0; k < kAckSets; ++k) {
        std::vector<u8> p(vq::AckHeaderSize + 8 * kAckRanges);
        vq::AckHeader h;
        u32 n = vq::writeAckHeader(p.data(), h);
        for (u32 i = 0; i < kAckRanges; ++i, n += 8) {
            const u32 block = 2 * (i * kAckSets + k);
            storeLe32(p.data() + n, block);
            storeLe32(p.data() + n + 4, block);
        }
        acks.push_back(std::move(p));
    }
    return acks;
}

void BM_ProcessAck100(benchmark::State& state) {
    Fixture& f = fixture();
    NullSender socket;
    auto t = f.sendingTransfer(socket);
    const std::vector<std::vector<u8>> acks = hundredRangeAcks();
    u64 processed = 0;
    const auto loopStart = Clock::now();
    for (auto _ : state) {
        const std::vector<u8>& p = acks[processed++ % kAckSets];
        const vq::SenderTransfer::AckResult r = t->processAck(p.data(), u32(p.size()));
        benchmark::DoNotOptimize(r);
    }
    const double mineNs =
        std::chrono::duration<double, std::nano>(Clock::now() - loopStart).count() /
        double(std::max<u64>(processed, 1));
    state.SetItemsProcessed(int64_t(processed));
    state.counters["ranges_per_s"] =
        benchmark::Counter(double(processed * kAckRanges), benchmark::Counter::kIsRate);

    // Reference: parseAck alone, the same packets, as many times.
    u64 sink = 0;
    const auto start = Clock::now();
    for (u64 i = 0; i < processed; ++i) {
        const std::vector<u8>& p = acks[i % kAckSets];
        vq::AckView view;
        if (vq::parseAck(p.data(), u32(p.size()), &view) == vq::AckParse_Ok)
            sink += view.rangeAt(view.rangeCount() - 1).endBlock;
    }
    const double refNs =
        std::chrono::duration<double, std::nano>(Clock::now() - start).count() / double(processed);
    benchmark::DoNotOptimize(sink);
    state.counters["processAck_ns"] = mineNs;
    state.counters["parseAck_ns"] = refNs;
    state.counters["ratio"] = refNs / mineNs;
}
BENCHMARK(BM_ProcessAck100)->MinTime(1.0);

} // namespace
