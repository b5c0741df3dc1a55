// vq::NetCounters: what one transfer socket, and the checks that serve it, accept, drop, refuse
// and hold back, one count per reason. Tests and diagnostics read these instead of log text.
//
// Owned by the socket (QorSocket::counters()); the packet check, the ack and error-packet
// readers and the secure channel take a pointer to the record of the socket they serve. A
// caller without a socket passes none and counts into the process-wide NetCounters::shared().
//
// Each reason also has a line throttle (arch/throttle.h): a line that a datagram can trigger
// is written at most once a second per reason, and the next one written says how many were
// held back (QV_LOG_COUNTED).
//
// Cost: one relaxed atomic add per event and nothing allocated; the throttle is consulted only
// when the line's level is logged. Counts only grow. Written by the owning engine's thread,
// read from any thread.
//
// Adding a reason: one X line in QV_NET_COUNTERS, anywhere in its block; the enum value and
// the name come from it.
#pragma once

#include <atomic>
#include <string>

#include "arch/log.h"
#include "arch/throttle.h"
#include "arch/types.h"

namespace vq {

// X(enum suffix, name)
#define QV_NET_COUNTERS(X)                                                                    \
    /* Receiver packet check: one per PacketCheckResult (packetcheck.h). */                   \
    X(PacketAccepted, "packet accepted")                                                      \
    X(PacketBadSize, "packet bad size")                                                       \
    X(PacketBadVersion, "packet bad version")                                                 \
    X(PacketBadManifestSize, "packet bad manifest size")                                      \
    X(PacketOpenFailed, "packet open failed")                                                 \
    X(PacketUnknownSession, "packet unknown session")                                         \
    X(PacketRefused, "packet refused by session")                                             \
    X(PacketMalformed, "packet malformed")                                                    \
    /* ... and what lies behind some of them. */                                              \
    X(ManifestStreamTooLarge, "manifest stream too large")                                    \
    X(ErrorReplySent, "error reply sent")                                                     \
    X(ErrorReplyThrottled, "error reply throttled")                                           \
    /* Sender intake: one per SenderIntakeResult (packetcheck.h). */                          \
    X(SenderAccepted, "sender accepted")                                                      \
    X(SenderIgnored, "sender ignored")                                                        \
    X(SenderBadSize, "sender bad size")                                                       \
    X(SenderIncompatibleVersion, "sender incompatible version")                               \
    X(SenderIncompatibleEncryption, "sender incompatible encryption")                         \
    X(SenderUnexpectedType, "sender unexpected type")                                         \
    /* Acks at the sender (acks.h). */                                                        \
    X(AckBadSize, "ack bad size")                                                             \
    X(AckWrongRangeSize, "ack wrong range size")                                              \
    X(AckUnexpectedType, "ack unexpected type")                                               \
    X(AckBadRange, "ack bad range")                                                           \
    X(AckChecksumIncompatible, "ack checksums incompatible")                                  \
    X(AckChecksumFailed, "ack checksum failed")                                               \
    /* Error packets at the sender (errorpacket.h). */                                        \
    X(ErrorPacketBadSize, "error packet bad size")                                            \
    X(ErrorPacketVersionIgnored, "error packet version error ignored")                        \
    X(ErrorPacketBadMessageSize, "error packet bad message size")                             \
    X(ErrorPacketBadFileIndex, "error packet bad file index")                                 \
    /* The socket and its relay tunnel. */                                                    \
    X(OversizedDatagram, "oversized datagram")                                                \
    X(RelayBadFrame, "relay bad frame")                                                       \
    /* Secure data packets. */                                                                \
    X(SecureBadSize, "secure bad size")                                                       \
    X(SecureInvalidType, "secure invalid type")                                               \
    X(SecureUnknownConnection, "secure unknown connection")                                   \
    X(SecureUnknownTag, "secure unknown connection tag")                                      \
    X(SecureCipherRefused, "secure cipher refused")                                           \
    X(SecureSequenceBeyondLimit, "secure sequence beyond limit")                              \
    X(SecureReplayed, "secure replayed sequence")                                             \
    X(SecureAuthFailed, "secure authentication failed")                                       \
    /* Secure handshake messages dropped or refused, either role. */                          \
    X(HandshakeBadSize, "handshake bad size")                                                 \
    X(HandshakeBadHeader, "handshake bad header")                                             \
    X(HandshakeBadVersion, "handshake bad version")                                           \
    X(HandshakeUnexpected, "handshake unexpected message")                                    \
    X(HandshakeUnknownId, "handshake unknown id")                                             \
    X(HandshakeLateCopy, "handshake late copy")                                               \
    X(HandshakeBadCookie, "handshake bad cookie")                                             \
    X(HandshakeBadSignature, "handshake bad signature")                                       \
    X(HandshakeReplay, "handshake replay")                                                    \
    X(HandshakeVersionChanged, "handshake version changed")                                   \
    X(HandshakeBadCiphers, "handshake bad ciphers")                                           \
    X(HandshakeDecryptFailed, "handshake decrypt failed")                                     \
    X(HandshakeBadFinished, "handshake bad finished")                                         \
    X(HandshakeUnauthorizedKey, "handshake unauthorized key")                                 \
    X(HandshakeVersionRefused, "handshake version refused")                                   \
    X(HandshakeNoCommonCipher, "handshake no common cipher")                                  \
    X(HandshakeUnexpectedServerKey, "handshake unexpected server key")                        \
    X(HandshakeRefusedByServer, "handshake refused by server")                                \
    X(HandshakePendingEvicted, "handshake pending entry evicted")                             \
    X(HandshakeInternalFailure, "handshake internal failure")

enum NetCounter : u32 {
#define QV_NET_COUNTER_ENUM(name, text) NetCounter_##name,
    QV_NET_COUNTERS(QV_NET_COUNTER_ENUM)
#undef QV_NET_COUNTER_ENUM
    NetCounter_Count
};

class NetCounters {
public:
    constexpr NetCounters() = default;
    NetCounters(const NetCounters&) = delete;
    NetCounters& operator=(const NetCounters&) = delete;

