/*
 * Speaks the API protocol over a loopback TCP connection for tests, either in native frames or,
 * after upgrade(), in WebSocket frames. A call sends one request and then reads messages until one
 * is not a heartbeat, which it parses into an ApiReply. The mWebSocket flag chooses the framing in
 * both directions, and both framings rest on the same raw send and exact read. Failures are
 * reported through return values, so a reply whose ok is false means that no JSON object was
 * received. The free functions build request text and find a port for a server under test.
 */
#include "support/apiclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace qvtest {

// Escapes only quotes and backslashes, so a"b becomes "a\"b". Other bytes are copied unchanged, so
// the text must not contain control characters, which JSON forbids inside strings.
std::string jsonText(const std::string& text) {
    std::string q = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            q += '\\';
        q += c;
    }
    return q + "\"";
}

// Both arguments are inserted as they are: parameters must already be JSON, such as {} for none.
std::string request(const std::string& method, const std::string& parameters) {
    return "{\"request\": \"" + method + "\", \"parameters\": " + parameters + "}";
}

// A missing key, a negative number and a value of another type all give the largest u64, so a test
// can compare the result without checking first.
u64 ApiReply::u64At(const char* key) const {
    const rapidjson::Value* r = ret();
    return r && r->IsObject() && r->HasMember(key) && (*r)[key].IsUint64()
               ? (*r)[key].GetUint64()
               : ~0ull;
}

std::string ApiReply::stringAt(const char* key) const {
    const rapidjson::Value* r = ret();
    return r && r->IsObject() && r->HasMember(key) && (*r)[key].IsString()
               ? (*r)[key].GetString()
               : "<none>";
}

