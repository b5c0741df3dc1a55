// Splitting a manifest's entries into sets: the edge table (exact fits, files spanning sets,
// first fit in passes), entry order of empty entries, storage types, the completion pair, and
// the transfer-wide values every pair carries.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "arch/audit.h"
#include "arch/jsonreader.h"
#include "server/manifests/manifestmaker.h"

namespace vq {
namespace {

using Maker = ManifestMaker;
using Entry = ManifestMaker::SourceEntry;

constexpr u64 S = 1024;  // four blocks

// What a test reads back from a pair.
struct SetView {
    u32 i = 0, ss = 0, ft = 0, g = 0;
    u64 s = 0, o = 0;
    std::vector<u64> fs, fi, eft;
    std::vector<u32> ff;
    std::vector<std::string> sources, destinations, ef, ed;
    std::string ct, sk, su, u, r;
};

SetView view(const ManifestPair& pair) {
    SetView v;
    w4::JsonReader read(false);
    w4::JsonReader write(false);
    EXPECT_TRUE(read.parse(pair.read, 1));
    EXPECT_TRUE(write.parse(pair.write, 1));
    const w4::JsonNode& rd = read.root();
    const w4::JsonNode& wr = write.root();
    (void)rd.get("i", v.i);
    (void)rd.get("ss", v.ss);
    (void)rd.get("ft", v.ft);
    (void)rd.get("g", v.g);
    (void)rd.get("s", v.s);
    (void)rd.get("o", v.o);
    (void)rd.get("fs", v.fs);
    (void)rd.get("fi", v.fi);
    (void)rd.get("ff", v.ff);
    (void)rd.get("fp", v.sources);
    (void)rd.get("ct", v.ct);
    (void)wr.get("fp", v.destinations);
    (void)wr.get("ef", v.ef);
    (void)wr.get("ed", v.ed);
    (void)wr.get("eft", v.eft);
    (void)wr.get("sk", v.sk);
    (void)wr.get("su", v.su);
    (void)wr.get("u", v.u);
    (void)wr.get("r", v.r);
    return v;
}

Entry file(u64 index, u64 size, u32 flags = 0) {
    Entry e;
    e.src = "/s/f" + std::to_string(index);
    e.dest = "d/f" + std::to_string(index);
    e.size = size;
    e.mtime = 1000 + index;
    e.flags = flags;
    return e;
}

Maker::FileLists filesOf(const std::vector<u64>& sizes) {
    Maker::FileLists lists;
    for (size_t i = 0; i < sizes.size(); ++i)
        lists.lists[0].push_back(file(i, sizes[i]));
    return lists;
}

Maker::TransferManifest split(const Maker::FileLists& lists, u32 partFiles = 0) {
    ManifestOptions options;
    options.partFiles = partFiles;
    Maker::TransferManifest out;
    Outcome<u64> r = Maker::splitIntoSets(lists, options, S, &out);
    EXPECT_TRUE(r.success) << r.message;
    EXPECT_EQ(r.value, out.manifests.size());
    return out;
}

// Every byte of every file lies in exactly one set, in order: within a set the first file's data
// starts at "o" and every other file's at 0, and the set ends after "s" bytes.
void expectEveryByteOnce(const Maker::FileLists& lists, const Maker::TransferManifest& m) {
    std::map<u64, u64> next;  // overall index -> next byte expected
    std::map<u64, u64> size;
    u64 n = 0;
    for (const auto& list : lists.lists)
        for (const Entry& e : list) {
            if (e.size)
                size[n] = e.size;
            ++n;
        }
    for (const ManifestPair& pair : m.manifests) {
        const SetView v = view(pair);
        EXPECT_LE(v.s, S);
        u64 left = v.s;
        for (size_t k = 0; k < v.fs.size(); ++k) {
            const u64 start = k == 0 ? v.o : 0;
            EXPECT_EQ(next[v.fi[k]], start) << "file " << v.fi[k] << " set " << v.i;
            if (start) {
                EXPECT_EQ(v.ff[k] & Manifest::FileFlags_MultipartSplit, 2u);
            }
            const u64 piece = std::min(left, v.fs[k] - start);
            next[v.fi[k]] = start + piece;
            left -= piece;
        }
        EXPECT_EQ(left, 0u) << "set " << v.i;
    }
    for (const auto& [index, bytes] : size)
        EXPECT_EQ(next[index], bytes) << "file " << index;
}

// One row per edge: the file sizes (collection order) and the sets expected, each as its
// offset, data size and overall indexes.
TEST(ManifestSplit, EdgeTable) {
    struct Set {
        u64 o, s;
        std::vector<u64> fi;
    };
    struct Row {
        const char* label;
        std::vector<u64> sizes;
        u32 partFiles;
        std::vector<Set> sets;
        bool completion;
    };
    const Row rows[] = {
        {"one file of exactly S", {S}, 0, {{0, S, {0}}}, false},
        {"one file of exactly S, part files", {S}, 1, {{0, S, {0}}}, true},
        {"S/2, S, S/2: the third fills the first set", {S / 2, S, S / 2}, 0,
         {{0, S, {0, 2}}, {0, S, {1}}}, true},
        {"2S+1 spans three sets", {2 * S + 1}, 0, {{0, S, {0}}, {S, S, {0}}, {2 * S, 1, {0}}}, true},
        {"2S spans two, no empty third", {2 * S}, 0, {{0, S, {0}}, {S, S, {0}}}, true},
        {"2S then 1: the third set holds the second file", {2 * S, 1}, 0,
         {{0, S, {0}}, {S, S, {0}}, {0, 1, {1}}}, true},
        {"three of S/2+1: one set each", {S / 2 + 1, S / 2 + 1, S / 2 + 1}, 0,
         {{0, S / 2 + 1, {0}}, {0, S / 2 + 1, {1}}, {0, S / 2 + 1, {2}}}, true},
        {"a large file starts in a partly used set", {100, 2 * S}, 0,
         {{0, S, {0, 1}}, {S - 100, S, {1}}, {2 * S - 100, 100, {1}}}, true},
        {"small files share a set", {10, 20, 30}, 1, {{0, 60, {0, 1, 2}}}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const Maker::FileLists lists = filesOf(row.sizes);
        const Maker::TransferManifest m = split(lists, row.partFiles);
        ASSERT_EQ(m.manifests.size(), row.sets.size());
        for (size_t u = 0; u < row.sets.size(); ++u) {
            const SetView v = view(m.manifests[u]);
            EXPECT_EQ(v.i, u);
            EXPECT_EQ(v.ss, row.sets.size());
            EXPECT_EQ(v.o, row.sets[u].o) << "set " << u;
            EXPECT_EQ(v.s, row.sets[u].s) << "set " << u;
            EXPECT_EQ(v.fi, row.sets[u].fi) << "set " << u;
            for (size_t k = 0; k < v.fi.size(); ++k) {
                const u64 size = row.sizes[v.fi[k]];
                EXPECT_EQ(v.fs[k], size);
                EXPECT_EQ(v.ff[k], size > S ? 2u : 0u);
                EXPECT_EQ(v.sources[k], "/s/f" + std::to_string(v.fi[k]));
                EXPECT_EQ(v.destinations[k], "d/f" + std::to_string(v.fi[k]));
            }
        }
        expectEveryByteOnce(lists, m);
        EXPECT_EQ(!m.completion.empty(), row.completion);
        if (row.completion) {
            const SetView c = view(m.completion);
            EXPECT_EQ(c.i, row.sets.size());
            EXPECT_EQ(c.ss, row.sets.size());
            EXPECT_EQ(c.s, 0u);
            EXPECT_TRUE(c.g & Manifest::ManifestFlags_Completion);
            EXPECT_EQ(c.fs, row.sizes);
        }
    }
}

// Empty files and directories go into the first set of their storage type after its files, in
// entry order (files, empty files, empty directories), keeping their overall indexes; the
// sets of list 0 come before those of list 1 and never mix types.
TEST(ManifestSplit, EmptyEntriesAndStorageTypes) {
    Maker::FileLists lists;
    Entry dir;
    dir.src = "/s/dir";
    dir.dest = "d/dir";
    dir.emptyDir = 1;
    Entry empty = file(9, 0, 1);
    lists.lists[0] = {dir, file(1, S), empty, file(3, 5, 1)};
    lists.lists[1] = {file(4, 20), dir};
    lists.lists[1][1].dest = "d/cloud-dir";

    const Maker::TransferManifest m = split(lists);
    ASSERT_EQ(m.manifests.size(), 3u);
    const SetView a = view(m.manifests[0]);
    const SetView b = view(m.manifests[1]);
    const SetView c = view(m.manifests[2]);
    EXPECT_EQ(a.ft, 0u);
    EXPECT_EQ(a.fi, (std::vector<u64>{1, 2, 0}));
    EXPECT_EQ(a.ff, (std::vector<u32>{0, 1, 0}));
    EXPECT_EQ(a.ef, (std::vector<std::string>{"d/f9"}));
    EXPECT_EQ(a.eft, (std::vector<u64>{1009}));
    EXPECT_EQ(a.ed, (std::vector<std::string>{"d/dir"}));
    EXPECT_EQ(b.ft, 0u);
    EXPECT_EQ(b.fi, (std::vector<u64>{3}));
    EXPECT_EQ(b.ff, (std::vector<u32>{1}));
    EXPECT_TRUE(b.ef.empty());
    EXPECT_EQ(c.ft, 1u);
    EXPECT_EQ(c.fi, (std::vector<u64>{4, 5}));
    EXPECT_EQ(c.ed, (std::vector<std::string>{"d/cloud-dir"}));
    expectEveryByteOnce(lists, m);

    // The completion pair lists every entry once, in entry order.
    const SetView done = view(m.completion);
    EXPECT_EQ(done.fi, (std::vector<u64>{1, 3, 4, 2, 0, 5}));
    EXPECT_EQ(done.ed, (std::vector<std::string>{"d/dir", "d/cloud-dir"}));

    // Only empty entries: one set of size 0 and no completion pair.
    Maker::FileLists onlyEmpty;
    onlyEmpty.lists[0] = {empty, dir};
    const Maker::TransferManifest e = split(onlyEmpty, 1);
    ASSERT_EQ(e.manifests.size(), 1u);
    const SetView v = view(e.manifests[0]);
    EXPECT_EQ(v.s, 0u);
    EXPECT_TRUE(v.sources.empty());
    EXPECT_EQ(v.fi, (std::vector<u64>{0, 1}));
    EXPECT_TRUE(e.completion.empty());
}

// The whole call: transfer-wide values in every pair, one cleanup token for the transfer, the
// sender's token carried only as its identifier, and the failure of an empty manifest.
TEST(ManifestSplit, CreateTransferManifest) {
    const std::string senderToken = "ABCDEFG.HIJK.LMNOPQR";
    auto make = [](const Maker::FileLists& lists, const std::string& token,
                   Outcome<Maker::TransferManifest>& out) {
        Maker::createTransferManifest(lists, out, "/dest", "bob", "pw", "", "alice", token, 0x8,
                                      0, 1, 0, "0123456789abcdef20000000000000a7", {{"k", "v"}},
                                      "", S);
    };
    Outcome<Maker::TransferManifest> out("unset", 99);
    make(filesOf({S, 1}), senderToken, out);
    ASSERT_TRUE(out.success) << out.message;
    ASSERT_EQ(out.value.manifests.size(), 2u);
    ASSERT_FALSE(out.value.completion.empty());
    std::vector<ManifestPair> pairs = out.value.manifests;
    pairs.push_back(out.value.completion);
    const std::string token = view(pairs[0]).ct;
    EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_+]{44}"))) << token;
    for (const ManifestPair& pair : pairs) {
        const SetView v = view(pair);
        EXPECT_EQ(v.ct, token);
        EXPECT_EQ(v.sk, w4::tokenIdentifier(senderToken));
        EXPECT_EQ(pair.write.find(senderToken), std::string::npos);
        EXPECT_EQ(v.su, "alice");
        EXPECT_EQ(v.u, "bob");
        EXPECT_EQ(v.r, "/dest");
    }

    Outcome<Maker::TransferManifest> plain("unset", 99);
    make(filesOf({5}), "", plain);
    ASSERT_TRUE(plain.success);
    EXPECT_EQ(view(plain.value.manifests[0]).sk, "");
    EXPECT_NE(view(plain.value.manifests[0]).ct, token);

    Outcome<Maker::TransferManifest> none("unset", 99);
    make(Maker::FileLists(), "", none);
    EXPECT_FALSE(none.success);
    EXPECT_EQ(none.message, "Cannot generate manifest: no files specified.");
    EXPECT_EQ(none.code, static_cast<u32>(ErrorType_OperationFailed));
    EXPECT_TRUE(none.value.manifests.empty());
}

} // namespace
} // namespace vq
