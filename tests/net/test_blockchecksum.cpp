// Block checksums: every CRC-32C path (table, SSE4.2 instruction, the batch of a datagram's
// entries) against the published check value, an independent implementation (python3-crcmod)
// and each other, the choice of path, and the order-independent fold.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "server/net/block.h"
#include "support/testsupport.h"

namespace {

const u8* bytesOf(const char* text) { return reinterpret_cast<const u8*>(text); }

// The standard fixes mt19937's output, so the same length and seed give the same bytes in every
// run, and a failing case can be repeated. Each byte is the low eight bits of one draw.
std::vector<u8> randomBytes(size_t n, u32 seed) {
    std::mt19937 rng(seed);
    std::vector<u8> v(n);
    for (auto& b : v)
        b = static_cast<u8>(rng());
    return v;
}

// The table routines, and the instruction routines where this processor has them.
std::vector<const vq::Crc32cRoutines*> availableRoutines() {
    // The table entry goes in first, so the list is never empty and loops over it always test
    // something. The lookup of the instruction routines returns null where they cannot run.
    std::vector<const vq::Crc32cRoutines*> all{&vq::crc32cTableRoutines()};
    if (const vq::Crc32cRoutines* sse = vq::crc32cSse42Routines())
        all.push_back(sse);
    return all;
}

// CRC-32C starts with a register of all ones and inverts it at the end. update does neither, which
// is what lets callers chain pieces through one register. With length 0 the result is ~0xFFFFFFFF,
// that is 0.
u32 crcWith(const vq::Crc32cRoutines& r, const u8* data, u64 length) {
    u32 reg = 0xFFFFFFFF;
    r.update(data, length, reg);
    return ~reg;
}

// Runs a batch of one entry, so single values pass through the same blockChecksums routine that
// the larger batches are tested on.
u32 blockWith(const vq::Crc32cRoutines& r, u32 block, const u8* data, u32 length) {
    const vq::BlockChecksumEntry e{block, data, length};
    u32 v = 0;
    r.blockChecksums(&e, 1, &v);
    return v;
}

std::string hex32(u32 v) {
    // Eight digits and the terminator. The zero padding matters because the text is compared with
    // the hex of four packed bytes: 0x1F must give "0000001f".
    char text[9];
    snprintf(text, sizeof text, "%08x", v);
    return text;
}

TEST(Crc32c, InstructionPathChosenWhereTheProcessorHasIt) {
#if defined(__x86_64__)
    // Asks the processor directly instead of relying on the library's own detection, so a wrong
    // choice of path shows up. The comparison is of addresses: the chosen routines must be the
    // very object that the SSE4.2 lookup returns.
    if (__builtin_cpu_supports("sse4.2")) {
        ASSERT_NE(vq::crc32cSse42Routines(), nullptr);
        EXPECT_EQ(&vq::crc32cRoutines(), vq::crc32cSse42Routines());
        return;
    }
#endif
    EXPECT_EQ(vq::crc32cSse42Routines(), nullptr);
    EXPECT_EQ(&vq::crc32cRoutines(), &vq::crc32cTableRoutines());
    // The skip comes after both expectations, so they still count; it only marks the run as one
    // that left the instruction path untested.
    GTEST_SKIP() << "no SSE4.2 here: only the table path is tested";
}

TEST(Crc32c, CheckValueOnEveryPathAndAlignment) {
    EXPECT_EQ(vq::crc32c(bytesOf("123456789"), 9), 0xE3069283u);
    // Offsets 0..7 move the nine bytes across the word boundaries both routines step by.
    for (const vq::Crc32cRoutines* r : availableRoutines()) {
        for (size_t offset = 0; offset < 8; ++offset) {
            // The array itself is aligned to 8, so offset is the real misalignment. The furthest
            // case ends at 7 + 9 = 16, well inside the 32 bytes.
            alignas(8) u8 buffer[32] = {};
            std::memcpy(buffer + offset, "123456789", 9);
            EXPECT_EQ(crcWith(*r, buffer + offset, 9), 0xE3069283u) << r->name << " offset " << offset;
            // crc32cUpdate takes no routines argument and uses the chosen path, so this part does
            // not depend on r.
            u32 reg = 0xFFFFFFFF;
            vq::crc32cUpdate(buffer + offset, 9, reg);
            EXPECT_EQ(~reg, 0xE3069283u) << "offset " << offset;
        }
        // Any value other than the usual all ones will do here: it shows that an empty update
        // neither resets nor inverts the register. The null pointer must not be read when the
        // length is 0.
        u32 reg = 0x12345678;
        r->update(nullptr, 0, reg);
        EXPECT_EQ(reg, 0x12345678u) << r->name << ": no bytes leave the register alone";
    }
}

TEST(Crc32c, AllPathsAgreeOnRandomLengthsAndAlignments) {
    // Every length up to 300 covers each tail of the 4- and 8-byte steps; random ones up to
    // 4100 cover long runs. Each at a random alignment, whole and fed in two pieces.
    const std::vector<u8> buffer = randomBytes(4100 + 16, 11);
    std::mt19937 rng(12);
    std::vector<u32> lengths;
    for (u32 n = 0; n <= 300; ++n)
        lengths.push_back(n);
    for (int i = 0; i < 400; ++i)
        lengths.push_back(rng() % 4101);
    const vq::Crc32cRoutines& table = vq::crc32cTableRoutines();
    for (u32 length : lengths) {
        // An offset of at most 15 plus a length of at most 4100 ends at byte 4115 of the 4116
        // available, which is why the buffer has 16 spare bytes.
        const u8* data = buffer.data() + rng() % 16;
        const u32 block = rng();
        // The split point may be 0 or length itself, so either piece can be empty. A length of 9
        // gives splits from 0 to 9.
        const u32 split = length == 0 ? 0 : rng() % (length + 1);
        // The table routine sets the reference for both values. When r is the table too, the
        // whole-run comparison is trivial, but feeding the data in two pieces still tests it.
        const u32 expect = crcWith(table, data, length);
        const u32 expectBlock = blockWith(table, block, data, length);
        for (const vq::Crc32cRoutines* r : availableRoutines()) {
            SCOPED_TRACE(testing::Message() << r->name << " length " << length << " at "
                                            << (data - buffer.data()) << " split " << split);
            EXPECT_EQ(crcWith(*r, data, length), expect);
            // The raw register is carried from the first piece to the second and inverted once,
            // after the last. Inverting between the pieces would give another CRC.
            u32 pieces = 0xFFFFFFFF;
            r->update(data, split, pieces);
            r->update(data + split, length - split, pieces);
            EXPECT_EQ(~pieces, expect);
            EXPECT_EQ(blockWith(*r, block, data, length), expectBlock);
        }
        // The public functions take no routines argument; they must give the reference values
        // through whichever path was chosen.
        EXPECT_EQ(vq::crc32c(data, length), expect);
        EXPECT_EQ(vq::blockChecksum(block, data, length), expectBlock);
    }
}

TEST(BlockChecksum, BatchMatchesOneAtATime) {
    // Batches of 0 to 9 entries (whole groups of four and every remainder), mostly full blocks
    // with short, empty and long ones mixed in, each entry at its own alignment.
    const std::vector<u8> buffer = randomBytes(4100 + 16, 21);
    std::mt19937 rng(22);
    const u32 kSentinel = 0xA5A5A5A5u;
    for (int trial = 0; trial < 3000; ++trial) {
        const u32 count = rng() % 10;
        std::vector<vq::BlockChecksumEntry> entries(count);
        std::vector<u32> expect(count);
        for (u32 i = 0; i < count; ++i) {
            const u32 kind = rng() % 8;
            // Of eight kinds, five are full blocks of 256 bytes, one is 0 to 256 bytes, one is
            // empty and one is up to 4100 bytes. Full blocks dominate so that groups of four equal
            // lengths occur often, beside mixed groups.
            const u32 length = kind < 5 ? 256 : kind == 5 ? rng() % 257 : kind == 6 ? 0 : rng() % 4101;
            entries[i] = {static_cast<u32>(rng()), buffer.data() + rng() % 16, length};
            // The reference comes from the table one entry at a time, so nothing about grouping
            // can leak into the expected values.
            expect[i] = blockWith(vq::crc32cTableRoutines(), entries[i].blockNumber,
                                  entries[i].data, entries[i].length);
        }
        for (const vq::Crc32cRoutines* r : availableRoutines()) {
            // The two extra slots catch a routine that rounds the count up to a whole group. With
            // 5 entries, slots 5 and 6 must still hold the sentinel afterwards.
            std::vector<u32> values(count + 2, kSentinel);
            r->blockChecksums(entries.data(), count, values.data());
            for (u32 i = 0; i < count; ++i)
                ASSERT_EQ(values[i], expect[i]) << r->name << " trial " << trial << " entry " << i
                                                << " of " << count << " length " << entries[i].length;
            ASSERT_EQ(values[count], kSentinel) << r->name << " wrote past the batch";
            ASSERT_EQ(values[count + 1], kSentinel) << r->name << " wrote past the batch";
        }
        std::vector<u32> values(count + 1, kSentinel);
        // The same batch through the public function, which picks the path itself. The extra slot
        // is dropped before the vectors are compared, since expect has exactly count values.
        vq::blockChecksums(entries.data(), count, values.data());
        values.pop_back();
        ASSERT_EQ(values, expect) << "trial " << trial;
    }
}

// One readable page between two inaccessible ones: a read before or past the data faults.
class GuardedPage {
public:
    // Reserves three pages without access and then opens the middle one. On any failure mReady
    // stays false, and the test must check ready() before it uses the pointers.
    GuardedPage() {
        mPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, 3 * mPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return;
        // Stored before mprotect is tried, so the destructor unmaps the pages even when that call
        // fails.
        mBase = static_cast<u8*>(p);
        if (mprotect(mBase + mPage, mPage, PROT_READ | PROT_WRITE) != 0)
            return;
        std::vector<u8> fill = randomBytes(mPage, 31);
        std::memcpy(mBase + mPage, fill.data(), mPage);
        mReady = true;
    }
    ~GuardedPage() {
        if (mBase)
            munmap(mBase, 3 * mPage);
    }
    // The object owns the mapping. A copy would unmap the same addresses a second time.
    GuardedPage(const GuardedPage&) = delete;
    GuardedPage& operator=(const GuardedPage&) = delete;
    bool ready() const { return mReady; }
    const u8* first() const { return mBase + mPage; }
    // The data's end meets the start of the upper closed page, so reading one byte too many
    // faults. With 4096-byte pages, a length of 300 starts at mBase + 7892. The length must not
    // exceed one page; length 0 points at the closed page itself, where any read faults.
    const u8* endingAt(size_t length) const { return mBase + 2 * mPage - length; }

private:
    size_t mPage = 0;
    u8* mBase = nullptr;
    bool mReady = false;
};

// A stray read ends the process with a fault instead of failing an expectation, so the last trace
// is not printed as it would be for a mismatch.
TEST(Crc32c, ReadsNothingOutsideTheData) {
    GuardedPage page;
    ASSERT_TRUE(page.ready());
    for (const vq::Crc32cRoutines* r : availableRoutines()) {
        for (u32 length = 0; length <= 300; ++length) {
            SCOPED_TRACE(testing::Message() << r->name << " length " << length);
            // Data that ends at the page's end, and data that starts at its beginning.
            for (const u8* data : {page.endingAt(length), page.first()}) {
                // The reference runs over a heap copy, away from the closed pages, so only the
                // routine under test works at their edge.
                const std::vector<u8> copy(data, data + length);
                EXPECT_EQ(crcWith(*r, data, length), crcWith(vq::crc32cTableRoutines(), copy.data(), length));
                const vq::BlockChecksumEntry e{7, data, length};
                // Four equal entries make one whole group, so the grouped code has all its inputs
                // against the page edge at once.
                const vq::BlockChecksumEntry four[4] = {e, e, e, e};
                u32 values[4];
                r->blockChecksums(four, 4, values);
                EXPECT_EQ(values[3], blockWith(vq::crc32cTableRoutines(), 7, copy.data(), length));
            }
        }
    }
}

TEST(BlockChecksum, MatchesIndependentCrc32c) {
    // python3-crcmod computes the CRC-32C of (u32 little-endian block number || data) for each
    // "b<case>_<block>" line, of the bytes alone for each "c<case>" line, and the digest of the
    // fold of all block lines; every path must give its values.
    struct Case {
        // The name doubles as the key shared with the Python script, which reads the kind from its
        // first letter and the block number from the part after the underscore.
        std::string name;
        u32 block;
        std::vector<u8> data;
    };
    std::vector<Case> blocks;
    std::vector<Case> plain;
    // The seed goes up with each case, so cases of equal length still differ in content. Python
    // receives the bytes themselves and does not need the generator.
    u32 seed = 7;
    for (u32 length : {0u, 1u, 3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 100u, 232u, 255u, 256u})
        for (u32 block : {0u, 1u, 255u, 65536u, 0x01020304u, 0xFFFFFFFFu}) {
            char name[32];
            // The running index keeps names unique and sorted. Fourteen lengths times six block
            // numbers make 84 cases; case 13 has length 3 and block 1 and is called b013_1.
            snprintf(name, sizeof name, "b%03u_%u", static_cast<unsigned>(blocks.size()), block);
            blocks.push_back({name, block, randomBytes(length, seed++)});
        }
    for (u32 length : {0u, 1u, 255u, 1023u, 4096u, 4099u}) {
        char name[32];
        snprintf(name, sizeof name, "c%u", length);
        plain.push_back({name, 0, randomBytes(length, seed++)});
    }
    std::map<std::string, std::string> in;
    for (const std::vector<Case>* cases : {&blocks, &plain})
        for (const Case& c : *cases)
            in[c.name] = qvtest::hex(c.data);

    // The script folds by adding the checksums modulo 2^32 and by xoring them, then takes the CRC
    // of sum and xor as two little-endian words. Results are packed big-endian so that their hex
    // reads like the output of hex32.
    const std::map<std::string, std::string> out = qvtest::runPythonOnHexLines(
        "import struct\nimport crcmod.predefined\ncrc = crcmod.predefined.mkCrcFun('crc-32c')\n",
        R"(
s = x = 0
for n, d in sorted(I.items()):
    if n[0] == 'b':
        v = crc(struct.pack('<I', int(n.split('_')[1])) + d)
        s = (s + v) & 0xffffffff
        x ^= v
    else:
        v = crc(d)
    out(n, struct.pack('>I', v))
out('fold', struct.pack('>I', crc(struct.pack('<II', s, x))))
out('empty', struct.pack('>I', crc(bytes(8))))
)",
        in);
    // One line for each input, plus "fold" and "empty".
    ASSERT_EQ(out.size(), in.size() + 2);

