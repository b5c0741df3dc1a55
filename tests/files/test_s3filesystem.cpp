// File operations on S3 roots against s3rver on 127.0.0.1: listings with a delimiter over
// several levels and pages, stats, the object-or-directory cases, disk usage, markers made by
// mkdir, removal of 2,500 keys, moves of objects and directories, and the refusals. Keys that
// need encoding go through a small proxy in front of s3rver that makes it answer as S3 does
// (url-encoded listings, a copy source decoded in full), which s3rver alone does not.
// The helpers, the copy-part arithmetic and the per-key delete errors are checked on values.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "server/files/s3filesystem.h"
#include "support/childprocess.h"
#include "support/s3rver.h"
#include "support/testsupport.h"
#include "tests/files/tokenshares.h"

namespace vq {
namespace {

using namespace s3file;

// Drives the s3file functions through sandbox roots and then inspects the bucket with a separate
// s3::Client, so results are judged by the keys and bytes in the store rather than by the code
// under test. The fixture starts s3rver on this bucket in a temporary directory, resolves the
// roots and builds the client; a test that needs S3's own answers calls throughProxy, which
// re-points both at a relay in front of the same server. The S3FileSystemText tests need no server
// and compare plain values. Paths such as "sub:/q" become ResolvedPath values through at(), while
// put, get, exists and allKeys take raw keys.
const std::string BUCKET = "qvfs";

// Forwards to s3rver and mends where it differs from S3: it ignores encoding-type=url (the
// proxy encodes the listing's texts and says so), it lists a page's objects in the order of its
// directory walk, "a/b/c" before "a/b" (the proxy sorts them by key), and it decodes the copy
// source with decodeURI, which leaves %2B, %3F, %23 and friends encoded (the proxy hands it a
// source that decodeURI turns back into the key the client encoded). It also reports the keys
// whose last component starts with "locked" as refused in DeleteObjects answers (s3rver
// refuses none; it has deleted them all the same).
const char* const PROXY_SCRIPT = R"PY(
import html, http.client, http.server, re, sys, urllib.parse
UP = int(sys.argv[1])

def as_s3_listing(data, encode):
    s = data.decode()
    blocks = re.findall(r'<Contents>.*?</Contents>', s, flags=re.S)
    if blocks:
        start, end = s.index(blocks[0]), s.rindex(blocks[-1]) + len(blocks[-1])
        key = lambda b: html.unescape(re.search(r'<Key>(.*?)</Key>', b, re.S).group(1)).encode()
        s = s[:start] + ''.join(sorted(blocks, key=key)) + s[end:]
    if encode:
        def enc(m):
            text = urllib.parse.quote_plus(html.unescape(m.group(2)), safe='/')
            return '<%s>%s</%s>' % (m.group(1), text, m.group(1))
        s = re.sub(r'<(Key|Prefix|Delimiter|StartAfter)>(.*?)</\1>', enc, s, flags=re.S)
        s = s.replace('</Name>', '</Name><EncodingType>url</EncodingType>', 1)
    return s.encode()

class Relay(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *args):
        pass
    def relay(self):
        n = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(n) if n else None
        headers = {k: v for k, v in self.headers.items() if k.lower() not in ('expect', 'connection')}
        for k in list(headers):
            if k.lower() == 'x-amz-copy-source':
                headers[k] = urllib.parse.quote(urllib.parse.unquote(headers[k]),
                                                safe="/;,?:@&=+$#-_.!~*'()")
        up = http.client.HTTPConnection('127.0.0.1', UP)
        up.request(self.command, self.path, body=body, headers=headers)
        r = up.getresponse()
        data = r.read()
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query, keep_blank_values=True)
        if self.command == 'POST' and 'delete' in query and b'<DeleteResult' in data:
            data = re.sub(rb'<Deleted><Key>((?:[^<]*/)?locked[^<]*)</Key></Deleted>',
                          rb'<Error><Key>\1</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error>',
                          data)
        if self.command == 'GET' and b'<ListBucketResult' in data:
            data = as_s3_listing(data, query.get('encoding-type') == ['url'])
        self.send_response(r.status)
        for k, v in r.getheaders():
            if k.lower() not in ('content-length', 'transfer-encoding', 'connection'):
                self.send_header(k, v)
        length = r.getheader('Content-Length', '0') if self.command == 'HEAD' else str(len(data))
        self.send_header('Content-Length', length)
        self.end_headers()
        if self.command != 'HEAD':
            self.wfile.write(data)
        up.close()
    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = relay

server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Relay)
server.daemon_threads = True
print('proxy listening on 127.0.0.1:%d' % server.server_address[1], flush=True)
server.serve_forever()
)PY";

// Runs PROXY_SCRIPT as a child process in front of a running s3rver. The relay lives as long as
// this object, and a port of 0 records that it did not come up, so ok() has to be checked before
// endpoint() is used.
class EncodingProxy {
public:
    // Writes script and log into dir, which must therefore outlive the proxy. Nothing is thrown
    // when the child does not start: mPort stays 0 and the log is there for the failure message.
    EncodingProxy(const std::string& dir, int upstreamPort) : mLog(dir + "/proxy.log") {
        const std::string script = dir + "/proxy.py";
        qvtest::writeFile(script, PROXY_SCRIPT);
        // The script binds port 0, so the system picks a free one, and prints it in the line whose
        // beginning is given here. That text has to match the script's print, or the port is not
        // found.
        if (mChild.start({"/usr/bin/python3", script, std::to_string(upstreamPort)}, mLog))
            mPort = mChild.waitForPort("proxy listening on 127.0.0.1:", 60);
    }
    EncodingProxy(const EncodingProxy&) = delete;
    EncodingProxy& operator=(const EncodingProxy&) = delete;

