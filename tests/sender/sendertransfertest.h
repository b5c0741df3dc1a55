// Set-up of the sender transfer tests: a process user, real source files in a temp dir with
// their manifests, a recording datagram sender, a clock the test moves, and the receiver's
// answers built with the codec of the net group.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "arch/byteorder.h"
#include "arch/clock.h"
#include "server/events/triggermanager.h"
#include "server/files/filemapper.h"
#include "server/manifests/manifest.h"
#include "server/net/acks.h"
#include "server/net/errorpacket.h"
#include "server/net/manifeststream.h"
#include "server/net/protocol.h"
#include "server/sender/sendertransfer.h"
#include "server/users/superusers.h"
#include "server/users/user.h"
#include "support/testsupport.h"
#include "support/users/testusers.h"

namespace vq {

// Reaches the stream attachment, so that a test can put a stream of its own behind the file
// stream (statuses no file gives on demand).
struct SenderTransferTestPeer {
    static void attachFileStream(SenderTransfer& t, DataStream* stream) {
        t.attachStream(t.mFileStreamData, stream);
    }
    // Returns the live state by reference, so what a test changes through it changes the transfer
    // itself.
    static SenderTransfer::BlockState& fileBlocks(SenderTransfer& t) {
        return t.mFileStreamData.blockState;
    }
};

namespace sendertest {

// The clock hook takes a plain function pointer, which can capture nothing, so the time has to be
// a global. As an inline variable it is one object across every source file that includes this
// header.
inline u64 gNow = 1000000000000ull;
inline u64 testClock() { return gNow; }

// The accessors read at fixed offsets without checking the length: type() and flags() need two
// bytes, value() needs eight. Type and flags share byte 1 and are separated by PacketTypeMask.
struct SentPacket {
    std::vector<u8> bytes;
    u32 minCipher = 0;

    u8 type() const { return bytes[1] & PacketTypeMask; }
    u8 flags() const { return bytes[1] & ~PacketTypeMask; }
    u32 value() const { return loadLe32(bytes.data() + 4); }
};

// Stores what is sent; can fail the next sends and be secure or plain.
class RecordingSender : public DatagramSender {
public:
    i64 send(const u8* data, u32 length, const std::string&, u32 minCipher) override {
        // Checked before keep, so a planned failure is used up and reported even when nothing is
        // being recorded. With failSends at 2, the next two calls return -1 and the third
        // succeeds.
        if (failSends > 0) {
            --failSends;
            return -1;
        }
        // Reports success without storing, which keeps memory flat in tests that send a lot and
        // don't look at the packets.
        if (!keep)
            return length;
        // The bytes are copied, because the caller's pointer need not stay valid after this call.
        packets.push_back(SentPacket{std::vector<u8>(data, data + length), minCipher});
        return length;
    }
    // At most takeOnly datagrams of a batch go, as when the kernel's buffer fills.
    i64 sendBatch(const std::string& keyText, u32 minCipher) override {
        SendBatch& b = batch();
        const u32 count = b.count();
        if (takeOnly < 0 || u32(takeOnly) >= count)
            return DatagramSender::sendBatch(keyText, minCipher);
        // The batch is cut before the base class sends it, and the partial outcome is set
        // afterwards. With five datagrams and takeOnly at 2, two go out and the outcome is set to
        // 2 with error 11. At 0 the base class isn't called and the result is -1. Unlike
        // failSends, takeOnly doesn't count down, so it holds for later batches until the test
        // changes it.
        b.truncate(u32(takeOnly));
        const i64 r = takeOnly == 0 ? -1 : DatagramSender::sendBatch(keyText, minCipher);
        b.setOutcome(u32(takeOnly), 11);
        return r;
    }
    u32 payloadSize() const override { return payload; }
    bool isSecure() const override { return secure; }
    u32 socketError() const override { return 111; }
    std::string resultText(i64 result) const override {
        // A failed send() gives "send failed -1", a text tests can compare exactly.
        return "send failed " + std::to_string(result);
    }

    std::vector<SentPacket> take() {
        // Swapping leaves packets empty, so each call returns just what was sent since the
        // previous one. The helpers below also call it merely to discard packets.
        std::vector<SentPacket> out;
        out.swap(packets);
        return out;
    }

