/*
 * Draws random server identifiers and converts identifiers, token logins and packet sources to and
 * from text. Instance ids and server UIDs both come from fillRandom, and the two token checks
 * share isTokenString, which reads the text group by group through letterGroup. The functions keep
 * no state between calls.
 */
#include "server/net/id.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "arch/crypto.h"
#include "arch/hex.h"
#include "arch/jsonnode.h"
#include "arch/jsonwriter.h"
#include "arch/log.h"

namespace vq {

// The widths add up to 16 + 1 + 1 + 14 = 32. Instance 0x10, type 2 and sequence 5 give
// "0000000000000010", "2", "0" and "00000000000005" joined together. The masks matter because a
// printf width is only a minimum, and a larger value would lengthen the text.
std::string formatObjectId(ObjectType type, u64 instanceId, u64 sequence) {
    char buf[40];
    snprintf(buf, sizeof buf, "%016llx%01x%01x%014llx", static_cast<unsigned long long>(instanceId),
             static_cast<unsigned>(type & 0xF), 0u,
             static_cast<unsigned long long>(sequence & ObjectSequenceMask));
    QV_CHECK_FATAL(strlen(buf) == 32);
    return buf;
}

std::string formatServerId(u64 id) {
    char buf[20];
    snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(id));
    return buf;
}

std::string formatServerUid(const u8 uid[ServerUidBytes]) {
    return w4::hexLower(uid, ServerUidBytes);
}

namespace {


void fillRandom(void* out, size_t size) {
    QV_CHECK_FATAL_MSG(systemRandomBytes(out, size), "getrandom failed: %s", strerror(errno));
}

// One group of capital letters of min..max letters starting at text[pos]; advances pos.
[[nodiscard]] bool letterGroup(const std::string& text, size_t& pos, size_t min, size_t max) {
    // Takes the whole run of letters before judging its length, so ten letters fail a 6-9 group
    // instead of being split. pos moves even on failure.
    size_t start = pos;
    while (pos < text.size() && text[pos] >= 'A' && text[pos] <= 'Z')
        ++pos;
    size_t n = pos - start;
    return n >= min && n <= max;
}

bool isTokenString(const std::string& text, char separator) {
    size_t pos = 0;
    // The bounds test must precede text[pos++], which also steps over the separator.
    if (!letterGroup(text, pos, 6, 9) || pos >= text.size() || text[pos++] != separator)
        return false;
    if (!letterGroup(text, pos, 4, 6) || pos >= text.size() || text[pos++] != separator)
        return false;
    // The last group must end the text, so an accepted token has 18 to 26 characters.
    return letterGroup(text, pos, 6, 9) && pos == text.size();
}

} // namespace

bool parseServerUid(const std::string& text, u8 uid[ServerUidBytes]) {
    if (uid == nullptr || text.size() != 2 * ServerUidBytes)
        return false;
    // Decoding into a local array leaves uid unchanged when a later digit is bad. The pair "a7"
    // becomes 10 << 4 | 7 = 167.
    u8 bytes[ServerUidBytes];
    for (u32 i = 0; i < ServerUidBytes; ++i) {
        int hi = w4::hexDigitValue(text[2 * i]);
        int lo = w4::hexDigitValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes[i] = static_cast<u8>(hi << 4 | lo);
    }
    memcpy(uid, bytes, ServerUidBytes);
    return true;
}

bool isObjectIdText(const std::string& text) {
    if (text.size() != 32)
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

u64 makeInstanceId() {
    u64 id;
    fillRandom(&id, sizeof id);
    // Clearing the bit leaves 63 random bits, so a drawn value ending in 5 ends in 4.
    return id & ~InstanceIdClientBit;
}

void makeServerUid(u8 uid[ServerUidBytes]) { fillRandom(uid, ServerUidBytes); }

bool isDotTokenString(const std::string& text) { return isTokenString(text, '.'); }
bool isDashTokenString(const std::string& text) { return isTokenString(text, '-'); }

w4::json::Writer& formatSharedTokenSessionId(w4::json::Writer& writer,
                                             const SharedTokenSessionId& id) {
    writer << w4::json::StartObject << "token" << id.token << "session" << id.session
           << w4::json::EndObject;
    return writer;
}

void parseSharedTokenSessionId(const w4::JsonNode& node, SharedTokenSessionId* out) {
    // Clearing first keeps values of an earlier login from surviving when node is not a mapping.
    out->token.clear();
    out->session.clear();
    if (!node.isMapping())
        return;
    node.get<std::string>("token", out->token);
    node.get<std::string>("session", out->session);
}

std::string formatSourceSession(const PacketSource& source) {
    char port[16];
    snprintf(port, sizeof port, "[%u] ", static_cast<unsigned>(source.localPort));
    char session[16];
    snprintf(session, sizeof session, "(%u)", static_cast<unsigned>(source.sessionId));
    return port + source.address.toString() + session;
}

} // namespace vq
