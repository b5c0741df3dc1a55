// The S3 file operations as the store sees them, through the recording proxy in front of
// s3rver: encoded listing targets, removal in batches of 1000 that stops at the first key the
// store refuses, and a move above 5 GiB in copied parts (the size faked in the listing and the
// multipart answers scripted, since s3rver has no UploadPartCopy). Each case runs with the
// proxy as the root's endpoint and as its HTTP proxy (absolute-form targets).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/files/s3filesystem.h"
#include "support/s3proxy.h"
#include "support/s3rver.h"
#include "support/testsupport.h"

namespace vq {
namespace {

using qvtest::S3Proxy;

// The expected targets below and the scripted answers spell this name out as qvfs, so a change
// here has to be made in those strings too.
const std::string BUCKET = "qvfs";

::testing::AssertionResult succeeded(const Response& r)
{
    if (r.success)
        return ::testing::AssertionSuccess();
    // Returning an AssertionResult lets ASSERT_TRUE print the message and code of the Response
    // where a plain bool would print just false.
    return ::testing::AssertionFailure() << r.message << " (code " << r.code << ")";
}

// The texts between <Key> and </Key>, in order.
std::vector<std::string> keysIn(const std::string& xml)
{
    std::vector<std::string> keys;
    // Each hit is moved past the five characters of its opening tag, so the next search starts
    // inside the text just taken and cannot find the same tag again. The text is returned as it
    // stands in the XML, with no entities decoded.
    for (size_t at = xml.find("<Key>"); at != std::string::npos; at = xml.find("<Key>", at)) {
        at += 5;
        keys.push_back(xml.substr(at, xml.find("</Key>", at) - at));
    }
    return keys;
}

// A query parameter's raw text in a target, or "" (and *found false).
std::string queryValue(const std::string& target, const std::string& name, bool* found = nullptr)
{
    const size_t q = target.find('?');
    if (found)
        *found = false;
    if (q == std::string::npos)
        return {};
    std::istringstream params(target.substr(q + 1));
    std::string param;
    while (std::getline(params, param, '&')) {
        const size_t eq = param.find('=');
        // A parameter without an equals sign leaves eq at npos, and substr then yields the whole
        // parameter, so bare names such as uploads in "?uploads" match as well. The value is not
        // percent-decoded, which is what lets the tests check its encoding.
        if (param.substr(0, eq) == name) {
            if (found)
                *found = true;
            return eq == std::string::npos ? "" : param.substr(eq + 1);
        }
    }
    return {};
}

// Param: true when the proxy is the root's HTTP proxy, false when it is the root's endpoint.
class S3ProxyFs : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        store = std::make_unique<qvtest::S3rver>(dir.path(), BUCKET);
        ASSERT_TRUE(store->ok()) << qvtest::readFile(store->logPath());
        printStore = std::make_unique<qvtest::PrintFileOnFailure>(store->logPath());
        s3::ClientConfiguration config;
        config.scheme = "http";
        config.endpointOverride = store->endpoint();
        config.useVirtualAddressing = false;
        // This client talks to the store's own endpoint, so what putAll and storedKeys send does
        // not pass the proxy and does not show up in seen().
        direct = std::make_unique<s3::Client>(config, s3::Credentials{"S3RVER", "S3RVER", ""});
    }

    bool asHttpProxy() const { return GetParam(); }

    // Has to run before at() and seen(), since it fills the roots the one resolves against and
    // creates the proxy the other reads. A script holds the proxy's rules as JSON.
    void startProxy(const std::string& script = "")
    {
        proxy = std::make_unique<S3Proxy>(dir.path(), store->endpoint(), script);
        ASSERT_TRUE(proxy->ok()) << qvtest::readFile(proxy->outputPath());
        printProxy = std::make_unique<qvtest::PrintFileOnFailure>(proxy->logPath());
        PathSpecification spec;
        spec.type = PathType_S3;
        spec.s3.scheme = "http";
        spec.s3.bucketName = BUCKET;
        spec.s3.useVirtualAdressing = false;
        spec.s3.accessKeyId = "S3RVER";
        spec.s3.secretKey = "S3RVER";
        // As HTTP proxy, the endpoint stays the store and the proxy is set beside it, so requests
        // name the store in an absolute target. Otherwise the proxy itself poses as the endpoint
        // and gets origin-form targets.
        if (asHttpProxy()) {
            spec.s3.endpointOverride = store->endpoint();
            spec.s3.proxyHost = "127.0.0.1";
            spec.s3.proxyPort = u16(proxy->port());
        } else {
            spec.s3.endpointOverride = proxy->endpoint();
        }
        // emplace leaves an existing entry alone, so without the clear a second call would keep
        // the root that points at the earlier proxy.
        roots.clear();
        roots.emplace("s3", SandboxRoot(spec));
        ASSERT_EQ(PathResolution::Root_Resolved, PathResolution::resolveRoot("s3", roots["s3"]));
    }

