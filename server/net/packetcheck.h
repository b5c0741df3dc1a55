// The checks both ends apply to a plain transfer datagram before anything acts on it.
//
// Receiver (PacketCheck), for every plain datagram that is not a discovery packet:
//   1. version 6, or 5 while the source has no receive-rate limit; else a version error
//      (throttled with its log line to once a second per source)
//   2. at least the 8-byte header
//   3. pings go to the session table per source, without a session
//   4. the session of (session id, source); a manifest data packet opens one, with a stream
//      size that is neither 0 nor above MAX_MANIFEST_STREAM_SIZE (else error code 7); other
//      packets of an unknown session get error code 1; both replies go out at most once a
//      second per session and source, and the refused stream's line once a second in all
//   5. the session judges the packet for its state (dispatch, drop, error due, replace the
//      session, or pre-empt older sessions of its transfer first), then gets the body, every
//      length field and file index checked first; a failing packet is dropped, never read
//      past its end; endPacket closes it and its result reaches the table (error due,
//      complete)
//
// Sender (checkSenderDatagram): source, version byte and minimum sizes; acks and error packets
// are then read with parseAck (acks.h) and errorPacketAction (errorpacket.h).
//
// Every result, and every reply sent or held back, is counted on the counters record of the
// receiver's socket (netcounters.h); the tests read those, not the log.
//
// PacketCheck consults three interfaces that the receiver side implements. It belongs to one
// receiver and runs on that receiver's thread; it allocates nothing per packet.
#pragma once

#include <array>
#include <string_view>

#include "arch/netaddress.h"
#include "arch/types.h"
#include "server/net/errorpacket.h"
#include "server/net/netcounters.h"
#include "server/net/protocol.h"

namespace vq {

// Receive-rate limits per source (the receiver's rate limits).
class PacketSourceLimits {
public:
    virtual ~PacketSourceLimits() = default;
    virtual bool hasRecvRateLimit(const NetAddress& source) const = 0;
};

// Whether the receiving file side can take block data now (the receiver file manager).
class ReceiverFileReadiness {
public:
    virtual ~ReceiverFileReadiness() = default;
    virtual bool canAcceptData() = 0;
};

// How a datagram reached the receiver: the secure channel's cipher id (0-4), or
// PacketCipher_Plain on a plain socket, which is also the channel value replies are sent with
// (DatagramReplySender) so that they travel as the request did; and the peer's key text (empty
// on a plain socket), which belongs to the socket and is valid during the check only.
constexpr u32 PacketCipher_Plain = 0xFFFFFFFFu;

struct PacketOrigin {
    u32 cipher = PacketCipher_Plain;
    std::string_view peerKey;

    // Ciphers 0 and 1 encrypt; the others only authenticate, or nothing protects the packet.
    bool isEncrypted() const { return cipher <= 1; }
};

// The session's answer before the body of a packet is read.
enum SessionVerdict : u8 {
    SessionVerdict_Dispatch,  // read the body; endPacket follows
    SessionVerdict_Drop,      // drop the packet silently
    SessionVerdict_ErrorDue,  // the session's error packet is due
    SessionVerdict_Replace,   // discard the session and open a new one for this packet
    SessionVerdict_Preempt,   // a manifest was just accepted for files: the table checks
                              // pre-emption, then the packet is offered again
};

// The handler's final result, from endPacket.
enum SessionResult : u8 {
    SessionResult_Handled = 0,
    SessionResult_Bad = 1,       // the engine logs "Bad packet"
    SessionResult_Ignore = 2,
    SessionResult_ErrorDue = 3,  // the session's error packet is due
    SessionResult_Complete = 5,  // the transfer's last sub-transfer is complete
};

// One receiver transfer as the packet check sees it. Per dispatched packet the check calls
// beginPacket, then the body calls (blocks, control, read error, write error ack), then
// endPacket exactly once when beginPacket answered Dispatch.
class ReceiverSession {
public:
    virtual ~ReceiverSession() = default;

    virtual u64 manifestStreamSize() const = 0;
    // 0 until the manifest has been processed.
    virtual u64 fileStreamSize() const = 0;
    virtual u64 fileCount() const = 0;
    // Null while the transfer has no file side yet.
    virtual ReceiverFileReadiness* fileSide() = 0;

