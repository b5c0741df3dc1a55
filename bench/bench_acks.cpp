// Encode and parse of full acknowledgements: a block ack packet filled to the datagram
// capacity, and a transfer-complete ack with all 128 checksum groups.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "server/net/acks.h"

namespace {

// Hands out the same ranges over and over; every range is fresh.
class RepeatingSource : public vq::AckRangeSource {
public:
    // Range n covers blocks 4n to 4n + 2, both ends included, so block 4n + 3 is always missing
    // and neighbouring ranges never touch. With a count of 147 the last range is 584 to 586.
    explicit RepeatingSource(u32 count) : mCount(count) {}
    void rewind() { mNext = 0; }
    bool nextRange(vq::BlockRange* range) override {
        if (mNext == mCount)
            return false;
        *range = vq::BlockRange{mNext * 4, mNext * 4 + 2};
        ++mNext;
        return true;
    }
    // Turns false once the last range has been handed out, and true again after rewind() if the
    // count is not zero.
    bool hasFreshRanges() const override { return mNext < mCount; }

private:
    u32 mCount;
    u32 mNext = 0;
};

class CountingSender : public vq::AckPacketSender {
public:
    u64 bytes = 0;
    // Only the length is kept, and it adds up over all iterations, so the encode benchmark reports
    // this sum without multiplying by the iteration count.
    void sendAck(const u8*, u32 length) override { bytes += length; }
};

vq::AckHeader fileAckHeader() {
    vq::AckHeader h;
    h.type = vq::AckFileRanges;
    h.sessionId = 17;
    h.echoedTimestamp = 123456789;
    h.delay = 3;
    h.rate = vq::ackRecvRateFromBytes(40000000);
    h.limit = 1e8f;
    return h;
}

// 16-byte header: 147 ranges fill a 1200-byte packet.
constexpr u32 kFullPacketRanges = 147;

void BM_EncodeFullBlockAck(benchmark::State& state) {
    u8 buffer[vq::MaxTransferDatagramSize];
    RepeatingSource source(kFullPacketRanges);
    CountingSender sender;
    vq::AckHeader h = fileAckHeader();
    for (auto _ : state) {
        // Without this the source would be used up after the first iteration, and later ones would
        // time an encode with no ranges.
        source.rewind();
        vq::BlockAckSummary s =
            vq::writeBlockAcks(buffer, sizeof buffer, h, 0, 0, source, sender);
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(sender.bytes));
}
BENCHMARK(BM_EncodeFullBlockAck);

void BM_ParseFullBlockAck(benchmark::State& state) {
    u8 buffer[vq::MaxTransferDatagramSize];
    u32 size = 0;
    // Keeps a copy of the packet for the timed loop. A second sendAck would overwrite the first,
    // so the input has to fit in one packet.
    struct Capture : vq::AckPacketSender {
        u8* out;
        u32* size;
        void sendAck(const u8* data, u32 length) override {
            std::copy(data, data + length, out);
            *size = length;
        }
    } capture;
    u8 packet[vq::MaxTransferDatagramSize];
    capture.out = packet;
    capture.size = &size;
    RepeatingSource source(kFullPacketRanges);
    // Encoded once, outside the timed loop, so that only parsing, walking the ranges and sampling
    // are measured.
    vq::writeBlockAcks(buffer, sizeof buffer, fileAckHeader(), 0, 0, source, capture);

    vq::AckSampler sampler;
    // Starts above the 32-bit range and grows by one per iteration, so the sampler gets a later
    // time with each ack.
    u64 now = 1ull << 33;
    for (auto _ : state) {
        vq::AckView view;
        if (vq::parseAck(packet, size, &view) != vq::AckParse_Ok) {
            state.SkipWithError("the block ack does not parse");
            break;
        }
        u64 blocks = 0;
        for (u32 i = 0; i < view.rangeCount(); ++i) {
            vq::BlockRange r = view.rangeAt(i);
            // Ends are inclusive, hence the + 1: each range adds 3 blocks, 441 for 147 ranges.
            if (vq::isValidAckRange(r, 1000000))
                blocks += r.endBlock - r.startBlock + 1;
        }
        vq::AckRateSample sample = sampler.sample(view, now++, 0);
        benchmark::DoNotOptimize(blocks);
        benchmark::DoNotOptimize(sample);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_ParseFullBlockAck);

// All 128 groups: encode digests on the receiver, compare them on the sender.
void BM_TransferCompleteAck(benchmark::State& state) {
    std::vector<vq::BlockChecksum> groups(vq::AckTransferComplete_MaxChecksums);
    // The products wrap modulo 2^32; since both multipliers are odd, no two groups get the same
    // values.
    for (u32 g = 0; g < groups.size(); ++g)
        groups[g] = vq::BlockChecksum{g * 2654435761u, g * 40503u};
    // Four bytes per group, 512 for 128 groups, after the header and one more byte.
    u8 buffer[vq::AckHeaderSizeWithLimit + 1 + 4 * vq::AckTransferComplete_MaxChecksums];
    vq::AckHeader h = fileAckHeader();
    for (auto _ : state) {
        u32 size = vq::writeTransferCompleteAck(buffer, h, true, groups.data(),
                                                static_cast<u32>(groups.size()));
        vq::AckView view;
        if (vq::parseAck(buffer, size, &view) != vq::AckParse_Ok) {
            state.SkipWithError("the transfer-complete ack does not parse");
            break;
        }
        // Compares against the same groups that were encoded, so the matching case is timed.
        benchmark::DoNotOptimize(vq::checkTransferCompleteChecksums(view, groups.data(), 1000000));
    }
}
BENCHMARK(BM_TransferCompleteAck);

} // namespace
