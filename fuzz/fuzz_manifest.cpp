// A received manifest read as the receiver reads it: Manifest::parse with logon, staging
// areas on a scratch root, impersonation and sandbox resolution for a user confined to a
// scratch tree.
//
// Input: one set-up byte, then the manifest text.
//   0  u8   bits 0-5 the parse flags (0x35 is the receiver's; 0x3D with credentials); bit 6
//           a token check is given (it takes "TOK" as a token user confined to the tree, with
//           session "sess"); bit 7 a staging registry is given
// The credential check accepts every name and password, so a logon never reaches PAM: the
// user is the server's own account (the anonymous one without 0x8), which can log on with or
// without root. The attached user, for reads without logon, is confined to the tree.
//
// Invariants beyond no crash: a failure has a message; a success has a transfer id of 32
// lowercase hex digits and a valid clean-up token; its entries start at 0 and follow one
// another without gaps or wrap, each with data after its start offset; "s" lies within the
// last file (0 without files, 0 in a completion manifest) and within 32-bit block numbers;
// initial ranges name existing blocks; fileIndexAt finds a covering file for the first, last
// and a middle position; per-entry lists cover every entry; entryAt ends after the last
// entry; part files stay beside their file; paths resolved in a directory root stay under it;
// a staging area is <root>/<user>/<one component>.
#include <string>

#include <boost/filesystem.hpp>

#include "fuzz/fuzzsupport.h"
#include "server/manifests/manifest.h"
#include "server/net/id.h"
#include "server/receiver/receiverstaging.h"
#include "server/users/superusers.h"
#include "server/users/user.h"

