// Sandbox mappings as the API brings them ({"userName", "sandboxRoots"}), stored, looked up and
// personalised for an account, their roots resolved, and client paths resolved inside them
// against a small fixed tree of directories, files and links in a scratch directory.
//
// Input: a 1-byte set-up, then texts.
//   0  u8   bit 0 a launch default sandbox (the tree's "a") is installed first; bit 1 the
//           account looked up is the one named after the JSON, else the mapping's own
//   then the request's JSON text up to a NUL byte, the account name up to a line feed, and
//   client paths: per path a flag byte (bit 0 the target may be missing, bit 1 a final link
//   must resolve) and its text up to a line feed. The path of every File root is taken
//   relative to the tree ("a/b" is <tree>/a/b; "../outside" leaves it).
//
// Invariants: a resolved File root is the canonical directory a walk of the links reaches;
// every resolved path lies inside its root, both as text and where the system would arrive
// following its links (a final link too when the target may be created or must resolve); an
// S3 key stays under its prefix without "..". Resolving through the shared canonical-path
// cache gives what a fresh cache gives. The table written as its state form reads back equal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "fuzz/fuzzsupport.h"
#include "server/users/atrest.h"
#include "server/users/pathresolution.h"
#include "server/users/sandbox.h"

namespace {

namespace fs = boost::filesystem;

constexpr size_t kMaxInput = 8192;
constexpr size_t kMaxPaths = 16;

struct Tree {
    std::string base;  // holds tree/ and outside/
    std::string root;  // <base>/tree
};

// <base>/tree and its sibling <base>/outside, made once:
//   tree/a/b/c/  tree/alice/  tree/DOM/  tree/no_domain/  tree/f  tree/a/g
//   tree/in -> a            tree/inabs -> <tree>/a      tree/selfdir -> .
//   tree/up -> ..           tree/out -> ../outside      tree/outabs -> <base>/outside
//   tree/dangle -> nothere  tree/dangleout -> ../outside/new
//   tree/chain -> dangle2   tree/dangle2 -> ../outside/x/y
//   tree/loop -> loop       tree/flink -> f
//   tree/a/back -> ..       tree/a/b/top -> ../../..    tree/a/b/escape -> ../../../outside
//   outside/secret  outside/sub/
const Tree& tree() {
    static Tree t;
    if (!t.base.empty())
        return t;
    t.base = qvfuzz::scratchDirectory() + "/sandbox";
    t.root = t.base + "/tree";
    const std::string out = t.base + "/outside";
    for (const std::string& dir : {t.root + "/a/b/c", t.root + "/alice", t.root + "/DOM",
                                   t.root + "/no_domain", out + "/sub"})
        fs::create_directories(dir);
    for (const std::string& file : {t.root + "/f", t.root + "/a/g", out + "/secret"})
        QV_FUZZ_CHECK(::close(::creat(file.c_str(), 0600)) == 0);
    const std::pair<std::string, std::string> links[] = {
        {"in", "a"},           {"inabs", t.root + "/a"},   {"selfdir", "."},
        {"up", ".."},          {"out", "../outside"},      {"outabs", out},
        {"dangle", "nothere"}, {"dangleout", "../outside/new"},
        {"chain", "dangle2"},  {"dangle2", "../outside/x/y"},
        {"loop", "loop"},      {"flink", "f"},
        {"a/back", ".."},      {"a/b/top", "../../.."},    {"a/b/escape", "../../../outside"},
    };
    for (const auto& [name, target] : links)
        QV_FUZZ_CHECK(::symlink(target.c_str(), (t.root + "/" + name).c_str()) == 0);
    return t;
}

bool hasPrefix(const fs::path& prefix, const fs::path& p) {
    auto a = prefix.begin();
    auto b = p.begin();
    for (; a != prefix.end(); ++a, ++b) {
        if (a->native() == "." && std::next(a) == prefix.end())
            return true;  // a trailing separator
        if (b == p.end() || a->native() != b->native())
            return false;
    }
    return true;
}

// Where the system arrives following p (absolute): every existing element as it is, links
// followed the way the kernel follows them (the final one only when followFinal), what is
// missing appended as text. Empty when the links loop.
fs::path landing(const fs::path& p, bool followFinal, int depth = 0) {
    if (depth > 40)
        return {};
    // The system reads a path up to its first NUL.
    const size_t nul = p.native().find('\0');
    if (nul != std::string::npos)
        return landing(fs::path(p.native().substr(0, nul)), followFinal, depth + 1);
    std::vector<std::string> elements;
    for (const fs::path& e : p)
        if (e.native() != "/" && e.native() != "." && !e.empty())
            elements.push_back(e.native());
    fs::path current = "/";
    for (size_t i = 0; i < elements.size(); ++i) {
        if (elements[i] == "..") {
            current = current.parent_path().empty() ? fs::path("/") : current.parent_path();
            continue;
        }
        const fs::path candidate = current / elements[i];
        fs::path rest;
        for (size_t j = i + 1; j < elements.size(); ++j)
            rest /= elements[j];
        struct stat st;
        if (::lstat(candidate.c_str(), &st) != 0) {
            // A ".." in the missing part is cancelled by text; what that names may exist.
            const fs::path whole = rest.empty() ? candidate : candidate / rest;
            for (const fs::path& e : rest)
                if (e.native() == "..")
                    return landing(whole.lexically_normal(), followFinal, depth + 1);
            return whole;
        }
        if (S_ISLNK(st.st_mode) && (!rest.empty() || followFinal)) {
            std::vector<char> target(4096);
            const ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
            QV_FUZZ_CHECK(n > 0);
            fs::path next(std::string(target.data(), static_cast<size_t>(n)));
            if (!next.is_absolute())
                next = current / next;
            if (!rest.empty())
                next /= rest;
            return landing(next, followFinal, depth + 1);
        }
        current = candidate;
    }
    return current;
}

struct PathCase {
    u8 flags;
    std::string text;
};

// What the input holds after the set-up byte.
struct Parsed {
    std::string json;
    std::string account;
    std::vector<PathCase> paths;
};

Parsed split(const u8* data, size_t size) {
    Parsed out;
    const std::string all(reinterpret_cast<const char*>(data), size);
    const size_t nul = all.find('\0');
    out.json = all.substr(0, nul);
    if (nul == std::string::npos)
        return out;
    size_t pos = nul + 1;
    size_t end = all.find('\n', pos);
    out.account = all.substr(pos, end == std::string::npos ? end : end - pos);
    pos = end == std::string::npos ? all.size() : end + 1;
    while (pos < all.size() && out.paths.size() < kMaxPaths) {
        const u8 flags = static_cast<u8>(all[pos++]);
        end = all.find('\n', pos);
        out.paths.push_back(
            PathCase{flags, all.substr(pos, end == std::string::npos ? end : end - pos)});
        pos = end == std::string::npos ? all.size() : end + 1;
    }
    return out;
}

// The stored table in its state-file form reads back as the same table.
void checkStateForm() {
    vq::SandboxMappings::Table table;
    vq::SandboxMappings::copy(table, false);
    w4::json::Writer writer;
    vq::SandboxMappings::write(writer, table, true);
    w4::JsonReader reader(true);
    vq::SandboxMappings::Table back;
    try {
        QV_FUZZ_CHECK(reader.parse(std::string(writer.getString(), writer.getSize()), 1));
        QV_FUZZ_CHECK(vq::SandboxMappings::parseAll(reader.root(), back));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "state form: %s\n", e.what());
        QV_FUZZ_CHECK(false);
    }
    QV_FUZZ_CHECK(back.size() == table.size());
    for (const auto& [name, mapping] : table) {
        auto it = back.find(name);
        QV_FUZZ_CHECK(it != back.end());
        QV_FUZZ_CHECK(it->second.roots == mapping.roots);
    }
}