    ResolvedPath at(const std::string& input)
    {
        ResolvedPath p{boost::filesystem::path(input)};
        std::string error;
        // A function that returns a value cannot use the ASSERT macros, so a failed resolution is
        // recorded here and the path is still handed back.
        EXPECT_TRUE(PathResolution::resolvePath(roots, p, &error, nullptr, true, false)) << error;
        return p;
    }

    // The requests the proxy saw, each checked for the form of its target, in origin form.
    std::vector<S3Proxy::Request> seen()
    {
        std::vector<S3Proxy::Request> out = proxy->requests();
        const std::string absolute = "http://" + store->endpoint();
        for (S3Proxy::Request& r : out) {
            EXPECT_EQ(r.proxied, asHttpProxy()) << r.target;
            if (asHttpProxy()) {
                EXPECT_EQ(r.target.compare(0, absolute.size(), absolute), 0) << r.target;
                r.target.erase(0, absolute.size());
            }
        }
        return out;
    }

    // Puts the keys straight into the store, several at a time.
    void putAll(const std::vector<std::string>& keys, const std::string& data = "x")
    {
        std::atomic<size_t> next{0};
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                // The shared counter hands out each index once, so no key is put twice. A thread
                // stops at its first index past the end: with 2 keys the eight threads draw 0 to
                // 9, and just 0 and 1 lead to a put.
                for (size_t i = next++; i < keys.size(); i = next++) {
                    // Each put gets its own stream, because sending a body uses up the stream's
                    // read position.
                    std::istringstream body(data);
                    const auto r = direct->putObject({BUCKET, keys[i], {&body, data.size()}, ""});
                    failed += !r.isSuccess();
                }
            });
        for (auto& t : threads)
            t.join();
        // Failures are counted in the threads and asserted after the joins, back on the test's own
        // thread, where a fatal assertion can end this function.
        ASSERT_EQ(failed.load(), 0);
    }

    std::set<std::string> storedKeys()
    {
        std::set<std::string> keys;
        s3::ListObjectsV2Request req{BUCKET, "", "", "", false, 0};
        while (true) {
            const auto page = direct->listObjectsV2(req);
            EXPECT_TRUE(page.isSuccess()) << s3::awsErrorText(page.error());
            for (const auto& o : page.result().contents)
                keys.insert(o.key);
            // The failure check comes first, so a failed page's result is not read. The keys
            // gathered up to then are returned, with the failure already recorded above.
            if (!page.isSuccess() || !page.result().isTruncated)
                return keys;
            req.continuationToken = page.result().nextContinuationToken;
        }
    }

    static std::vector<std::string> numberedKeys(int n)
    {
        // The numbers are not padded, so k10 sorts before k2. The tests compare sets and counts
        // and do not depend on the numeric order.
        std::vector<std::string> keys;
        for (int i = 0; i < n; ++i)
            keys.push_back("k" + std::to_string(i));
        return keys;
    }

    // Members are destroyed in reverse order: the roots and the direct client go first, then the
    // proxy, then the store, and last the directory whose path both servers were given.
    qvtest::TempDir dir;
    std::unique_ptr<qvtest::S3rver> store;
    std::unique_ptr<qvtest::PrintFileOnFailure> printStore;
    std::unique_ptr<S3Proxy> proxy;
    std::unique_ptr<qvtest::PrintFileOnFailure> printProxy;
    std::unique_ptr<s3::Client> direct;
    SandboxRoots roots;
};

// Bool() yields false and true, so each TEST_P below runs twice, with AsEndpoint or AsHttpProxy as
// the last part of its name.
INSTANTIATE_TEST_SUITE_P(Proxy, S3ProxyFs, ::testing::Bool(),
                         [](const auto& info) {
                             return info.param ? "AsHttpProxy" : "AsEndpoint";
                         });

