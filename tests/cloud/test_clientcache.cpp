// The S3 client cache: which settings share a client, the configuration hash against a Python
// reference, purging, concurrent use, the client configuration and the object keys of paths.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "server/cloud/clientcache.h"
#include "tests/support/testsupport.h"

namespace {

using namespace vq;
using namespace vq::s3;

// Settings that use every field, made distinct per test by `tag`.
S3Settings fullSettings(const std::string& tag)
{
    // Both flags are true and the texts are filled, so clearing a text or flipping a flag is a
    // real change. The tag goes into the access key, which is part of what tells clients apart, so
    // tests with different tags do not meet each other's clients in the shared cache.
    S3Settings s;
    s.scheme = "http";
    s.bucketName = "bucket-one";
    s.region = "eu-central-1";
    s.endpointOverride = "store.example:9000";
    s.useVirtualAdressing = true;
    s.accessKeyId = "AKID-" + tag;
    s.secretKey = "secret";
    s.sessionToken = "token";
    s.proxyScheme = "http";
    s.proxyHost = "proxy.example";
    s.proxyPort = 8080;
    s.proxyUserName = "puser";
    s.proxyPassword = "ppass";
    s.verifySSL = true;
    s.caPath = "/etc/ssl/certs";
    s.caFile = "/etc/ssl/ca.pem";
    return s;
}

// One row changes one field of a copy of the base settings. sameClient is the answer expected from
// the cache, from sameClientSettings and from the hash alike.
struct Variation {
    const char* name;
    std::function<void(S3Settings&)> change;
    bool sameClient;
};

TEST(ClientCacheSharing, OnlyTheBucketMayDifferForOneClient) {
    // One row for each of the sixteen fields that fullSettings fills; a new field needs a value
    // there and a row here. The bucket may differ because it is named with each request, as in
    // headObject, and is not fixed in the client.
    const Variation rows[] = {
        {"bucketName", [](S3Settings& s) { s.bucketName = "bucket-two"; }, true},
        {"verifySSL", [](S3Settings& s) { s.verifySSL = false; }, false},
        {"useVirtualAdressing", [](S3Settings& s) { s.useVirtualAdressing = false; }, false},
        {"proxyPort", [](S3Settings& s) { s.proxyPort = 8081; }, false},
        {"scheme", [](S3Settings& s) { s.scheme = "https"; }, false},
        {"region", [](S3Settings& s) { s.region = "eu-west-1"; }, false},
        {"endpointOverride", [](S3Settings& s) { s.endpointOverride = "other:9000"; }, false},
        {"accessKeyId", [](S3Settings& s) { s.accessKeyId += "x"; }, false},
        {"secretKey", [](S3Settings& s) { s.secretKey = "other"; }, false},
        {"sessionToken", [](S3Settings& s) { s.sessionToken.clear(); }, false},
        {"proxyScheme", [](S3Settings& s) { s.proxyScheme = "https"; }, false},
        {"proxyHost", [](S3Settings& s) { s.proxyHost = "proxy2.example"; }, false},
        {"proxyUserName", [](S3Settings& s) { s.proxyUserName = "other"; }, false},
        {"proxyPassword", [](S3Settings& s) { s.proxyPassword = "other"; }, false},
        {"caPath", [](S3Settings& s) { s.caPath = "/tmp"; }, false},
        {"caFile", [](S3Settings& s) { s.caFile = "/tmp/ca.pem"; }, false},
    };
    for (const Variation& row : rows) {
        SCOPED_TRACE(row.name);
        // The row's name in the tag gives each row a base client of its own, untouched by the rows
        // before.
        const S3Settings base = fullSettings(std::string("sharing-") + row.name);
        S3Settings changed = base;
        row.change(changed);
        // Both handles live to the end of the row. If the first were released early, its client
        // could be destroyed and a new one built at the same address, and comparing pointers would
        // prove nothing.
        const ClientHandle a = ClientCache::get(base);
        const ClientHandle b = ClientCache::get(changed);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a.client == b.client, row.sameClient);
        EXPECT_EQ(sameClientSettings(base, changed), row.sameClient);
        EXPECT_EQ(hashS3Settings(base) == hashS3Settings(changed), row.sameClient);
        // A second request finds the same clients again.
        EXPECT_EQ(ClientCache::get(base).client, a.client);
        EXPECT_EQ(ClientCache::get(changed).client, b.client);
    }
}