    for (const vq::Crc32cRoutines* r : availableRoutines()) {
        for (const Case& c : blocks)
            EXPECT_EQ(hex32(blockWith(*r, c.block, c.data.data(), static_cast<u32>(c.data.size()))),
                      out.at(c.name)) << r->name << " " << c.name << " length " << c.data.size();
        for (const Case& c : plain)
            EXPECT_EQ(hex32(crcWith(*r, c.data.data(), c.data.size())), out.at(c.name))
                << r->name << " " << c.name;
        // Datagrams of four entries of different lengths, through the batch.
        for (size_t first = 0; first + 4 <= blocks.size(); first += 4) {
            vq::BlockChecksumEntry entries[4];
            for (size_t i = 0; i < 4; ++i) {
                // Six cases share a length, so a step of 7 moves to the next length and the next
                // block number together. The batch at 0 takes cases 0, 7, 14 and 21, with lengths
                // 0, 1, 3 and 4. The modulo wraps the last batches back to the first cases.
                const Case& c = blocks[(first + i * 7) % blocks.size()];
                entries[i] = {c.block, c.data.data(), static_cast<u32>(c.data.size())};
            }
            u32 values[4];
            r->blockChecksums(entries, 4, values);
            for (size_t i = 0; i < 4; ++i)
                EXPECT_EQ(hex32(values[i]), out.at(blocks[(first + i * 7) % blocks.size()].name))
                    << r->name << " batch at " << first << " entry " << i;
        }
    }

