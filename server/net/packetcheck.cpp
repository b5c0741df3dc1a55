/*
 * Sorts each incoming datagram into one result and counts that result once. On the receiver side,
 * check() runs classify(), which tests version, size and type, finds or opens a session and passes
 * the packet to dispatch(). There the session first gives a verdict on the packet, then readBody()
 * feeds it the contents, and endPacket() closes what beginPacket() let through. Error replies are
 * written into one shared buffer and pass a per-source throttle first. The sender side is a single
 * stateless check of the answers that come back.
 */
#include "server/net/packetcheck.h"

#include "arch/log.h"
#include "server/net/manifeststream.h"

namespace vq {

namespace {

// One second, the shortest gap between two answers for the same address and session key. The
// version, open and session throttles all use it.
constexpr u64 ReplyIntervalMicros = 1000000;

// The switch has no default, so a compiler that warns about unhandled enumerators points at a
// result added without a counter. A value outside the enum is counted as malformed.
NetCounter resultCounter(PacketCheckResult result) {
    switch (result) {
    case PacketCheck_Accepted: return NetCounter_PacketAccepted;
    case PacketCheck_BadSize: return NetCounter_PacketBadSize;
    case PacketCheck_BadVersion: return NetCounter_PacketBadVersion;
    case PacketCheck_BadManifestSize: return NetCounter_PacketBadManifestSize;
    case PacketCheck_OpenFailed: return NetCounter_PacketOpenFailed;
    case PacketCheck_UnknownSession: return NetCounter_PacketUnknownSession;
    case PacketCheck_Refused: return NetCounter_PacketRefused;
    case PacketCheck_Malformed: return NetCounter_PacketMalformed;
    }
    return NetCounter_PacketMalformed;
}

NetCounter intakeCounter(SenderIntakeResult result) {
    switch (result) {
    case SenderIntake_Accepted: return NetCounter_SenderAccepted;
    case SenderIntake_Ignored: return NetCounter_SenderIgnored;
    case SenderIntake_BadSize: return NetCounter_SenderBadSize;
    case SenderIntake_IncompatibleVersion: return NetCounter_SenderIncompatibleVersion;
    case SenderIntake_IncompatibleEncryption: return NetCounter_SenderIncompatibleEncryption;
    case SenderIntake_UnexpectedType: return NetCounter_SenderUnexpectedType;
    }
    return NetCounter_SenderBadSize;
}

// Judges a datagram without counting it; checkSenderDatagram() adds the count. Acceptance means
// only that the type may be read further: apart from error packets and ping answers, nothing
// beyond the first 4 bytes is checked here, so the reader of each type has to test its own length.
[[nodiscard]] SenderIntakeResult intake(const u8* data, u32 length, const NetAddress& source,
                                        const NetAddress& destination) {
    if (!(source == destination))
        return SenderIntake_Ignored;
    // The version is judged before the size, so a single byte with a foreign version is reported
    // as incompatible and not as a bad size. An empty datagram has no version byte to read and
    // falls through to the size test.
    if (length > 0 && !isSupportedProtocolVersion(data[0]))
        return hasSecureMark(data[0]) ? SenderIntake_IncompatibleEncryption
                                      : SenderIntake_IncompatibleVersion;
    if (length < 4) {
        QV_LOG_DEBUG_ERROR("Bad packet size: %d", static_cast<int>(length));
        return SenderIntake_BadSize;
    }
    switch (data[1] & PacketTypeMask) {
    case AckError:
        if (length < ErrorPacketHeaderSize) {
            QV_LOG_DEBUG_ERROR("Bad packet size: %d", static_cast<int>(length));
            return SenderIntake_BadSize;
        }
        return SenderIntake_Accepted;
    // A short ping answer is ignored, not reported as a bad size as a short error packet is.
    case AckPing:
        return length < PingResponseFixedSize ? SenderIntake_Ignored : SenderIntake_Accepted;
    case 6:
    case 7:
        return SenderIntake_UnexpectedType;
    default:
        return SenderIntake_Accepted;
    }
}

} // namespace

// These words are not the counter names: PacketCheck_Refused is "refused" here but "packet refused
// by session" in NetCounters.
const char* packetCheckResultName(PacketCheckResult result) {
    switch (result) {
    case PacketCheck_Accepted: return "accepted";
    case PacketCheck_BadSize: return "bad size";
    case PacketCheck_BadVersion: return "bad version";
    case PacketCheck_BadManifestSize: return "bad manifest size";
    case PacketCheck_OpenFailed: return "open failed";
    case PacketCheck_UnknownSession: return "unknown session";
    case PacketCheck_Refused: return "refused";
    case PacketCheck_Malformed: return "malformed";
    }
    return "?";
}

// Remembers the last answer in a table where each key has exactly one slot. True means the caller
// may answer now, and that time is recorded. A refused call leaves the time alone, so a steady
// stream still gets an answer every second: after one at 0, a call at 400000 is refused and one at
// 1000000 passes.
bool PacketCheck::Throttle::allow(u64 address, u32 session, u64 nowMicros) {
    // The top 8 bits of the product pick a slot from 0 to 255. The shift keeps just the low 16
    // bits of the session in the hash, so the comparison below has to use the full address and
    // session.
    u64 h = (address ^ (static_cast<u64>(session) << 48)) * 0x9E3779B97F4A7C15ull;
    Slot& slot = mSlots[h >> 56];
    if (slot.used && slot.address == address && slot.session == session &&
        nowMicros - slot.time < ReplyIntervalMicros)
        return false;
    // A different key in the same slot is overwritten. Memory stays fixed, at the price that two
    // colliding keys can each be answered sooner than once a second.
    slot = Slot{address, nowMicros, session, true};
    return true;
}

PacketCheck::PacketCheck(u16 localPort, u64 instanceId, ReceiverSessionTable& sessions,
                         PacketSourceLimits& limits, PacketReplySender& replies,
                         NetCounters* counters)
    : mLocalPort(localPort), mInstanceId(instanceId), mSessions(sessions), mLimits(limits),
      mReplies(replies), mCounters(NetCounters::orShared(counters)) {}

// Answers an unsupported version, or a legacy one that a bandwidth limit rules out. The constant
// session key gives a source one entry whatever versions it tries, and the result is the same
// whether or not a reply goes out.
PacketCheckResult PacketCheck::refuseVersion(u8 version, bool downgrade,
                                             const NetAddress& source, u64 nowMicros) {
    // The source's last reply time covers the log line and the answer alike.
    if (!mVersionThrottle.allow(source.rawBits(), 0x10000, nowMicros)) {
        mCounters.add(NetCounter_ErrorReplyThrottled);
        return PacketCheck_BadVersion;
    }
    if (downgrade)
        QV_LOG_ERROR("[%u] Cannot downgrade version to %u since bandwidth limits are active.",
                     mLocalPort, version);
    else if (hasSecureMark(version))
        QV_LOG_ERROR("[%u] Error: received attempt at encrypted connection.", mLocalPort);
    else
        QV_LOG_ERROR("[%u] Version error: Got protocol version %u; expected protocol version %u.",
                     mLocalPort, version, ProtocolVersion);
    u32 size = writeVersionError(mReply, mInstanceId);
    QV_LOG_DEBUG_INFO("[%u] Sending error packet: %d, file index(%llu): %s", mLocalPort,
                      ErrorCode_Version, static_cast<unsigned long long>(WholeTransferFileIndex),
                      "");
    mCounters.add(NetCounter_ErrorReplySent);
    mReplies.sendErrorPacket(mReply, size, source);
    return PacketCheck_BadVersion;
}

// Refuses to open or replace a session. Only an oversized stream gets a log line and a counter of
// its own here; a refusal by the session table goes straight to the throttled reply.
PacketCheckResult PacketCheck::refuseOpen(const PacketHeader& header, bool tooLarge,
                                          u32 streamSize, const NetAddress& source,
                                          u64 nowMicros) {
    // Twelve bytes from any address get here: the line has a throttle of its own, the reply
    // goes out once a second per session and source.
    if (tooLarge) {
        mCounters.add(NetCounter_ManifestStreamTooLarge);
        // The line is throttled per reason on this socket's record, not per source, so many
        // sources together still produce one line a second. It uses the caller's nowMicros, the
        // same clock value as the reply throttle below.
        u64 heldBack = 0;
        if (w4::isLogLevelEnabled(w4::LogLevel_Error) &&
            mCounters.lineAllowed(NetCounter_ManifestStreamTooLarge, nowMicros, &heldBack))
            QV_LOG_ERROR("[%u] Refusing manifest stream of %u bytes from %s: the limit is "
                         "%llu bytes.%s",
                         mLocalPort, streamSize, source.toString().c_str(),
                         static_cast<unsigned long long>(MAX_MANIFEST_STREAM_SIZE),
                         w4::LogThrottle::suffix(heldBack).text);
    }
    if (mOpenThrottle.allow(source.rawBits(), header.sessionId, nowMicros))
        sendError(header, ErrorCode_Resources, source);
    else
        mCounters.add(NetCounter_ErrorReplyThrottled);
    return PacketCheck_OpenFailed;
}

// Sends an error for the whole transfer with an empty message, echoing the version and session id
// of the packet it answers. It does no throttling itself, so a caller has to ask its throttle
// first.
void PacketCheck::sendError(const PacketHeader& header, u8 code, const NetAddress& source) {
    u32 size = writeErrorPacket(mReply, sizeof mReply, header.version, header.sessionId, code, 0,
                                WholeTransferFileIndex, mInstanceId, nullptr, 0);
    QV_LOG_DEBUG_INFO("[%u] Sending error packet: %d, file index(%llu): %s", mLocalPort, code,
                      static_cast<unsigned long long>(WholeTransferFileIndex), "");
    mCounters.add(NetCounter_ErrorReplySent);
    mReplies.sendErrorPacket(mReply, size, source);
}

// Wraps classify() so that its many early returns all pass through one place that counts the
// result. Counters for replies sent or held back come in addition to it.
PacketCheckResult PacketCheck::check(const u8* data, u32 length, const NetAddress& source,
                                     u64 nowMicros, const PacketOrigin& origin) {
    const PacketCheckResult result = classify(data, length, source, nowMicros, origin);
    mCounters.add(resultCounter(result));
    return result;
}

PacketCheckResult PacketCheck::classify(const u8* data, u32 length, const NetAddress& source,
                                        u64 nowMicros, const PacketOrigin& origin) {
    // The version comes before the size, so even a one-byte datagram can get a version error.
    // Nothing after this byte is interpreted until the version is known to be supported.
    if (length > 0) {
        u8 version = data[0];
        if (!isSupportedProtocolVersion(version))
            return refuseVersion(version, false, source, nowMicros);
        if (version == ProtocolVersionLegacy && mLimits.hasRecvRateLimit(source))
            return refuseVersion(version, true, source, nowMicros);
    }
    if (length < PacketHeaderSize) {
        QV_LOG_DEBUG_ERROR("[%u] Bad packet: invalid size %d from %s.", mLocalPort,
                           static_cast<int>(length), source.toString().c_str());
        return PacketCheck_BadSize;
    }
    PacketHeader header = PacketHeader::decode(data);
    u8 type = header.type();

    // Pings are handled before the session lookup because they need no session and must not be
    // answered with a session error.
    if (type == Packet_Ping) {
        PingListView body;
        if (!parsePingList(data + PacketHeaderSize, length - PacketHeaderSize, &body)) {
            QV_LOG_DEBUG_ERROR("[%u] Bad packet: invalid ping from %s.", mLocalPort,
                               source.toString().c_str());
            return PacketCheck_Malformed;
        }
        mSessions.onPing(source, data + PacketHeaderSize, length - PacketHeaderSize, body, origin);
        return PacketCheck_Accepted;
    }

    ReceiverSession* session = mSessions.findSession(header.sessionId, source);
    // Stays 0 for packets other than manifests, which state no stream size.
    u32 streamSize = 0;
    if (type == Packet_Manifest) {
        if (length < ManifestDataHeaderSize) {
            QV_LOG_DEBUG_ERROR("[%u] Bad packet: invalid size %d from %s.", mLocalPort,
                               static_cast<int>(length), source.toString().c_str());
            return PacketCheck_BadSize;
        }
        streamSize = loadLe32(data + PacketHeaderSize);
        // Zero is refused for existing sessions too. The upper bound is tested only where a
        // session would be opened or replaced: 67108864 bytes is still acceptable there, 67108865
        // is not. For a running session, beginPacket() receives the stated size and decides.
        if (streamSize == 0) {
            QV_LOG_DEBUG_ERROR("[%u] Bad packet: invalid manifest size %u.", mLocalPort,
                               streamSize);
            return PacketCheck_BadManifestSize;
        }
        if (session == nullptr) {
            if (!isAcceptableManifestStreamSize(streamSize))
                return refuseOpen(header, true, streamSize, source, nowMicros);
            session = mSessions.openSession(header, source, streamSize);
            if (session == nullptr)
                return refuseOpen(header, false, streamSize, source, nowMicros);
        }
    } else if (session == nullptr) {
        // Only a manifest packet can open a session, so other types for an unknown one get a
        // session error, at most once a second while their throttle slot is kept.
        if (mSessionThrottle.allow(source.rawBits(), header.sessionId, nowMicros))
            sendError(header, ErrorCode_Session, source);
        else
            mCounters.add(NetCounter_ErrorReplyThrottled);
        return PacketCheck_UnknownSession;
    }
    return dispatch(session, header, data, length, source, streamSize, origin, nowMicros);
}

PacketCheckResult PacketCheck::dispatch(ReceiverSession* session, const PacketHeader& header,
                                        const u8* data, u32 length, const NetAddress& source,
                                        u32 streamSize, const PacketOrigin& origin,
                                        u64 nowMicros) {
    // A replacement session and a pre-emption each offer the packet once more; a session
    // that asks for either again is not followed further.
    bool replaced = false;
    // With one replacement and one pre-emption allowed, beginPacket() is called at most three
    // times for a packet, which bounds the loop.
    bool preempted = false;
    for (;;) {
        switch (session->beginPacket(header, length, streamSize, origin, nowMicros)) {
        case SessionVerdict_Dispatch:
            break;
        case SessionVerdict_Drop:
            return PacketCheck_Refused;
        case SessionVerdict_ErrorDue:
            mSessions.onErrorDue(*session, source);
            return PacketCheck_Refused;
        case SessionVerdict_Replace: {
            // Only a manifest packet states the stream size a new session is opened with, so no
            // other type can replace one.
            if (replaced || header.type() != Packet_Manifest)
                return PacketCheck_Refused;
            replaced = true;
            // Tested before replaceSession() is called, so an oversized manifest does not cost the
            // current session its place.
            if (!isAcceptableManifestStreamSize(streamSize))
                return refuseOpen(header, true, streamSize, source, nowMicros);
            ReceiverSession* fresh = mSessions.replaceSession(*session, header, source, streamSize);
            if (fresh == nullptr)
                return refuseOpen(header, false, streamSize, source, nowMicros);
            // From here on the packet belongs to the new session, which must give its own verdict
            // before any block is read.
            session = fresh;
            continue;
        }
        case SessionVerdict_Preempt:
            if (preempted)
                return PacketCheck_Refused;
            preempted = true;
            if (!mSessions.preemptOthers(*session, source)) {
                mSessions.onErrorDue(*session, source);
                return PacketCheck_Refused;
            }
            continue;
        }
        // Reached only by the Dispatch verdict: its break leaves just the switch, and this one
        // leaves the loop. The other verdicts return or continue.
        break;
    }
    // endPacket() follows every dispatched packet, malformed ones included, and learns which it
    // was. Packets refused above never reach it.
    const PacketCheckResult result = readBody(*session, header, data, length, source);
    switch (session->endPacket(result == PacketCheck_Accepted)) {
    case SessionResult_ErrorDue:
        mSessions.onErrorDue(*session, source);
        break;
    case SessionResult_Complete:
        mSessions.onComplete(*session, source);
        break;
    // The session can still turn an accepted body into a malformed packet. An error due or a
    // completed transfer leaves the body's result as it is, so such a packet can count as
    // accepted.
    case SessionResult_Bad:
        QV_LOG_DEBUG_ERROR("[%u] Bad packet from %s.", mLocalPort, source.toString().c_str());
        return PacketCheck_Malformed;
    default:
        break;
    }
    return result;
}

// Reads the part after the header according to type. The length subtractions cannot wrap, because
// classify() has already required a full packet header, and the longer manifest header for
// manifests.
PacketCheckResult PacketCheck::readBody(ReceiverSession& session, const PacketHeader& header,
                                        const u8* data, u32 length, const NetAddress& source) {
    switch (header.type()) {
    case Packet_Manifest:
        // Blocks are checked against the stream size the session holds, not the one stated in this
        // packet.
        return readBlocks(session, true, data + ManifestDataHeaderSize,
                          length - ManifestDataHeaderSize, session.manifestStreamSize(), false);
    case Packet_FileBlock: {
        ReceiverFileReadiness* files = session.fileSide();
        // A session without a file side is not ignored: its blocks go to onBlock(), which can
        // refuse them.
        bool ignore = files != nullptr && !files->canAcceptData();
        return readBlocks(session, false, data + PacketHeaderSize, length - PacketHeaderSize,
                          session.fileStreamSize(), ignore);
    }
    case Packet_ReadError: {
        ReadErrorReportView report;
        if (!parseReadErrorReport(data, length, session.fileCount(), &report)) {
            QV_LOG_DEBUG_ERROR("[%u] Bad packet: invalid read error report from %s.",
                               mLocalPort, source.toString().c_str());
            return PacketCheck_Malformed;
        }
        session.onReadErrorReport(report);
        return PacketCheck_Accepted;
    }
    case Packet_WriteErrorAck: {
        WriteErrorAckView ack;
        if (!parseWriteErrorAck(data, length, session.fileCount(), &ack)) {
            QV_LOG_DEBUG_ERROR("[%u] Bad packet: invalid write error acknowledgement from %s.",
                               mLocalPort, source.toString().c_str());
            return PacketCheck_Malformed;
        }
        session.onWriteErrorAck(ack);
        return PacketCheck_Accepted;
    }
    // Any remaining type is accepted on its header alone; the session gets no body and no length.
    default:
        session.onControlPacket(header);
        return PacketCheck_Accepted;
    }
}

// Hands entries to the session one at a time as they are parsed, with no rollback. If the third
// entry is bad, the first two have already been delivered when the packet is reported as
// malformed.
PacketCheckResult PacketCheck::readBlocks(ReceiverSession& session, bool manifestStream,
                                          const u8* entries, u32 length, u64 streamSize,
                                          bool ignore) {
    BlockEntryReader reader(entries, length, streamSize);
    u32 ignored = 0;
    PacketCheckResult result = PacketCheck_Accepted;
    for (;;) {
        BlockEntryReader::Status status = reader.next();
        if (status == BlockEntryReader::Status_End)
            break;
        if (status != BlockEntryReader::Status_Ok) {
            reader.logFailure(status);
            result = PacketCheck_Malformed;
            break;
        }
        // Ignored blocks are still parsed, so a malformed entry is noticed in them as well, and
        // those counted before it are still reported after the loop.
        if (ignore) {
            ++ignored;
        } else if (!session.onBlock(manifestStream, reader.blockNumber(), reader.blockData(),
                                    reader.blockLength())) {
            break;  // the session stopped taking records; endPacket says why
        }
    }
    if (ignored > 0)
        session.onIgnoredBlocks(ignored);
    return result;
}

// Counts each datagram once under its intake result, including those ignored because they came
// from an address other than the destination.
SenderIntakeResult checkSenderDatagram(const u8* data, u32 length, const NetAddress& source,
                                       const NetAddress& destination, NetCounters* counters) {
    const SenderIntakeResult result = intake(data, length, source, destination);
    NetCounters::orShared(counters).add(intakeCounter(result));
    return result;
}

} // namespace vq