// The texts are hashed back to back, so moving bytes from one field into its neighbour gives
// a true collision; the cache must still hand out two clients, each with its own settings.
TEST(ClientCacheSharing, SettingsWithOneHashGetTheirOwnClients) {
    // Idle clients left by earlier tests would be destroyed by the purge below and pull the count
    // under `before`. Starting from an empty cache rules that out.
    ClientCache::clear();
    S3Settings a = fullSettings("collision");
    S3Settings b = a;
    // Region and endpoint are neighbours in the hashed bytes: "eu-west-1" + "store.example:9000"
    // and "eu-west-1store" + ".example:9000" both read "eu-west-1store.example:9000". The other
    // fields are equal, so the whole input is the same.
    a.region = "eu-west-1";
    a.endpointOverride = "store.example:9000";
    b.region = "eu-west-1store";
    b.endpointOverride = ".example:9000";
    ASSERT_EQ(hashS3Settings(a), hashS3Settings(b));
    EXPECT_FALSE(sameClientSettings(a, b));

    const size_t before = ClientCache::clientCount();
    // Weak pointers show whether a client still exists without keeping it alive.
    std::weak_ptr<const Client> weakA, weakB;
    {
        const ClientHandle ha = ClientCache::get(a);
        const ClientHandle hb = ClientCache::get(b);
        EXPECT_NE(ha.client, hb.client);
        EXPECT_EQ(ha.configHash, hb.configHash);
        EXPECT_EQ(ha->configuration().region, "eu-west-1");
        EXPECT_EQ(hb->configuration().region, "eu-west-1store");
        EXPECT_EQ(hb->configuration().endpointOverride, ".example:9000");
        // Asking again for both shows that a lookup compares the settings and does not stop at the
        // first client with a matching hash.
        EXPECT_EQ(ClientCache::get(a).client, ha.client);
        EXPECT_EQ(ClientCache::get(b).client, hb.client);
        EXPECT_EQ(ClientCache::clientCount(), before + 2);
        weakA = ha.client;
        weakB = hb.client;
    }
    // Both handles ended with the block above. One purge has to destroy both clients although they
    // share a hash.
    ClientCache::purgeUnused();
    EXPECT_TRUE(weakA.expired());
    EXPECT_TRUE(weakB.expired());
    EXPECT_EQ(ClientCache::clientCount(), before);
}

