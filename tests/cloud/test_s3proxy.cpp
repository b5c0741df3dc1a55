// The recording S3 proxy in front of s3rver, driven by our S3 client: what it logs of encoded
// targets and copy sources, scripted answers, rewrites and dropped connections, and its use as
// the client's HTTP proxy.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <sstream>

#include "arch/base64.h"
#include "server/cloud/clientcache.h"
#include "server/cloud/s3client.h"
#include "server/cloud/s3signer.h"
#include "tests/support/s3proxy.h"
#include "tests/support/s3rver.h"
#include "tests/support/testsupport.h"

namespace {

using namespace vq;
using namespace vq::s3;
using qvtest::S3Proxy;

// Sends requests from the S3 client through a recording proxy to an s3rver store, then compares
// what the proxy logged with what the client sent and made of the answers. The fixture's SetUp
// starts the store and gets a client that talks to it directly; a test calls startProxy, with or
// without a script, before it uses the second client, whose endpoint is the proxy. The put helper
// goes through the direct client, so preparing objects leaves no entry in the log and the expected
// request counts hold. The last test needs no store, because its proxies refuse their scripts.
const std::string BUCKET = "qvtest";

// Serves for the store and the proxy alike, since both are reached as a plain HTTP endpoint with
// the same credentials.
S3Settings settingsFor(const std::string& endpoint)
{
    S3Settings s;
    s.scheme = "http";
    s.endpointOverride = endpoint;
    // With path-style addressing the bucket is part of the path, as in "/qvtest/copy". The logged
    // targets below depend on it, and an IP address as host could not take the bucket as a
    // subdomain.
    s.useVirtualAdressing = false;
    s.accessKeyId = "S3RVER";
    s.secretKey = "S3RVER";
    return s;
}

bool isPrintableAscii(const std::string& text)
{
    // A byte of a UTF-8 sequence fails whatever the signedness of char: it is negative and fails
    // the first test, or is 0x80 and above and fails the second. A blank (0x20) is refused too.
    return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// Content-MD5 carries the base64 of the raw 16-byte digest, 24 characters, not the base64 of its
// hex text.
std::string md5Base64(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    return w4::base64Encode(digest, length);
}

// Members are destroyed in reverse order, so dir, declared first, outlives the store and the proxy
// that were given its path.
class S3ProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        store = std::make_unique<qvtest::S3rver>(dir.path(), BUCKET);
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can rely on store
        // and direct being set.
        ASSERT_TRUE(store->ok()) << qvtest::readFile(store->logPath());
        printStore = std::make_unique<qvtest::PrintFileOnFailure>(store->logPath());
        direct = ClientCache::get(settingsFor(store->endpoint()));
    }

    // Starts the proxy; the client `proxied` reaches the store through it as its endpoint.
    void startProxy(const std::string& script = "")
    {
        proxy = std::make_unique<S3Proxy>(dir.path(), store->endpoint(), script);
        // A proxy that stops at startup explains itself in its output file, where a bad script is
        // reported; the request log is registered for printing once the proxy is up.
        ASSERT_TRUE(proxy->ok()) << qvtest::readFile(proxy->outputPath());
        printProxy = std::make_unique<qvtest::PrintFileOnFailure>(proxy->logPath());
        proxied = ClientCache::get(settingsFor(proxy->endpoint()));
    }

    // The size is passed beside the stream, and the stream must live until putObject returns.
    void put(const std::string& key, const std::string& data)
    {
        std::istringstream body(data);
        const auto r = direct->putObject({BUCKET, key, {&body, data.size()}, ""});
        ASSERT_TRUE(r.isSuccess()) << awsErrorText(r.error());
    }

    qvtest::TempDir dir;
    std::unique_ptr<qvtest::S3rver> store;
    std::unique_ptr<qvtest::PrintFileOnFailure> printStore;
    std::unique_ptr<S3Proxy> proxy;
    std::unique_ptr<qvtest::PrintFileOnFailure> printProxy;
    ClientHandle direct;
    ClientHandle proxied;
};

