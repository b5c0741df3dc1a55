/*
 * Keeps the process-wide table that says which directories or S3 prefixes confine each user, and
 * converts it from and to JSON. Requests and saved tables are parsed into plain values; set()
 * checks a mapping, fills in masked credentials and stores it, and lookup() later hands out a
 * user's own entry or the default one with the account name filled in. The table and the launch
 * directory share one lock, and cached logons are dropped after it is released. setDefault() and
 * eraseUser() take no lock, so that is up to their callers.
 */
#include "server/users/sandbox.h"

#include <functional>

#include <boost/filesystem/path.hpp>

#include "arch/jsonwriter.h"
#include "arch/log.h"
#include "server/users/atrest.h"
#include "server/users/pathresolution.h"
#include "server/users/user.h"

namespace vq {

namespace {

// Guards the table and sLaunchSandboxDir together, since set(), copy() and deleteMapping() need a
// matching view of both.
w4::Mutex sMappingsLock;
SandboxMappings::Table sSandboxMappings;
// Empty means that no launch default is set.
std::string sLaunchSandboxDir;

// Logs the message and, on a throwing node, throws it.
void reportSandboxSpecError(const w4::JsonNode& node, const std::string& message) {
    // On a node that does not throw, this returns normally, so callers must still return false
    // themselves.
    node.raiseError(message, w4::JsonNode::Runtime);
}

// Tests the tag before reading the value, so the string "false" is not taken for the literal.
bool isFalse(const w4::JsonNode& node) {
    return node.isScalar() && node.scalarTag() == w4::JsonNode::Bool && !node.boolValue();
}

// Chooses the text written for a credential. An empty one stays empty in both modes, so a reader
// can tell "none set" from a hidden one.
std::string secretText(const std::string& value, bool seal) {
    if (value.empty())
        return value;
    if (!seal)
        return MASKED_SECRET;
    std::string sealed;
    if (encryptAtRest(value, sealed))
        return sealed;
    // The empty result keeps the clear text out of the output. The secret in memory is untouched,
    // but it will be missing when the written form is read back.
    QV_LOG_ERROR("Cannot seal a stored secret: the at-rest keys are not loaded; it is not saved.");
    return std::string();
}

// Replaces the value only when decryption succeeds, so a credential given in clear text stays as
// it is.
void openSecret(std::string& value) {
    std::string plain;
    if (!value.empty() && decryptAtRest(value, plain))
        value.swap(plain);
}

// The constant false lets a caller report and leave in one `return refuse(...)`.
bool refuse(std::string* error, const std::string& message) {
    if (error)
        *error = message;
    return false;
}

// Puts the stored secret in place of each MASKED_SECRET of `mapping`; the caller holds the lock.
[[nodiscard]] bool keepStoredSecrets(SandboxMapping& mapping, std::string* error) {
    const SandboxMapping* stored = nullptr;
    auto it = sSandboxMappings.find(mapping.name);
    if (it != sSandboxMappings.end())
        stored = &it->second;
    for (auto& root : mapping.roots) {
        const std::string& rootName = root.first;
        PathSpecification& spec = root.second;
        const PathSpecification* old = nullptr;
        if (stored) {
            auto r = stored->roots.find(rootName);
            // A root that changed its type counts as new, so a masked secret in it is refused
            // instead of being filled from a root of another kind.
            if (r != stored->roots.end() && r->second.type == spec.type)
                old = &r->second;
        }
        // Lets any value but the mask through, including an empty one, which clears the stored
        // secret. With "abc" stored, a field of "********" becomes "abc".
        auto keep = [&](std::string& field, const std::string* oldField) {
            if (field != MASKED_SECRET)
                return true;
            if (!oldField)
                return refuse(error, "Cannot set sandbox mapping: no stored secret to keep for "
                                     "sandbox " + rootName + ".");
            field = *oldField;
            return true;
        };
        // A refusal may leave earlier fields already filled in. set() passes its own copy, so the
        // table does not see a half-changed mapping.
        if (!keep(spec.password, old ? &old->password : nullptr) ||
            !keep(spec.s3.secretKey, old ? &old->s3.secretKey : nullptr) ||
            !keep(spec.s3.sessionToken, old ? &old->s3.sessionToken : nullptr) ||
            !keep(spec.s3.proxyPassword, old ? &old->s3.proxyPassword : nullptr))
            return false;
    }
    return true;
}

// Judges the mapping by itself, without the table, so set() can call it before taking the lock.
// Masked secrets are not yet replaced at this point: a secretKey of MASKED_SECRET counts as
// present and is resolved later by keepStoredSecrets().
[[nodiscard]] bool validateMapping(const SandboxMapping& mapping, std::string* error) {
    for (const auto& [rootName, spec] : mapping.roots) {
        // The empty root name has no characters to test and passes; the launch default is stored
        // under that name.
        for (char c : rootName)
            if (!isSandboxNameChar(c))
                return refuse(error, "Cannot set sandbox mapping: sandbox name can only contain "
                                     "letters, numbers, - or _");
        if (spec.type == PathType_S3) {
            if (spec.s3.bucketName.empty())
                return refuse(error,
                              "Cannot add sandbox mapping: S3 bucket name cannot be empty.");
            if (spec.s3.accessKeyId.empty() || spec.s3.secretKey.empty())
                return refuse(error, "Cannot add sandbox mapping: S3 credentials required.");
            if (!normalizeSandboxRelativePath(boost::filesystem::path(spec.path), nullptr))
                return refuse(error, "Sandbox directory must be an absolute path.");
        } else if (spec.path.empty()) {
            return refuse(error, "Cannot set sandbox mapping: sandbox path cannot be empty.");
        }
    }
    return true;
}

// A value substituted into a root path must not become or split a path element of its own.
bool safeSubstitute(const std::string& value) {
    // With the path "/home/%u", a user part of ".." would give "/home/..", which is "/", and "a/b"
    // would add a level. A NUL would end the path early in system calls that take C strings.
    return value != "." && value != ".." && value.find('/') == std::string::npos &&
           value.find('\0') == std::string::npos;
}

} // namespace

size_t PathHash::operator()(const boost::filesystem::path& p) const {
    // Hashes the path as spelled, so "/a/b" and "/a/./b" are separate cache keys. native() is a
    // std::string on POSIX systems, which this hash relies on.
    return std::hash<std::string>()(p.native());
}

// Spells the ranges out, so the answer does not change with the locale.
bool isSandboxNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
}