    // Every packet of the session, before its body is read. manifestStreamSize is the stream
    // size a manifest data packet states (0 for other types). A Preempt answer is followed by
    // a second beginPacket for the same packet once the table has checked pre-emption.
    [[nodiscard]] virtual SessionVerdict beginPacket(const PacketHeader& header, u32 length,
                                                     u32 manifestStreamSize,
                                                     const PacketOrigin& origin,
                                                     u64 nowMicros) = 0;
    // A checked block entry; the session counts repeats and writes new blocks. False stops
    // the packet's records (a failed write, an error due).
    [[nodiscard]] virtual bool onBlock(bool manifestStream, u32 block, const u8* data,
                                       u32 length) = 0;
    // Well-formed block entries of a file data packet that arrived while the file side could
    // not take data; they are not written and so not acknowledged.
    virtual void onIgnoredBlocks(u32 count) = 0;
    // Files complete, transfer complete, progress check: header only.
    virtual void onControlPacket(const PacketHeader& header) = 0;
    virtual void onReadErrorReport(const ReadErrorReportView& report) = 0;
    virtual void onWriteErrorAck(const WriteErrorAckView& ack) = 0;
    // The end of a dispatched packet; wellFormed is false when its body failed a bound (the
    // records before the bad one were taken).
    [[nodiscard]] virtual SessionResult endPacket(bool wellFormed) = 0;
};

// The receiver's sessions keyed by (session id, source).
class ReceiverSessionTable {
public:
    virtual ~ReceiverSessionTable() = default;
    virtual ReceiverSession* findSession(u16 sessionId, const NetAddress& source) = 0;
    // Opens a receiver transfer for the first manifest data packet of a session, its stream
    // size already checked; null when that fails.
    [[nodiscard]] virtual ReceiverSession* openSession(const PacketHeader& header,
                                                       const NetAddress& source,
                                                       u32 manifestStreamSize) = 0;
    // The session asked to be replaced by a new one for this manifest data packet: discard
    // it and open the new one as openSession does; null when that fails.
    [[nodiscard]] virtual ReceiverSession* replaceSession(ReceiverSession& old,
                                                          const PacketHeader& header,
                                                          const NetAddress& source,
                                                          u32 manifestStreamSize) = 0;
    // The session accepted its manifest for files: older sessions of the same transfer give
    // way. False when the session itself failed there (its error packet is then due).
    [[nodiscard]] virtual bool preemptOthers(ReceiverSession& session,
                                             const NetAddress& source) = 0;
    // The session's error packet is due.
    virtual void onErrorDue(ReceiverSession& session, const NetAddress& source) = 0;
    // The last sub-transfer of the session's transfer is complete. The check does not touch
    // the session afterwards, so the table may remove it here.
    virtual void onComplete(ReceiverSession& session, const NetAddress& source) = 0;
    // A ping: the body goes to the lifetime manager, the source is owed a ping response.
    // payload is the well-formed body `body` reads (the bytes after the header); origin names
    // the sender, whose clean-up requests only its own part-file lists may follow.
    virtual void onPing(const NetAddress& source, const u8* payload, u32 payloadLength,
                        const PingListView& body, const PacketOrigin& origin) = 0;
};

// Sends the check's error packets; the receiver's socket, logging send failures as
// "[%u] Failed to send error packet: %s" except for the quiet error classes.
class PacketReplySender {
public:
    virtual ~PacketReplySender() = default;
    virtual void sendErrorPacket(const u8* data, u32 length, const NetAddress& destination) = 0;
};

enum PacketCheckResult : u8 {
    PacketCheck_Accepted,         // handed on (a data packet: all its entries were good)
    PacketCheck_BadSize,          // shorter than its fixed part
    PacketCheck_BadVersion,       // refused with a version error
    PacketCheck_BadManifestSize,  // manifest data with stream size 0
    PacketCheck_OpenFailed,       // no transfer could be opened: error code 7
    PacketCheck_UnknownSession,   // error code 1
    PacketCheck_Refused,          // the session dropped it or has an error due
    PacketCheck_Malformed,        // a body field failed its bound; the rest was dropped
};

const char* packetCheckResultName(PacketCheckResult result);

// The receiver's gate for plain transfer datagrams. Owned by one receiver port, which keeps
// the three interfaces alive for the check's lifetime; called only on that receiver's thread.
class PacketCheck {
public:
    // `counters` is the record of the receiver's socket, which outlives the check; null counts
    // into NetCounters::shared().
    PacketCheck(u16 localPort, u64 instanceId, ReceiverSessionTable& sessions,
                PacketSourceLimits& limits, PacketReplySender& replies,
                NetCounters* counters = nullptr);

