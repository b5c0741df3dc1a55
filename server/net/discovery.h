// vq::DiscoveryManager: discovery and hello packets, the two clear-text exchanges on transfer
// sockets marked by the first byte 127.
//
// Discovery packet (16 bytes):
//   0   u64 LE    magic 0xE095F2BAFA1B697F (first byte 0x7F)
//   8   u64 LE    discovery id
// Hello packet and hello reply (32 bytes each):
//   0   16 bytes  hello: 0x7F "Quorvelle" " Hello"; reply: 0x7F "Quorvelle" " Here!"
//   16  16 bytes  payload chosen by the hello's sender, echoed unchanged in the reply
//
// A discovery lets one server learn how it is seen from another: it waits for an id
// (waitForId), the other sends a discovery packet with that id to it, and the address the
// packet came from is the answer. A hello is a probe any peer may send to a receive port; a
// receiver allowed to answer discovery requests on its network echoes it back, at most one
// pass of replies every two seconds.
//
// Threads: onPacket runs on receiver and sender threads, waitForId on a request processor,
// sendPendingHellos on a receiver thread. One lock guards the tables; it is never held while
// sleeping or sending.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <unordered_map>

#include "arch/netaddress.h"
#include "arch/thread.h"
#include "arch/types.h"
#include "server/framework/request.h"
#include "server/framework/response.h"
#include "server/net/datagram.h"

namespace vq {

class QorSocket;

constexpr u64 DISCOVERY_MAGIC = 0xE095F2BAFA1B697Full;
static_assert((DISCOVERY_MAGIC & 0xFF) == DatagramDiscoveryByte,
              "the magic's first byte on the wire marks the datagram as discovery");
constexpr u32 DISCOVERY_PACKET_SIZE = 16;
constexpr u32 HELLO_PACKET_SIZE = 32;
constexpr u32 HELLO_TEXT_SIZE = 16;
constexpr u32 HELLO_PAYLOAD_SIZE = 16;
// The 16 leading bytes of a hello and of its reply.
extern const u8 HELLO_TEXT[HELLO_TEXT_SIZE];
extern const u8 HELLO_REPLY_TEXT[HELLO_TEXT_SIZE];

// Writes a discovery packet of DISCOVERY_PACKET_SIZE bytes.
void writeDiscoveryPacket(u8* out, u64 id);
// Writes a hello (reply false) or a hello reply of HELLO_PACKET_SIZE bytes.
void writeHelloPacket(u8* out, const u8 payload[HELLO_PAYLOAD_SIZE], bool reply);

class DiscoveryManager {
public:
    // Bits of onPacket's mode.
    enum Mode : u32 {
        Mode_Discovery = 1,
        Mode_Hello = 2,
    };
    // Pause between two looks of waitForId, and least time between two passes of replies.
    static constexpr u32 kWaitStepMs = 200;
    static constexpr u64 kHelloReplyIntervalMicros = 2000000;
    static constexpr size_t kMaxPendingHellos = 1024;

    DiscoveryManager() = default;
    DiscoveryManager(const DiscoveryManager&) = delete;
    DiscoveryManager& operator=(const DiscoveryManager&) = delete;

    // Takes a datagram whose first byte is 127: a discovery packet for an awaited id records
    // its source; a hello (with Mode_Hello) is queued for a reply. Anything else is ignored.
    void onPacket(const NetAddress& source, const u8* data, u64 length, u32 mode);
    // Sends a discovery packet with the plain datagram socket of `socket`. Failure: code 10,
    // "Failed to send discovery packet".
    Response sendDiscoveryPacket(u64 id, const NetAddress& destination, QorSocket& socket,
                                 bool* sent);
    // Waits until a discovery packet with the id has arrived (out is its source) or more than
    // timeoutMicros have passed since startMicros (monotonic), looking every 200 ms. Failure:
    // code 10, "Discover id not received within %.2f seconds"; when *terminate is set (the
    // waiting connection closes) code 10, "Operation canceled". Either failure forgets the id.
    RequestHandlerResult waitForId(u64 id, u64 startMicros, u64 timeoutMicros, NetAddress* out,
                                   const std::atomic<bool>* terminate = nullptr);
    // One look of waitForId, without its pause: the first look registers the id.
    enum Look : u32 {
        Look_Waiting = 0,
        Look_Found = 1,     // *out (may be null) is the source
        Look_TimedOut = 2,  // the id is forgotten
    };
    [[nodiscard]] Look lookForId(u64 id, u64 startMicros, u64 timeoutMicros, NetAddress* out);
    // Replies to the queued hellos, at most one pass every two seconds.
    void sendPendingHellos(QorSocket& socket);
    // True while a wait has registered the id and no packet for it has come.
    bool isAwaited(u64 id);
    // Addresses whose hello waits for the next pass of replies.
    size_t pendingHelloCount();

private:
    void forget(u64 id);

    using HelloPayload = std::array<u8, HELLO_PAYLOAD_SIZE>;

    w4::Mutex mLock;  // guards the three below
    std::unordered_map<u64, NetAddress> mDiscovered;  // unset while awaited
    std::map<NetAddress, HelloPayload> mPendingHellos;
    u64 mLastHelloReply = 0;
};

} // namespace vq
