// The S3 client against a scripted HTTP listener on 127.0.0.1: what goes on the request line
// for keys with dot segments, and how answers s3rver never gives are read (a 200 whose body is
// an <Error>).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "server/cloud/s3client.h"

namespace {

using namespace vq::s3;

// Answers every request with the same status and body, one request per connection, and keeps
// the request lines it saw.
class ScriptedHttp {
public:
    ScriptedHttp(int status, std::string body) : mStatus(status), mBody(std::move(body))
    {
        mFd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(mFd, 16) == 0 &&
            getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            mPort = ntohs(a.sin_port);
        mThread = std::thread([this] { run(); });
    }
    ~ScriptedHttp()
    {
        mStop = true;
        mThread.join();
        close(mFd);
    }

    std::string endpoint() const { return "127.0.0.1:" + std::to_string(mPort); }
    std::vector<std::string> requestLines() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }

private:
    void run()
    {
        while (!mStop) {
            pollfd p{mFd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            const int c = accept(mFd, nullptr, nullptr);
            if (c < 0)
                continue;
            serve(c);
            close(c);
        }
    }

    void serve(int c)
    {
        std::string in;
        char buf[4096];
        size_t headEnd;
        while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            in.append(buf, size_t(n));
        }
        size_t length = 0;
        const std::string head = in.substr(0, headEnd);
        for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"})
            if (const size_t at = head.find(name); at != std::string::npos)
                length = std::stoul(head.substr(at + std::strlen(name)));
        while (in.size() < headEnd + 4 + length) {
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            in.append(buf, size_t(n));
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mLines.push_back(head.substr(0, head.find("\r\n")));
        }
        const std::string out = "HTTP/1.1 " + std::to_string(mStatus) + " Scripted\r\nContent-Length: " +
                                std::to_string(mBody.size()) +
                                "\r\nContent-Type: application/xml\r\nConnection: close\r\n\r\n" + mBody;
        size_t sent = 0;
        while (sent < out.size()) {
            const ssize_t n = send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += size_t(n);
        }
    }

    int mStatus;
    std::string mBody;
    int mFd = -1;
    int mPort = 0;
    std::atomic<bool> mStop{false};
    mutable std::mutex mMutex;
    std::vector<std::string> mLines;
    std::thread mThread;
};

ClientConfiguration configFor(const ScriptedHttp& http)
{
    ClientConfiguration c;
    c.scheme = "http";
    c.endpointOverride = http.endpoint();
    c.useVirtualAddressing = false;
    return c;
}

TEST(S3Wire, DotSegmentsInKeysAreSentAsTheyStand) {
    ScriptedHttp http(200, "data");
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
    for (const std::string& body : {error, "  \n \n" + error}) {
        ScriptedHttp http(200, body);
        Client client(configFor(http), {"AK", "SK", ""});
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
            EXPECT_EQ(e.type, ErrorType::Unknown);
            EXPECT_EQ(awsErrorText(e), "InternalError: We encountered an internal error. Please try again.");
        }
    }
}

TEST(S3Wire, ResultsAfterKeepAliveBlanksAreRead) {
    ScriptedHttp http(200, " \n  <?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CopyObjectResult>"
                           "<LastModified>2024-02-17T09:30:15.123Z</LastModified><ETag>\"abc\"</ETag>"
                           "</CopyObjectResult>");
    Client client(configFor(http), {"AK", "SK", ""});
    const auto copy = client.copyObject({"bk", "to", "bk", "from"});
    ASSERT_TRUE(copy.isSuccess()) << awsErrorText(copy.error());
    EXPECT_EQ(copy.result().eTag, "\"abc\"");
    EXPECT_EQ(copy.result().lastModifiedMs, 1708162215123);
}

} // namespace
