// A scripted S3 endpoint on 127.0.0.1 for answers s3rver cannot give: listings in S3's own key
// order (an object before the keys below it), keys encoded with EncodingType url, empty pages
// marked truncated; errors under a 200. It answers each request with the next body of its
// script.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

// Answers the requests in turn with the bodies it was given (the last one again once they run
// out, so one body is a fixed answer), status 200, one request per connection, and keeps the
// request lines.
class ScriptedListing {
public:
    explicit ScriptedListing(std::vector<std::string> bodies) : mBodies(std::move(bodies))
    {
        mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(mFd, 16) == 0 &&
            getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            mPort = ntohs(a.sin_port);
        mThread = std::thread([this] { run(); });
    }
    ~ScriptedListing()
    {
        mStop = true;
        mThread.join();
        close(mFd);
    }
    ScriptedListing(const ScriptedListing&) = delete;
    ScriptedListing& operator=(const ScriptedListing&) = delete;

    std::string endpoint() const { return "127.0.0.1:" + std::to_string(mPort); }
    std::vector<std::string> requestLines() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }

    // One ListObjectsV2 page of keys as given (already encoded), size 7 each. next empty: the
    // last page; "-": truncated without a token; else truncated with that token.
    static std::string page(const std::vector<std::string>& keys, const std::string& next)
    {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult>"
                          "<Name>bk</Name><EncodingType>url</EncodingType><IsTruncated>" +
                          std::string(next.empty() ? "false" : "true") + "</IsTruncated>";
        if (!next.empty() && next != "-")
            xml += "<NextContinuationToken>" + next + "</NextContinuationToken>";
        for (const auto& k : keys)
            xml += "<Contents><Key>" + k + "</Key><LastModified>2024-02-17T09:30:15.123Z"
                   "</LastModified><ETag>\"e\"</ETag><Size>7</Size></Contents>";
        return xml + "</ListBucketResult>";
    }

private:
    void run()
    {
        while (!mStop) {
            pollfd p{mFd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            const int c = accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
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
        // The request's body is read in full: closing with it unread would reset the
        // connection under the answer.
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
        std::string body;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            body = mBodies[std::min(mLines.size(), mBodies.size() - 1)];
            mLines.push_back(head.substr(0, head.find("\r\n")));
        }
        const std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " +
                                std::to_string(body.size()) +
                                "\r\nContent-Type: application/xml\r\nConnection: close\r\n\r\n" +
                                body;
        size_t sent = 0;
        while (sent < out.size()) {
            const ssize_t n = send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += size_t(n);
        }
    }

    std::vector<std::string> mBodies;
    int mFd = -1;
    int mPort = 0;
    std::atomic<bool> mStop{false};
    mutable std::mutex mMutex;
    std::vector<std::string> mLines;
    std::thread mThread;
};

} // namespace qvtest
