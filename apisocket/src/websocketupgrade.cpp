/*
 * Turns the HTTP request that opens a WebSocket connection into a 101 reply and an origin string.
 * completeWebSocketUpgrade collects the bytes from the stream, parseWebSocketUpgrade walks their
 * lines and builds the reply, and webSocketAcceptKey derives the value that proves the key was
 * read. The parser works on views into the request text, so nothing is copied until the request
 * has passed. No state outlives a call.
 */
#include "apisocket/src/websocketupgrade.h"

#include <cryptopp/sha.h>

#include <cstring>
#include <string_view>

#include "arch/base64.h"

namespace vq {

namespace {

constexpr char kBlankLine[] = "\r\n\r\n";
// Leaves out the terminating NUL, which never arrives on the wire.
constexpr size_t kBlankLineSize = 4;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Returns a view into the same characters; text made up only of blanks becomes empty.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Changes ASCII letters only, so the result doesn't depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// True when one of the comma-separated tokens is `token`, in any case.
bool hasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const size_t comma = list.find(',');
        // With no comma left, substr(0, npos) takes the whole remainder. "keep-alive, Upgrade" is
        // tested as "keep-alive", then as "Upgrade" once its leading blank is trimmed.
        if (sameNoCase(trimmed(list.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// The flag tells a header with an empty value from one that never came. The view is valid only
// while the request text lives.
struct Header {
    bool present = false;
    std::string_view value;
};

} // namespace

std::string webSocketAcceptKey(const std::string& key) {
    CryptoPP::SHA1 sha;
    sha.Update(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size());
    sha.Update(reinterpret_cast<const CryptoPP::byte*>(WEBSOCKET_ACCEPT_GUID),
               sizeof WEBSOCKET_ACCEPT_GUID - 1);
    CryptoPP::byte digest[CryptoPP::SHA1::DIGESTSIZE];
    sha.Final(digest);
    // The 20-byte digest gives (20 + 2) / 3 * 4 = 28 characters.
    return w4::base64Encode(digest, sizeof digest);
}

bool parseWebSocketUpgrade(const std::string& request, std::string* reply, std::string* origin) {
    std::string_view rest(request);
    const size_t end = rest.find(kBlankLine);
    if (end == std::string_view::npos)
        return false;
    rest = rest.substr(0, end + 2);  // every line, each with its "\r\n"

    Header originHeader, version, key;
    bool connectionUpgrade = false;
    bool upgradeWebSocket = false;
    bool requestLine = true;
    while (!rest.empty()) {
        // Always found: the text kept above ends with "\r\n", and each pass removes a line
        // together with its ending. Without that, eol + 2 would wrap around on npos.
        const size_t eol = rest.find("\r\n");
        const std::string_view line = rest.substr(0, eol);
        rest.remove_prefix(eol + 2);
        // A lone CR or LF would let a value carry a line break into what it is handed to.
        if (line.find_first_of("\r\n") != std::string_view::npos)
            return false;
        if (requestLine) {
            requestLine = false;
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view name = trimmed(line.substr(0, colon));
        const std::string_view value = trimmed(line.substr(colon + 1));
        // Repeated list headers count as one joined list.
        if (sameNoCase(name, "connection")) {
            connectionUpgrade = connectionUpgrade || hasToken(value, "upgrade");
            continue;
        }
        if (sameNoCase(name, "upgrade")) {
            upgradeWebSocket = upgradeWebSocket || hasToken(value, "websocket");
            continue;
        }
        Header* header = sameNoCase(name, "origin")                  ? &originHeader
                         : sameNoCase(name, "sec-websocket-version") ? &version
                         : sameNoCase(name, "sec-websocket-key")     ? &key
                                                                     : nullptr;
        // An empty first occurrence also counts, so a later duplicate can't replace it.
        if (header != nullptr && !header->present) {
            header->present = true;
            header->value = value;
        }
    }
    if (!connectionUpgrade || !upgradeWebSocket || !originHeader.present || !version.present ||
        !key.present)
        return false;

    *reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-Websocket-Version: 13\r\nSec-Websocket-Accept: ";
    *reply += webSocketAcceptKey(std::string(key.value));
    *reply += kBlankLine;
    // Copies the characters, because the caller's request string may be a temporary, as it is in
    // completeWebSocketUpgrade.
    origin->assign(originHeader.value);
    return true;
}

APISocketTypes::Result completeWebSocketUpgrade(APIByteStream& stream, std::string* origin) {
    // One byte at a time: nothing after the blank line may be taken from the stream.
    char request[WEBSOCKET_UPGRADE_MAX_REQUEST];
    size_t n = 0;
    for (;;) {
        // Tested before the read, so the buffer can't overflow, yet a request whose blank line
        // ends exactly on the last byte still passes.
        if (n == sizeof request)
            return APISocketTypes::Result_Failed;
        if (!stream.recvRaw(request + n, 1))
            return APISocketTypes::Result_Failed;
        ++n;
        // Completes "GET" and turns away other input after a single byte instead of waiting for a
        // blank line.
        if (n == 1 && request[0] != 'T')
            return APISocketTypes::Result_Failed;
        // The size test keeps the pointer from reaching back before the buffer during the first
        // three bytes.
        if (n >= kBlankLineSize && std::memcmp(request + n - kBlankLineSize, kBlankLine,
                                               kBlankLineSize) == 0)
            break;
    }
    std::string reply;
    if (!parseWebSocketUpgrade(std::string(request, n), &reply, origin))
        return APISocketTypes::Result_Failed;
    // By now *origin is already set, so it keeps the client's value even when this write fails.
    if (!stream.sendRaw(reply.data(), static_cast<i64>(reply.size())))
        return APISocketTypes::Result_Failed;
    return APISocketTypes::Result_WebSocketHandshake;
}

} // namespace vq