    // The record of callers that serve no socket.
    static NetCounters& shared();
    // `counters`, or the shared record when null.
    static NetCounters& orShared(NetCounters* counters) {
        return counters != nullptr ? *counters : shared();
    }

    void add(NetCounter reason, u64 n = 1) {
        mCounts[reason].fetch_add(n, std::memory_order_relaxed);
    }
    u64 get(NetCounter reason) const { return mCounts[reason].load(std::memory_order_relaxed); }

    // Whether the line of `reason` may be written now; see w4::LogThrottle::allow.
    [[nodiscard]] bool lineAllowed(NetCounter reason, u64 nowMicros, u64* heldBack) {
        return mLines[reason].allow(nowMicros, heldBack);
    }
    [[nodiscard]] bool lineAllowed(NetCounter reason, u64* heldBack) {
        return mLines[reason].allow(heldBack);
    }

    // "packet accepted", ...; "?" beyond the table.
    static const char* name(NetCounter reason);
    // The counts that are not 0, "name=count" separated by ", ", for messages.
    std::string text() const;

private:
    std::atomic<u64> mCounts[NetCounter_Count] = {};
    w4::LogThrottle mLines[NetCounter_Count];
};

} // namespace vq

// Counts one event of `reason` on `counters` (a vq::NetCounters&) and writes its line at most
// once a second per reason on that record, the number held back appended ("fmt" must be a
// literal). The clock is read only when the level is logged.
#define QV_LOG_COUNTED(counters, reason, level, fmt, ...)                                     \
    do {                                                                                      \
        ::vq::NetCounters& qvCounted_ = (counters);                                           \
        qvCounted_.add(reason);                                                               \
        u64 qvHeldBack_ = 0;                                                                  \
        if ((::w4::sLogConfig.levelMask & (level)) &&                                         \
            qvCounted_.lineAllowed((reason), &qvHeldBack_))                                   \
            ::w4::logMessage((level), __FILE__, __LINE__, nullptr, nullptr, fmt "%s",         \
                             __VA_ARGS__ __VA_OPT__(, )                                       \
                                 ::w4::LogThrottle::suffix(qvHeldBack_).text);                \
    } while (0)