void checkRoot(const std::string& name, vq::SandboxRoot& root) {
    const int result = vq::PathResolution::resolveRoot(name, root);
    QV_FUZZ_CHECK(root.resolved == (result == vq::PathResolution::Root_Resolved));
    if (!root.resolved) {
        QV_FUZZ_CHECK(!root.errorText.empty());
        return;
    }
    if (root.spec.type == vq::PathType_S3) {
        for (const fs::path& e : root.resolvedPath)
            QV_FUZZ_CHECK(e.native() != "..");
        return;
    }
    QV_FUZZ_CHECK(root.resolvedPath.is_absolute());
    QV_FUZZ_CHECK(landing(root.resolvedPath, true) == root.resolvedPath);
    QV_FUZZ_CHECK(landing(fs::path(root.spec.path), true) == root.resolvedPath);
    QV_FUZZ_CHECK(fs::is_directory(root.resolvedPath));
}

struct Outcome {
    bool ok;
    std::string resolved;
    std::string error;
    const vq::SandboxRoot* root;
};

Outcome resolve(const vq::SandboxRoots& roots, const std::string& text, u8 flags,
                vq::CanonicalPathCache* cache) {
    vq::ResolvedPath path{fs::path(text)};
    std::string error;
    const bool ok = vq::PathResolution::resolvePath(roots, path, &error, cache, (flags & 1) != 0,
                                                    (flags & 2) != 0);
    return Outcome{ok, path.resolved.string(), error, path.root};
}