PathSpecification PathSpecification::file(const std::string& dir) {
    PathSpecification spec;
    spec.path = dir;
    return spec;
}

void PathSpecification::write(w4::json::Writer& w, const PathSpecification& spec,
                              bool sealSecrets) {
    using namespace w4::json;
    if (spec.type == PathType_S3) {
        const S3Settings& s = spec.s3;
        // These keys must match the ones parse() reads letter for letter, "useVirtualAdressing"
        // included; a key renamed on one side only would lose its setting on the next load.
        w << StartObject << "type" << "S3" << "scheme" << s.scheme << "bucketName"
          << s.bucketName << "region" << s.region << "endpointOverride" << s.endpointOverride
          << "accessKeyId" << s.accessKeyId << "secretKey" << secretText(s.secretKey, sealSecrets)
          << "sessionToken" << secretText(s.sessionToken, sealSecrets) << "proxyScheme"
          << s.proxyScheme << "proxyHost" << s.proxyHost << "proxyPort"
          << static_cast<unsigned>(s.proxyPort) << "proxyUserName" << s.proxyUserName
          << "proxyPassword" << secretText(s.proxyPassword, sealSecrets) << "verifySSL"
          << s.verifySSL << "caPath" << s.caPath << "caFile" << s.caFile << "path" << spec.path
          << "useVirtualAdressing" << s.useVirtualAdressing << EndObject;
        return;
    }
    // Without a share the bare path string is enough: parse() turns it back into a File root, and
    // it refuses userName or password without a share name.
    if (spec.shareName.empty()) {
        w << spec.path;
        return;
    }
    w << StartObject << "type" << "File" << "shareName" << spec.shareName << "userName"
      << spec.userName << "password" << secretText(spec.password, sealSecrets) << "path"
      << spec.path << EndObject;
}

