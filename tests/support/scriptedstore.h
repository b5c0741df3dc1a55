// A store on 127.0.0.1 whose answers come from a script, for what s3rver cannot be made to
// answer: chosen status codes and error bodies, dropped connections, requests held back. One
// request per connection, served in turn; every request is kept.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "arch/types.h"

namespace qvtest {

class ScriptedStore {
public:
    struct Request {
        std::string line;     // "GET /bk/k?x=1 HTTP/1.1"
        std::string method;
        std::string target;
        std::string headers;  // the header lines after the request line, "\r\n" between them
        std::string body;

        // The value of a header, its name in any case; empty when it is missing.
        std::string header(const std::string& name) const
        {
            size_t at = 0;
            while (at < headers.size()) {
                size_t end = headers.find("\r\n", at);
                if (end == std::string::npos)
                    end = headers.size();
                const size_t colon = headers.find(':', at);
                if (colon < end && colon - at == name.size() &&
                    std::equal(name.begin(), name.end(), headers.begin() + long(at),
                               [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
                    const size_t from = headers.find_first_not_of(' ', colon + 1);
                    return from < end ? headers.substr(from, end - from) : std::string();
                }
                at = end + 2;
            }
            return {};
        }
    };
    // The whole HTTP answer to the n-th request (from 0), or "" to close the connection
    // unanswered. Called on the store's thread, one request at a time; it may block.
    using Responder = std::function<std::string(const Request&, size_t n)>;

    explicit ScriptedStore(Responder responder) : mResponder(std::move(responder)) { listen(); }
    // Answers with the steps in turn, the last one again once they run out.
    explicit ScriptedStore(std::vector<std::string> steps)
        : mResponder([steps](const Request&, size_t n) { return steps[std::min(n, steps.size() - 1)]; })
    {
        listen();
    }
    ~ScriptedStore()
    {
        mStop = true;
        mThread.join();
        close(mFd);
    }
    ScriptedStore(const ScriptedStore&) = delete;
    ScriptedStore& operator=(const ScriptedStore&) = delete;

    static std::string answer(int status, const std::string& body = "",
                              const std::string& headers = "")
    {
        return "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n" + headers +
               "Content-Type: application/xml\r\nConnection: close\r\n\r\n" + body;
    }
    static std::string error(int status, const std::string& code, const std::string& message)
    {
        return answer(status, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code +
                                  "</Code><Message>" + message + "</Message></Error>");
    }
    // A HEAD answer: the length of an object that is not sent.
    static std::string head(u64 length)
    {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) +
               "\r\nETag: \"e\"\r\nConnection: close\r\n\r\n";
    }
    static std::string drop() { return ""; }

    std::string endpoint() const { return "127.0.0.1:" + std::to_string(mPort); }
    std::vector<Request> requests() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRequests;
    }
    std::vector<std::string> requestLines() const
    {
        std::vector<std::string> lines;
        for (const Request& r : requests())
            lines.push_back(r.line);
        return lines;
    }
    size_t count(const std::string& method, const std::string& targetPart) const
    {
        size_t n = 0;
        for (const Request& r : requests())
            n += r.method == method && r.target.find(targetPart) != std::string::npos;
        return n;
    }

private:
    void listen()
    {
        mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(mFd, 64) == 0 &&
            getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            mPort = ntohs(a.sin_port);
        mThread = std::thread([this] { run(); });
    }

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
        std::vector<char> buf(1 << 20);
        size_t headEnd;
        while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = recv(c, buf.data(), buf.size(), 0);
            if (n <= 0)
                return;
            in.append(buf.data(), size_t(n));
        }
        Request request;
        const size_t lineEnd = in.find("\r\n");
        request.line = in.substr(0, lineEnd);
        request.method = request.line.substr(0, request.line.find(' '));
        const size_t sp = request.line.find(' ');
        request.target = request.line.substr(sp + 1, request.line.rfind(' ') - sp - 1);
        if (lineEnd < headEnd)
            request.headers = in.substr(lineEnd + 2, headEnd - lineEnd - 2);
        // The body is read in full: closing with it unread would reset the connection under
        // the answer.
        const std::string length = request.header("Content-Length");
        const size_t bodySize = length.empty() ? 0 : std::stoul(length);
        while (in.size() < headEnd + 4 + bodySize) {
            const ssize_t n = recv(c, buf.data(), buf.size(), 0);
            if (n <= 0)
                return;
            in.append(buf.data(), size_t(n));
        }
        request.body = in.substr(headEnd + 4, bodySize);
        size_t n;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            n = mRequests.size();
            mRequests.push_back(request);
        }
        const std::string out = mResponder(request, n);
        size_t sent = 0;
        while (sent < out.size()) {
            const ssize_t k = send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (k <= 0)
                return;
            sent += size_t(k);
        }
    }

    Responder mResponder;
    int mFd = -1;
    int mPort = 0;
    std::atomic<bool> mStop{false};
    mutable std::mutex mMutex;
    std::vector<Request> mRequests;
    std::thread mThread;
};

} // namespace qvtest
