// vq::NetAddress: the one peer address type of the system (IPv4 only), and host lookup.
//
// A plain copyable value: a sockaddr_in record and its length, 16 when set and 0 when unset.
// Every operation treats an address that is not valid (length below 16 or a family other than
// AF_INET) as no address at all: it prints "<unknown>", writes [null, null] as JSON and equals
// nothing (not even itself). In the ordering all invalid addresses are one key, placed before
// every valid one, so an ordered container keeps them apart from real peers. The record and
// its length go unchanged to bind, connect and sendto.
//
// Text form "a.b.c.d:port"; JSON form [IPv4 as an unsigned number in host order, port].
// No state is shared; any thread may use its own values.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <functional>
#include <string>

#include "arch/jsonnode.h"
#include "arch/types.h"

namespace w4::json {
class Writer;
}

namespace vq {

class NetAddress {
public:
    static constexpr u32 kAddressLength = sizeof(sockaddr_in); // 16

    // Unset: family AF_INET, port and address 0, length 0.
    NetAddress();
    // A set address. With networkOrder false the address and port are in host order and are
    // converted; with true they are stored as given.
    NetAddress(u32 ipv4, u16 port, bool networkOrder = false);

    // Length >= 16 and family AF_INET.
    bool isValid() const { return mLength >= kAddressLength && mAddr.sin_family == AF_INET; }
    // Exactly 127.0.0.1, whatever the port; no other 127.x.y.z address counts.
    bool isLoopback() const;

    // Both valid, same IPv4 address and same port.
    bool operator==(const NetAddress& other) const;
    // By IPv4 number, then by port (host order). Invalid addresses are equivalent to each
    // other (neither is less) and less than every valid address: a strict weak ordering, so
    // an invalid key can never find or replace a valid one.
    bool operator<(const NetAddress& other) const;

    // "10.0.0.1"; "<unknown>" when invalid or when the conversion fails.
    std::string ipString() const;
    // "10.0.0.1:8886"; "<unknown>" when invalid; "<unknown>:port" when only the address part
    // cannot be converted.
    std::string toString() const;

    // Reads [address, port] into out, which is reset to unset first. A sequence of exactly
    // two scalars is required; a null element leaves out unset; integer elements are taken
    // as u32 (the port's low 16 bits). Any other shape leaves out unset without a message;
    // an element that is a scalar but not an integer (a string, a bool, a double) is also
    // reported as a failed check.
    static void fromJson(const w4::JsonNode& node, NetAddress* out);

    // Host-order views of the stored record (meaningful when valid).
    u32 ipv4() const { return ntohl(mAddr.sin_addr.s_addr); }
    u16 port() const { return ntohs(mAddr.sin_port); }
    void setPort(u16 port) { mAddr.sin_port = htons(port); }

    // Back to unset.
    void clear();

    // The raw record for the socket calls; length() is what they take as the address length.
    const sockaddr* sockAddr() const { return reinterpret_cast<const sockaddr*>(&mAddr); }
    const sockaddr_in& sockAddrIn() const { return mAddr; }
    u32 length() const { return mLength; }
    // Fills the address from a record the system returned: set when it is exactly 16 bytes
    // of family AF_INET, else unset.
    void assign(const sockaddr* addr, u32 length);

    // The raw 64 bits of family, port and IPv4 address (hash tables keyed by address).
    u64 rawBits() const;

private:
    sockaddr_in mAddr;
    u32 mLength;
};

// Writes [address, port] for a valid address and [null, null] for an invalid one.
w4::json::Writer& operator<<(w4::json::Writer& writer, const NetAddress& address);

// Modes of lookupHost: which socket type the name is resolved for.
enum LookupMode : u32 {
    LookupMode_Datagram = 0, // any mode other than 1
    LookupMode_Stream = 1,
};

// Resolves a host name (UTF-8; leading and trailing white space is ignored) and a port to the
// first IPv4 address the system resolver gives. On failure returns false, leaves out
// untouched and, when error is given, sets it to "Failed to lookup host <host as passed>: "
// and the resolver's error text, or "Failed to lookup host. Not IPv4.". Logs nothing.
[[nodiscard]] bool lookupHost(const std::string& host, u16 port, NetAddress* out,
                              std::string* error, u32 mode);

} // namespace vq

// get<vq::NetAddress> and the containers of addresses read through fromJson.
template <>
void w4::JsonNode::store<vq::NetAddress>(vq::NetAddress& out) const;

template <>
struct std::hash<vq::NetAddress> {
    std::size_t operator()(const vq::NetAddress& address) const noexcept {
        return std::hash<u64>()(address.rawBits());
    }
};
