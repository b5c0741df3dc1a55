// The S3 client against a scripted HTTP listener on 127.0.0.1: what goes on the request line
// for keys with dot segments, and how answers s3rver never gives are read (a 200 whose body is
// an <Error>).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/cloud/s3client.h"
#include "support/scriptedlisting.h"

namespace {

using namespace vq::s3;
using qvtest::ScriptedListing;

// Points a Client, made directly and not through the cache, at a local listener that answers with
// given bodies and records request lines. The tests give it a single body, which it repeats for as
// many calls as they make. One test compares the recorded lines with the keys asked for; the
// others look at how a body under a 200 becomes a result or an error.
ClientConfiguration configFor(const ScriptedListing& http)
{
    ClientConfiguration c;
    c.scheme = "http";
    c.endpointOverride = http.endpoint();
    c.useVirtualAddressing = false;
    return c;
}

// In S3 a dot segment is an ordinary part of a key, but libcurl resolves such segments by default.
// "/bk/a/../b" would then become "/bk/b", another object, and "/bk/../up" would leave the bucket.
TEST(S3Wire, DotSegmentsInKeysAreSentAsTheyStand) {
    ScriptedListing http({"data"});
    Client client(configFor(http), {"AK", "SK", ""});
    const std::pair<std::string, std::string> rows[] = {
        {"a/../b", "GET /bk/a/../b HTTP/1.1"},
        {"a/./b", "GET /bk/a/./b HTTP/1.1"},
        {"../up", "GET /bk/../up HTTP/1.1"},
        {"x/..", "GET /bk/x/.. HTTP/1.1"},
    };
    for (const auto& [key, line] : rows) {
        const auto got = client.getObject({"bk", key, std::nullopt, {}});
        ASSERT_TRUE(got.isSuccess()) << key << ": " << awsErrorText(got.error());
    }
    const auto lines = http.requestLines();
    ASSERT_EQ(lines.size(), std::size(rows));
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], rows[i].second);
}

// Copies and completions can fail after the store has already answered 200; the failure is
// then the body, possibly after the blanks the store sends to keep the connection alive.
TEST(S3Wire, ErrorBodyUnderA200IsAnError) {
    const std::string error = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InternalError</Code>"
                              "<Message>We encountered an internal error. Please try again.</Message>"
                              "<RequestId>R1</RequestId></Error>";
    // The second body puts blanks before the XML declaration, which a strict XML parser refuses
    // there, so they must be skipped before parsing.
    for (const std::string& body : {error, "  \n \n" + error}) {
        ScriptedListing http({body});
        Client client(configFor(http), {"AK", "SK", ""});
        // The three calls return different result types, so their errors are collected and checked
        // in one loop.
        std::vector<std::pair<const char*, Error>> failures;
        const auto copy = client.copyObject({"bk", "to", "bk", "from"});
        ASSERT_FALSE(copy.isSuccess());
        failures.emplace_back("CopyObject", copy.error());
        const auto part = client.uploadPartCopy({"bk", "to", "up1", 1, "bk", "from", "bytes=0-9"});
        ASSERT_FALSE(part.isSuccess());
        failures.emplace_back("UploadPartCopy", part.error());
        const auto done = client.completeMultipartUpload({"bk", "to", "up1", {{1, "\"e1\""}}});
        ASSERT_FALSE(done.isSuccess());
        failures.emplace_back("CompleteMultipartUpload", done.error());
        for (const auto& [what, e] : failures) {
            SCOPED_TRACE(what);
            EXPECT_EQ(e.exceptionName, "InternalError");
            EXPECT_EQ(e.message, "We encountered an internal error. Please try again.");
            // The error is not sorted into a more specific type, so the name is what tells a
            // caller the cause.
            EXPECT_EQ(e.type, ErrorType::Unknown);
            EXPECT_EQ(awsErrorText(e), "InternalError: We encountered an internal error. Please try again.");
        }
    }
}

TEST(S3Wire, ResultsAfterKeepAliveBlanksAreRead) {
    ScriptedListing http({" \n  <?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CopyObjectResult>"
                           "<LastModified>2024-02-17T09:30:15.123Z</LastModified><ETag>\"abc\"</ETag>"
                           "</CopyObjectResult>"});
    Client client(configFor(http), {"AK", "SK", ""});
    const auto copy = client.copyObject({"bk", "to", "bk", "from"});
    ASSERT_TRUE(copy.isSuccess()) << awsErrorText(copy.error());
    // The quotes are part of the ETag and are kept.
    EXPECT_EQ(copy.result().eTag, "\"abc\"");
    // The time is read as UTC and keeps its fraction: 1708162215 seconds and 123 milliseconds.
    EXPECT_EQ(copy.result().lastModifiedMs, 1708162215123);
}

} // namespace