void checkPath(const vq::SandboxRoots& roots, const PathCase& c, vq::CanonicalPathCache& cache) {
    const Outcome shared = resolve(roots, c.text, c.flags, &cache);
    const Outcome fresh = resolve(roots, c.text, c.flags, nullptr);
    QV_FUZZ_CHECK(shared.ok == fresh.ok);
    QV_FUZZ_CHECK(shared.resolved == fresh.resolved);
    QV_FUZZ_CHECK(shared.error == fresh.error);
    if (!shared.ok) {
        QV_FUZZ_CHECK(!shared.error.empty());
        return;
    }
    const fs::path resolved(shared.resolved);
    if (roots.empty()) {
        QV_FUZZ_CHECK(shared.root == nullptr);
        QV_FUZZ_CHECK(resolved.has_root_directory());
        return;
    }
    const vq::SandboxRoot* root = shared.root;
    QV_FUZZ_CHECK(root != nullptr && root->resolved);
    if (root->spec.type == vq::PathType_S3) {
        for (const fs::path& e : resolved)
            QV_FUZZ_CHECK(e.native() != "..");
        QV_FUZZ_CHECK(root->resolvedPath.empty() || hasPrefix(root->resolvedPath, resolved));
        return;
    }
    QV_FUZZ_CHECK(hasPrefix(root->resolvedPath, resolved));
    const bool followFinal = (c.flags & 3) != 0;
    const fs::path arrives = landing(resolved, followFinal);
    if (!arrives.empty())
        QV_FUZZ_CHECK(hasPrefix(root->resolvedPath, arrives));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::fuzzInit();
    static const bool keys = (qvfuzz::setFixedAtRestKeys(), true);
    (void)keys;
    if (size == 0 || size > kMaxInput)
        return 0;
    const Tree& t = tree();
    const u8 setup = data[0];
    const Parsed input = split(data + 1, size - 1);

    vq::SandboxMapping mapping;
    {
        w4::JsonReader reader(true);
        try {
            if (!reader.parse(input.json, 0) ||
                !vq::SandboxMappings::parseSandboxRoots(reader.root(), mapping))
                return 0;
        } catch (const std::exception&) {
            return 0;
        }
    }
    for (auto& [name, spec] : mapping.roots)
        if (spec.type == vq::PathType_File)
            spec.path = t.root + "/" + spec.path;

    vq::SandboxMappings::resetForTest();
    if (setup & 1)
        vq::SandboxMappings::setDefault(t.root + "/a");
    std::string error;
    if (!vq::SandboxMappings::set(mapping, &error)) {
        QV_FUZZ_CHECK(!error.empty());
        return 0;
    }
    checkStateForm();

    const std::string account = (setup & 2) ? input.account : mapping.name;
    vq::SandboxMapping found;
    if (!vq::SandboxMappings::lookup(account, &found, &error)) {
        QV_FUZZ_CHECK(!error.empty());
        return 0;
    }
    QV_FUZZ_CHECK(found.name == account);

    vq::SandboxRoots roots;
    for (const auto& [name, spec] : found.roots) {
        vq::SandboxRoot root(spec);
        checkRoot(name, root);
        // Roots the input leads out of the scratch directory are left alone: the walk of the
        // oracle is meant for the tree, not for the whole system.
        if (root.resolved && spec.type == vq::PathType_File &&
            !hasPrefix(fs::path(t.base), root.resolvedPath))
            continue;
        roots.emplace(name, std::move(root));
    }
    if (roots.empty() && !found.roots.empty())
        return 0;

    vq::CanonicalPathCache cache;
    for (const PathCase& c : input.paths)
        checkPath(roots, c, cache);
    vq::SandboxMappings::resetForTest();
    return 0;
}