    vq::BlockChecksum fold;
    for (const Case& c : blocks) {
        EXPECT_EQ(hex32(vq::blockChecksum(c.block, c.data.data(), static_cast<u32>(c.data.size()))),
                  out.at(c.name));
        vq::accumulateBlockChecksum(fold, c.block, c.data.data(), static_cast<u32>(c.data.size()));
    }
    EXPECT_EQ(hex32(vq::blockChecksumDigest(fold)), out.at("fold"));
    EXPECT_EQ(hex32(vq::blockChecksumDigest(vq::BlockChecksum{})), out.at("empty"))
        << "an empty slot digests eight zero bytes";
}

// The block number is part of the checksummed bytes, so an empty block 0 does not give 0. Null
// data is allowed with length 0.
TEST(BlockChecksum, EmptyBlockZeroIsCrcOfFourZeroBytes) {
    const u8 zeros[4] = {};
    EXPECT_EQ(vq::blockChecksum(0, nullptr, 0), vq::crc32c(zeros, 4));
    EXPECT_EQ(vq::blockChecksum(0, nullptr, 0), 0x48674BC7u);
}

TEST(BlockChecksum, FoldIsOrderIndependentAndCountsEachBlockOnce) {
    std::vector<std::vector<u8>> blocks;
    for (u32 i = 0; i < 20; ++i)
        blocks.push_back(randomBytes(i == 19 ? 100 : 256, 100 + i));

    vq::BlockChecksum forward, backward;
    for (u32 i = 0; i < blocks.size(); ++i)
        vq::accumulateBlockChecksum(forward, i, blocks[i].data(), static_cast<u32>(blocks[i].size()));
    // The comparison happens before the decrement, so the body sees 19 down to 0 and the unsigned
    // index never wraps inside the loop.
    for (u32 i = static_cast<u32>(blocks.size()); i-- > 0;)
        vq::accumulateBlockChecksum(backward, i, blocks[i].data(), static_cast<u32>(blocks[i].size()));
    EXPECT_EQ(forward, backward);

    // A block folded twice: its xor contribution cancels while the sum moves on.
    vq::BlockChecksum twice = forward;
    vq::accumulateBlockChecksum(twice, 3, blocks[3].data(), 256);
    u32 v = vq::blockChecksum(3, blocks[3].data(), 256);
    EXPECT_EQ(twice.crcSum, forward.crcSum + v);
    EXPECT_EQ(twice.crcXor, forward.crcXor ^ v);
    // Block 3 is now in the fold three times. The xor holds v ^ v ^ v = v, the same as once, while
    // the sum is ahead by 2v, so only the sum reveals the repeats.
    vq::accumulateBlockChecksum(twice, 3, blocks[3].data(), 256);
    EXPECT_EQ(twice.crcXor, forward.crcXor);
    EXPECT_NE(twice.crcSum, forward.crcSum);

    // The same bytes under another block number give another checksum.
    EXPECT_NE(vq::blockChecksum(0, blocks[0].data(), 256), vq::blockChecksum(1, blocks[0].data(), 256));
}

} // namespace
