// A raw API client of the tests and test tools: native "QS" frames or WebSocket over plain TCP
// to 127.0.0.1 (loopback peers are served without TLS), one request at a time, and the parsed
// response envelope. Also the request text and a port free for both TCP and UDP, for tests that
// run server programs on fixed ports across restarts.
#pragma once

#include <string>

#include <rapidjson/document.h>

#include "arch/types.h"

namespace qvtest {

// A JSON string of text, with its quotes and backslashes escaped.
std::string jsonText(const std::string& text);

// {"request": method, "parameters": parameters}; parameters is JSON text.
std::string request(const std::string& method, const std::string& parameters = "{}");

// One parsed response envelope.
struct ApiReply {
    bool ok = false;  // a response arrived and parsed
    bool success = false;
    std::string errorType;
    std::string message;
    std::string text;  // the raw message
    rapidjson::Document doc;
    const rapidjson::Value* ret() const {
        return doc.IsObject() && doc.HasMember("return") ? &doc["return"] : nullptr;
    }
    // ~0 when the key is missing or no unsigned number.
    u64 u64At(const char* key) const;
    // "<none>" when the key is missing or no string.
    std::string stringAt(const char* key) const;
};

class ApiClient {
public:
    ApiClient() = default;
    ~ApiClient() { close(); }
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    bool connect(u16 port);
    void adopt(int fd) { mFd = fd; }
    void close();

    bool sendRaw(const std::string& bytes);
    // Reads exactly n bytes; false on end of stream, error or time-out.
    bool readExact(std::string* out, size_t n, u32 timeoutMs);
    // True when the server closed the stream within timeoutMs.
    bool closedByPeer(u32 timeoutMs);

    // Native frames, or WebSocket frames after upgrade.
    bool sendMessage(const std::string& text);
    bool receiveMessage(std::string* text, u32 timeoutMs);

    // One exchange; heartbeats before the answer are counted, not returned. timeoutMs bounds
    // each wait for bytes, so heartbeats keep a long request alive.
    ApiReply call(const std::string& request, u32 timeoutMs = 20000);
    ApiReply answer(u32 timeoutMs = 20000);

    // WebSocket: the upgrade request with this Origin header (none when empty); true when the
    // server answered 101.
    bool upgrade(const std::string& origin);

    int heartbeats = 0;

private:
    static std::string webSocketFrame(const std::string& text);
    bool receiveWebSocket(std::string* text, u32 timeoutMs);

    int mFd = -1;
    bool mWebSocket = false;
};

// A port number free for both TCP and UDP on 127.0.0.1 at the time of asking; 0 when none was
// found.
u16 freeTcpAndUdpPort();

} // namespace qvtest