    bool ok() const { return mPort != 0; }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(mPort); }
    const std::string& logPath() const { return mLog; }

private:
    std::string mLog;
    qvtest::ChildProcess mChild;
    int mPort = 0;
};

// Describes the test bucket, or a prefix in it, as a sandbox root. Virtual addressing is off
// because the endpoint is an IP address, which cannot carry the bucket as a host name label; the
// bucket goes into the URL path instead.
PathSpecification s3Root(const std::string& endpoint, const std::string& prefix = "") {
    PathSpecification spec;
    spec.type = PathType_S3;
    spec.path = prefix;
    spec.s3.scheme = "http";
    spec.s3.bucketName = BUCKET;
    spec.s3.endpointOverride = endpoint;
    spec.s3.useVirtualAdressing = false;
    spec.s3.accessKeyId = "S3RVER";
    spec.s3.secretKey = "S3RVER";
    return spec;
}

// Makes n reproducible bytes, NULs and non-ASCII included. i * 131 alone would repeat after 256
// bytes; i / 251 adds one more for each further 251 bytes, so shifted or swapped blocks show up.
// With seed 1, byte 0 is 7, byte 1 is 138 and byte 251 is (32881 + 1 + 7) & 0xFF = 121.
std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char((i * 131 + i / 251 + seed * 7) & 0xFF);
    return s;
}

// Returns a pointer into the listing's own entries, or null without a match, so the listing must
// stay alive and unchanged while the pointer is used.
const FileListing::Entry* find(const FileListing& listing, const std::string& name) {
    for (const auto& e : listing.entries)
        if (e.name == name)
            return &e;
    return nullptr;
}

// Keeps the order of the entries and marks directories with a '/', so one comparison of vectors
// checks names, types and order together.
std::vector<std::string> names(const FileListing& listing) {
    std::vector<std::string> out;
    for (const auto& e : listing.entries)
        out.push_back(e.name + (e.type == FileListing::Type_Directory ? "/" : ""));
    return out;
}

::testing::AssertionResult succeeded(const Response& r) {
    if (r.success)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r.message << " (code " << r.code << ")";
}

// Each test gets a fresh server and directory. Tests put keys with the direct client, call s3file
// on paths from at(), then look at the keys again with the client.
class S3FileSystem : public ::testing::Test {
protected:
    // The log is printed only for a server that came up; if it did not, its text goes into the
    // assertion message instead. A fatal failure here makes gtest skip the test body.
    void SetUp() override {
        server = std::make_unique<qvtest::S3rver>(dir.path(), BUCKET);
        ASSERT_TRUE(server->ok()) << qvtest::readFile(server->logPath());
        printLog = std::make_unique<qvtest::PrintFileOnFailure>(server->logPath());
        useEndpoint(server->endpoint());
    }

    // The roots: "s3" the whole bucket, "sub" the prefix /top, "other" the whole bucket again.
    void useEndpoint(const std::string& endpoint) {
        // throughProxy calls this a second time, and emplace keeps an entry that is already there,
        // so without clear() the roots would go on using the old endpoint.
        roots.clear();
        roots.emplace("s3", SandboxRoot(s3Root(endpoint)));
        roots.emplace("sub", SandboxRoot(s3Root(endpoint, "/top")));
        roots.emplace("other", SandboxRoot(s3Root(endpoint)));
        roots.emplace("disk", SandboxRoot(PathSpecification::file(dir.path())));
        // A root has to be resolved before at() can resolve paths below it. The loop binds by
        // reference so that resolveRoot works on the entries in the map and not on copies.
        for (auto& [name, root] : roots)
            ASSERT_EQ(PathResolution::Root_Resolved, PathResolution::resolveRoot(name, root)) << name;
        // The client gets the same endpoint and path-style addressing as the roots but none of
        // their prefixes, so its keys are counted from the top of the bucket.
        s3::ClientConfiguration config;
        config.scheme = "http";
        config.endpointOverride = endpoint;
        config.useVirtualAddressing = false;
        client = std::make_unique<s3::Client>(config, s3::Credentials{"S3RVER", "S3RVER", ""});
    }

    // From here on every request goes through an EncodingProxy.
    void throughProxy() {
        // The proxy forwards to the server already running, so keys put earlier stay visible.
        // useEndpoint then replaces both the roots and the client; changing just one would leave
        // half of the requests unmended.
        proxy = std::make_unique<EncodingProxy>(dir.path(), server->port());
        ASSERT_TRUE(proxy->ok()) << qvtest::readFile(proxy->logPath());
        useEndpoint(proxy->endpoint());
    }

    // Turns text such as "sub:/q" into the sandboxed path the s3file functions take. gtest's
    // ASSERT macros need a void function, so a path that does not resolve is reported by EXPECT
    // and still returned.
    ResolvedPath at(const std::string& input) {
        ResolvedPath p{boost::filesystem::path(input)};
        std::string error;
        EXPECT_TRUE(PathResolution::resolvePath(roots, p, &error, nullptr, true, false)) << error;
        return p;
    }