TEST_F(S3ProxyTest, UrlEncodedListingShowsTheEncodedTarget) {
    startProxy();
    // The prefix mixes characters that are easily confused in a query: a '+' sent bare would be
    // read as a blank, and a bare '%' as the start of an escape.
    const std::string prefix = "a+b%c d/";
    put(prefix + "x y+z", "1");
    put("elsewhere", "2");

    // The empty token and the 0 leave no parameter in the target expected below, while the true
    // adds encoding-type=url.
    const auto listed = proxied->listObjectsV2({BUCKET, prefix, "/", "", true, 0});
    ASSERT_TRUE(listed.isSuccess()) << awsErrorText(listed.error());
    // The prefix arrived intact. (s3rver answers keys unencoded whatever the encoding type.)
    ASSERT_EQ(listed.result().contents.size(), 1u);
    EXPECT_EQ(listed.result().contents[0].key, prefix + "x y+z");

    const auto requests = proxy->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target,
              "/qvtest?list-type=2&prefix=a%2Bb%25c%20d%2F&delimiter=%2F&encoding-type=url");
    // The client takes the proxy for its endpoint here, so it sends a plain path and not an
    // absolute URL.
    EXPECT_FALSE(requests[0].proxied);
    EXPECT_EQ(requests[0].status, 200);
    // A rule of -1 means that no script rule took the request and it went on to the store.
    EXPECT_EQ(requests[0].rule, -1);
    EXPECT_EQ(requests[0].header("host"), proxy->endpoint());
}

TEST_F(S3ProxyTest, ScriptedPerKeyDeleteErrorsReachTheClient) {
    // The XML uses single quotes for its attributes because it is pasted into a JSON string of the
    // script, which a double quote would end.
    const std::string answer =
        "<?xml version='1.0' encoding='UTF-8'?>"
        "<DeleteResult xmlns='http://s3.amazonaws.com/doc/2006-03-01/'>"
        "<Deleted><Key>gone</Key></Deleted>"
        "<Error><Key>locked a+b</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"
        "<Error><Key>busy</Key><Code>InternalError</Code><Message>Please try again.</Message></Error>"
        "</DeleteResult>";
    startProxy(R"({"rules": [{"method": "POST", "query": {"delete": ""},
                               "answer": {"status": 200, "body": ")" + answer + R"("}}]})");
    // None of these keys was put in the store; the outcome for them comes from the script alone.
    const auto r = proxied->deleteObjects(BUCKET, {"gone", "locked a+b", "busy"});
    // The call succeeds although two keys failed: under a 200 the failures per key are in errors,
    // and a caller has to look there.
    ASSERT_TRUE(r.isSuccess()) << awsErrorText(r.error());
    EXPECT_EQ(r.result().deleted, std::vector<std::string>{"gone"});
    ASSERT_EQ(r.result().errors.size(), 2u);
    EXPECT_EQ(r.result().errors[0].key, "locked a+b");
    EXPECT_EQ(r.result().errors[0].code, "AccessDenied");
    EXPECT_EQ(r.result().errors[0].message, "Access Denied");
    EXPECT_EQ(r.result().errors[1].key, "busy");
    EXPECT_EQ(r.result().errors[1].code, "InternalError");

    const auto requests = proxy->requests();
    ASSERT_EQ(requests.size(), 1u);
    const S3Proxy::Request& req = requests[0];
    // The delete parameter goes out as a bare name without '=', and the script's empty pattern for
    // it still matches.
    EXPECT_EQ(req.target, "/qvtest?delete");
    EXPECT_EQ(req.rule, 0);
    EXPECT_EQ(req.status, 200);
    ASSERT_TRUE(req.hasBody);
    EXPECT_EQ(req.bodyLength, req.body.size());
    EXPECT_NE(req.body.find("<Key>locked a+b</Key>"), std::string::npos);
    // The Content-MD5 the client sent is the body's, as the proxy saw it.
    EXPECT_EQ(req.header("Content-MD5"), md5Base64(req.body));
}