TEST_P(S3ProxyFs, ListingTargetsAreUrlEncoded) {
    startProxy();
    // The space, plus and percent sign must appear in a target as %20, %2B and %25. One level
    // down, the two keys give two entries: the object "x 1" and the directory "sub".
    putAll({"dir a+b%/x 1", "dir a+b%/sub/y"});
    FileListing listing;
    ASSERT_TRUE(succeeded(s3file::list(at("s3:/dir a+b%"), false, 0, nullptr, &listing)));
    ASSERT_EQ(listing.entries.size(), 2u);

    const auto requests = seen();
    // An empty list would let the loop below pass without checking anything and would make
    // requests.back() invalid.
    ASSERT_FALSE(requests.empty());
    for (const S3Proxy::Request& r : requests) {
        SCOPED_TRACE(r.target);
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target.rfind("/qvfs?list-type=2&", 0), 0u);
        EXPECT_EQ(queryValue(r.target, "encoding-type"), "url");
        EXPECT_EQ(r.target.find_first_of(" +"), std::string::npos);
        bool hasPrefix = false;
        const std::string prefix = queryValue(r.target, "prefix", &hasPrefix);
        EXPECT_TRUE(hasPrefix);
        // Compares just the start of the prefix, so a request for the name without its trailing
        // %2F passes too.
        EXPECT_EQ(prefix.rfind("dir%20a%2Bb%25", 0), 0u);
    }
    // The directory's own listing, one level deep.
    EXPECT_EQ(requests.back().target,
              "/qvfs?list-type=2&prefix=dir%20a%2Bb%25%2F&delimiter=%2F&encoding-type=url");
}

const std::string REFUSING_DELETE = R"({"rules": [{"method": "POST", "query": {"delete": ""},
    "answer": {"body": ")"
    "<?xml version='1.0' encoding='UTF-8'?><DeleteResult><Deleted><Key>k0</Key></Deleted>"
    "<Error><Key>k1</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"
    "</DeleteResult>"
    R"("}}]})";

TEST_P(S3ProxyFs, ARefusedKeyEndsTheRemovalBeforeLaterBatches) {
    startProxy(REFUSING_DELETE);
    // At the top of the bucket, where s3rver's batched deletes do not race.
    putAll(numberedKeys(1001));
    const Response r = s3file::remove(at("s3:/"));
    // The text is built from the Key, Code and Message of the Error element in the scripted
    // DeleteResult.
    EXPECT_EQ(r.message, "Failed to delete object: k1: AccessDenied: Access Denied");
    EXPECT_EQ(r.code, u32(ErrorType_FileSystemError));

    int deletes = 0;
    for (const S3Proxy::Request& req : seen()) {
        if (req.method == "POST") {
            ++deletes;
            EXPECT_EQ(req.target, "/qvfs?delete");
            EXPECT_EQ(keysIn(req.body).size(), 1000u);
        } else {
            EXPECT_EQ(req.method, "GET") << req.target;
        }
    }
    // 1001 keys would need two batches, of 1000 and 1, so a single POST shows that the second was
    // not sent after the refusal.
    EXPECT_EQ(deletes, 1);
    EXPECT_EQ(storedKeys().size(), 1001u) << "the scripted answer deleted nothing";
}

TEST_P(S3ProxyFs, RemovalSendsBatchesOfAThousand) {
    startProxy();
    const std::vector<std::string> keys = numberedKeys(2500);
    putAll(keys);
    ASSERT_TRUE(succeeded(s3file::remove(at("s3:/"))));

    std::vector<size_t> batches;
    std::set<std::string> deleted;
    for (const S3Proxy::Request& req : seen()) {
        if (req.method != "POST")
            continue;
        EXPECT_EQ(req.target, "/qvfs?delete");
        EXPECT_EQ(req.status, 200);
        ASSERT_TRUE(req.hasBody);
        const std::vector<std::string> inBody = keysIn(req.body);
        batches.push_back(inBody.size());
        deleted.insert(inBody.begin(), inBody.end());
    }
    EXPECT_EQ(batches, (std::vector<size_t>{1000, 1000, 500}));
    // The batches add up to 2500 and the set holds 2500 different keys, so no key was sent twice.
    EXPECT_EQ(deleted, std::set<std::string>(keys.begin(), keys.end()));
    EXPECT_TRUE(storedKeys().empty());
}

// CreateMultipartUpload, UploadPartCopy and CompleteMultipartUpload answered here; the listing
// forwarded with its size faked to 5 GiB + 1; the final DeleteObject forwarded to the store.
const std::string HUGE_MOVE = R"({"rules": [
    {"method": "GET", "query": {"list-type": "^2$"},
     "rewrite": [["<Size>[0-9]+</Size>", "<Size>5368709121</Size>"]]},
    {"method": "POST", "query": {"uploads": ""}, "answer": {"body":
      "<InitiateMultipartUploadResult><Bucket>qvfs</Bucket><Key>moved</Key>)"
    R"(<UploadId>fake-upload</UploadId></InitiateMultipartUploadResult>"}},
    {"method": "PUT", "query": {"partNumber": "", "uploadId": "^fake-upload$"},
     "headers": {"x-amz-copy-source": "^qvfs/huge$"}, "answer": {"body":
      "<CopyPartResult><ETag>\"part-etag\"</ETag>)"
    R"(<LastModified>2024-02-17T09:30:15.000Z</LastModified></CopyPartResult>"}},
    {"method": "POST", "query": {"uploadId": "^fake-upload$"}, "answer": {"body":
      "<CompleteMultipartUploadResult><Bucket>qvfs</Bucket><Key>moved</Key>)"
    R"(<ETag>\"whole-52\"</ETag></CompleteMultipartUploadResult>"}}
]})";