    // The request holds a pointer to the stream, so body must live until putObject returns.
    // Without data the object is the single byte "x", for tests that care about the key alone.
    void put(const std::string& key, const std::string& data = "x") {
        std::istringstream body(data);
        const auto r = client->putObject({BUCKET, key, {&body, data.size()}, ""});
        ASSERT_TRUE(r.isSuccess()) << key << ": " << s3::awsErrorText(r.error());
    }

    // A failed request of whatever kind counts as absence, a broken connection as well as a
    // missing key.
    bool exists(const std::string& key) { return client->headObject(BUCKET, key).isSuccess(); }

    std::string get(const std::string& key) {
        const auto r = client->getObject({BUCKET, key, std::nullopt, {}});
        EXPECT_TRUE(r.isSuccess()) << key << ": " << s3::awsErrorText(r.error());
        return r.result().body;
    }

    // Collects the keys of the whole bucket page by page, passing on the continuation token until
    // a page is not truncated. A failed page also ends the loop, as it has no token to go on with.
    // The set makes comparisons independent of the order in which the store lists.
    std::set<std::string> allKeys() {
        std::set<std::string> keys;
        s3::ListObjectsV2Request req{BUCKET, "", "", "", false, 0};
        while (true) {
            const auto page = client->listObjectsV2(req);
            EXPECT_TRUE(page.isSuccess());
            for (const auto& o : page.result().contents)
                keys.insert(o.key);
            if (!page.isSuccess() || !page.result().isTruncated)
                return keys;
            req.continuationToken = page.result().nextContinuationToken;
        }
    }

    // Lists or stats one path and returns the listing even when the call failed, after reporting
    // it. supportedHashTypes is set beforehand because the callee is expected to fill in path and
    // entries but leave that field to its caller.
    FileListing listOf(const std::string& input, bool statOnly, u32 hashTypes = 0) {
        FileListing listing;
        listing.supportedHashTypes = HashType_S3;
        const Response r = s3file::list(at(input), statOnly, hashTypes, nullptr, &listing);
        EXPECT_TRUE(r.success) << input << ": " << r.message;
        EXPECT_EQ(HashType_S3, listing.supportedHashTypes) << "the caller's types are kept";
        return listing;
    }

    // Members are destroyed from the last to the first: roots and client go before the proxy, the
    // proxy before the server it forwards to, and dir, which holds the logs and the script, goes
    // last. Keep this order when adding members.
    qvtest::TempDir dir;
    std::unique_ptr<qvtest::S3rver> server;
    std::unique_ptr<qvtest::PrintFileOnFailure> printLog;
    std::unique_ptr<EncodingProxy> proxy;
    std::unique_ptr<s3::Client> client;
    SandboxRoots roots;
};

// --- Values -----------------------------------------------------------------------------------

TEST(S3FileSystemText, HelpersOnListedTexts) {
    // Quotes go only as a pair. The lone "\"" matters: its one character is both first and last,
    // and a check without a minimum length would strip it twice.
    EXPECT_EQ("abc", stripETagQuotes("\"abc\""));
    EXPECT_EQ("", stripETagQuotes("\"\""));
    for (const char* unchanged : {"abc", "\"abc", "abc\"", "\"", ""})
        EXPECT_EQ(unchanged, stripETagQuotes(unchanged));

    // One trailing '/' is tolerated, since directories are listed with it; a second one makes the
    // text an ordinary name again.
    for (const char* dot : {".", "..", "./", "../"})
        EXPECT_TRUE(isDotName(dot)) << dot;
    for (const char* name : {"", "...", ".a", "a.", "/.", "..//"})
        EXPECT_FALSE(isDotName(name)) << name;

    struct Row {
        const char* listed;
        const char* prefix;
        bool encoded;
        const char* name;  // null: no entry
    };
    // The prefix is compared in the form in which it was listed, and the rest is decoded
    // afterwards: "d%20x/sub/" loses "d%20x/" although encoded is true. Decoding turns '+' into a
    // space and %2B into '+', hence "a b+c" from "a+b%2Bc"; unencoded text stays as it is. The
    // prefix itself and the dot names give no entry.
    const Row rows[] = {
        {"d/a+b%2Bc", "d/", true, "a b+c"},
        {"d/a+b%2Bc", "d/", false, "a+b%2Bc"},
        {"d%20x/sub/", "d%20x/", true, "sub"},
        {"d/sub//", "d/", false, "sub/"},   // only one trailing '/' goes
        {"top", "", false, "top"},
        {"d/", "d/", false, nullptr},
        {"d/./", "d/", false, nullptr},
        {"d/..", "d/", false, nullptr},
        {"d", "d/", false, nullptr},
        {"", "", false, nullptr},
    };
    for (const Row& row : rows) {
        // The preset text shows that a refused name leaves the output argument alone.
        std::string name = "untouched";
        EXPECT_EQ(row.name != nullptr, relativeName(row.listed, row.prefix, row.encoded, name))
            << row.listed;
        EXPECT_EQ(row.name ? row.name : "untouched", name) << row.listed;
    }
}