    [[nodiscard]] PacketCheckResult check(const u8* data, u32 length, const NetAddress& source,
                                          u64 nowMicros, const PacketOrigin& origin = {});

    NetCounters& counters() const { return mCounters; }

private:
    // At most one event a second per key; a fixed table, so a flood of sources costs nothing
    // but an occasional extra reply when two keys share a slot.
    class Throttle {
    public:
        [[nodiscard]] bool allow(u64 address, u32 session, u64 nowMicros);

    private:
        struct Slot {
            u64 address = 0;
            u64 time = 0;
            u32 session = 0;
            bool used = false;
        };
        std::array<Slot, 256> mSlots{};
    };

    [[nodiscard]] PacketCheckResult classify(const u8* data, u32 length, const NetAddress& source,
                                             u64 nowMicros, const PacketOrigin& origin);
    [[nodiscard]] PacketCheckResult refuseVersion(u8 version, bool downgrade,
                                                  const NetAddress& source, u64 nowMicros);
    // No transfer for a first manifest packet: its stream size is above the bound (tooLarge)
    // or the session table could not open one.
    [[nodiscard]] PacketCheckResult refuseOpen(const PacketHeader& header, bool tooLarge,
                                               u32 streamSize, const NetAddress& source,
                                               u64 nowMicros);
    void sendError(const PacketHeader& header, u8 code, const NetAddress& source);
    [[nodiscard]] PacketCheckResult dispatch(ReceiverSession* session, const PacketHeader& header,
                                             const u8* data, u32 length, const NetAddress& source,
                                             u32 manifestStreamSize, const PacketOrigin& origin,
                                             u64 nowMicros);
    [[nodiscard]] PacketCheckResult readBody(ReceiverSession& session, const PacketHeader& header,
                                             const u8* data, u32 length,
                                             const NetAddress& source);
    [[nodiscard]] PacketCheckResult readBlocks(ReceiverSession& session, bool manifestStream,
                                               const u8* entries, u32 length, u64 streamSize,
                                               bool ignore);

    u16 mLocalPort;
    u64 mInstanceId;
    ReceiverSessionTable& mSessions;
    PacketSourceLimits& mLimits;
    PacketReplySender& mReplies;
    NetCounters& mCounters;
    Throttle mVersionThrottle;
    Throttle mSessionThrottle;
    Throttle mOpenThrottle;
    u8 mReply[ErrorPacketHeaderSize];
};

// --- Sender side. ---------------------------------------------------------------------------

enum SenderIntakeResult : u8 {
    SenderIntake_Accepted,
    SenderIntake_Ignored,                 // another source, or a ping response under 24 bytes
    SenderIntake_BadSize,                 // "Bad packet size: %d"
    SenderIntake_IncompatibleVersion,     // fails every transfer of the connection
    SenderIntake_IncompatibleEncryption,  // likewise
    SenderIntake_UnexpectedType,          // 6 or 7: fails the transfer
};

inline constexpr const char* IncompatibleVersionText =
    "Connection error: incompatible protocol version";
inline constexpr const char* IncompatibleEncryptionText =
    "Connection error: incompatible encryption settings";

// First checks of a datagram at a sender connection whose destination is `destination`. The
// result is counted on `counters` (the connection socket's; null: the shared record).
[[nodiscard]] SenderIntakeResult checkSenderDatagram(const u8* data, u32 length,
                                                     const NetAddress& source,
                                                     const NetAddress& destination,
                                                     NetCounters* counters = nullptr);

} // namespace vq