// Bytes from 0x80 enter the hash sign-extended; the reference below is written from the
// description of the hash, not from our code.
TEST(ClientCacheHash, MatchesIndependentReference) {
    S3Settings plain;
    S3Settings accented = fullSettings("h\xc3\xa9");
    accented.region = "r\xc3\xa9gion";
    accented.proxyPassword = "\xff\x80\x7f";
    // Two different bytes, 0x12 and 0x34, so that hashing the port in the wrong byte order would
    // show.
    accented.proxyPort = 0x1234;
    S3Settings flags = fullSettings("flags");
    // Both flags off, to reach the "no verify" and "no virtualAddressing" words of the hash input.
    // The port 0xFFFF gives two bytes of 0xFF, which are sign-extended like those of the texts.
    flags.verifySSL = false;
    flags.useVirtualAdressing = false;
    flags.proxyPort = 0xFFFF;
    const std::pair<std::string, const S3Settings*> rows[] = {
        {"plain", &plain}, {"accented", &accented}, {"flags", &flags}};

    // Keys have the form row.field. The script finds the rows by cutting each key at its first
    // dot, so a row name must not contain one.
    std::map<std::string, std::string> in;
    auto text = [](const std::string& s) {
        return qvtest::hex(reinterpret_cast<const u8*>(s.data()), s.size());
    };
    for (const auto& [name, s] : rows) {
        in[name + ".scheme"] = text(s->scheme);
        in[name + ".region"] = text(s->region);
        in[name + ".endpoint"] = text(s->endpointOverride);
        in[name + ".proxyScheme"] = text(s->proxyScheme);
        in[name + ".proxyHost"] = text(s->proxyHost);
        in[name + ".proxyUser"] = text(s->proxyUserName);
        in[name + ".proxyPassword"] = text(s->proxyPassword);
        in[name + ".verify"] = s->verifySSL ? "01" : "00";
        in[name + ".caPath"] = text(s->caPath);
        in[name + ".caFile"] = text(s->caFile);
        in[name + ".key"] = text(s->accessKeyId);
        in[name + ".secret"] = text(s->secretKey);
        in[name + ".token"] = text(s->sessionToken);
        in[name + ".virtual"] = s->useVirtualAdressing ? "01" : "00";
        // High byte first, whatever the byte order of the host: 0x1234 goes in as 12 34.
        const u8 port[2] = {u8(s->proxyPort >> 8), u8(s->proxyPort)};
        in[name + ".port"] = qvtest::hex(port, 2);
    }
    // The script joins the fields without separators, in the order the hash takes them, with the
    // flags as words and the port last. It then runs 64-bit FNV-1a twice: once with bytes from
    // 0x80 widened as signed values, so 0xE9 becomes 0xFFFFFFFFFFFFFFE9, and once with plain
    // bytes. A change to the field order or to the flag words in hashS3Settings has to be made
    // here too.
    const auto out = qvtest::runPythonOnHexLines("", R"PY(
def fnv(data, signed):
    h = 0xcbf29ce484222325
    for b in data:
        if signed and b >= 0x80:
            b |= 0xFFFFFFFFFFFFFF00
        h = ((h ^ b) * 0x100000001b3) % (1 << 64)
    return h
for row in sorted(set(k.split('.')[0] for k in I)):
    f = lambda n: I[row + '.' + n]
    data = (f('scheme') + f('region') + f('endpoint') + f('proxyScheme') + f('proxyHost')
            + f('proxyUser') + f('proxyPassword')
            + (b'verify' if f('verify')[0] else b'no verify')
            + f('caPath') + f('caFile') + f('key') + f('secret') + f('token')
            + (b'virtualAddressing' if f('virtual')[0] else b'no virtualAddressing')
            + f('port'))
    out(row, fnv(data, True).to_bytes(8, 'big'))
    out(row + '.textbook', fnv(data, False).to_bytes(8, 'big'))
)PY",
                                                 in);
    for (const auto& [name, s] : rows) {
        SCOPED_TRACE(name);
        const u64 h = hashS3Settings(*s);
        // Shifts put the highest byte first, to match to_bytes(8, 'big') in the script on a host
        // of either byte order.
        const u8 be[8] = {u8(h >> 56), u8(h >> 48), u8(h >> 40), u8(h >> 32),
                          u8(h >> 24), u8(h >> 16), u8(h >> 8),  u8(h)};
        EXPECT_EQ(qvtest::hex(be, 8), out.at(name));
    }
    // Only the row with high bytes tells the sign-extended hash from the textbook one.
    EXPECT_NE(out.at("accented"), out.at("accented.textbook"));
    EXPECT_EQ(out.at("plain"), out.at("plain.textbook"));
}

TEST(ClientCachePurge, IdleClientGoesAndATakenOneStays) {
    const S3Settings s = fullSettings("purge");
    std::weak_ptr<const Client> weak;
    {
        ClientHandle h = ClientCache::get(s);
        weak = h.client;
        ClientHandle copy = h;  // two handles: letting one go leaves the client in use
        // Assigning an empty handle releases the client held before; from here on only `copy`
        // keeps it in use.
        h = ClientHandle();
        ClientCache::purgeUnused();
        EXPECT_FALSE(weak.expired());
    }
    // The block's end released the last handle, but the client still exists: release only marks
    // it, and the purge destroys it. The check is "at least one" because other tests may have left
    // idle clients in the same cache.
    EXPECT_GE(ClientCache::purgeCandidateCount(), 1u);
    // Taken again before the purge: it survives, and the purge forgets the candidate.
    ClientHandle again = ClientCache::get(s);
    // The cache gives back the marked client itself instead of building another.
    EXPECT_EQ(again.client, weak.lock());
    ClientCache::purgeUnused();
    EXPECT_FALSE(weak.expired());
    // The purge empties the whole list, including the entry of a client that was taken again. That
    // client is marked anew when its last handle goes.
    EXPECT_EQ(ClientCache::purgeCandidateCount(), 0u);
    // Released for good: the next purge destroys it, and a later get builds a new one.
    again = ClientHandle();
    ClientCache::purgeUnused();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(ClientCache::get(s));
}

