// Sandbox mappings: which named roots confine which user, and the path specifications that
// describe each root (a local directory, a directory on a network share, or a key prefix in an
// S3 bucket).
//
// The process-wide table (SandboxMappings) maps a user name to that user's roots; the entry of
// the empty name is the default mapping every user without an entry of its own receives,
// personalised with the user's account name. A mapping without roots means "not sandboxed".
//
// JSON forms:
//   path specification  "<path>"                                   a File root without share
//                       {"type":"File","shareName","userName","password","path"}
//                       {"type":"S3","scheme","bucketName","region","endpointOverride",
//                        "accessKeyId","secretKey","sessionToken","proxyScheme","proxyHost",
//                        "proxyPort","proxyUserName","proxyPassword","verifySSL","caPath",
//                        "caFile","path","useVirtualAdressing"}
//   table               {"<user>": {"<root>": <spec>, ...} | false, ...}
//   API request         {"userName": "<user>", "sandboxRoots": {...} | false}
// Credentials ("password", "secretKey", "sessionToken", "proxyPassword") are never written in
// the clear: the state file gets their at-rest text, API answers get MASKED_SECRET.
//
// Thread safety: the table's operations take its lock for their whole run; the value types
// are plain values used by one thread at a time.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <unordered_map>

#include <boost/filesystem/path.hpp>

#include "arch/jsonnode.h"
#include "arch/thread.h"
#include "arch/types.h"

namespace w4::json {
class Writer;
}

namespace vq {

enum PathType : u32 {
    PathType_File = 0,
    PathType_S3 = 1,
};

// What a credential looks like in an API answer; set back in a request it keeps the stored one.
constexpr const char* MASKED_SECRET = "********";

// How an S3 root's client is built; read by the cloud storage layer.
struct S3Settings {
    std::string scheme;
    std::string bucketName;
    std::string region;
    std::string endpointOverride;
    bool useVirtualAdressing = true;
    std::string accessKeyId;
    std::string secretKey;
    std::string sessionToken;
    std::string proxyScheme;
    std::string proxyHost;
    u16 proxyPort = 0;
    std::string proxyUserName;
    std::string proxyPassword;
    bool verifySSL = true;
    std::string caPath;
    std::string caFile;

    bool operator==(const S3Settings&) const = default;
};

// One root's location. File: `path` is a directory; `shareName` (with `userName`/`password`)
// names the network share it must lie on. S3: `path` is the key prefix, root-relative ("/a/b"),
// empty for the whole bucket, and `s3` says where the bucket is.
struct PathSpecification {
    u32 type = PathType_File;
    std::string shareName;
    std::string userName;
    std::string password;
    std::string path;
    S3Settings s3;

    bool operator==(const PathSpecification&) const = default;

    // The File specification of a directory.
    static PathSpecification file(const std::string& dir);

    // Writes the JSON form. sealSecrets true (state file): each non-empty credential as its
    // at-rest text; a credential that cannot be sealed is written empty and logged. False (API
    // answers): each non-empty credential as MASKED_SECRET.
    static void write(w4::json::Writer& writer, const PathSpecification& spec, bool sealSecrets);
    // Reads the JSON form into out; a sealed credential is opened, any other value kept as it
    // is. Errors are logged and, on a throwing node, thrown; false after an error.
    [[nodiscard]] static bool parse(const w4::JsonNode& node, PathSpecification& out);
};

// A user's mapping: its roots by root name (byte order). No roots: not sandboxed.
struct SandboxMapping {
    std::string name;
    std::map<std::string, PathSpecification> roots;
};

// Canonical forms learnt while resolving (key: the path as asked, value: its canonical form).
struct PathHash {
    size_t operator()(const boost::filesystem::path& p) const;
};
struct CanonicalPathCache
    : std::unordered_map<boost::filesystem::path, boost::filesystem::path, PathHash> {};

// One root of one logged-on user: its specification and, once resolved at logon, where it is.
// For a File root resolvedPath is the directory's canonical path; for an S3 root the normal
// form of the key prefix.
struct SandboxRoot {
    PathSpecification spec;
    boost::filesystem::path resolvedPath;
    bool resolved = false;
    std::string errorText;
    CanonicalPathCache cache;

    SandboxRoot() = default;
    explicit SandboxRoot(const PathSpecification& s) : spec(s) {}
};

// a-z, A-Z, 0-9, '-' and '_': the characters of a root name.
bool isSandboxNameChar(char c);

// The process-wide table of sandbox mappings. Every operation holds the table lock for its
// whole run, except eraseUser and setDefault, whose callers hold lock() (setDefault is also
// called at start-up before other threads use the table).
class SandboxMappings {
public:
    using Table = std::map<std::string, SandboxMapping>;

    // Validates and stores one mapping, replacing the user's previous one. A credential equal
    // to MASKED_SECRET takes the secret of the stored root of the same name and type (refused
    // when there is none). On refusal *error (may be null) gets the reason; the table is kept.
    // A stored mapping drops the cached logons of its account (every one for the default).
    [[nodiscard]] static bool set(const SandboxMapping& mapping, std::string* error);

    // The mapping that applies to accountName (the canonical account name from NSS): its own
    // entry, else the default mapping personalised for it, else no roots. False, with *error,
    // when personalising would substitute a name that is ".", "..", or holds '/' or NUL.
    [[nodiscard]] static bool lookup(const std::string& accountName, SandboxMapping* out,
                                     std::string* error = nullptr);

    // Expands %u (user part), %d (domain part, "no_domain" when none), %f (the whole name) and
    // %% in the paths of the File roots of `mapping`, for mapping.name. False, with *error and
    // the mapping unchanged, when a substituted value is ".", "..", or holds '/' or NUL.
    [[nodiscard]] static bool personalize(SandboxMapping& mapping, std::string* error = nullptr);

    // Installs dir as the launch default: the default mapping becomes the one root "" -> dir.
    // An empty dir changes nothing. Takes no lock (see the class comment).
    static void setDefault(const std::string& dir);
    // The launch default directory; empty when none was given. Takes the lock: not for
    // callers that hold lock().
    static std::string launchSandboxDir();

    // A copy of the table under the lock. withoutLaunchDefault drops the launch root from the
    // default mapping (and the default mapping when nothing else is left), for the state file.
    static void copy(Table& out, bool withoutLaunchDefault);

    // Removes one user's entry; the caller holds lock(). Returns the count removed.
    static size_t eraseUser(const std::string& userName);
    // The whole delete: under the lock erase the entry and, for the default mapping while a
    // launch default is set, install the launch default again. Returns the count removed; a
    // removal drops cached logons as set() does.
    static size_t deleteMapping(const std::string& userName);
    static w4::Mutex& lock();

    // The table's JSON form; sealSecrets as in PathSpecification::write.
    static void write(w4::json::Writer& writer, const Table& table, bool sealSecrets);
    // Reads the table's JSON form into out (emptied first). The first error ends the reading
    // (false); out keeps the entries read before it.
    [[nodiscard]] static bool parseAll(const w4::JsonNode& node, Table& out);
    // Reads an API request {"userName", "sandboxRoots"} into out; false after an error.
    [[nodiscard]] static bool parseSandboxRoots(const w4::JsonNode& request, SandboxMapping& out);

    // Tests only: empties the table and forgets the launch default.
    static void resetForTest();
};

} // namespace vq

template <>
void w4::JsonNode::store<vq::PathSpecification>(vq::PathSpecification& out) const;