bool PathSpecification::parse(const w4::JsonNode& node, PathSpecification& out) {
    if (node.isScalar()) {
        if (node.scalarTag() != w4::JsonNode::String) {
            reportSandboxSpecError(node, "Invalid path specification: path names must be strings.");
            return false;
        }
        out = file(node.string());
        return true;
    }
    if (!node.isMapping()) {
        reportSandboxSpecError(node, "Invalid path specification: unknown path format.");
        return false;
    }
    std::string type;
    if (!node.getRequired<std::string>("type", type))
        return false;
    if (type == "S3") {
        // Resets out only once the type is known, so nothing of an earlier specification, such as
        // a share name, survives in it. A later failure can leave out partly filled, so use it
        // only after true.
        out = PathSpecification();
        out.type = PathType_S3;
        S3Settings& s = out.s3;
        if (!node.getRequired<std::string>("bucketName", s.bucketName) ||
            !node.getRequired<std::string>("accessKeyId", s.accessKeyId) ||
            !node.getRequired<std::string>("secretKey", s.secretKey))
            return false;
        node.get<std::string>("sessionToken", s.sessionToken);
        node.get<std::string>("scheme", s.scheme);
        node.get<std::string>("region", s.region);
        node.get<std::string>("endpointOverride", s.endpointOverride);
        node.get<std::string>("proxyScheme", s.proxyScheme);
        node.get<std::string>("proxyHost", s.proxyHost);
        node.get<u16>("proxyPort", s.proxyPort, w4::JsonNode::Limits<u16>{0, 65535, false});
        node.get<std::string>("proxyUserName", s.proxyUserName);
        node.get<std::string>("proxyPassword", s.proxyPassword);
        node.get<bool>("verifySSL", s.verifySSL);
        node.get<std::string>("caPath", s.caPath);
        node.get<std::string>("caFile", s.caFile);
        node.get<std::string>("path", out.path);
        node.get<bool>("useVirtualAdressing", s.useVirtualAdressing);
        // Opened after all fields are read, because the same form serves both sealed text from the
        // state file and clear text from a request.
        openSecret(s.secretKey);
        openSecret(s.sessionToken);
        openSecret(s.proxyPassword);
        return true;
    }
    if (type == "File") {
        out = PathSpecification();
        if (!node.getRequired<std::string>("path", out.path))
            return false;
        node.get<std::string>("shareName", out.shareName);
        const bool hasUser = node.get<std::string>("userName", out.userName);
        const bool hasPassword = node.get<std::string>("password", out.password);
        if (out.shareName.empty() && (hasUser || hasPassword)) {
            reportSandboxSpecError(node, "Invalid path specification: userName and password only "
                                         "permitted with a share name.");
            return false;
        }
        openSecret(out.password);
        return true;
    }
    reportSandboxSpecError(node, "Invalid path specification: unknown path type.");
    return false;
}

// Checks first, then works on a copy under the lock, so a refusal at any step leaves the table as
// it was.
bool SandboxMappings::set(const SandboxMapping& mapping, std::string* error) {
    if (!validateMapping(mapping, error))
        return false;
    SandboxMapping stored = mapping;
    {
        w4::MutexLock lock(sMappingsLock);
        if (!keepStoredSecrets(stored, error))
            return false;
        // While a launch directory is set, root "" of the default mapping is fixed to it. With
        // "/srv" at launch, a request for {"": "/other"} is refused, while {"docs": "/d"} is
        // stored with both "docs" and "" -> "/srv".
        if (!sLaunchSandboxDir.empty() && stored.name.empty()) {
            const PathSpecification launch = PathSpecification::file(sLaunchSandboxDir);
            auto it = stored.roots.find(std::string());
            if (it != stored.roots.end() && !(it->second == launch))
                return refuse(error, "Cannot set sandbox mapping: default system sandbox cannot "
                                     "be changed since it was set at launch.");
            stored.roots[std::string()] = launch;
        }
        // Replaces the whole entry; roots missing from the new mapping are gone. `stored` is moved
        // from here, so the code below uses mapping.name.
        sSandboxMappings[stored.name] = std::move(stored);
    }
    // A cached logon carries the roots it was made with; outside the lock, as the drop looks
    // the account up.
    LogonCache::invalidate(mapping.name);
    return true;
}

