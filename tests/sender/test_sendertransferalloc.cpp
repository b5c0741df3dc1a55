// The send step and the ack processing allocate nothing per packet once warmed: file blocks
// read from a real file, in-flight records rolling over and expiring, acks taken.
#include <gtest/gtest.h>

#include "tests/sender/sendertransfertest.h"
// Last: it defines malloc and friends, which later system headers would declare again.
#include "support/allocationcounter.h"

namespace vq {
namespace {

using namespace sendertest;

TEST_F(SenderTransferTest, SteadyStateAllocatesNothingPerPacket)
{
#if !QV_COUNT_ALLOCATIONS
    GTEST_SKIP() << "a sanitizer's allocator is not counted";
#else
    ASSERT_EQ(1u, qvtest::countOneProbeAllocation());
    auto t = make(makeFiles({16u << 20}, Manifest::ManifestFlags_Checksums), 3, 0);
    deliverManifest(*t);
    socket.keep = false;
    const SenderTransfer::BlockState& blocks = t->fileStreamData().blockState;

    // Each step sends eleven packets; the ack of the step before comes back with them, so the
    // in-flight records of 300 ms roll over and, 5 s on, expire.
    u32 acked = 0;
    auto round = [&] {
        const u32 sent = blocks.mCurrBlock;
        (void)step(*t, 12000);
        if (sent > acked) {
            const std::vector<u8> ack = rangeAck(AckFileRanges, true, {{acked, sent - 1}});
            (void)answer(*t, ack);
            acked = sent;
        }
        gNow += 20000;
    };
    for (int i = 0; i < 600; ++i)
        round();

    const u64 packetsBefore = t->fileStreamData().packetsSent;
    qvtest::startCountingAllocations();
    for (int i = 0; i < 600; ++i) {
        (void)step(*t, 12000);
        u8 ack[64];
        AckHeader h;
        u32 n = writeAckHeader(ack, h);
        storeLe32(ack + n, acked);
        storeLe32(ack + n + 4, blocks.mCurrBlock - 1);
        n += 8;
        (void)t->processAck(ack, n);
        acked = blocks.mCurrBlock;
        gNow += 20000;
    }
    const u64 allocations = qvtest::stopCountingAllocations();
    const u64 packets = t->fileStreamData().packetsSent - packetsBefore;
    EXPECT_EQ(6600u, packets);
    EXPECT_EQ(SenderTransfer::State_SendingFiles, t->state());
    // 12 s of sending: records of 300 ms come and go; the record queue may take a new chunk
    // of its own now and then, never one per packet.
    EXPECT_LE(allocations, 4u) << allocations << " allocations for " << packets << " packets";
#endif
}

} // namespace
} // namespace vq