// Replaces mFd without closing it, so call close() before connecting again. After a failed connect
// the descriptor stays in mFd for close() to release.
bool ApiClient::connect(u16 port) {
    mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return mFd >= 0 && ::connect(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

void ApiClient::close() {
    if (mFd >= 0)
        ::close(mFd);
    mFd = -1;
}

// send may take only part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
// makes a closed peer a false result instead of a SIGPIPE that would end the test process.
bool ApiClient::sendRaw(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(mFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ApiClient::readExact(std::string* out, size_t n, u32 timeoutMs) {
    // The limit applies to each recv, not to the whole read, so bytes that trickle in keep
    // extending it. 5500 ms becomes 5 s and 500000 us; zero means waiting without limit.
    timeval tv{static_cast<time_t>(timeoutMs / 1000),
               static_cast<suseconds_t>((timeoutMs % 1000) * 1000)};
    ::setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    out->clear();
    // Each recv asks for no more than is still missing, so bytes of the next frame stay in the
    // socket.
    while (out->size() < n) {
        char buf[4096];
        // A child ending (triggers, test programs) may interrupt the wait: a socket time-out is
        // never restarted by the kernel.
        const ssize_t got = ::recv(mFd, buf, std::min(sizeof buf, n - out->size()), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        out->append(buf, static_cast<size_t>(got));
    }
    return true;
}

bool ApiClient::closedByPeer(u32 timeoutMs) {
    std::string b;
    return !readExact(&b, 1, timeoutMs) && errno != EAGAIN && errno != EWOULDBLOCK;
}

bool ApiClient::sendMessage(const std::string& text) {
    if (mWebSocket)
        return sendRaw(webSocketFrame(text));
    // Ten characters and the terminating zero: a text of 300 bytes gets the head QS0000012c.
    char head[11];
    std::snprintf(head, sizeof head, "QS%8.8x", static_cast<unsigned>(text.size()));
    return sendRaw(std::string(head, 10) + text);
}

bool ApiClient::receiveMessage(std::string* text, u32 timeoutMs) {
    if (mWebSocket)
        return receiveWebSocket(text, timeoutMs);
    std::string head;
    // Only plain frames are understood; any other tag ends the read with false.
    if (!readExact(&head, 10, timeoutMs) || head.compare(0, 2, "QS") != 0)
        return false;
    return readExact(text, std::stoul(head.substr(2), nullptr, 16), timeoutMs);
}

// Replies are not matched to requests: the next message that is not a heartbeat is taken as the
// answer, so finish one call before starting another.
ApiReply ApiClient::call(const std::string& request, u32 timeoutMs) {
    ApiReply r;
    if (!sendMessage(request))
        return r;
    return answer(timeoutMs);
}

ApiReply ApiClient::answer(u32 timeoutMs) {
    ApiReply r;
    for (;;) {
        if (!receiveMessage(&r.text, timeoutMs))
            return r;
        // The name is searched for in the whole text, before parsing. Each skipped heartbeat
        // starts a new wait of timeoutMs.
        if (r.text.find("\"_heartbeat\"") != std::string::npos) {
            ++heartbeats;
            continue;
        }
        break;
    }
    r.doc.Parse(r.text.c_str());
    if (r.doc.HasParseError() || !r.doc.IsObject())
        return r;
    // ok says only that a JSON object arrived; a refusal by the server has ok true and success
    // false.
    r.ok = true;
    r.success = r.doc.HasMember("success") && r.doc["success"].IsTrue();
    if (r.doc.HasMember("errorType") && r.doc["errorType"].IsString())
        r.errorType = r.doc["errorType"].GetString();
    if (r.doc.HasMember("message") && r.doc["message"].IsString())
        r.message = r.doc["message"].GetString();
    return r;
}

bool ApiClient::upgrade(const std::string& origin) {
    std::string req =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!origin.empty())
        req += "Origin: " + origin + "\r\n";
    req += "\r\n";
    if (!sendRaw(req))
        return false;
    std::string reply, c;
    // Reads byte by byte so that nothing after the blank line is consumed: a first WebSocket frame
    // may follow at once.
    while (reply.find("\r\n\r\n") == std::string::npos) {
        if (!readExact(&c, 1, 5000))
            return false;
        reply += c;
    }
    mWebSocket = true;
    return reply.compare(0, 12, "HTTP/1.1 101") == 0;
}

std::string ApiClient::webSocketFrame(const std::string& text) {
    std::string f;
    f += static_cast<char>(0x81);
    // Bit 0x80 marks a masked frame, as the protocol demands from clients. A length of 300 is sent
    // as 0xFE 0x01 0x2C; the two length bytes limit the text to 65535 bytes.
    if (text.size() < 126) {
        f += static_cast<char>(0x80 | text.size());
    } else {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(text.size() >> 8);
        f += static_cast<char>(text.size() & 0xff);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(mask, 4);
    for (size_t i = 0; i < text.size(); ++i)
        f += static_cast<char>(text[i] ^ mask[i % 4]);
    return f;
}

bool ApiClient::receiveWebSocket(std::string* text, u32 timeoutMs) {
    for (;;) {
        std::string h;
        if (!readExact(&h, 2, timeoutMs))
            return false;
        const unsigned op = static_cast<unsigned char>(h[0]) & 0x0f;
        u64 len = static_cast<unsigned char>(h[1]) & 0x7f;
        std::string ext;
        if (len == 126) {
            if (!readExact(&ext, 2, timeoutMs))
                return false;
            len = (u64(static_cast<unsigned char>(ext[0])) << 8) |
                  static_cast<unsigned char>(ext[1]);
        } else if (len == 127) {
            if (!readExact(&ext, 8, timeoutMs))
                return false;
            len = 0;
            for (char b : ext)
                len = (len << 8) | static_cast<unsigned char>(b);
        }
        // The payload is read before the frame type is looked at, so a skipped ping or pong leaves
        // the stream at the start of the next frame.
        if (!readExact(text, len, timeoutMs))
            return false;
        if (op == 0x1 || op == 0x2)
            return true;
        if (op == 0x8)
            return false;
        // Pongs are heartbeats; pings and the rest are not answers either.
        if (op == 0xA)
            ++heartbeats;
    }
}

// The kernel picks a TCP port, and the same number is then tried for UDP while the TCP socket
// still holds it. Both are closed before returning, so the port is not reserved for the caller.
// Zero means that 50 attempts failed.
u16 freeTcpAndUdpPort() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(t, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(t);
            continue;
        }
        const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const bool both = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(u);
        ::close(t);
        if (both)
            return ntohs(a.sin_port);
    }
    return 0;
}

} // namespace qvtest