TEST_F(S3ProxyTest, CopySourceIsSentPercentEncoded) {
    startProxy();
    // s3rver decodes the copy source with decodeURI, which leaves %2B alone: the key with '+'
    // is only sent, not copied.
    const std::string source = "src dir/50% \xc3\xbc.txt";
    // The source has a slash, blanks, a '%' and a two-byte UTF-8 character. The copy succeeds only
    // if the store decodes the header back to this very key.
    put(source, "copied bytes");
    const auto copied = proxied->copyObject({BUCKET, "copy", BUCKET, source});
    ASSERT_TRUE(copied.isSuccess()) << awsErrorText(copied.error());
    const auto got = direct->getObject({BUCKET, "copy", std::nullopt, {}});
    ASSERT_TRUE(got.isSuccess()) << awsErrorText(got.error());
    EXPECT_EQ(got.result().body, "copied bytes");
    (void)proxied->copyObject({BUCKET, "copy2", BUCKET, "a+b/c"});

    const auto requests = proxy->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].target, "/qvtest/copy");
    // The slashes stay as separators while a blank becomes %20, '%' becomes %25, '+' becomes %2B
    // and the two UTF-8 bytes become %C3%BC.
    const std::string expected[] = {"qvtest/src%20dir/50%25%20%C3%BC.txt", "qvtest/a%2Bb/c"};
    for (size_t i = 0; i < 2; ++i) {
        // Logged under the name as the client spelt it.
        const auto& headers = requests[i].headers;
        const auto it = std::find_if(headers.begin(), headers.end(),
                                     [](const auto& h) { return h.first == "X-Amz-Copy-Source"; });
        ASSERT_NE(it, headers.end());
        EXPECT_EQ(it->second, expected[i]);
        EXPECT_TRUE(isPrintableAscii(it->second));
    }
}

TEST_F(S3ProxyTest, ClientConfiguredWithTheProxyUsesAbsoluteTargets) {
    startProxy();
    // The endpoint stays the store and the proxy is set apart from it, so the client speaks to the
    // proxy as an HTTP proxy, unlike the fixture's proxied client.
    S3Settings s = settingsFor(store->endpoint());
    s.proxyHost = "127.0.0.1";
    s.proxyPort = u16(proxy->port());
    const ClientHandle client = ClientCache::get(s);

    const std::string data = "through the proxy";
    std::istringstream body(data);
    const auto put = client->putObject({BUCKET, "via proxy+1", {&body, data.size()}, ""});
    ASSERT_TRUE(put.isSuccess()) << awsErrorText(put.error());
    const auto got = client->getObject({BUCKET, "via proxy+1", std::nullopt, {}});
    ASSERT_TRUE(got.isSuccess()) << awsErrorText(got.error());
    EXPECT_EQ(got.result().body, data);
    // The object really is in the store.
    EXPECT_EQ(direct->getObject({BUCKET, "via proxy+1", std::nullopt, {}}).result().body, data);

    const auto requests = proxy->requests();
    ASSERT_EQ(requests.size(), 2u);
    // An HTTP proxy learns the destination from the request line, so the target names the store's
    // host and port. The key "via proxy+1" is encoded in it as "via%20proxy%2B1".
    const std::string absolute = "http://" + store->endpoint() + "/qvtest/via%20proxy%2B1";
    for (const S3Proxy::Request& req : requests) {
        EXPECT_TRUE(req.proxied);
        EXPECT_EQ(req.target, absolute);
        EXPECT_EQ(req.status, 200);
    }
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].bodyLength, data.size());
    EXPECT_EQ(requests[1].method, "GET");
}