namespace {

namespace fs = boost::filesystem;
using vq::Manifest;

constexpr size_t kMaxInput = 65536;

struct Setup {
    fs::path tree;     // the sandbox of the attached and the token user
    fs::path staging;  // the staging registry's root
    vq::User::Ptr attached;
};

const Setup& setup() {
    static Setup s;
    if (s.attached)
        return s;
    vq::User::initialize("", {}, {});
    vq::resetThreadImpersonationName();
    const fs::path base = fs::path(qvfuzz::scratchDirectory()) / "manifest";
    s.tree = base / "tree";
    s.staging = base / "staging";
    fs::create_directories(s.tree / "out");
    fs::create_directories(s.staging);
    s.tree = fs::canonical(s.tree);
    s.staging = fs::canonical(s.staging);
    vq::RootPath confined;
    confined.path = s.tree.string();
    s.attached = vq::User::makeProcessUser(confined);
    QV_FUZZ_CHECK(s.attached->authenticate(""));
    return s;
}

bool hasPrefix(const fs::path& prefix, const fs::path& p) {
    auto it = p.begin();
    for (auto pit = prefix.begin(); pit != prefix.end(); ++pit, ++it) {
        if (it == p.end() || *it != *pit)
            return false;
    }
    return true;
}

void checkSuccess(const Manifest& m, u32 parseFlags, const Setup& s) {
    QV_FUZZ_CHECK(vq::isObjectIdText(m.transferId()));
    QV_FUZZ_CHECK(m.cleanupToken().empty() || m.cleanupToken().size() == 44);
    if (m.type() != 0) {
        QV_FUZZ_CHECK(m.isValid());
        return;
    }
    const bool completion = m.flags() & Manifest::ManifestFlags_Completion;
    const auto& files = m.fileList();
    u64 next = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        const Manifest::FileEntry& e = files[i];
        QV_FUZZ_CHECK(e.startPosition == next);
        QV_FUZZ_CHECK(e.size > e.startOffset);
        QV_FUZZ_CHECK(i == 0 || e.startOffset == 0);
        QV_FUZZ_CHECK(!__builtin_add_overflow(e.startPosition, e.size - e.startOffset, &next));
        QV_FUZZ_CHECK(e.pathHash == vq::manifestPathHash(e.resolved));
        QV_FUZZ_CHECK(e.writePathHash == vq::manifestPathHash(e.writePath));
        if (m.partFileDirName().empty()) {
            QV_FUZZ_CHECK(e.writePath == e.resolved);
        } else {
            QV_FUZZ_CHECK(e.writePath.filename() == e.resolved.filename());
            QV_FUZZ_CHECK(e.writePath.parent_path().filename() == m.partFileDirName());
            QV_FUZZ_CHECK(e.resolved.has_root_name() || !e.writePath.has_root_name());
        }
    }
    const u64 size = m.size();
    if (completion) {
        QV_FUZZ_CHECK(size == 0);
    } else {
        QV_FUZZ_CHECK(size <= vq::kMaxSetDataSize);
        if (files.empty()) {
            QV_FUZZ_CHECK(size == 0);
        } else {
            QV_FUZZ_CHECK(size > files.back().startPosition && size <= next);
        }
        if (m.hasInitialRanges()) {
            const u64 blocks = size / 256 + (size % 256 != 0);
            for (u64 id : {m.receiverInstanceId(), m.receiverInstanceId() + 1}) {
                const vq::BlockRangeList& list = m.initialBlockRanges(id);
                QV_FUZZ_CHECK(list.empty() || list.ranges().back().endBlock < blocks);
            }
        }
    }
    if (size > 0) {
        for (u64 pos : {u64{0}, size / 2, size - 1}) {
            const size_t i = m.fileIndexAt(pos);
            QV_FUZZ_CHECK(i < files.size());
            QV_FUZZ_CHECK(files[i].startPosition <= pos);
            QV_FUZZ_CHECK(pos - files[i].startPosition < files[i].size - files[i].startOffset);
        }
    }
    const size_t count = m.entryCount();
    QV_FUZZ_CHECK(m.fileFlagList().empty() || m.fileFlagList().size() >= count);
    QV_FUZZ_CHECK(m.overallIndexes().empty() || m.overallIndexes().size() >= count);
    QV_FUZZ_CHECK(m.isValid() == (count != 0));
    for (size_t i = 0; i < count; ++i) {
        const vq::ResolvedPath* e = m.entryAt(i);
        QV_FUZZ_CHECK(e != nullptr);
        if (e->root != nullptr && e->root->spec.type == vq::PathType_File)
            QV_FUZZ_CHECK(hasPrefix(e->root->resolvedPath, e->resolved.lexically_normal()));
        if (Manifest::shouldImpersonate(parseFlags, m.flags()) && m.user() == s.attached)
            QV_FUZZ_CHECK(e->root != nullptr);
    }
    QV_FUZZ_CHECK(m.entryAt(count) == nullptr);
    if (!m.stagingArea().empty()) {
        const fs::path& area = m.stagingArea().path();
        QV_FUZZ_CHECK(area.parent_path().parent_path() == s.staging);
        QV_FUZZ_CHECK(vq::isStagingAreaName(area.filename().string()));
        QV_FUZZ_CHECK(m.flags() & Manifest::ManifestFlags_Indirect);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::fuzzInit();
    if (size < 1 || size > kMaxInput)
        return 0;
    const Setup& s = setup();
    const u32 parseFlags = data[0] & 0x3F;
    const bool tokenHook = data[0] & 0x40;
    const bool withRegistry = data[0] & 0x80;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    // A registry per input: a granted area is refused for the rest of a registry's life.
    vq::ReceiverStaging registry(s.staging);
    auto credentials = [](const std::string&, const std::string&) { return true; };
    Manifest::TokenCheck tokens;
    if (tokenHook) {
        tokens = [&s](const std::string& token, const std::string&, Manifest::TokenData* out) {
            if (token != "TOK")
                return false;
            vq::RootPath confined;
            confined.path = s.tree.string();
            out->user = vq::User::makeProcessUser(confined);
            out->session = "sess";
            return true;
        };
    }
    fs::path area;
    {
        Manifest m;
        m.setUser(s.attached);
        const Manifest::Result r =
            m.parse(text, parseFlags, credentials, tokens, withRegistry ? &registry : nullptr);
        QV_FUZZ_CHECK(vq::revertThreadImpersonation());
        QV_FUZZ_CHECK(r <= Manifest::Result_ImpersonationFailed);
        if (r == Manifest::Result_Ok)
            checkSuccess(m, parseFlags, s);
        else
            QV_FUZZ_CHECK(!m.error().empty());
        if (!m.stagingArea().empty())
            area = m.stagingArea().path();
    }
    // Leave no directory per input behind.
    if (!area.empty()) {
        boost::system::error_code ec;
        fs::remove_all(area.parent_path(), ec);
    }
    return 0;
}