// Checks the split of a large copy into parts at its limits: where parts begin to be used, where
// 10,000 parts of 100 MiB no longer suffice, and at the largest u64.
TEST(S3FileSystemText, CopyPartArithmetic) {
    const u64 MiB = 1048576;
    struct Row {
        u64 size;
        u64 partSize;
        u32 count;
        const char* lastRange;
    };
    // Up to 5 GiB (5368709120) there are no parts; one byte more gives parts of 100 MiB. Past
    // 10,000 such parts the part size is rounded up instead of the count: one byte over gives
    // 104857601. In the last row, the first byte of the last part plus partSize is
    // 18446744073709560000, beyond 2^64, so the end has to be limited to size - 1 without that sum
    // wrapping around.
    const Row rows[] = {
        {0, 0, 0, nullptr},
        {5368709120, 0, 0, nullptr},
        {5368709121, 104857600, 52, "bytes=5347737600-5368709120"},
        {10000 * 100 * MiB, 104857600, 10000, "bytes=1048471142400-1048575999999"},
        {10000 * 100 * MiB + 1, 104857601, 10000, "bytes=1048471152399-1048576000000"},
        {~u64(0), 1844674407370956, 10000, "bytes=18444899399302189044-18446744073709551614"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.size);
        const s3::PartLayout layout = copyPartLayout(row.size);
        EXPECT_EQ(row.partSize, layout.partSize);
        ASSERT_EQ(row.count, layout.partCount);
        // Without parts there is no range to ask for.
        if (!row.count)
            continue;
        // Both ends of a range are inclusive, so the first part ends at partSize - 1 and the last
        // one at size - 1.
        EXPECT_EQ("bytes=0-" + std::to_string(layout.partSize - 1), copyPartRange(layout, row.size, 0));
        EXPECT_EQ(row.lastRange, copyPartRange(layout, row.size, row.count - 1));
    }
    // 52 parts: 51 of 100 MiB and a last one of 20 MiB + 1 byte, back to back.
    const s3::PartLayout layout = copyPartLayout(5368709121);
    // next is the byte at which the coming part must start. 51 parts of 104857600 bytes end before
    // byte 5347737600, which leaves 20971521 bytes, 20 MiB and 1, for the last. Ending at the full
    // size proves that there is neither gap nor overlap.
    u64 next = 0;
    for (u32 i = 0; i < layout.partCount; ++i) {
        unsigned long long first = 0, last = 0;
        ASSERT_EQ(2, std::sscanf(copyPartRange(layout, 5368709121, i).c_str(), "bytes=%llu-%llu",
                                 &first, &last));
        EXPECT_EQ(next, first);
        EXPECT_EQ(i + 1 < layout.partCount ? 100 * MiB : 20 * MiB + 1, last - first + 1);
        next = last + 1;
    }
    EXPECT_EQ(5368709121u, next);
}

// S3 answers DeleteObjects with success even if it refused some of the keys, and lists those in
// the body. The result therefore has to be searched for errors; keys deleted beside them do not
// make it a success, and the message names the first error.
TEST(S3FileSystemText, PerKeyDeleteErrorsFail) {
    s3::DeleteObjectsResult clean;
    clean.deleted = {"a", "b"};
    EXPECT_TRUE(succeeded(checkDeleteResult(clean)));

    s3::DeleteObjectsResult refused = clean;
    refused.errors = {{"d/k 1", "AccessDenied", "Access Denied"}, {"d/k2", "InternalError", "x"}};
    const Response r = checkDeleteResult(refused);
    EXPECT_FALSE(r.success);
    EXPECT_EQ("Failed to delete object: d/k 1: AccessDenied: Access Denied", r.message);
    EXPECT_EQ(u32(ErrorType_FileSystemError), r.code);
}

// --- Listings ---------------------------------------------------------------------------------