TEST_F(S3ProxyTest, ScriptRewritesDropsAndCountsRules) {
    // Rules are known by their index: 0 rewrites the listing, 1 drops the HEAD, 2 answers a single
    // GET with 503 and then lets later ones through to the store.
    startProxy(R"({"rules": [
        {"method": "GET", "query": {"list-type": "^2$"},
         "rewrite": [["<Size>[0-9]+</Size>", "<Size>5368709121</Size>"]]},
        {"method": "HEAD", "target": "/dropped$", "drop": true},
        {"method": "GET", "target": "/once$", "times": 1,
         "answer": {"status": 503, "body":
             "<Error><Code>SlowDown</Code><Message>Reduce your request rate.</Message></Error>"}}
    ]})");
    put("big", "small in truth");
    put("once", "second time");

    const auto listed = proxied->listObjectsV2({BUCKET, "big", "", "", false, 0});
    ASSERT_TRUE(listed.isSuccess()) << awsErrorText(listed.error());
    ASSERT_EQ(listed.result().contents.size(), 1u);
    // The true size is 14 bytes. The rewritten one is 5 GiB plus 1, which does not fit in 32 bits,
    // so a truncated size would show here.
    EXPECT_EQ(listed.result().contents[0].size, 5368709121u);

    const auto dropped = proxied->headObject(BUCKET, "dropped");
    ASSERT_FALSE(dropped.isSuccess());
    // With the connection dropped there is no HTTP status, and -1 tells this from the answer of a
    // server that lacks the key.
    EXPECT_EQ(dropped.error().httpCode, -1);

    const auto first = proxied->getObject({BUCKET, "once", std::nullopt, {}});
    ASSERT_FALSE(first.isSuccess());
    // The 503 reaches the caller because the client does not repeat the request by itself; a
    // repeat would have got the object and hidden the error.
    EXPECT_EQ(first.error().httpCode, 503);
    EXPECT_EQ(first.error().exceptionName, "SlowDown");
    const auto second = proxied->getObject({BUCKET, "once", std::nullopt, {}});
    ASSERT_TRUE(second.isSuccess()) << awsErrorText(second.error());
    EXPECT_EQ(second.result().body, "second time");

    std::vector<int> rules, statuses;
    for (const S3Proxy::Request& req : proxy->requests()) {
        rules.push_back(req.rule);
        statuses.push_back(req.status);
    }
    // curl may send the dropped request once more on a fresh connection.
    ASSERT_GE(rules.size(), 4u);
    ASSERT_LE(rules.size(), 5u);
    const bool retried = rules.size() == 5;
    std::vector<int> wantRules = {0, 1, 2, -1}, wantStatuses = {200, -1, 503, 200};
    // The repeat follows the first drop directly and meets the same rule, so the expected rules
    // become 0, 1, 1, 2, -1 and the statuses 200, -1, -1, 503, 200.
    if (retried) {
        wantRules.insert(wantRules.begin() + 1, 1);
        wantStatuses.insert(wantStatuses.begin() + 1, -1);
    }
    EXPECT_EQ(rules, wantRules);
    EXPECT_EQ(statuses, wantStatuses);
}

TEST(S3ProxyScript, ABadScriptStopsTheProxyBeforeItListens) {
    qvtest::TempDir dir;
    const char* scripts[] = {
        R"({"rules": [{"method": "GET"}]})",                     // no action
        R"({"rules": [{"target": "(", "drop": true}]})",         // not a regex
        R"([1, 2])",                                             // not an object
        R"({"rules": [{"drop": true, "answer": {}}]})",          // two actions
    };
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        // The upstream address needs no listener, since the script is refused before the proxy
        // would serve a request.
        const S3Proxy proxy(dir.path(), "127.0.0.1:9", script);
        EXPECT_FALSE(proxy.ok());
        EXPECT_NE(qvtest::readFile(proxy.outputPath()).find("s3proxy: bad script"),
                  std::string::npos);
    }
}

} // namespace