TEST(ClientCachePurge, ClearLeavesHeldClientsToTheirHandles) {
    const S3Settings s = fullSettings("clear");
    ClientHandle h = ClientCache::get(s);
    const std::weak_ptr<const Client> weak = h.client;
    ClientCache::clear();
    EXPECT_EQ(ClientCache::clientCount(), 0u);
    EXPECT_EQ(h->configuration().endpointOverride, "store.example:9000");
    // A new request now builds a new client; the old one goes with its last handle.
    EXPECT_NE(ClientCache::get(s).client, h.client);
    // No purge is needed this time: clear() dropped the cache's own reference, so the handle was
    // the last owner.
    h = ClientHandle();
    EXPECT_TRUE(weak.expired());
}

// Runs body(i) on `threads` threads released together.
void together(int threads, const std::function<void(int)>& body)
{
    // Each thread counts down once and then spins until the count is 0. Spinning, rather than
    // sleeping on a lock, lets the threads enter body within a very short time of each other,
    // which the race needs.
    std::atomic<int> waiting{threads};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&, i] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
            }
            body(i);
        });
    for (auto& t : pool)
        t.join();
}

TEST(ClientCacheConcurrency, OneNewConfigurationMakesOneClient) {
    const S3Settings s = fullSettings("concurrent-get");
    const size_t before = ClientCache::clientCount();
    std::vector<ClientHandle> handles(8);
    // Each thread writes only its own element, so the vector needs no lock, and the elements are
    // read after the join inside together().
    together(8, [&](int i) { handles[i] = ClientCache::get(s); });
    for (const ClientHandle& h : handles)
        EXPECT_EQ(h.client, handles[0].client);
    // Threads that lose the race must take the winner's client; a second one left in the cache
    // would make this before + 2.
    EXPECT_EQ(ClientCache::clientCount(), before + 1);
}

// The last two handles let go at the same moment must still leave the client marked.
TEST(ClientCacheConcurrency, HandlesReleasedAtOnceLeaveTheClientPurgeable) {
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 3000;
    std::vector<ClientHandle> handles(THREADS);
    // Running totals that are never reset. Round r may start once `started` reaches r * THREADS
    // and is over once `finished` does: with four threads, round 3 starts at 12. Since neither
    // falls back, a slow thread cannot miss its round.
    std::atomic<int> started{0}, finished{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < THREADS; ++i)
        pool.emplace_back([&, i] {
            for (int round = 1; round <= ROUNDS; ++round) {
                while (started.load() < round * THREADS) {
                }
                // The main thread leaves the handles alone until all threads have counted
                // themselves in `finished`, so the two atomics pass the vector back and forth
                // without a lock.
                handles[i] = ClientHandle();
                finished.fetch_add(1);
            }
        });
    int lost = 0;
    for (int round = 1; round <= ROUNDS; ++round) {
        // New settings each round, so a client that survived an earlier round cannot be handed out
        // again and hide the loss.
        const S3Settings s = fullSettings("release-" + std::to_string(round));
        // The handle returned by get() is a temporary that dies at the end of this statement,
        // before the threads are let go. The elements of the vector are then the only handles, and
        // the last release is sure to happen in one of the threads.
        std::fill(handles.begin(), handles.end(), ClientCache::get(s));
        // Taken before the round starts, because afterwards handles[0] is being emptied by its
        // thread.
        const std::weak_ptr<const Client> weak = handles[0].client;
        // Each thread waits for all of this round's increments, so they let go together.
        started.fetch_add(THREADS);
        while (finished.load() < round * THREADS) {
        }
        ClientCache::purgeUnused();
        // Counted and not asserted on the spot: a failed ASSERT would return while the threads can
        // still be joined, and destroying such a std::thread ends the process.
        lost += !weak.expired();
    }
    for (auto& t : pool)
        t.join();
    EXPECT_EQ(lost, 0);
}

