// The S3 client against s3rver on 127.0.0.1: objects up and down (ranges, head), listings with
// a delimiter and continuation, batched deletes, copies of keys that need encoding, a multipart
// upload, the error records, and TLS verification with a certificate made here.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "server/cloud/s3client.h"
#include "tests/support/s3rver.h"
#include "tests/support/testsupport.h"

namespace {

using namespace vq::s3;

// The fixture creates the server's bucket under this name and the tests address their requests to
// it, so both sides agree as long as neither spells it out.
const std::string BUCKET = "qvtest";

// Path-style addressing keeps the bucket in the URL path. Virtual addressing would put it in front
// of the host name, which cannot work when the endpoint is a bare IP address and port. TLS
// settings stay at their defaults here; the TLS test changes them on a copy.
ClientConfiguration plainConfig(const std::string& endpoint)
{
    ClientConfiguration c;
    c.userAgent = makeUserAgent(2, 9, 3);
    c.scheme = "http";
    c.endpointOverride = endpoint;
    c.useVirtualAddressing = false;
    return c;
}

Credentials s3rverKeys() { return {"S3RVER", "S3RVER", ""}; }

// Reproducible bytes whose position can be told apart. The i / 251 term breaks the 256-byte cycle
// that i * 131 alone would have: byte 0 is 0, but byte 256 is 33536 + 1, masked to 1. A range
// shifted by 256 bytes therefore does not compare equal.
std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char((i * 131 + i / 251) & 0xFF);
    return s;
}

// Gives each test its own server over a fresh directory, so objects put by one test are not seen
// by the next.
class S3Client : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = std::make_unique<qvtest::S3rver>(dir.path(), BUCKET);
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with the client
        // still null.
        ASSERT_TRUE(server->ok()) << qvtest::readFile(server->logPath());
        printLog = std::make_unique<qvtest::PrintFileOnFailure>(server->logPath());
        client = std::make_unique<Client>(plainConfig(server->endpoint()), s3rverKeys());
    }

    // ASSERT_TRUE returns from this helper only. A failed put marks the test as failed, but the
    // test goes on to its next line.
    void put(const std::string& key, const std::string& data)
    {
        std::istringstream body(data);
        const auto r = client->putObject({BUCKET, key, {&body, data.size()}, ""});
        ASSERT_TRUE(r.isSuccess()) << awsErrorText(r.error());
    }

    // Members are destroyed in reverse order: client, log printer, server, directory. Keep the
    // directory first so that it outlives the server started on it.
    qvtest::TempDir dir;
    std::unique_ptr<qvtest::S3rver> server;
    std::unique_ptr<qvtest::PrintFileOnFailure> printLog;
    std::unique_ptr<Client> client;
};

TEST_F(S3Client, PutRangedGetAndHead) {
    // The 17 extra bytes keep the size, 3145745, off any round boundary.
    const std::string data = pattern(3 * 1048576 + 17);
    // The blank, '+', '%' and UTF-8 bytes all need escaping in a URL. Sent unescaped, %41 would be
    // read as 'A' and name another object.
    const std::string key = "dir a/b+c%41/\xc3\xbc.bin";
    put(key, data);

    const auto head = client->headObject(BUCKET, key);
    ASSERT_TRUE(head.isSuccess()) << awsErrorText(head.error());
    EXPECT_EQ(head.result().contentLength, data.size());
    EXPECT_FALSE(head.result().eTag.empty());

    // Both ends of a range are inclusive: {0, 9} is ten bytes, the second range is exactly the
    // second MiB, and the third is the last five bytes, 3145740 to 3145744.
    const ByteRange ranges[] = {{0, 9}, {1048576, 2097151}, {data.size() - 5, data.size() - 1}};
    for (const ByteRange& range : ranges) {
        const auto got = client->getObject({BUCKET, key, range, {}});
        ASSERT_TRUE(got.isSuccess()) << awsErrorText(got.error());
        // Compared inside EXPECT_TRUE so that a mismatch prints the range start instead of up to a
        // MiB of binary data.
        EXPECT_TRUE(got.result().body == data.substr(range.first, range.last - range.first + 1)) << range.first;
    }

    // A sink takes the body in pieces instead.
    std::string sunk;
    const auto whole = client->getObject({BUCKET, key, std::nullopt, [&](const char* p, size_t n) {
                                              sunk.append(p, n);
                                              return true;
                                          }});
    ASSERT_TRUE(whole.isSuccess());
    EXPECT_TRUE(whole.result().body.empty());
    EXPECT_TRUE(sunk == data);

    // A sink that refuses ends the transfer as a failure.
    const auto refused = client->getObject({BUCKET, key, std::nullopt, [](const char*, size_t) { return false; }});
    EXPECT_FALSE(refused.isSuccess());
    // The object exists and its bytes were arriving, yet the code is -1, the same value a failed
    // connection gives in ErrorRecords. Callers cannot read -1 as "server unreachable".
    EXPECT_EQ(refused.error().httpCode, -1);
}

