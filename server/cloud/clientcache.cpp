/*
 * Hands out shared S3 clients by configuration and drops those no longer used. A lookup hashes the
 * settings, searches that hash's list for equal settings, and builds a client only when none
 * matches. A handle that lets go of the last outside reference records its hash as a purge
 * candidate, and a later purge rechecks the reference counts before it destroys anything. The
 * table, the candidates and the user-agent text share one mutex, which a releasing handle may
 * take, so no handle may be released while that mutex is held.
 */
#include "server/cloud/clientcache.h"

#include <list>
#include <unordered_map>
#include <unordered_set>

#include "arch/fnv1a.h"
#include "arch/thread.h"

namespace vq::s3 {

namespace {

// Keeps the settings beside the client because the hash alone does not prove that two
// configurations are equal.
struct CachedClient {
    S3Settings settings;
    std::shared_ptr<const Client> client;
};

// Process-wide; never destroyed, so handles released during exit still find it.
struct CacheState {
    w4::Mutex mutex;
    std::unordered_map<u64, std::list<CachedClient>> table;
    // Hashes, not clients: an entry may be stale or its client back in use, so the purge decides
    // by reference count.
    std::unordered_set<u64> purgeCandidates;
    std::string userAgent;
};

CacheState& state() {
    static CacheState* s = new CacheState;
    return *s;
}

} // namespace

// The source is left without a client, so its destructor marks nothing.
ClientHandle::ClientHandle(ClientHandle&& other) noexcept
    : client(std::move(other.client)), configHash(other.configHash) {}

ClientHandle& ClientHandle::operator=(const ClientHandle& other) {
    // Without this test, self-assignment would release the client before copying it.
    if (this != &other) {
        release();
        client = other.client;
        configHash = other.configHash;
    }
    return *this;
}

ClientHandle& ClientHandle::operator=(ClientHandle&& other) noexcept {
    if (this != &other) {
        release();
        client = std::move(other.client);
        configHash = other.configHash;
    }
    return *this;
}

ClientHandle::~ClientHandle() { release(); }

void ClientHandle::release() {
    if (!client)
        return;
    // Counted after letting go: two handles released at once could otherwise both see the
    // other's reference and neither mark the client, which would then never be purged.
    const std::weak_ptr<const Client> released = client;
    client.reset();
    // 1 means that the table alone is left. 0 means the client is gone, as after clear(); the hash
    // is then a stale candidate that the purge skips.
    if (released.use_count() <= 1) {
        CacheState& s = state();
        w4::MutexLock lock(s.mutex);
        s.purgeCandidates.insert(configHash);
    }
}

ClientHandle ClientCache::get(const S3Settings& settings) {
    const u64 hash = hashS3Settings(settings);
    CacheState& s = state();
    w4::MutexLock lock(s.mutex);
    // Creates an empty list for a new hash, which the push_back below fills.
    std::list<CachedClient>& entries = s.table[hash];
    for (const CachedClient& entry : entries)
        if (sameClientSettings(entry.settings, settings))
            return ClientHandle(entry.client, hash);
    ClientConfiguration config;
    Credentials credentials;
    applyS3Settings(settings, config, credentials);
    // The agent text is not part of the hash, so clients already cached keep the text they were
    // built with.
    config.userAgent = s.userAgent;
    auto client = std::make_shared<const Client>(std::move(config), std::move(credentials));
    entries.push_back(CachedClient{settings, client});
    return ClientHandle(std::move(client), hash);
}

void ClientCache::purgeUnused() {
    CacheState& s = state();
    w4::MutexLock lock(s.mutex);
    for (u64 hash : s.purgeCandidates) {
        auto it = s.table.find(hash);
        if (it == s.table.end())
            continue;
        // A count of 1 cannot rise here: a new reference to a client held by the table alone comes
        // from get(), which needs this mutex.
        it->second.remove_if([](const CachedClient& e) { return e.client.use_count() <= 1; });
        if (it->second.empty())
            s.table.erase(it);
    }
    s.purgeCandidates.clear();
}

void ClientCache::clear() {
    CacheState& s = state();
    w4::MutexLock lock(s.mutex);
    s.table.clear();
}

void ClientCache::setUserAgent(const std::string& text) {
    CacheState& s = state();
    w4::MutexLock lock(s.mutex);
    // A longer text is cut, not refused.
    s.userAgent = text.substr(0, MAX_USER_AGENT);
}

std::string ClientCache::userAgent() {
    CacheState& s = state();
    w4::MutexLock lock(s.mutex);
    return s.userAgent;
}

size_t ClientCache::clientCount() {
    CacheState& s = state();
    w4::MutexLock lock(s.mutex);
    size_t n = 0;
    for (const auto& [hash, entries] : s.table)
        n += entries.size();
    return n;
}

size_t ClientCache::purgeCandidateCount() {
    CacheState& s = state();
    w4::MutexLock lock(s.mutex);
    return s.purgeCandidates.size();
}

// The texts are chained without separators, so scheme "ab" with region "c" hashes like "a" with
// "bc"; sameClientSettings tells such pairs apart.
u64 hashS3Settings(const S3Settings& s) {
    u64 h = w4::kFnv1a64OffsetBasis;
    for (const std::string* text : {&s.scheme, &s.region, &s.endpointOverride, &s.proxyScheme,
                                    &s.proxyHost, &s.proxyUserName, &s.proxyPassword})
        h = w4::fnv1a64(*text, h);
    h = w4::fnv1a64(s.verifySSL ? "verify" : "no verify", h);
    for (const std::string* text : {&s.caPath, &s.caFile, &s.accessKeyId, &s.secretKey,
                                    &s.sessionToken})
        h = w4::fnv1a64(*text, h);
    h = w4::fnv1a64(s.useVirtualAdressing ? "virtualAddressing" : "no virtualAddressing", h);
    // The port last, as two bytes: settings that differ only in it never share a client.
    const char port[2] = {static_cast<char>(s.proxyPort >> 8), static_cast<char>(s.proxyPort)};
    // High byte first: port 8080 (0x1F90) goes in as 0x1F, 0x90.
    return w4::fnv1a64(std::string_view(port, 2), h);
}

// A new setting that affects the client must be compared here, or two configurations with the same
// hash would share one client.
bool sameClientSettings(const S3Settings& a, const S3Settings& b) {
    return a.scheme == b.scheme && a.region == b.region &&
           a.endpointOverride == b.endpointOverride && a.proxyScheme == b.proxyScheme &&
           a.proxyHost == b.proxyHost && a.proxyPort == b.proxyPort &&
           a.proxyUserName == b.proxyUserName && a.proxyPassword == b.proxyPassword &&
           a.verifySSL == b.verifySSL && a.caPath == b.caPath && a.caFile == b.caFile &&
           a.accessKeyId == b.accessKeyId && a.secretKey == b.secretKey &&
           a.sessionToken == b.sessionToken && a.useVirtualAdressing == b.useVirtualAdressing;
}

void applyS3Settings(const S3Settings& s, ClientConfiguration& config, Credentials& credentials) {
    auto setIfAny = [](std::string& target, const std::string& value) {
        if (!value.empty())
            target = value;
    };
    setIfAny(config.scheme, s.scheme);
    setIfAny(config.region, s.region);
    setIfAny(config.endpointOverride, s.endpointOverride);
    setIfAny(config.proxyScheme, s.proxyScheme);
    setIfAny(config.proxyHost, s.proxyHost);
    // Port and switches have no "empty" value, so they are always taken over, a port of 0
    // included.
    config.proxyPort = s.proxyPort;
    setIfAny(config.proxyUserName, s.proxyUserName);
    setIfAny(config.proxyPassword, s.proxyPassword);
    config.verifySSL = s.verifySSL;
    setIfAny(config.caPath, s.caPath);
    setIfAny(config.caFile, s.caFile);
    config.useVirtualAddressing = s.useVirtualAdressing;
    // Fixed for every client, hence neither hashed nor compared.
    config.maxConnections = 128;
    config.requestTimeoutMs = 60000;
    config.connectTimeoutMs = 30000;
    credentials.accessKeyId = s.accessKeyId;
    credentials.secretKey = s.secretKey;
    credentials.sessionToken = s.sessionToken;
}

vq::Outcome<std::string> objectKeyFor(const ResolvedPath& path) {
    if (!path.root || path.root->spec.type != PathType_S3)
        return vq::Outcome<std::string>("No such file or directory: " + path.resolved.string(),
                                        ErrorType_FileSystemError);
    // Keys are POSIX texts here: a backslash is a character of the key, not a separator.
    std::string key = path.resolved.generic_string();
    // Only one slash goes: "/photos/a.jpg" becomes "photos/a.jpg".
    if (!key.empty() && key[0] == '/')
        key.erase(0, 1);
    // "/." has become "." by now and ends as the empty key, while "/photos/." ends as "photos/".
    if (key == ".")
        key.clear();
    else if (key.size() >= 2 && key.compare(key.size() - 2, 2, "/.") == 0)
        key.pop_back();
    return vq::Outcome<std::string>(std::move(key));
}

} // namespace vq::s3