// The bytes a client sends first to a listener that hangs up after five.
std::string firstBytesSent(const ClientConfiguration& config, const Credentials& credentials)
{
    // The port in the zeroed address is 0, so the system picks a free one, and getsockname reads
    // back which.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd, 1), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::string got;
    // headObject blocks until the request ends, so the other side needs its own thread. The socket
    // already listens by now, so a client that connects before accept() waits in the queue.
    std::thread server([&] {
        pollfd p{fd, POLLIN, 0};
        // The wait is limited to 30 seconds so that the join below returns even when no connection
        // comes.
        if (poll(&p, 1, 30000) != 1)
            return;  // the client never came: the caller sees nothing sent
        const int c = accept(fd, nullptr, nullptr);
        char buf[5];
        while (c >= 0 && got.size() < sizeof buf) {
            // recv may deliver fewer bytes than asked for, so the loop asks only for the rest:
            // after 2 bytes it asks for 3. Five are enough to hold "HEAD ".
            const ssize_t n = recv(c, buf, sizeof buf - got.size(), 0);
            if (n <= 0)
                break;
            got.append(buf, size_t(n));
        }
        if (c >= 0)
            close(c);
    });
    ClientConfiguration c = config;
    c.endpointOverride = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    // The request is expected to fail, as the listener never answers. The result is used only to
    // explain why nothing was sent.
    const auto r = Client(c, credentials).headObject("bucket", "key");
    // The server thread writes `got` without a lock, so it must have ended before the text is
    // read.
    server.join();
    if (got.empty())
        ADD_FAILURE() << "nothing sent: " << awsErrorText(r.error());
    close(fd);
    return got;
}

TEST(ApplyS3Settings, SchemeTextChoosesPlainHttpOrTls) {
    // The scheme is compared without regard to case or to blanks and tabs around it. Only "http"
    // gives plain text; an empty or unknown scheme gives TLS, and "httpx" shows that a matching
    // beginning is not enough.
    const std::pair<const char*, bool> rows[] = {
        {"http", true}, {"HTTP ", true}, {"Http", true}, {" http\t", true},
        {"", false},    {"https", false}, {"ftp", false}, {"httpx", false},
    };
    for (const auto& [scheme, plain] : rows) {
        SCOPED_TRACE(std::string("scheme '") + scheme + "'");
        S3Settings s;
        s.scheme = scheme;
        s.useVirtualAdressing = false;  // the endpoint is an address
        ClientConfiguration config;
        Credentials credentials;
        applyS3Settings(s, config, credentials);
        const std::string first = firstBytesSent(config, credentials);
        ASSERT_FALSE(first.empty());
        if (plain)
            EXPECT_EQ(first, "HEAD ");
        else
            EXPECT_EQ(first[0], '\x16');  // a TLS handshake record
    }
}