    std::vector<SentPacket> packets;
    int failSends = 0;
    bool secure = false;
    bool keep = true;
    u32 payload = 1200;
    int takeOnly = -1;  // -1: every datagram of a batch
};

// The block numbers of a data packet in their order.
inline std::vector<u32> blockNumbers(const SentPacket& p, u64 streamSize) {
    // A manifest packet has a longer header, which also holds the stream's total size, so its
    // block entries start later. The packet must be at least as long as its header, or the length
    // passed to the reader wraps around.
    const u32 h = p.type() == Packet_Manifest ? ManifestDataHeaderSize : PacketHeaderSize;
    BlockEntryReader reader(p.bytes.data() + h, u32(p.bytes.size() - h), streamSize);
    std::vector<u32> out;
    for (;;) {
        const BlockEntryReader::Status s = reader.next();
        if (s != BlockEntryReader::Status_Ok) {
            // Any status but End fails the test, yet the numbers read so far are still returned.
            EXPECT_EQ(BlockEntryReader::Status_End, s);
            return out;
        }
        out.push_back(reader.blockNumber());
    }
}

// Fields follow the header in a fixed order: the instance id (manifest acks only, ignored
// otherwise), the checkpoint if given, then eight bytes per range. Both ends of a range are
// inclusive, so {0, 5} acknowledges six blocks. A manifest ack with one range and no checkpoint is
// the header plus 16 bytes.
inline std::vector<u8> rangeAck(u8 type, bool ready, const std::vector<BlockRange>& ranges,
                                u64 instanceId = 77, std::optional<u32> checkpoint = {},
                                u8 version = ProtocolVersion) {
    AckHeader h;
    h.version = version;
    h.type = type;
    h.ready = ready;
    // Follows the presence of the value rather than the value, so a checkpoint of 0 is still
    // flagged and written.
    h.checkpoint = checkpoint.has_value();
    // Nothing checks this size later: after the header and optional fields, at most (1500 - n) / 8
    // ranges fit.
    std::vector<u8> out(1500);
    u32 n = writeAckHeader(out.data(), h);
    if (type == AckManifestRanges) {
        storeLe64(out.data() + n, instanceId);
        n += 8;
    }
    if (checkpoint) {
        storeLe32(out.data() + n, *checkpoint);
        n += 4;
    }
    for (const BlockRange& r : ranges) {
        storeLe32(out.data() + n, r.startBlock);
        storeLe32(out.data() + n + 4, r.endBlock);
        n += 8;
    }
    out.resize(n);
    return out;
}

// A null pointer and an empty vector differ: null clears the groups flag, while an empty vector
// sets it with a count of zero.
inline std::vector<u8> completeAck(const std::vector<BlockChecksum>* groups,
                                   u8 format = TransferComplete_SinceSessionStart) {
    std::vector<u8> out(1500);
    AckHeader h;
    const u32 n = writeTransferCompleteAck(out.data(), h, groups != nullptr,
                                           groups ? groups->data() : nullptr,
                                           groups ? u32(groups->size()) : 0, format);
    out.resize(n);
    return out;
}

inline std::vector<u8> errorPacket(u8 code, u8 flags, u64 fileIndex, const std::string& text,
                                   u8 version = ProtocolVersion) {
    std::vector<u8> out(1500);
    const u32 n = writeErrorPacket(out.data(), 1200, version, 1, code, flags, fileIndex, 77,
                                   reinterpret_cast<const u8*>(text.data()), u32(text.size()));
    out.resize(n);
    return out;
}


// Tests usually call makeFiles, then make, then deliverManifest, and from there alternate step and
// answer, reading what went out from socket. Transfers hold a pointer to mapper, so they must not
// outlive the fixture.
class SenderTransferTest : public testusers::ProcessUserTest {
protected:
    void SetUp() override {
        ASSERT_EQ(nullptr, TriggerManager::sManager);
        TriggerManager::sManager = new TriggerManager();
        ProcessUserTest::SetUp();
        // Reset for every test, since the previous one may have moved the clock.
        gNow = 1000000000000ull;
        w4::setClockSourcesForTest(&testClock, nullptr);
    }
    void TearDown() override {
        w4::setClockSourcesForTest(nullptr, nullptr);
        ProcessUserTest::TearDown();
        delete TriggerManager::sManager;
        TriggerManager::sManager = nullptr;
    }

    // Source files of the given sizes with their bytes; the pair of one set holding them all.
    ManifestPair makeFiles(const std::vector<size_t>& sizes, u32 manifestFlags = 0,
                           const std::string& password = "", const std::string& token = "") {
        ManifestSet set;
        set.type = 0;
        // A second call starts over: it replaces data and writes the same paths f0, f1 and so on
        // again.
        data.clear();
        for (size_t i = 0; i < sizes.size(); ++i) {
            const std::string path = root + "/src/f" + std::to_string(i);
            // The seed is the index plus one, so files differ from each other but are the same in
            // every run. For sizes {300, 500}, data has 800 bytes and f1 starts at offset 300.
            const std::string bytes = qvtest::randomBytes(sizes[i], u32(i + 1));
            qvtest::writeFile(path, bytes);
            data += bytes;
            set.sources.push_back(path);
            set.destinations.push_back("f" + std::to_string(i));
            set.sizes.push_back(sizes[i]);
            set.times.push_back(1000 + i);
            set.flags.push_back(0);
            set.indexes.push_back(i);
            set.size += sizes[i];
        }
        ManifestOptions options;
        options.destinationRoot = root + "/dst";
        options.transferId = "0123456789abcdef20000000000000a7";
        options.flags = manifestFlags;
        options.creationTime = 1700000000000000;
        options.password = password;
        options.token = token;
        return writeSetManifests(set, options, 0, 1);
    }