TEST_F(S3Client, EmptyObjectAndRepeatedBodyStream) {
    // A default body, with no stream at all, stores an empty object.
    const auto empty = client->putObject({BUCKET, "dir/", {}, ""});
    ASSERT_TRUE(empty.isSuccess()) << awsErrorText(empty.error());
    // The stream is rewound for each request: a second put of the same stream sends it all.
    const std::string data = pattern(1000);
    std::istringstream body(data);
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(client->putObject({BUCKET, "again", {&body, data.size()}, ""}).isSuccess());
    EXPECT_EQ(client->getObject({BUCKET, "again", std::nullopt, {}}).result().body, data);
}

TEST_F(S3Client, ListingWithDelimiterAndContinuation) {
    const std::vector<std::string> files = {"top/a", "top/b", "top/c", "top/d", "top/e"};
    for (const auto& k : files)
        put(k, "x");
    // Both keys have a further '/' after the prefix "top/", so the delimiter folds them into
    // common prefixes and they must not show up among the keys.
    put("top/sub1/x", "y");
    put("top/sub2/y", "z");
    put("other", "w");

    std::vector<std::string> keys, prefixes;
    // The empty string is the continuation token, which the loop fills in for later pages; the
    // final 2 limits the page size.
    ListObjectsV2Request req{BUCKET, "top/", "/", "", true, 2};
    int pages = 0;
    while (true) {
        const auto page = client->listObjectsV2(req);
        ASSERT_TRUE(page.isSuccess()) << awsErrorText(page.error());
        ++pages;
        for (const auto& o : page.result().contents) {
            keys.push_back(urlDecode(o.key));
            // The bound catches a wrong unit or a failed parse: a time in seconds would be about a
            // thousand times too small, and zero fails too.
            EXPECT_GT(o.lastModifiedMs, 1600000000000LL);
        }
        for (const auto& p : page.result().commonPrefixes)
            prefixes.push_back(urlDecode(p));
        if (!page.result().isTruncated)
            break;
        ASSERT_FALSE(page.result().nextContinuationToken.empty());
        // Just the token changes between requests; prefix, delimiter and page size must stay the
        // same for the listing to continue.
        req.continuationToken = page.result().nextContinuationToken;
        // Stops the loop if the token were ignored and the first page came back again and again.
        ASSERT_LT(pages, 10);
    }
    // Five keys at two a page need at least three pages, whether or not the server counts the
    // common prefixes towards the limit.
    EXPECT_GE(pages, 3);
    EXPECT_EQ(keys, files);
    EXPECT_EQ(prefixes, (std::vector<std::string>{"top/sub1/", "top/sub2/"}));
}

TEST_F(S3Client, DeleteObjectsInBatches) {
    std::vector<std::string> keys;
    for (int i = 0; i < 2500; ++i)
        keys.push_back("many-" + std::to_string(i));  // flat: s3rver races on shared folders
    for (const auto& k : keys)
        put(k, "");
    size_t deleted = 0;
    int requests = 0;
    // S3 takes at most 1000 keys per batched delete. The batches start at 0, 1000 and 2000; for
    // the last, min() cuts the end from 3000 to 2500 so the iterator stays inside the vector.
    for (size_t at = 0; at < keys.size(); at += 1000) {
        const std::vector<std::string> batch(keys.begin() + at, keys.begin() + std::min(keys.size(), at + 1000));
        const auto r = client->deleteObjects(BUCKET, batch);
        ASSERT_TRUE(r.isSuccess()) << awsErrorText(r.error());
        // A batched delete can succeed as a request and still report failures for single keys, so
        // the error list and the deleted count are both checked.
        EXPECT_TRUE(r.result().errors.empty());
        deleted += r.result().deleted.size();
        ++requests;
    }
    EXPECT_EQ(requests, 3);
    EXPECT_EQ(deleted, keys.size());
    const auto left = client->listObjectsV2({BUCKET, "many-", "", "", false, 0});
    ASSERT_TRUE(left.isSuccess());
    EXPECT_TRUE(left.result().contents.empty());

    // Over 1000 keys is refused before any request.
    keys.resize(1001);
    EXPECT_FALSE(client->deleteObjects(BUCKET, keys).isSuccess());
}

