/*
 * Keeps an IPv4 address and port in a socket address record, compares such records, turns them
 * into text, JSON or raw bits, and resolves host names into them. Comparisons, text and JSON
 * output check validity first, so an empty address has a defined result in each. Outside records
 * enter through assign, which lookupHost also uses and which takes nothing but complete IPv4 ones.
 * In JSON an address is an array of two items, written by operator<< and read back by fromJson.
 */
#include "arch/netaddress.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "arch/errortext.h"
#include "arch/jsonwriter.h"

namespace vq {

namespace {

constexpr const char* kUnknown = "<unknown>";

// The resolver's codes are its own (EAI_*), not errno values; EAI_SYSTEM defers to errno.
std::string resolverErrorText(int code) {
    // errno still has to hold the resolver's failure here, so nothing that may change it should
    // come between.
    if (code == EAI_SYSTEM)
        return w4::systemErrorText(errno);
    // glibc's codes are negative, so the cast shows -2 as 0xfffffffe. The longest prefix is 14 + 8
    // + 2 = 24 characters and fits with its terminator.
    char prefix[32];
    std::snprintf(prefix, sizeof(prefix), "(Error code 0x%x) ", static_cast<unsigned>(code));
    return std::string(prefix) + gai_strerror(code);
}

// A fixed set, unlike isspace, which depends on the locale and must not be given a negative char.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string trimmed(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    // Text of blanks alone stops at begin == end and gives an empty string. A NUL is not a blank,
    // so it survives for lookupHost to find.
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

} // namespace

NetAddress::NetAddress() : mLength(0) {
    std::memset(&mAddr, 0, sizeof(mAddr));
    mAddr.sin_family = AF_INET;
}

NetAddress::NetAddress(u32 ipv4, u16 port, bool networkOrder) : mLength(kAddressLength) {
    std::memset(&mAddr, 0, sizeof(mAddr));
    mAddr.sin_family = AF_INET;
    // The flag covers both values: set, they are stored as they stand; otherwise both are
    // converted from host order.
    mAddr.sin_addr.s_addr = networkOrder ? ipv4 : htonl(ipv4);
    mAddr.sin_port = networkOrder ? port : htons(port);
}

void NetAddress::clear() { *this = NetAddress(); }

void NetAddress::assign(const sockaddr* addr, u32 length) {
    // Clearing first means that a rejected record leaves an empty address and not the old one. It
    // also means addr must not point into this object.
    clear();
    if (addr != nullptr && length == kAddressLength && addr->sa_family == AF_INET) {
        std::memcpy(&mAddr, addr, kAddressLength);
        mLength = kAddressLength;
    }
}

bool NetAddress::isLoopback() const {
    return isValid() && mAddr.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

// An empty address equals nothing, not even itself, though operator< treats two empty ones as
// equivalent.
bool NetAddress::operator==(const NetAddress& other) const {
    return isValid() && other.isValid() && mAddr.sin_port == other.mAddr.sin_port &&
           mAddr.sin_addr.s_addr == other.mAddr.sin_addr.s_addr;
}

bool NetAddress::operator<(const NetAddress& other) const {
    // Empty addresses sort before valid ones, and neither of two empty ones is less, which keeps
    // the strict ordering that std::map and std::sort need.
    if (!isValid() || !other.isValid())
        return !isValid() && other.isValid();
    if (ipv4() != other.ipv4())
        return ipv4() < other.ipv4();
    return port() < other.port();
}

std::string NetAddress::ipString() const {
    if (!isValid())
        return kUnknown;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &mAddr.sin_addr, text, sizeof(text)) == nullptr)
        return kUnknown;
    return text;
}

std::string NetAddress::toString() const {
    if (!isValid())
        return kUnknown;
    return ipString() + ":" + std::to_string(port());
}

void NetAddress::fromJson(const w4::JsonNode& node, NetAddress* out) {
    if (out == nullptr)
        return;
    // There is no result to test: each rejected form leaves out empty, so callers have to check
    // its validity.
    out->clear();
    if (!node.isSequence() || node.items().size() != 2)
        return;
    const w4::JsonNode& address = *node.items()[0];
    const w4::JsonNode& port = *node.items()[1];
    // A pair of nulls is how operator<< writes an empty address, so it returns here without a
    // failed check.
    if (!address.isScalar() || !port.isScalar() || address.isNull() || port.isNull())
        return;
    // Only integers make an address. asUInt reports any other tag as a failed check; its
    // stand-in value must not become a valid 0.0.0.0 address.
    auto isInteger = [](const w4::JsonNode& n) {
        return n.scalarTag() == w4::JsonNode::Integer ||
               n.scalarTag() == w4::JsonNode::UnsignedInteger;
    };
    // Both reads come before the tag test so that a wrong tag is still reported.
    const u32 ipv4 = address.asUInt();
    const u32 portValue = port.asUInt();
    if (!isInteger(address) || !isInteger(port))
        return;
    *out = NetAddress(ipv4, static_cast<u16>(portValue & 0xffff));
}

// Writes two items in either case, so an empty address becomes two nulls, which fromJson reads
// back as empty.
w4::json::Writer& operator<<(w4::json::Writer& writer, const NetAddress& address) {
    writer.StartArray();
    if (address.isValid()) {
        writer.Uint(address.ipv4());
        writer.Uint(address.port());
    } else {
        writer.Null();
        writer.Null();
    }
    writer.EndArray();
    return writer;
}

u64 NetAddress::rawBits() const {
    // family (2 bytes), port (2 bytes), address (4 bytes): the first 8 bytes of the record.
    u64 bits = 0;
    // Copies the bytes as they lie in memory, so the number depends on the machine's byte order.
    // Validity is not checked.
    std::memcpy(&bits, &mAddr, sizeof(bits));
    return bits;
}

// Blocks while the resolver works. On failure out is left untouched and error, if given, is
// filled.
bool lookupHost(const std::string& host, u16 port, NetAddress* out, std::string* error,
                u32 mode) {
    const std::string portText = std::to_string(port);
    const std::string name = trimmed(host);

    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    // Any mode other than LookupMode_Stream asks for datagram sockets. Naming one type also keeps
    // the resolver from listing an address once per type.
    hints.ai_socktype = mode == LookupMode_Stream ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_protocol = 0;
    hints.ai_flags = 0;

    addrinfo* list = nullptr;
    // A NUL inside the name would make the resolver look up only its first part.
    const int rc = name.find('\0') != std::string::npos
                       ? EAI_NONAME
                       : getaddrinfo(name.c_str(), portText.c_str(), &hints, &list);
    // Returns without freeing, because no list exists after a failure.
    if (rc != 0) {
        if (error != nullptr)
            *error = "Failed to lookup host " + host + ": " + resolverErrorText(rc);
        return false;
    }

    bool found = false;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        // The first entry that fits wins, so the resolver's order decides between several
        // addresses.
        if (entry->ai_addrlen == NetAddress::kAddressLength && entry->ai_addr != nullptr &&
            entry->ai_addr->sa_family == AF_INET) {
            if (out != nullptr)
                out->assign(entry->ai_addr, NetAddress::kAddressLength);
            found = true;
            break;
        }
    }
    // assign has copied the record, so the list can go.
    freeaddrinfo(list);
    if (!found && error != nullptr)
        *error = "Failed to lookup host. Not IPv4.";
    return found;
}

} // namespace vq

// Lets a node be stored straight into a NetAddress; a node of the wrong form leaves it empty.
template <>
void w4::JsonNode::store<vq::NetAddress>(vq::NetAddress& out) const {
    vq::NetAddress::fromJson(*this, &out);
}