    std::unique_ptr<SenderTransfer> make(const ManifestPair& pair, u32 flags = 3,
                                         u32 checkpointSeconds = 0, u32 minCipher = 0) {
        auto t = std::make_unique<SenderTransfer>(&mapper, nullptr, pair, flags,
                                                  checkpointSeconds, minCipher, user);
        // An EXPECT, because ASSERT can't be used in a function that returns a value. The transfer
        // is returned even when it isn't in State_Init.
        EXPECT_EQ(SenderTransfer::State_Init, t->state()) << t->lastErrorMessage();
        return t;
    }

    SenderTransfer::SendResult step(SenderTransfer& t, u32 budget = 1u << 20, float rtt = 10,
                                    bool last = false) {
        return t.send(socket, "", 1, kTimeBase, budget, rtt, last);
    }
    SenderTransfer::AckResult answer(SenderTransfer& t, const std::vector<u8>& packet) {
        return t.processAck(packet.data(), u32(packet.size()));
    }

    // Sends the manifest and acknowledges it whole; with ready the receiver also takes data.
    void deliverManifest(SenderTransfer& t, bool ready = true) {
        // A failed ASSERT in this helper ends the helper, not the test that called it.
        t.beginSending(gNow);
        step(t);
        const u32 blocks = t.manifestStreamData().blockState.blockCount;
        socket.take();
        ASSERT_EQ(u32(SenderTransfer::Ack_Taken),
                  answer(t, rangeAck(AckManifestRanges, true, {{0, blocks - 1}})).code);
        ASSERT_EQ(SenderTransfer::State_SendingFiles, t.state());
        // A set without file blocks gets no file ack. Otherwise the ack has no ranges: it carries
        // the ready flag and acknowledges nothing.
        if (ready && t.fileStreamData().blockState.blockCount > 0) {
            ASSERT_EQ(u32(SenderTransfer::Ack_Taken),
                      answer(t, rangeAck(AckFileRanges, true, {})).code);
        }
    }

    // A first session of a 2,560-byte set acknowledged up to block 5, then a resume by the same
    // receiver (77), ready, and one step: blocks 6-9 are sent.
    void resumeWithSixBlocksKept(SenderTransfer& t) {
        deliverManifest(t);
        step(t);
        socket.take();
        // The 2,560 bytes are ten blocks of 256, numbered 0 to 9. This acknowledges the first six,
        // 1,536 bytes, and leaves four.
        answer(t, rangeAck(AckFileRanges, true, {{0, 5}}));
        t.restart();
        t.beginSending(gNow);
        step(t);
        socket.take();
        const u32 blocks = t.manifestStreamData().blockState.blockCount;
        // The id must equal the one the first session used, 77 by default in rangeAck, for this to
        // be a resume by the same receiver.
        answer(t, rangeAck(AckManifestRanges, true, {{0, blocks - 1}}, 77));
        // No ranges here, so what is known of blocks 0-5 comes from the first session alone. The
        // packets of the following step stay in socket for the test to take.
        answer(t, rangeAck(AckFileRanges, true, {}));
        step(t);
    }

    // The manifest text a run of manifest packets carries.
    static std::string manifestText(const std::vector<SentPacket>& packets) {
        std::vector<u8> stream;
        for (const SentPacket& p : packets) {
            if (p.type() != Packet_Manifest)
                continue;
            const u32 size = loadLe32(p.bytes.data() + PacketHeaderSize);
            // Every manifest packet states the total size, so resizing again to the same size
            // keeps the blocks already copied. Each block lands at its number times
            // StreamBlockSize, so packets may come in any order or twice.
            stream.resize(size);
            BlockEntryReader reader(p.bytes.data() + ManifestDataHeaderSize,
                                    u32(p.bytes.size() - ManifestDataHeaderSize), size);
            while (reader.next() == BlockEntryReader::Status_Ok)
                std::memcpy(stream.data() + u64(reader.blockNumber()) * StreamBlockSize,
                            reader.blockData(), reader.blockLength());
        }
        std::string text;
        EXPECT_EQ(ManifestStream_Ok, decodeManifestStream(stream.data(), stream.size(), &text));
        return text;
    }

    // Lies 1,000,000,000 below the value SetUp gives gNow, so the test clock starts ahead of the
    // base passed to send().
    static constexpr u64 kTimeBase = 999000000000ull;

    std::string data;  // the set's bytes, files in order
    FileMapper mapper{false, 16};
    RecordingSender socket;
};

} // namespace sendertest
} // namespace vq