TEST_F(S3Client, CopyOfKeysThatNeedEncoding) {
    const std::string data = pattern(4096);
    // s3rver decodes the copy source with decodeURI, which keeps %2B, %3F and %23 encoded, so
    // '+', '?' and '#' are covered by CopySourceEncoding below rather than here.
    for (const std::string source : {"a%41/x y", "100%/%zz", "\xc3\xbc/\xe2\x82\xac 1"}) {
        SCOPED_TRACE(source);
        put(source, data);
        // The destination comes first and the source second. The copy lies under its own prefix,
        // so deleting the source afterwards cannot remove it.
        const auto r = client->copyObject({BUCKET, "copies/" + source, BUCKET, source});
        ASSERT_TRUE(r.isSuccess()) << awsErrorText(r.error());
        EXPECT_EQ(client->getObject({BUCKET, "copies/" + source, std::nullopt, {}}).result().body, data);
        ASSERT_TRUE(client->deleteObject(BUCKET, source).isSuccess());
        EXPECT_FALSE(client->headObject(BUCKET, source).isSuccess());
    }
}

TEST_F(S3Client, MultipartUpload) {
    const auto created = client->createMultipartUpload({BUCKET, "big/file", "binary/octet-stream"});
    ASSERT_TRUE(created.isSuccess()) << awsErrorText(created.error());
    const std::string uploadId = created.result().uploadId;
    // S3 requires at least 5 MiB, 5242880 bytes, for each part but the last, so the ten-byte part
    // has to come second.
    const std::string part1 = pattern(5242880), part2 = "tail bytes";
    std::vector<CompletedPart> parts;
    // Part numbers start at 1, not 0.
    u32 n = 1;
    for (const std::string* data : {&part1, &part2}) {
        std::istringstream body(*data);
        const auto r = client->uploadPart({BUCKET, "big/file", uploadId, n, {&body, data->size()}});
        ASSERT_TRUE(r.isSuccess()) << awsErrorText(r.error());
        // The number recorded here must be the one just uploaded, paired with that part's ETag,
        // hence the increment after use.
        parts.push_back({n++, r.result().eTag});
    }
    const auto done = client->completeMultipartUpload({BUCKET, "big/file", uploadId, parts});
    ASSERT_TRUE(done.isSuccess()) << awsErrorText(done.error());
    // Twenty bytes across the seam: the last ten of part 1 and the ten of "tail bytes". Parts
    // joined in the wrong order would show here.
    const auto got = client->getObject({BUCKET, "big/file", ByteRange{5242870, 5242889}, {}});
    ASSERT_TRUE(got.isSuccess());
    EXPECT_EQ(got.result().body, (part1 + part2).substr(5242870, 20));
}

TEST_F(S3Client, ErrorRecords) {
    const auto missing = client->getObject({BUCKET, "no/such", std::nullopt, {}});
    ASSERT_FALSE(missing.isSuccess());
    EXPECT_EQ(missing.error().httpCode, 404);
    EXPECT_EQ(missing.error().exceptionName, "NoSuchKey");
    EXPECT_EQ(missing.error().type, ErrorType::NoSuchKey);
    EXPECT_FALSE(missing.error().message.empty());

    const auto headMissing = client->headObject(BUCKET, "no/such");
    ASSERT_FALSE(headMissing.isSuccess());
    // A HEAD response carries no body, so there is no error document to take a name from; the
    // status is what can be relied on.
    EXPECT_EQ(headMissing.error().httpCode, 404);

    // The same missing key as above, but an unknown access key id: the answer must be 403, not
    // 404.
    Client stranger(plainConfig(server->endpoint()), {"NOTAKEY", "S3RVER", ""});
    const auto denied = stranger.getObject({BUCKET, "no/such", std::nullopt, {}});
    ASSERT_FALSE(denied.isSuccess());
    EXPECT_EQ(denied.error().exceptionName, "InvalidAccessKeyId");
    EXPECT_EQ(denied.error().type, ErrorType::InvalidAccessKeyId);
    EXPECT_EQ(denied.error().httpCode, 403);

    // A port nobody listens on: bound, never listened to.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel pick a free port, which getsockname then reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    Client nowhere(plainConfig("127.0.0.1:" + std::to_string(ntohs(a.sin_port))), s3rverKeys());
    const auto none = nowhere.headObject(BUCKET, "k");
    // Closed only after the request: while the socket is bound, no other process can take the port
    // and start answering on it.
    close(fd);
    ASSERT_FALSE(none.isSuccess());
    EXPECT_EQ(none.error().httpCode, -1);
    EXPECT_TRUE(none.error().exceptionName.empty());
    EXPECT_EQ(none.error().type, ErrorType::Network);
    // Leaving out the first letter matches both "Connect" and "connect".
    EXPECT_NE(none.error().message.find("onnect"), std::string::npos) << none.error().message;
    EXPECT_EQ(awsErrorText(none.error()), none.error().message);
}