TEST_P(S3ProxyFs, MoveAboveFiveGibCopiesInParts) {
    startProxy(HUGE_MOVE);
    // The stored object has 12 bytes; the rewritten listing reports 5368709121, and that size is
    // what leads the move to copy in parts.
    putAll({"huge"}, "really small");
    ASSERT_TRUE(succeeded(s3file::move(at("s3:/huge"), at("s3:/moved"))));

    std::vector<S3Proxy::Request> requests = seen();
    // Drops just the leading GETs, so their number is left open, while a GET later in the sequence
    // would upset the count below.
    while (!requests.empty() && requests.front().method == "GET")
        requests.erase(requests.begin());  // the listings that found the object
    // One request starts the upload, 52 copy parts, one completes it and one deletes the source.
    // 5368709121 bytes make 51 parts of 104857600 and a last one of 20971521. The assertion is
    // fatal because the code below indexes up to 54.
    ASSERT_EQ(requests.size(), 1u + 52u + 1u + 1u);

    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/qvfs/moved?uploads");
    // Rules count from 0 in the order of the script: the listing is 0, the start of the upload 1,
    // the part copies 2 and the completion 3.
    EXPECT_EQ(requests[0].rule, 1);

    // The parts cover every byte once, in order, 100 MiB each but the last.
    const u64 size = 5368709121;
    u64 next = 0;
    for (u32 i = 0; i < 52; ++i) {
        const S3Proxy::Request& part = requests[1 + i];
        SCOPED_TRACE("part " + std::to_string(i + 1));
        EXPECT_EQ(part.method, "PUT");
        EXPECT_EQ(part.target.rfind("/qvfs/moved?", 0), 0u) << part.target;
        EXPECT_EQ(queryValue(part.target, "partNumber"), std::to_string(i + 1));
        EXPECT_EQ(queryValue(part.target, "uploadId"), "fake-upload");
        EXPECT_EQ(part.rule, 2);
        const std::string range = part.header("x-amz-copy-source-range");
        unsigned long long first = 0, last = 0;
        ASSERT_EQ(std::sscanf(range.c_str(), "bytes=%llu-%llu", &first, &last), 2) << range;
        EXPECT_EQ(first, next);
        // Both ends of a range are inclusive, hence the + 1: bytes 0-104857599 are 104857600
        // bytes, and the next part must begin at 104857600.
        EXPECT_EQ(last - first + 1, i < 51 ? u64(104857600) : size - 51 * u64(104857600));
        next = last + 1;
    }
    EXPECT_EQ(next, size);
    EXPECT_EQ(requests[1].header("x-amz-copy-source-range"), "bytes=0-104857599");
    // Index 0 is the request that starts the upload, so index 52 is part 52. Its range ends at the
    // size minus one.
    EXPECT_EQ(requests[52].header("x-amz-copy-source-range"), "bytes=5347737600-5368709120");

    const S3Proxy::Request& complete = requests[53];
    EXPECT_EQ(complete.method, "POST");
    EXPECT_EQ(complete.target, "/qvfs/moved?uploadId=fake-upload");
    EXPECT_EQ(complete.rule, 3);
    size_t parts = 0;
    for (size_t at = complete.body.find("<PartNumber>"); at != std::string::npos;
         at = complete.body.find("<PartNumber>", at + 1))
        ++parts;
    EXPECT_EQ(parts, 52u);

    // The delete must come after the completion, or a failed copy would cost the source. Rule -1
    // marks a request that no rule matched, so this one reached the store, which answered 204.
    const S3Proxy::Request& removal = requests[54];
    EXPECT_EQ(removal.method, "DELETE");
    EXPECT_EQ(removal.target, "/qvfs/huge");
    EXPECT_EQ(removal.rule, -1);
    EXPECT_EQ(removal.status, 204);
    EXPECT_TRUE(storedKeys().empty()) << "the source went; the copy was only scripted";
}

} // namespace
} // namespace vq