TEST_F(S3FileSystem, ListingWithADelimiterOverSeveralLevels) {
    const std::string data = pattern(1234, 1);
    put("top/a", data);
    put("top/b.txt", "");
    put("top/d/", "");
    put("top/d/e", "ee");
    put("top/d/f/g", "g");
    put("top/z/y/x", "deep");
    put("top/z/w", "w");   // s3rver shows a common prefix only for a folder with an object of its own
    // Shares the letters "top" but not "top/", so it must be missing from the listings of top and
    // present in that of the bucket.
    put("topper", "not below top/");
    put("top/p+q%41", "");      // s3rver sends keys as they are, not url-encoded

    // Written without a trailing '/', the directory is found after the first listing finds
    // no object of that key. Directories come before files.
    for (const char* input : {"s3:/top", "s3:/top/", "sub:/"}) {
        SCOPED_TRACE(input);
        const FileListing listing = listOf(input, false, HashType_S3);
        EXPECT_EQ(input, listing.path.string());
        EXPECT_EQ((std::vector<std::string>{"d/", "z/", "a", "b.txt", "p+q%41"}), names(listing));
        const FileListing::Entry* a = find(listing, "a");
        ASSERT_TRUE(a);
        EXPECT_EQ(FileListing::Type_File, a->type);
        EXPECT_EQ(6u, a->access);
        EXPECT_EQ(data.size(), a->size);
        EXPECT_GT(a->mtime, 1600000000);
        EXPECT_EQ(0u, a->mtimeus % 1000) << "from milliseconds";
        // Both fields hold the same moment, once in seconds and once in microseconds: 1700000000
        // goes with 1700000000123000, whose last three digits are 0 because S3 gives milliseconds.
        EXPECT_EQ(u64(a->mtime), a->mtimeus / 1000000);
        // The ETag of an object stored by a plain PUT is the MD5 of its bytes. Python computes it
        // independently here, and the entry must carry it after "s3:" without the quotes of the
        // ETag.
        const std::string md5 = qvtest::runPythonOnHexLines(
            "import hashlib\n", "out('m', hashlib.md5(I['d']).digest())",
            {{"d", qvtest::hex(reinterpret_cast<const u8*>(data.data()), data.size())}})["m"];
        EXPECT_EQ("s3:" + md5, a->hash);
        const FileListing::Entry* d = find(listing, "d");
        ASSERT_TRUE(d);
        EXPECT_EQ(7u, d->access);
        // A directory comes from a common prefix of the listing, which has neither size, time nor
        // ETag.
        EXPECT_EQ(0u, d->size);
        EXPECT_EQ(0, d->mtime);
        EXPECT_EQ("", d->hash);
    }

    // The marker top/d/ is no entry; without "s3" asked for there are no hashes.
    const FileListing d = listOf("s3:/top/d", false);
    EXPECT_EQ((std::vector<std::string>{"f/", "e"}), names(d));
    EXPECT_EQ("", find(d, "e")->hash);
    EXPECT_EQ((std::vector<std::string>{"y/", "w"}), names(listOf("s3:/top/z", false)));
    EXPECT_EQ((std::vector<std::string>{"top/", "topper"}), names(listOf("s3:/", false)));
    // Only a sub-directory: a page whose KeyCount (s3rver counts objects alone) is 0.
    put("only/sub/f", "");
    EXPECT_EQ((std::vector<std::string>{"sub/"}), names(listOf("s3:/only/", false)));

    // One object: a listing of its parent with the one entry.
    const FileListing one = listOf("s3:/top/d/e", false, HashType_S3);
    EXPECT_EQ("s3:/top/d", one.path.string());
    EXPECT_EQ((std::vector<std::string>{"e"}), names(one));
    EXPECT_EQ(2u, one.entries[0].size);
    EXPECT_EQ((std::vector<std::string>{"p+q%41"}), names(listOf("s3:/top/p+q%41", false)));
    EXPECT_EQ((std::vector<std::string>{"p+q%41"}), names(listOf("s3:/top/p+q%41", true)));
}