// Name and message are joined by ": "; if one is empty the other stands alone, and the code
// appears when both are.
TEST(S3ClientText, ErrorTextAndUserAgent) {
    EXPECT_EQ(awsErrorText({ErrorType::Unknown, "", "m", 500}), "m");
    EXPECT_EQ(awsErrorText({ErrorType::Unknown, "E", "m", 500}), "E: m");
    EXPECT_EQ(awsErrorText({ErrorType::Unknown, "E", "", 500}), "E");
    EXPECT_EQ(awsErrorText({ErrorType::Unknown, "", "", -1}), "Failed with error -1");
    const std::string ua = makeUserAgent(2, 9, 3);
    // rfind from position 0 can match nowhere but at the start, so this is a prefix test.
    EXPECT_EQ(ua.rfind("Quorvelle/2.9.3 libcurl/", 0), 0u) << ua;
    EXPECT_LE(ua.size(), MAX_USER_AGENT);
}

TEST(S3ClientText, CopySourceEncoding) {
    // Slashes stay as they are, while '%' itself is escaped: %41 becomes %2541, and one decoding
    // gives back %41 rather than 'A'.
    const std::pair<std::string, std::string> rows[] = {
        {"a+b%41/x y", "b/a%2Bb%2541/x%20y"},
        {"q?x#y&z=1", "b/q%3Fx%23y%26z%3D1"},
        {"\xc3\xbc/~._-", "b/%C3%BC/~._-"},
    };
    for (const auto& [key, value] : rows)
        EXPECT_EQ(copySourceValue("b", key), value);
}

TEST(S3ClientTls, VerificationWithTheCaFile) {
    qvtest::TempDir dir;
    // The certificate is self-signed, so cert.pem serves as the server's certificate and as the CA
    // file. -nodes leaves the key without a passphrase, and the IP entry in subjectAltName is what
    // the endpoint's address is matched against.
    const auto made = qvtest::runProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                          "-keyout", dir.file("key.pem"), "-out", dir.file("cert.pem"),
                                          "-days", "2", "-subj", "/CN=127.0.0.1",
                                          "-addext", "subjectAltName=IP:127.0.0.1"});
    ASSERT_EQ(made.exitCode, 0) << made.out;
    qvtest::S3rver server(dir.path(), BUCKET, dir.file("key.pem"), dir.file("cert.pem"));
    ASSERT_TRUE(server.ok()) << qvtest::readFile(server.logPath());

    ClientConfiguration c = plainConfig(server.endpoint());
    c.scheme = "https";
    const auto list = [&](const ClientConfiguration& config) {
        return Client(config, s3rverKeys()).listObjectsV2({BUCKET, "", "", "", false, 0});
    };
    ClientConfiguration withCa = c;
    withCa.caFile = dir.file("cert.pem");
    const auto verified = list(withCa);
    EXPECT_TRUE(verified.isSuccess()) << awsErrorText(verified.error());

    // Without the CA file nothing vouches for the self-signed certificate. The handshake fails
    // before any HTTP status exists, hence -1.
    const auto unknownCa = list(c);
    ASSERT_FALSE(unknownCa.isSuccess());
    EXPECT_EQ(unknownCa.error().httpCode, -1);

    ClientConfiguration unverified = c;
    // The same server and certificate succeed once verification is off, which shows that the
    // failure above came from verification and not from the connection.
    unverified.verifySSL = false;
    EXPECT_TRUE(list(unverified).isSuccess());
}

} // namespace