bool SandboxMappings::lookup(const std::string& accountName, SandboxMapping* out,
                             std::string* error) {
    SandboxMapping mapping;
    {
        w4::MutexLock lock(sMappingsLock);
        auto it = sSandboxMappings.find(accountName);
        // An own entry wins even when it has no roots, which exempts that user from the default.
        // Its paths are returned as stored, without expanding %u and the like.
        if (it != sSandboxMappings.end()) {
            *out = it->second;
            return true;
        }
        auto def = sSandboxMappings.find(std::string());
        if (def == sSandboxMappings.end() || def->second.roots.empty()) {
            *out = SandboxMapping{accountName, {}};
            return true;
        }
        mapping = def->second;
    }
    // The default was copied under the lock, so the expansion runs without holding it and leaves
    // the shared entry unexpanded for the next user. *out is written only if it succeeds.
    mapping.name = accountName;
    if (!personalize(mapping, error))
        return false;
    *out = std::move(mapping);
    return true;
}

bool SandboxMappings::personalize(SandboxMapping& mapping, std::string* error) {
    const std::string& full = mapping.name;
    std::string user = full;
    std::string domain = "no_domain";
    // '@' is tried before the backslash, and the first one found splits the name: "ann@corp" and
    // "corp\ann" both give user "ann" and domain "corp".
    size_t at = full.find('@');
    size_t backslash = full.find('\\');
    if (at != std::string::npos) {
        user = full.substr(0, at);
        domain = full.substr(at + 1);
    } else if (backslash != std::string::npos) {
        domain = full.substr(0, backslash);
        user = full.substr(backslash + 1);
    }
    // Works on a copy, so that a refusal at a later root leaves the mapping unchanged.
    std::map<std::string, PathSpecification> roots = mapping.roots;
    for (auto& [rootName, spec] : roots) {
        if (spec.type != PathType_File)
            continue;
        const std::string& in = spec.path;
        std::string result;
        for (size_t i = 0; i < in.size(); ++i) {
            // A '%' at the very end has no letter after it and is copied as it stands.
            if (in[i] != '%' || i + 1 == in.size()) {
                result += in[i];
                continue;
            }
            const std::string* value = nullptr;
            switch (in[i + 1]) {
            case 'u': value = &user; break;
            case 'd': value = &domain; break;
            case 'f': value = &full; break;
            // Skips the second '%', so "%%u" yields the literal text "%u" and is not expanded.
            case '%':
                result += '%';
                ++i;
                continue;
            // Keeps an unknown sequence: "%x" gives '%' now, and the next round copies the 'x'.
            default:
                result += '%';
                continue;
            }
            if (!safeSubstitute(*value))
                return refuse(error, "Cannot personalise sandbox " + rootName + " for user " +
                                         full + ": the name cannot be part of a path.");
            result += *value;
            ++i;
        }
        // Assigned only after the scan, because `in` refers to this same string. Inserted names
        // are not scanned again, so a '%' within a name stays literal.
        spec.path = std::move(result);
    }
    mapping.roots = std::move(roots);
    return true;
}

// Replaces the entire default mapping, so any other roots in it are dropped. It must not lock,
// because deleteMapping() calls it with the lock held.
void SandboxMappings::setDefault(const std::string& dir) {
    if (dir.empty())
        return;
    SandboxMapping mapping;
    mapping.roots[std::string()] = PathSpecification::file(dir);
    sSandboxMappings[std::string()] = std::move(mapping);
    sLaunchSandboxDir = dir;
}

std::string SandboxMappings::launchSandboxDir() {
    w4::MutexLock lock(sMappingsLock);
    return sLaunchSandboxDir;
}

void SandboxMappings::copy(Table& out, bool withoutLaunchDefault) {
    w4::MutexLock lock(sMappingsLock);
    out = sSandboxMappings;
    if (!withoutLaunchDefault || sLaunchSandboxDir.empty())
        return;
    auto def = out.find(std::string());
    if (def == out.end())
        return;
    // Changes only the copy. A default of {"": "/srv", "docs": "/d"} is handed out as {"docs":
    // "/d"}, and one holding just the launch root disappears.
    def->second.roots.erase(std::string());
    if (def->second.roots.empty())
        out.erase(def);
}

size_t SandboxMappings::eraseUser(const std::string& userName) {
    return sSandboxMappings.erase(userName);
}