// None of these directories has a marker object; they exist because keys lie below them. A stat
// must find them all the same.
TEST_F(S3FileSystem, StatOfDirectoriesAndObjects) {
    put("r/d/f", "12345");
    put("r/e", "");
    put("top/q/w", "");
    struct Row {
        const char* input;
        const char* path;
        const char* name;
        u16 type;
        u64 size;
    };
    // A trailing '/' moves the split between path and name: "s3:/r/d" is the entry d in s3:/r,
    // while "s3:/r/d/" is the entry "." in s3:/r/d. Directly below a root the parent is the bare
    // "sub:".
    const Row rows[] = {
        {"s3:/r/d", "s3:/r", "d", FileListing::Type_Directory, 0},
        {"s3:/r/d/", "s3:/r/d", ".", FileListing::Type_Directory, 0},
        {"s3:/r/d/f", "s3:/r/d", "f", FileListing::Type_File, 5},
        {"s3:/r/e", "s3:/r", "e", FileListing::Type_File, 0},
        {"sub:/q", "sub:", "q", FileListing::Type_Directory, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        const FileListing listing = listOf(row.input, true);
        EXPECT_EQ(row.path, listing.path.string());
        ASSERT_EQ(1u, listing.entries.size());
        EXPECT_EQ(row.name, listing.entries[0].name);
        EXPECT_EQ(row.type, listing.entries[0].type);
        EXPECT_EQ(row.size, listing.entries[0].size);
    }
}

TEST_F(S3FileSystem, ObjectOrDirectory) {
    // The cases hang on the order of keys that begin alike: a/b, then a/b.txt, then a/b/c, as '.'
    // sorts before '/'. S3 lists in that order, s3rver by itself does not.
    throughProxy();
    // a/b names the object when there is one, else the directory a/b/, else nothing.
    put("one/a/b", "bb");
    put("one/a/b/c", "ccc");
    put("two/a/b.txt", "t");
    put("two/a/b/c", "cccc");
    put("three/a/b.txt", "t");

    const FileListing one = listOf("s3:/one/a/b", false);
    EXPECT_EQ("s3:/one/a", one.path.string());
    EXPECT_EQ((std::vector<std::string>{"b"}), names(one));
    const FileListing two = listOf("s3:/two/a/b", false);
    EXPECT_EQ("s3:/two/a/b", two.path.string());
    EXPECT_EQ((std::vector<std::string>{"c"}), names(two));

    // The preset 99 shows whether total is written. It is set, not added to: 2 and then 4 on the
    // same variable. For the whole of one/ the object b and the key below it count together, 2 + 3
    // = 5.
    u64 total = 99;
    ASSERT_TRUE(succeeded(diskUsage(at("s3:/one/a/b"), nullptr, &total)));
    EXPECT_EQ(2u, total);
    ASSERT_TRUE(succeeded(diskUsage(at("s3:/two/a/b"), nullptr, &total)));
    EXPECT_EQ(4u, total) << "a/b.txt is not below a/b/";
    ASSERT_TRUE(succeeded(diskUsage(at("s3:/one"), nullptr, &total)));
    EXPECT_EQ(5u, total);

    const std::string missing = "No such file or directory: \"s3:/three/a/b\"";
    for (bool statOnly : {false, true}) {
        FileListing untouched;
        // Two dummy entries stand for an earlier listing, which a failed call must not clear or
        // fill in part.
        untouched.entries.resize(2);
        const Response r = s3file::list(at("s3:/three/a/b"), statOnly, 0, nullptr, &untouched);
        EXPECT_EQ(missing, r.message);
        EXPECT_EQ(u32(ErrorType_FileSystemError), r.code);
        EXPECT_EQ(2u, untouched.entries.size());
    }
    // The walks answer with the iterator's text of the path.
    const auto missingWalk = [](const Response& r) {
        return !r.success && r.code == ErrorType_FileSystemError &&
               r.message.starts_with("No such file or directory: \"") &&
               r.message.ends_with("/three/a/b\"");
    };
    total = 99;
    EXPECT_TRUE(missingWalk(diskUsage(at("s3:/three/a/b"), nullptr, &total)));
    EXPECT_EQ(99u, total);
    EXPECT_TRUE(missingWalk(s3file::remove(at("s3:/three/a/b"))));
    EXPECT_TRUE(missingWalk(s3file::move(at("s3:/three/a/b"), at("s3:/x"))));

    // The object wins over the directory of the same name, as in the listings above. two/a/b has
    // no object, so there the same call takes the directory with what is below it.
    ASSERT_TRUE(succeeded(s3file::remove(at("s3:/one/a/b"))));
    EXPECT_FALSE(exists("one/a/b"));
    EXPECT_TRUE(exists("one/a/b/c")) << "only the object a/b goes";
    ASSERT_TRUE(succeeded(s3file::remove(at("s3:/two/a/b"))));
    EXPECT_EQ((std::set<std::string>{"one/a/b/c", "two/a/b.txt", "three/a/b.txt"}), allKeys());
}

// The top of a bucket counts as an existing directory even with no key in it: listing, disk usage
// and removal succeed, and making it is refused. Any other path needs a key to exist.
TEST_F(S3FileSystem, EmptyBucket) {
    FileListing listing;
    // Here the call succeeds, so in contrast to a failed one it must drop the old entry.
    listing.entries.resize(1);
    ASSERT_TRUE(succeeded(s3file::list(at("s3:/"), false, 0, nullptr, &listing)));
    EXPECT_TRUE(listing.entries.empty());
    EXPECT_EQ("s3:/", listing.path.string());
    u64 total = 99;
    ASSERT_TRUE(succeeded(diskUsage(at("s3:/"), nullptr, &total)));
    EXPECT_EQ(0u, total);
    EXPECT_TRUE(succeeded(s3file::remove(at("s3:/"))));
    const Response top = makeDirectory(at("s3:/"));
    EXPECT_EQ("Unable to create directory: directory already exists.", top.message);
    EXPECT_EQ(u32(ErrorType_FileSystemError), top.code);
    // Below the top, nothing is there.
    EXPECT_EQ("No such file or directory: \"s3:/d\"", s3file::list(at("s3:/d"), false, 0, nullptr, nullptr).message);
    EXPECT_TRUE(allKeys().empty());
}

TEST_F(S3FileSystem, CancelFlag) {
    put("c/a", "1");
    // The flag is set before the call, so the outcome does not depend on timing. Later the same
    // flag is cleared to show that its presence alone does not cancel.
    std::atomic<bool> cancel{true};
    FileListing listing;
    listing.entries.resize(3);
    const Response r = s3file::list(at("s3:/c"), false, 0, &cancel, &listing);
    EXPECT_EQ("Operation canceled", r.message);
    EXPECT_EQ(u32(ErrorType_OperationFailed), r.code);
    EXPECT_EQ(3u, listing.entries.size()) << "the given listing stays";
    u64 total = 99;
    const Response du = diskUsage(at("s3:/c"), &cancel, &total);
    EXPECT_EQ("Operation canceled", du.message);
    EXPECT_EQ(u32(ErrorType_OperationFailed), du.code);
    EXPECT_EQ(99u, total);
    cancel = false;
    EXPECT_TRUE(succeeded(s3file::list(at("s3:/c"), false, 0, &cancel, &listing)));
    EXPECT_EQ(1u, listing.entries.size());
}

TEST_F(S3FileSystem, DirectoriesMarkTheirTokenSharedDisplayPath) {
    put("top/shared/x");
    put("top/plain/x");
    put("top/x");
    testfiles::TokenShares tokens([](const std::string& path) { return "s3://" + BUCKET + path; });
    ASSERT_TRUE(tokens.loaded().success) << tokens.loaded().message;
    ASSERT_TRUE(tokens.share("/top/shared").success);

    // The share was made for the full S3 path, yet the listing goes through the root with the
    // prefix /top. The mark must follow the place in the bucket and not the path inside the root.
    const FileListing listing = listOf("sub:/", false);
    EXPECT_EQ(FileListing::Feature_TokenShared, find(listing, "shared")->feature);
    EXPECT_EQ(0u, find(listing, "plain")->feature);
    for (const char* input : {"s3:/top/shared", "s3:/top/shared/"})
        EXPECT_EQ(FileListing::Feature_TokenShared, listOf(input, true).entries.at(0).feature) << input;
    EXPECT_EQ(0u, listOf("s3:/top/plain", true).entries.at(0).feature);
}

// --- Directories, removal, moves --------------------------------------------------------------

TEST_F(S3FileSystem, MakeDirectory) {
    put("x", "object x");
    put("y/z", "1");
    // "x" and "x/" are different keys, so an object x does not stand in the way of a directory x.
    // The marker is an empty object whose key ends in '/', and the object keeps its bytes.
    ASSERT_TRUE(succeeded(makeDirectory(at("s3:/x"))));
    EXPECT_EQ("", get("x/"));
    EXPECT_EQ("object x", get("x"));
    struct Row {
        const char* input;
        bool made;
    };
    // The rows build on one another: "sub:/" can be made once, since nothing starts with top/
    // until then, and is refused the second time because of its own marker.
    const Row rows[] = {
        {"s3:/x", false},      // its marker now exists
        {"s3:/x/", false},
        {"s3:/y", false},      // y/z starts with y/
        {"s3:/new/", true},
        {"s3:/y/deeper", true},
        {"sub:/", true},       // the root's prefix top/
        {"sub:/", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        const Response r = makeDirectory(at(row.input));
        EXPECT_EQ(row.made, r.success);
        EXPECT_EQ(row.made ? "" : "Unable to create directory: directory already exists.", r.message);
    }
    // y/ is missing here because a refused call writes nothing, although y is shown as a directory
    // for the sake of y/z. In the listing x appears twice, as directory and as object.
    EXPECT_EQ((std::set<std::string>{"x", "x/", "y/z", "new/", "y/deeper/", "top/"}), allKeys());
    EXPECT_EQ((std::vector<std::string>{"new/", "top/", "x/", "y/", "x"}),
              names(listOf("s3:/", false)));
    // Built by hand, without at(), so that it belongs to no sandbox root. makeDirectory must then
    // refuse it and not send a request for it.
    ResolvedPath unsandboxed(boost::filesystem::path("/elsewhere"));
    unsandboxed.resolved = "/elsewhere";
    EXPECT_EQ("No such file or directory: /elsewhere", makeDirectory(unsandboxed).message);
}

TEST_F(S3FileSystem, RemoveThousandsOfKeys) {
    // At the top of the bucket: s3rver's batched deletes race on a folder they empty and remove.
    for (int i = 0; i < 2500; ++i)
        put("k" + std::to_string(i), std::string(i % 7, 'q'));

    // Three listing pages, all of them in the answer.
    const FileListing listing = listOf("s3:/", false);
    const std::vector<std::string> listed = names(listing);
    // The set finds lost keys and the vector's length finds repeated ones, such as a key given
    // again at the border of two pages.
    EXPECT_EQ(2500u, std::set<std::string>(listed.begin(), listed.end()).size());
    EXPECT_EQ(2500u, listed.size());
    u64 total = 0;
    ASSERT_TRUE(succeeded(diskUsage(at("s3:/"), nullptr, &total)));
    // The sizes run through 0 to 6, which sum to 21. 2500 keys are 357 full rounds and one more
    // key of size 0, so 7497 bytes are expected.
    u64 expected = 0;
    for (int i = 0; i < 2500; ++i)
        expected += i % 7;
    EXPECT_EQ(expected, total);

    // S3 takes at most 1,000 keys in one DeleteObjects request, so this removal needs several
    // batches, and a key left over from one of them would show in allKeys.
    ASSERT_TRUE(succeeded(s3file::remove(at("s3:/"))));
    EXPECT_TRUE(allKeys().empty());
}

TEST_F(S3FileSystem, RemovalFailsOnAKeyTheStoreRefuses) {
    throughProxy();
    // At the top of the bucket, where s3rver's batched deletes do not race.
    for (const char* key : {"a", "locked 1", "locked2", "z"})
        put(key);
    // Two keys are refused and the message names the first: "locked 1" sorts before "locked2"
    // because a space comes before '2'. The remaining keys are not checked, since the refusal
    // exists only in the proxy's answer.
    const Response r = s3file::remove(at("s3:/"));
    EXPECT_EQ("Failed to delete object: locked 1: AccessDenied: Access Denied", r.message);
    EXPECT_EQ(u32(ErrorType_FileSystemError), r.code);
}

// A move on S3 is a copy to new keys followed by removal of the old ones, so both sides are
// checked: the new keys with their bytes, and the full set of keys for leftovers. a.txt starts
// like the directory a but must stay.
TEST_F(S3FileSystem, MoveObjectsAndDirectories) {
    const std::string big = pattern(300000, 2);
    put("a/", "");
    put("a/x/y", big);
    put("a/f", "f");
    put("a.txt", "beside");
    put("lone", "lone data");

    ASSERT_TRUE(succeeded(s3file::move(at("s3:/a"), at("s3:/b"))));
    EXPECT_EQ((std::set<std::string>{"a.txt", "b/", "b/f", "b/x/y", "lone"}), allKeys());
    // Compared inside EXPECT_TRUE so that a mismatch does not print 300,000 binary bytes, as
    // EXPECT_EQ would.
    EXPECT_TRUE(get("b/x/y") == big);
    EXPECT_EQ("", get("b/"));

    // Written with their '/', and inside the root of the prefix top/.
    ASSERT_TRUE(succeeded(s3file::move(at("s3:/b/"), at("s3:/top/b/"))));
    ASSERT_TRUE(succeeded(s3file::move(at("sub:/b"), at("sub:/c"))));
    EXPECT_EQ((std::set<std::string>{"a.txt", "top/c/", "top/c/f", "top/c/x/y", "lone"}), allKeys());
    EXPECT_TRUE(get("top/c/x/y") == big);

    // One object.
    ASSERT_TRUE(succeeded(s3file::move(at("s3:/lone"), at("s3:/top/c/lone2"))));
    EXPECT_EQ("lone data", get("top/c/lone2"));
    EXPECT_FALSE(exists("lone"));
    // A target written with a '/', or the top of the bucket, names a directory, which one object
    // cannot become. The source must survive the refusal, as the last line checks.
    const Response intoDir = s3file::move(at("s3:/a.txt"), at("s3:/top/"));
    EXPECT_EQ("Cannot change a file into a directory.", intoDir.message);
    EXPECT_EQ(u32(ErrorType_FileSystemError), intoDir.code);
    EXPECT_EQ("Cannot change a file into a directory.", s3file::move(at("s3:/a.txt"), at("s3:/")).message);
    EXPECT_EQ("beside", get("a.txt"));
}

TEST_F(S3FileSystem, RefusedMovesCopyNothing) {
    put("d/", "");
    put("d/k", "k");
    put("d/e/k", "k");
    // Compared after each refused row: a refusal that came after the first copy would leave an
    // extra key.
    const std::set<std::string> before = allKeys();
    struct Row {
        const char* from;
        const char* to;
        const char* message;
        u32 code;
    };
    // The roots are compared, not the buckets: "other" is set up exactly like "s3" and still
    // counts as unrelated. That check comes before the source is looked up, as top/d does not
    // exist and the message is still about sandboxes. The top of the bucket contains every
    // possible target, so it cannot be moved within its root.
    const Row rows[] = {
        {"s3:/d", "s3:/d", "Cannot move a directory into itself.", 2},
        {"s3:/d", "s3:/d/e", "Cannot move a directory into itself.", 2},
        {"s3:/d/", "s3:/d/e/f/", "Cannot move a directory into itself.", 2},
        {"s3:/", "s3:/elsewhere", "Cannot move a directory into itself.", 2},
        {"sub:/d", "s3:/e", "Cannot move file from unrelated sandboxes.", 2},
        {"s3:/d", "other:/e", "Cannot move file from unrelated sandboxes.", 2},
        {"s3:/d", "disk:/e", "Cannot move file from unrelated sandboxes.", 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.from) + " -> " + row.to);
        const Response r = s3file::move(at(row.from), at(row.to));
        EXPECT_EQ(row.message, r.message);
        EXPECT_EQ(row.code, r.code);
        EXPECT_EQ(before, allKeys());
    }
    // A sibling whose name only starts with the directory's is not inside it.
    ASSERT_TRUE(succeeded(s3file::move(at("s3:/d"), at("s3:/dd"))));
    EXPECT_EQ((std::set<std::string>{"dd/", "dd/k", "dd/e/k"}), allKeys());
}

TEST_F(S3FileSystem, KeysThatNeedEncodingMoveWithTheirBytes) {
    throughProxy();

    // Literal '+' and "%41": decoded once too often, this would become "a bA/" and the keys would
    // not be found.
    const std::string from = "a+b%41/";
    // The empty name is the directory's own marker. The others hold a space, a lone '%', an escape
    // that is not valid, the characters that end a URL's path or split its query, and UTF-8 in
    // both a directory and a file name.
    const std::vector<std::string> names = {"", "x y", "100%", "%zz+", "q?x#y&z=1",
                                            "\xc3\xbc/\xe2\x82\xac 1"};
    // Length and seed both depend on i, so bytes that ended up under a wrong key would be noticed.
    for (size_t i = 0; i < names.size(); ++i)
        put(from + names[i], i ? pattern(1000 + i, int(i)) : "");

    // The listing comes back encoded; names are the keys' own.
    EXPECT_EQ((std::vector<std::string>{"\xc3\xbc/", "%zz+", "100%", "q?x#y&z=1", "x y"}),
              ::vq::names(listOf("s3:/a+b%41", false)));

    ASSERT_TRUE(succeeded(s3file::move(at("s3:/a+b%41"), at("s3:/to+%2B/"))));
    std::set<std::string> expected;
    for (size_t i = 0; i < names.size(); ++i) {
        expected.insert("to+%2B/" + names[i]);
        EXPECT_EQ(i ? pattern(1000 + i, int(i)) : "", get("to+%2B/" + names[i])) << names[i];
    }
    // The marker is among the expected keys, so it has to move with the rest.
    EXPECT_EQ(expected, allKeys()) << "none left at the old keys";

    // A single object too.
    ASSERT_TRUE(succeeded(s3file::move(at("s3:/to+%2B/q?x#y&z=1"), at("s3:/1+1 %3D 2"))));
    // "q?x#y&z=1" is names[4], hence 1004 bytes with seed 4. In the new key "%3D" is literal text
    // and must not turn into '='.
    EXPECT_EQ(pattern(1004, 4), get("1+1 %3D 2"));
    EXPECT_FALSE(exists("to+%2B/q?x#y&z=1"));
}

} // namespace
} // namespace vq