TEST(ApplyS3Settings, EmptyTextsKeepTheDefaults) {
    // The preset texts are unlike any real value, so a field that was overwritten, even by a
    // built-in default, shows up.
    ClientConfiguration preset;
    preset.scheme = "preset-scheme";
    preset.region = "preset-region";
    preset.endpointOverride = "preset-endpoint";
    preset.proxyScheme = "preset-proxy-scheme";
    preset.proxyHost = "preset-proxy";
    preset.proxyUserName = "preset-user";
    preset.proxyPassword = "preset-password";
    preset.caPath = "preset-ca-path";
    preset.caFile = "preset-ca-file";
    S3Settings empty;
    empty.verifySSL = false;
    empty.useVirtualAdressing = false;
    empty.proxyPort = 3128;
    ClientConfiguration config = preset;
    // Old values that must disappear: empty texts in the settings leave the configuration alone
    // but do clear the credentials.
    Credentials credentials{"old-id", "old-secret", "old-token"};
    applyS3Settings(empty, config, credentials);
    EXPECT_EQ(config.scheme, preset.scheme);
    EXPECT_EQ(config.region, preset.region);
    EXPECT_EQ(config.endpointOverride, preset.endpointOverride);
    EXPECT_EQ(config.proxyScheme, preset.proxyScheme);
    EXPECT_EQ(config.proxyHost, preset.proxyHost);
    EXPECT_EQ(config.proxyUserName, preset.proxyUserName);
    EXPECT_EQ(config.proxyPassword, preset.proxyPassword);
    EXPECT_EQ(config.caPath, preset.caPath);
    EXPECT_EQ(config.caFile, preset.caFile);
    // These apply always, and the credentials are copied even when empty.
    EXPECT_EQ(config.proxyPort, 3128u);
    EXPECT_FALSE(config.verifySSL);
    EXPECT_FALSE(config.useVirtualAddressing);
    EXPECT_EQ(config.maxConnections, 128u);
    EXPECT_EQ(config.requestTimeoutMs, 60000u);
    EXPECT_EQ(config.connectTimeoutMs, 30000u);
    EXPECT_TRUE(credentials.accessKeyId.empty() && credentials.secretKey.empty() &&
                credentials.sessionToken.empty());

    // Set texts replace the defaults.
    const S3Settings full = fullSettings("apply");
    // The same configuration is used again, so each text checked below has to replace a preset
    // one.
    applyS3Settings(full, config, credentials);
    EXPECT_EQ(config.scheme, full.scheme);
    EXPECT_EQ(config.region, full.region);
    EXPECT_EQ(config.endpointOverride, full.endpointOverride);
    EXPECT_EQ(config.proxyHost, full.proxyHost);
    EXPECT_EQ(config.caFile, full.caFile);
    EXPECT_EQ(credentials.accessKeyId, "AKID-apply");
    EXPECT_EQ(credentials.sessionToken, "token");
}

TEST(ObjectKeyFor, KeysOfPathsInsideAnS3Root) {
    PathSpecification spec;
    spec.type = PathType_S3;
    spec.s3.bucketName = "bucket";
    const SandboxRoot root(spec);
    // One leading slash goes, and a final "/." loses only its dot, so "/dir/." gives "dir/".
    // Nothing else is tidied up: S3 keys are plain strings, so a backslash, an inner "./" and a
    // closing ".." stay, and "/x/./y/.." gives "x/./y/..".
    const std::pair<const char*, const char*> rows[] = {
        {"/dir/file", "dir/file"}, {"/", ""},          {"/.", ""},
        {"/dir/", "dir/"},         {"/dir/.", "dir/"}, {".", ""},
        {"dir", "dir"},            {"/a\\b", "a\\b"},  {"/x/./y/..", "x/./y/.."},
    };
    for (const auto& [path, key] : rows) {
        SCOPED_TRACE(path);
        ResolvedPath p(path);
        // Set by hand to the same text, so that the rows test how the key is made and not how a
        // path is resolved.
        p.resolved = path;
        p.root = &root;
        const vq::Outcome<std::string> out = objectKeyFor(p);
        ASSERT_TRUE(out.success);
        EXPECT_EQ(out.value, key);
    }
}

TEST(ObjectKeyFor, PathOutsideAnS3RootIsRefused) {
    const SandboxRoot fileRoot(PathSpecification::file("/srv/data"));
    ResolvedPath inFile("/x");
    inFile.resolved = "/srv/data/x";
    inFile.root = &fileRoot;
    ResolvedPath noRoot("/y");
    noRoot.resolved = "/home/u/y";
    // Two ways to be outside S3: a root of the file type, and no root set at all.
    for (const ResolvedPath* p : {&inFile, &noRoot}) {
        const vq::Outcome<std::string> out = objectKeyFor(*p);
        EXPECT_FALSE(out.success);
        // The message names the resolved path, so the first case reports /srv/data/x and not the
        // /x that was asked for.
        EXPECT_EQ(out.message, "No such file or directory: " + p->resolved.string());
        EXPECT_EQ(out.code, 1u);
    }
}

} // namespace