size_t SandboxMappings::deleteMapping(const std::string& userName) {
    size_t n;
    {
        w4::MutexLock lock(sMappingsLock);
        // Counted before the launch default is put back, so deleting the default mapping reports 1
        // although an entry exists again afterwards.
        n = eraseUser(userName);
        if (userName.empty() && !sLaunchSandboxDir.empty())
            setDefault(sLaunchSandboxDir);
    }
    if (n != 0)
        LogonCache::invalidate(userName);
    return n;
}

// For callers of eraseUser() and setDefault(), which expect the lock to be held already.
w4::Mutex& SandboxMappings::lock() { return sMappingsLock; }

void SandboxMappings::write(w4::json::Writer& w, const Table& table, bool sealSecrets) {
    using namespace w4::json;
    w << StartObject;
    for (const auto& [name, mapping] : table) {
        w << name;
        // A user without roots is written as false because parseAll() rejects an empty object;
        // false reads back as a mapping without roots.
        if (mapping.roots.empty()) {
            w << false;
            continue;
        }
        w << StartObject;
        for (const auto& [rootName, spec] : mapping.roots) {
            w << rootName;
            PathSpecification::write(w, spec, sealSecrets);
        }
        w << EndObject;
    }
    w << EndObject;
}

namespace {

// Stops at the first bad root, leaving the earlier ones in out; both callers then return false.
[[nodiscard]] bool parseRoots(const w4::JsonNode& node,
                              std::map<std::string, PathSpecification>& out) {
    out.clear();
    for (const auto& [rootName, child] : node.keys()) {
        PathSpecification spec;
        if (!PathSpecification::parse(*child, spec))
            return false;
        out.emplace(rootName, std::move(spec));
    }
    return true;
}

} // namespace

bool SandboxMappings::parseAll(const w4::JsonNode& node, Table& out) {
    out.clear();
    if (!node.isMapping()) {
        reportSandboxSpecError(node, "Invalid sandbox mappings specification: must by a mapping.");
        return false;
    }
    for (const auto& [name, value] : node.keys()) {
        SandboxMapping mapping{name, {}};
        if (value->isMapping()) {
            // An empty object is an error rather than "not sandboxed", which has to be stated with
            // false.
            if (value->keys().empty()) {
                reportSandboxSpecError(*value, "Sandbox mapping cannot be empty.");
                return false;
            }
            if (!parseRoots(*value, mapping.roots))
                return false;
        } else if (!isFalse(*value)) {
            reportSandboxSpecError(*value, "Sandbox mapping be a mapping or false.");
            return false;
        }
        // Reached only when all of this user's roots were read, so out does not receive a mapping
        // cut short by an error.
        out.emplace(name, std::move(mapping));
    }
    return true;
}

// Only reads the request; the name rules and masked secrets are dealt with when the result goes to
// set().
bool SandboxMappings::parseSandboxRoots(const w4::JsonNode& request, SandboxMapping& out) {
    out = SandboxMapping();
    if (!request.getRequired<std::string>("userName", out.name))
        return false;
    const w4::JsonNode* roots = request.find("sandboxRoots");
    if (!roots) {
        reportSandboxSpecError(request, "Required key not found: sandboxRoots");
        return false;
    }
    // Leaves out with the user name and no roots, which means not sandboxed. A missing key is an
    // error above, so a request cannot lift the sandbox by omission.
    if (isFalse(*roots))
        return true;
    if (roots->isMapping()) {
        if (roots->keys().empty()) {
            reportSandboxSpecError(*roots, "Key must not be an empty mapping: sandboxRoots");
            return false;
        }
        return parseRoots(*roots, out.roots);
    }
    reportSandboxSpecError(*roots, "Key must be a mapping or false: sandboxRoots");
    return false;
}

void SandboxMappings::resetForTest() {
    w4::MutexLock lock(sMappingsLock);
    sSandboxMappings.clear();
    sLaunchSandboxDir.clear();
}

} // namespace vq

// Stands outside vq because a member template must be specialised in a namespace that encloses its
// class. The result of parse() is dropped because store() returns nothing.
template <>
void w4::JsonNode::store<vq::PathSpecification>(vq::PathSpecification& out) const {
    // As every store: the error is logged (thrown on a throwing tree) and the value kept.
    (void)vq::PathSpecification::parse(*this, out);
}
