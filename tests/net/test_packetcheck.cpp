// The packet checks of both ends: one table of datagrams and what each end makes of them,
// then the reply throttles and what reaches the session.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "arch/log.h"
#include "server/net/acks.h"
#include "server/net/errorpacket.h"
#include "server/net/manifeststream.h"
#include "server/net/packetcheck.h"

namespace {

using Bytes = std::vector<u8>;

const vq::NetAddress kSourceA(0x7F000001, 40001);
// The one source that Limits reports as having a receive rate limit. A version 5 packet is refused
// from here and accepted from a source without a limit.
const vq::NetAddress kSourceLimited(0x7F000002, 40002);
const vq::NetAddress kOther(0x7F000003, 40003);

// --- Simple implementations of the receiver's interfaces. -----------------------------------

class Limits : public vq::PacketSourceLimits {
public:
    bool hasRecvRateLimit(const vq::NetAddress& source) const override {
        return source == kSourceLimited;
    }
};

class Readiness : public vq::ReceiverFileReadiness {
public:
    bool ready = true;
    bool canAcceptData() override { return ready; }
};

struct Block {
    bool manifest;
    u32 number;
    u32 length;
};

// A scripted session: it answers with what a test has set in its fields and records what it is
// offered. The packet check calls beginPacket first, the block, report or control methods if the
// verdict is to dispatch, and endPacket last. The first and last of these also leave a text in
// calls, which shows their order.
class Session : public vq::ReceiverSession {
public:
    u64 manifestSize = 1000;
    u64 fileSize = 1000;  // 4 blocks: 256, 256, 256, 232
    // With four files the indexes 0 to 3 are valid, and 4 is the first one a report is refused
    // for.
    u64 files = 4;
    Readiness* readiness = nullptr;
    // A type listed here is dropped whatever verdicts says, since beginPacket looks here first.
    std::set<u8> refusedTypes;

    // What beginPacket answers for a type (Dispatch when absent), and endPacket's result.
    std::map<u8, vq::SessionVerdict> verdicts;
    vq::SessionResult endResult = vq::SessionResult_Handled;
    u32 stopAfterBlocks = ~0u;  // onBlock answers false from this block on

    std::vector<Block> blocks;
    // Entries of file data that arrived while the file side could not take them. They are known by
    // their number alone and do not appear in blocks.
    u32 ignored = 0;
    std::vector<u8> controls;
    std::vector<vq::ReadErrorReportView> readErrors;
    std::vector<u32> writeAcks;
    // One text per call: "begin <type> c<cipher> <key> t<time>", "end ok" / "end bad".
    std::vector<std::string> calls;

    u64 manifestStreamSize() const override { return manifestSize; }
    u64 fileStreamSize() const override { return fileSize; }
    u64 fileCount() const override { return files; }
    vq::ReceiverFileReadiness* fileSide() override { return readiness; }
    vq::SessionVerdict beginPacket(const vq::PacketHeader& header, u32, u32,
                                   const vq::PacketOrigin& origin, u64 now) override {
        // Recorded ahead of any decision, so a packet that is refused leaves its begin text too.
        // Type 1 with cipher 0, key K and time 7 gives "begin 1 c0 K t7".
        calls.push_back("begin " + std::to_string(header.type()) + " c" +
                        std::to_string(origin.cipher) + " " + std::string(origin.peerKey) +
                        " t" + std::to_string(now));
        if (refusedTypes.count(header.type()) != 0)
            return vq::SessionVerdict_Drop;
        auto it = verdicts.find(header.type());
        if (it == verdicts.end())
            return vq::SessionVerdict_Dispatch;
        // Copied out before the erase below, which invalidates the iterator.
        const vq::SessionVerdict v = it->second;
        // With the entry gone, the second offer of the same packet finds no verdict and is
        // dispatched. Left in place, it would ask for pre-emption once more.
        if (v == vq::SessionVerdict_Preempt)
            verdicts.erase(it);  // offered again after the pre-emption check
        return v;
    }
    bool onBlock(bool manifestStream, u32 block, const u8*, u32 length) override {
        // Compares with the blocks taken over the session's life, not those of one packet. With
        // stopAfterBlocks at 1 the first block is stored and the second is turned down without a
        // record.
        if (blocks.size() >= stopAfterBlocks)
            return false;
        blocks.push_back({manifestStream, block, length});
        return true;
    }
    vq::SessionResult endPacket(bool wellFormed) override {
        calls.push_back(wellFormed ? "end ok" : "end bad");
        // The answer does not depend on wellFormed. A bad packet still comes out of the check as
        // malformed with the default Handled, so this result cannot turn it into an accepted one.
        return endResult;
    }
    void onIgnoredBlocks(u32 count) override { ignored += count; }
    void onControlPacket(const vq::PacketHeader& header) override { controls.push_back(header.type()); }
    void onReadErrorReport(const vq::ReadErrorReportView& r) override { readErrors.push_back(r); }
    void onWriteErrorAck(const vq::WriteErrorAckView& a) override { writeAcks.push_back(a.count); }
};

class Sessions : public vq::ReceiverSessionTable {
public:
    // Keyed by session id and source together, so the same id from another address is another
    // session. The sessions are held by pointer, and a reference to one stays valid while others
    // are added.
    std::map<std::pair<u16, u64>, std::unique_ptr<Session>> table;
    bool openFails = false;
    std::vector<u32> opened;  // stream sizes given to openSession
    std::vector<std::string> pings;
    u32 pingCipher = 0;
    std::string pingKey;
    std::string pingPayload;
    bool preemptFails = false;
    // "replace", "preempt", "error due", "complete": what the sessions reported, in order.
    std::vector<std::string> events;

    Session& add(u16 id, const vq::NetAddress& source) {
        auto& s = table[{id, source.rawBits()}];
        // A session already under this key is destroyed here, so references to it are dead
        // afterwards.
        s = std::make_unique<Session>();
        return *s;
    }
    vq::ReceiverSession* findSession(u16 id, const vq::NetAddress& source) override {
        auto it = table.find({id, source.rawBits()});
        return it == table.end() ? nullptr : it->second.get();
    }
    vq::ReceiverSession* openSession(const vq::PacketHeader& header, const vq::NetAddress& source,
                                     u32 size) override {
        // Noted before the failure check, so the list also holds attempts that openFails turns
        // down.
        opened.push_back(size);
        if (openFails)
            return nullptr;
        Session& s = add(header.sessionId, source);
        // Block lengths follow from this size: 300 bytes make one block of 256 and a last one of
        // 44. The readiness pointer stays null in a session opened this way, and the tests send
        // such sessions manifest data only.
        s.manifestSize = size;
        return &s;
    }
    vq::ReceiverSession* replaceSession(vq::ReceiverSession&, const vq::PacketHeader& header,
                                        const vq::NetAddress& source, u32 size) override {
        events.push_back("replace");
        // On success the new session takes the key of the old one and destroys it, so the caller
        // has to go on with the returned one. When openFails is set, the old one stays in the
        // table.
        return openSession(header, source, size);
    }
    bool preemptOthers(vq::ReceiverSession&, const vq::NetAddress&) override {
        events.push_back("preempt");
        return !preemptFails;
    }
    void onErrorDue(vq::ReceiverSession&, const vq::NetAddress&) override {
        events.push_back("error due");
    }
    void onComplete(vq::ReceiverSession&, const vq::NetAddress&) override {
        events.push_back("complete");
    }
    void onPing(const vq::NetAddress&, const u8* payload, u32 payloadLength,
                const vq::PingListView& body, const vq::PacketOrigin& origin) override {
        pingCipher = origin.cipher;
        // The key and the payload are copied into strings because the tests read them after the
        // call, when the memory behind the arguments need not hold them any more.
        pingKey = std::string(origin.peerKey);
        pingPayload.assign(reinterpret_cast<const char*>(payload), payloadLength);
        // A null name is recorded as an empty text, so the ping still shows in the list.
        pings.push_back(body.name ? body.name : "");
    }
};

struct Reply {
    u8 version;
    u16 session;
    u8 code;
    vq::NetAddress to;
};

class Replies : public vq::PacketReplySender {
public:
    std::vector<Reply> sent;
    void sendErrorPacket(const u8* data, u32 length, const vq::NetAddress& to) override {
        vq::ErrorPacketView v;
        // A failed assertion leaves this method and not the whole test; the reply is then missing
        // from sent.
        ASSERT_TRUE(vq::parseErrorPacketHeader(data, length, &v));
        // The header takes 24 bytes and the message the rest. A reply whose length did not add up
        // would be ignored by a sender as a message size error.
        ASSERT_EQ(length, 24u + v.messageLength);
        sent.push_back({v.version, v.sessionId, v.code, to});
    }
};

// A receiver with session 1 (files ready) and session 2 (file side busy) from source A.
struct Receiver {
    Limits limits;
    Sessions sessions;
    Replies replies;
    Readiness ready, busy;
    vq::NetCounters counters;
    // Declared last because it is given references to the members above and a pointer to the
    // counters. Those, and the readiness pointers in the sessions, lead into this object, so a
    // Receiver must not be copied or moved.
    vq::PacketCheck check{8886, 0x1000, sessions, limits, replies, &counters};

    Receiver() {
        busy.ready = false;
        Session& one = sessions.add(1, kSourceA);
        one.readiness = &ready;
        one.refusedTypes = {vq::Packet_TransferComplete};
        sessions.add(2, kSourceA).readiness = &busy;
    }
    // Looks the session up anew on each call and throws when there is none. After a replacement
    // this gives the successor, where a reference kept from before would be dead.
    Session& session(u16 id) { return *sessions.table.at({id, kSourceA.rawBits()}); }
};

// --- Datagram builders. ---------------------------------------------------------------------

Bytes header(u8 version, u8 type, u16 session = 1) {
    Bytes b(8);
    vq::PacketHeader{version, type, session, 0x01020304}.encode(b.data());
    return b;
}
void putLe32(Bytes& b, u32 v) {
    // Low byte first: 300 becomes 2C 01 00 00.
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<u8>(v >> (8 * i)));
}
void putLe64(Bytes& b, u64 v) {
    putLe32(b, static_cast<u32>(v));
    putLe32(b, static_cast<u32>(v >> 32));
}
Bytes manifestData(u32 streamSize, u16 session) {
    Bytes b = header(6, vq::Packet_Manifest, session);
    putLe32(b, streamSize);
    return b;
}
// Each entry is a 4-byte block number followed by its data, with no length on the wire. The
// receiver has to derive the length from the number and the stream size, so {3, 231} is one byte
// short of the 232 that block 3 must have. The stray zero bytes go behind the last entry; three of
// them cannot hold another block number.
Bytes fileData(u16 session, std::initializer_list<std::pair<u32, u32>> entries, u32 stray = 0) {
    Bytes b = header(6, vq::Packet_FileBlock, session);
    for (auto [block, length] : entries) {
        putLe32(b, block);
        b.insert(b.end(), length, 0xAB);
    }
    b.insert(b.end(), stray, 0);
    return b;
}
// Read error report with length field L, file index and message bytes actually present.
Bytes readErrorReport(u32 l, u64 index, u32 messageBytes) {
    // The fixed part is 24 bytes: the header of 8, L, another 4-byte value and the index of 8. L
    // covers what follows its own field, which is 12 bytes plus the message. With 40 message bytes
    // the datagram has 64, and L may be at most 52. L is passed separately so that it can disagree
    // with the bytes present.
    Bytes b = header(6, vq::Packet_ReadError);
    putLe32(b, l);
    putLe32(b, 9);
    putLe64(b, index);
    b.insert(b.end(), messageBytes, 'm');
    return b;
}
// L covers the indexes: two of them make 16 in a datagram of 28 bytes. It comes from the caller
// and is not derived from the list, so a row can claim more than is there.
Bytes writeErrorAck(u32 l, std::initializer_list<u64> indexes) {
    Bytes b = header(6, vq::Packet_WriteErrorAck);
    putLe32(b, l);
    for (u64 i : indexes)
        putLe64(b, i);
    return b;
}
Bytes truncated(Bytes b, size_t size) {
    b.resize(size);
    return b;
}

// Receiver -> sender datagrams.
Bytes ack(u8 version, u8 type, u8 flags, u32 extra) {
    // Type and flags share the second byte, and two zero fields fill the header up to 12 bytes.
    // What extra adds is read as optional fields or as ranges of 8 bytes: 16 make two ranges, 19
    // leave 3 bytes over.
    Bytes b = {version, static_cast<u8>(type | flags), 1, 0};
    putLe32(b, 0);
    putLe32(b, 0);
    b.insert(b.end(), extra, 0);
    return b;
}
Bytes errorPacket(u16 messageLength, u32 messageBytes, u8 code = 9, u64 index = ~0ull) {
    Bytes b(24 + messageBytes, 'x');
    // The writer gets room for the header alone and no message, so the bytes behind it keep their
    // 'x'. Overwriting the length at offset 6 afterwards lets a row claim a message longer or
    // shorter than the one present.
    vq::writeErrorPacket(b.data(), 24, 6, 1, code, 0, index, 0, nullptr, 0);
    vq::storeLe16(b.data() + 6, messageLength);
    return b;
}

// The counter of each check result, in the order of the results.
const vq::NetCounter kResultCounters[] = {
    vq::NetCounter_PacketAccepted,   vq::NetCounter_PacketBadSize,
    vq::NetCounter_PacketBadVersion, vq::NetCounter_PacketBadManifestSize,
    vq::NetCounter_PacketOpenFailed, vq::NetCounter_PacketUnknownSession,
    vq::NetCounter_PacketRefused,    vq::NetCounter_PacketMalformed,
};
// Must follow the order of the intake results, since countedAs uses the result as the index. An
// entry out of place would report a correct count as wrong.
const vq::NetCounter kIntakeCounters[] = {
    vq::NetCounter_SenderAccepted,           vq::NetCounter_SenderIgnored,
    vq::NetCounter_SenderBadSize,            vq::NetCounter_SenderIncompatibleVersion,
    vq::NetCounter_SenderIncompatibleEncryption, vq::NetCounter_SenderUnexpectedType,
};

// "" when the counter of the result is the only one of its kind that went up, and by one;
// else what the record holds.
template <size_t N>
std::string countedAs(const vq::NetCounters& counters, const vq::NetCounter (&kinds)[N],
                      u32 result) {
    // Just the counters in kinds are added up. An oversized manifest stream also raises a counter
    // of its own, which is not in the list and so does not disturb the total.
    u64 total = 0;
    for (vq::NetCounter c : kinds)
        total += counters.get(c);
    // The bound comes first because the result is used as an index right after it. A total of 1
    // rules out both a second counter and a double count.
    if (result < N && total == 1 && counters.get(kinds[result]) == 1)
        return "";
    return " [counted: " + counters.text() + "]";
}

// What each end makes of a datagram, as one text.
std::string atReceiver(const Bytes& datagram, const vq::NetAddress& from = kSourceA) {
    // A new receiver for each datagram, so neither a session opened nor a reply throttle started
    // by one row carries over to the next.
    Receiver r;
    vq::PacketCheckResult result =
        r.check.check(datagram.data(), static_cast<u32>(datagram.size()), from, 5000000);
    std::string text = vq::packetCheckResultName(result);
    // Reply codes become part of the text, so a row that expects just "bad size" also states that
    // no reply was sent.
    for (const Reply& reply : r.replies.sent)
        text += ", error " + std::to_string(reply.code);
    if (r.counters.get(vq::NetCounter_ErrorReplySent) != r.replies.sent.size())
        text += " [replies miscounted]";
    return text + countedAs(r.counters, kResultCounters, result);
}

// "" when `expected` is the one count of the record and 1 (NetCounter_Count: none at all);
// else what the record holds.
std::string onlyCounted(const vq::NetCounters& counters, vq::NetCounter expected) {
    std::string wanted;
    if (expected != vq::NetCounter_Count)
        wanted = std::string(vq::NetCounters::name(expected)) + "=1";
    // Works because the record's text leaves out counters at 0: one event reads as the name and
    // "=1", and an untouched record as an empty text.
    return counters.text() == wanted ? "" : " [counted: " + counters.text() + "]";
}

std::string atSender(const Bytes& datagram, const vq::NetAddress& from = kSourceA) {
    u32 length = static_cast<u32>(datagram.size());
    // The intake has a record of its own. The readers below use a second one, so onlyCounted sees
    // their count without that of the intake.
    vq::NetCounters intakeCounters;
    const vq::SenderIntakeResult intake =
        vq::checkSenderDatagram(datagram.data(), length, from, kSourceA, &intakeCounters);
    const std::string miscounted = countedAs(intakeCounters, kIntakeCounters, intake);
    // This text matches no row, so a miscounted intake fails the row even when its result is
    // right.
    if (!miscounted.empty())
        return "intake" + miscounted;
    switch (intake) {
    case vq::SenderIntake_Ignored: return "ignored";
    case vq::SenderIntake_BadSize: return "bad size";
    case vq::SenderIntake_IncompatibleVersion: return "incompatible version";
    case vq::SenderIntake_IncompatibleEncryption: return "incompatible encryption";
    case vq::SenderIntake_UnexpectedType: return "unexpected type";
    case vq::SenderIntake_Accepted: break;
    }
    vq::NetCounters counters;
    // The intake has accepted the datagram, so the second byte is there. The mask takes off the
    // flags that share it with the type.
    u8 type = datagram[1] & vq::PacketTypeMask;
    if (type == vq::AckPing)
        return "ping response";
    if (type == vq::AckError) {
        vq::ErrorPacketView v;
        if (!vq::parseErrorPacketHeader(datagram.data(), length, &v, &counters))
            return "bad size" + onlyCounted(counters, vq::NetCounter_ErrorPacketBadSize);
        // The count of 4 files matches that of the receiver's sessions: an error for index 3 fails
        // the transfer, one for index 4 is ignored.
        switch (vq::errorPacketAction(v, length, 6, true, 4, &counters)) {
        case vq::ErrorAction_IgnoreMessageSize:
            return "error ignored: message size" +
                   onlyCounted(counters, vq::NetCounter_ErrorPacketBadMessageSize);
        case vq::ErrorAction_DropBadFileIndex:
            return "error ignored: file index" +
                   onlyCounted(counters, vq::NetCounter_ErrorPacketBadFileIndex);
        case vq::ErrorAction_FailTransfer:
            return "error: transfer fails" + onlyCounted(counters, vq::NetCounter_Count);
        default: return "error: other";
        }
    }
    vq::AckView v;
    switch (vq::parseAck(datagram.data(), length, &v, &counters)) {
    case vq::AckParse_Ok: return "ack" + onlyCounted(counters, vq::NetCounter_Count);
    case vq::AckParse_BadSize: return "ack bad size" + onlyCounted(counters, vq::NetCounter_AckBadSize);
    case vq::AckParse_WrongRangeSize:
        return "ack wrong range size" + onlyCounted(counters, vq::NetCounter_AckWrongRangeSize);
    case vq::AckParse_UnexpectedType:
        return "unexpected type" + onlyCounted(counters, vq::NetCounter_AckUnexpectedType);
    }
    return "?";
}

class PacketCheckTable : public ::testing::Test {
protected:
    void SetUp() override {
        // The log configuration is global. It is put back in TearDown, which also runs after a
        // failed assertion, so later tests keep their own logging.
        mSaved = w4::sLogConfig;
        w4::sLogConfig.logFile = nullptr;  // the drop lines are expected here
    }
    void TearDown() override { w4::sLogConfig = mSaved; }
    w4::LogConfig mSaved;
};

TEST_F(PacketCheckTable, BothEnds) {
    const u32 maxStream = static_cast<u32>(vq::MAX_MANIFEST_STREAM_SIZE);
    struct Row {
        const char* name;
        bool receiver;  // which end gets the datagram
        Bytes datagram;
        // The whole answer of atReceiver or atSender, with reply codes and a note of any wrong
        // count. One comparison thus checks the result, the replies and the counters.
        std::string expect;
        // A row that leaves this out comes from the address that owns the receiver's sessions and
        // is also the sender's peer.
        vq::NetAddress from = kSourceA;
    };
    // Many rows sit on either side of a limit. The file stream of 1000 bytes has 4 blocks, the
    // last of 1000 - 3 * 256 = 232 bytes, so 232 passes, 231 does not, and block number 4 is out
    // of range. A manifest ack needs 8 bytes behind its 12-byte header, so 8 extra bytes pass and
    // 7 fail.
    const Row rows[] = {
        // Receiver: header, version and session.
        {"empty datagram", true, {}, "bad size"},
        {"7-byte datagram", true, truncated(header(6, 5), 7), "bad size"},
        {"8-byte progress check", true, header(6, vq::Packet_ProgressCheck), "accepted"},
        {"bad version 7", true, header(7, 5), "bad version, error 0"},
        {"bad version 0", true, header(0, 5), "bad version, error 0"},
        {"encrypted first byte 0x86", true, header(0x86, 5), "bad version, error 0"},
        {"version 5 without limit", true, header(5, 5), "accepted"},
        {"version 5 with a rate limit", true, header(5, 5), "bad version, error 0", kSourceLimited},
        {"unknown session", true, header(6, 5, 9), "unknown session, error 1"},
        {"known session, other source", true, header(6, 5, 1), "unknown session, error 1", kOther},
        {"session refuses the type", true, header(6, vq::Packet_TransferComplete), "refused"},
        {"bare ping", true, header(6, vq::Packet_Ping, 0), "accepted"},
        {"ping with unterminated name", true,
         [] { Bytes b = header(6, vq::Packet_Ping, 0); b.push_back(1); b.push_back('n'); return b; }(),
         "malformed"},
        // Manifest data: the stream size field.
        {"manifest data of 11 bytes", true, truncated(manifestData(100, 3), 11), "bad size"},
        {"manifest stream size 0", true, manifestData(0, 3), "bad manifest size"},
        {"manifest stream size at the bound", true, manifestData(maxStream, 3), "accepted"},
        {"manifest stream size beyond the bound", true, manifestData(maxStream + 1, 3),
         "open failed, error 7"},
        // File data: block entries of session 1's 1000-byte stream.
        {"last block complete", true, fileData(1, {{3, 232}}), "accepted"},
        {"block number at the block count", true, fileData(1, {{4, 232}}), "malformed"},
        {"last block one byte short", true, fileData(1, {{3, 231}}), "malformed"},
        {"three stray bytes behind a block", true, fileData(1, {{0, 256}}, 3), "malformed"},
        // Read error report: 12 <= L <= datagram - 12, index below 4 or all ones.
        {"read error L 11", true, readErrorReport(11, 0, 0), "malformed"},
        {"read error L 12", true, readErrorReport(12, 0, 0), "accepted"},
        {"read error L at datagram - 12", true, readErrorReport(12 + 40, 0, 40), "accepted"},
        {"read error L beyond datagram - 12", true, readErrorReport(12 + 41, 0, 40), "malformed"},
        {"read error L far beyond", true, readErrorReport(0xFFFFFFF0u, 0, 40), "malformed"},
        {"read error of 23 bytes", true, truncated(readErrorReport(12, 0, 0), 23), "malformed"},
        {"read error last file", true, readErrorReport(12, 3, 0), "accepted"},
        {"read error index at file count", true, readErrorReport(12, 4, 0), "malformed"},
        {"read error whole transfer", true, readErrorReport(12, ~0ull, 0), "accepted"},
        // Write error ack: L a multiple of 8, L <= datagram - 12, indexes below 4 or all ones.
        {"write ack L 0", true, writeErrorAck(0, {}), "accepted"},
        {"write ack L at datagram - 12", true, writeErrorAck(16, {1, 3}), "accepted"},
        {"write ack L beyond datagram - 12", true, writeErrorAck(24, {1, 3}), "malformed"},
        {"write ack L not a multiple of 8", true, writeErrorAck(12, {1, 3}), "malformed"},
        {"write ack index at file count", true, writeErrorAck(16, {1, 4}), "malformed"},
        {"write ack of 11 bytes", true, truncated(writeErrorAck(0, {}), 11), "malformed"},

        // Sender: source, version, type and sizes.
        {"from another address", false, ack(6, 2, 0, 0), "ignored", kOther},
        {"3-byte datagram", false, {6, 2, 1}, "bad size"},
        {"bad version 7", false, ack(7, 2, 0, 0), "incompatible version"},
        {"encrypted first byte 0x86", false, ack(0x86, 2, 0, 0), "incompatible encryption"},
        {"unknown type 6", false, ack(6, 6, 0, 0), "unexpected type"},
        {"unknown type 7", false, ack(6, 7, 0, 0), "unexpected type"},
        {"ack of 11 bytes", false, truncated(ack(6, 2, 0, 0), 11), "ack bad size"},
        {"ack of 12 bytes", false, ack(6, 2, 0, 0), "ack"},
        {"ack with limit, 15 bytes", false, ack(6, 2, vq::PacketFlag_RecvRateLimit, 3), "ack bad size"},
        {"ack with limit, 16 bytes", false, ack(6, 2, vq::PacketFlag_RecvRateLimit, 4), "ack"},
        {"version 5 ack ignores the limit bit", false, ack(5, 2, vq::PacketFlag_RecvRateLimit, 0), "ack"},
        {"ack of 12 + 8 x 2 + 3 bytes", false, ack(6, 2, 0, 19), "ack wrong range size"},
        {"ack of 12 + 8 x 2 bytes", false, ack(6, 2, 0, 16), "ack"},
        {"manifest ack without instance id", false, ack(6, 1, 0, 7), "ack bad size"},
        {"manifest ack with instance id", false, ack(6, 1, 0, 8), "ack"},
        {"checkpoint ack without value", false, ack(6, 2, vq::PacketFlag_Checkpoint, 3), "ack bad size"},
        {"checkpoint ack with value", false, ack(6, 2, vq::PacketFlag_Checkpoint, 4), "ack"},
        {"busy ack of 4 bytes", false, truncated(ack(6, 5, 0x80, 0), 4), "ack"},
        {"ping response of 23 bytes", false, truncated(ack(6, 4, 0x80, 12), 23), "ignored"},
        {"ping response of 24 bytes", false, truncated(ack(6, 4, 0x80, 12), 24), "ping response"},
        // Error packets: 24-byte header, message length L with 24 + L = datagram size.
        {"error packet of 23 bytes", false, truncated(errorPacket(0, 0), 23), "bad size"},
        {"error packet, message fits", false, errorPacket(300, 300), "error: transfer fails"},
        {"error packet, L one short", false, errorPacket(299, 300), "error ignored: message size"},
        {"error packet, L one beyond", false, errorPacket(301, 300), "error ignored: message size"},
        {"error packet, L 65535", false, errorPacket(65535, 10), "error ignored: message size"},
        {"error packet, last file", false, errorPacket(0, 0, 9, 3), "error: transfer fails"},
        {"error packet, index at file count", false, errorPacket(0, 0, 9, 4), "error ignored: file index"},
    };
    for (const Row& row : rows) {
        std::string got = row.receiver ? atReceiver(row.datagram, row.from)
                                       : atSender(row.datagram, row.from);
        // A row that differs does not end the loop, so one run shows all of them.
        EXPECT_EQ(got, row.expect) << (row.receiver ? "receiver: " : "sender: ") << row.name;
    }
}

// --- What reaches the session, and the reply throttles. -------------------------------------

TEST(PacketCheck, BlocksReachTheSessionOrAreIgnoredWhileTheFileSideIsBusy) {
    Receiver r;
    Bytes ok = fileData(1, {{2, 256}, {3, 232}});
    EXPECT_EQ(r.check.check(ok.data(), static_cast<u32>(ok.size()), kSourceA, 0), vq::PacketCheck_Accepted);
    ASSERT_EQ(r.session(1).blocks.size(), 2u);
    EXPECT_EQ(r.session(1).blocks[1].number, 3u);
    EXPECT_EQ(r.session(1).blocks[1].length, 232u);
    EXPECT_FALSE(r.session(1).blocks[1].manifest);

    // Entries before a bad one are taken; the rest of the packet is dropped.
    Bytes partly = fileData(1, {{0, 256}, {9, 10}, {1, 256}});
    EXPECT_EQ(r.check.check(partly.data(), static_cast<u32>(partly.size()), kSourceA, 0),
              vq::PacketCheck_Malformed);
    // Two blocks from the first packet and block 0 of this one. Block 9 does not exist in a stream
    // of 4, so it has no length from which the start of the next entry could be found.
    EXPECT_EQ(r.session(1).blocks.size(), 3u);

    Bytes later = fileData(2, {{0, 256}, {1, 256}});
    EXPECT_EQ(r.check.check(later.data(), static_cast<u32>(later.size()), kSourceA, 0),
              vq::PacketCheck_Accepted);
    EXPECT_TRUE(r.session(2).blocks.empty());
    // A busy file side is no error: the packet is accepted, and the session hears only how many
    // entries it missed.
    EXPECT_EQ(r.session(2).ignored, 2u);
}

TEST(PacketCheck, ManifestDataOpensASessionWithItsStreamSize) {
    Receiver r;
    Bytes first = manifestData(300, 7);
    putLe32(first, 1);
    first.insert(first.end(), 44, 0x11);  // block 1 of a 300-byte stream: 44 bytes
    EXPECT_EQ(r.check.check(first.data(), static_cast<u32>(first.size()), kSourceA, 0),
              vq::PacketCheck_Accepted);
    EXPECT_EQ(r.sessions.opened, (std::vector<u32>{300}));
    Session& s = r.session(7);
    ASSERT_EQ(s.blocks.size(), 1u);
    EXPECT_TRUE(s.blocks[0].manifest);
    EXPECT_EQ(s.blocks[0].length, 44u);

    // The next packet of the session does not open another.
    EXPECT_EQ(r.check.check(first.data(), static_cast<u32>(first.size()), kSourceA, 0),
              vq::PacketCheck_Accepted);
    EXPECT_EQ(r.sessions.opened.size(), 1u);

    // A failing open and an oversized stream are both answered with code 7; the oversized
    // one never reaches the session table.
    r.sessions.openFails = true;
    Bytes other = manifestData(300, 8);
    EXPECT_EQ(r.check.check(other.data(), static_cast<u32>(other.size()), kSourceA, 0),
              vq::PacketCheck_OpenFailed);
    Bytes huge = manifestData(0xFFFFFFFFu, 9);
    EXPECT_EQ(r.check.check(huge.data(), static_cast<u32>(huge.size()), kSourceA, 0),
              vq::PacketCheck_OpenFailed);
    // These are the first opening and the failed one for session 8. The oversized stream of
    // session 9 is not among them.
    EXPECT_EQ(r.sessions.opened.size(), 2u);
    // Both replies go out although the packets carry the same time, because the reply throttle is
    // kept per session and source.
    ASSERT_EQ(r.replies.sent.size(), 2u);
    EXPECT_EQ(r.replies.sent[1].code, vq::ErrorCode_Resources);
    EXPECT_EQ(r.replies.sent[1].session, 9);
}

TEST(PacketCheck, PingsGoToTheTableWithoutASession) {
    Receiver r;
    u8 ping[vq::PingMaxSize];
    const u8 entries[] = "x.part";
    // The size of the entries takes in the terminating zero, which makes them 7 bytes long.
    u32 size = vq::writePing(ping, 6, 0, 1, "list", entries, sizeof entries);
    // This source owns no session, and the ping is accepted all the same, without the
    // unknown-session reply that other types would get.
    EXPECT_EQ(r.check.check(ping, size, kOther, 0), vq::PacketCheck_Accepted);
    EXPECT_EQ(r.sessions.pings, (std::vector<std::string>{"list"}));
    EXPECT_TRUE(r.replies.sent.empty());
    EXPECT_EQ(r.sessions.pingCipher, vq::PacketCipher_Plain);
    EXPECT_EQ(r.sessions.pingKey, "");
    // The sender's identity comes with it: a clean-up request is judged by who sent it.
    EXPECT_EQ(r.check.check(ping, size, kOther, 0, vq::PacketOrigin{1, "PEER-KEY"}),
              vq::PacketCheck_Accepted);
    EXPECT_EQ(r.sessions.pingCipher, 1u);
    EXPECT_EQ(r.sessions.pingKey, "PEER-KEY");
    EXPECT_EQ(r.sessions.pingPayload,
              std::string(reinterpret_cast<const char*>(ping) + vq::PacketHeaderSize,
                          size - vq::PacketHeaderSize));
}

TEST(PacketCheck, VersionErrorsOncePerSecondPerSource) {
    w4::LogConfig saved = w4::sLogConfig;
    std::string log;
    w4::sLogConfig.logFile = nullptr;
    w4::sLogConfig.sinkContext = &log;
    // The lambda has no captures and so converts to a plain function pointer; the string it
    // appends to travels in sinkContext.
    w4::sLogConfig.sink = [](void* c, u32, const char* t) { *static_cast<std::string*>(c) += t; };
    w4::sLogConfig.levelMask |= w4::LogLevel_Error;

    Receiver r;
    Bytes bad = header(9, 5);
    auto send = [&](const vq::NetAddress& from, u64 t) {
        EXPECT_EQ(vq::PacketCheck_BadVersion,
                  r.check.check(bad.data(), static_cast<u32>(bad.size()), from, t));
    };
    // The second send comes 0.5 seconds after the first and is held back. The last comes exactly 1
    // second after the first and passes, so the window ends at the full second and not beyond it.
    send(kSourceA, 10000000);
    send(kSourceA, 10500000);   // within the second: no reply, no line
    send(kOther, 10500000);     // another source has its own second
    send(kSourceA, 11000000);
    // Put back before the assertions: a failing ASSERT returns at once, and the sink would be left
    // with the address of a string that no longer exists.
    w4::sLogConfig = saved;

    ASSERT_EQ(r.replies.sent.size(), 3u);
    // The reply carries version 6 and session 0, not the version 9 and session 1 of the packet it
    // answers.
    EXPECT_EQ(r.replies.sent[0].version, 6);
    EXPECT_EQ(r.replies.sent[0].session, 0);
    EXPECT_TRUE(r.replies.sent[1].to == kOther);
    size_t lines = 0;
    for (size_t p = 0; (p = log.find("Version error: Got protocol version 9; expected protocol version 6.", p)) != std::string::npos; ++p)
        ++lines;
    // These lines are throttled per source, like the replies. One throttle for all sources would
    // have held back the line for the other address at 10.5 seconds.
    EXPECT_EQ(lines, 3u) << log;
    EXPECT_NE(log.find("[8886] "), std::string::npos);
    EXPECT_EQ(r.counters.get(vq::NetCounter_PacketBadVersion), 4u);
    EXPECT_EQ(r.counters.get(vq::NetCounter_ErrorReplySent), 3u);
    EXPECT_EQ(r.counters.get(vq::NetCounter_ErrorReplyThrottled), 1u);
}

TEST(PacketCheck, UnknownSessionRepliesOncePerSecondPerSessionAndSource) {
    Receiver r;
    auto send = [&](u16 session, const vq::NetAddress& from, u64 t) {
        // Version 5 is used so that the reply can be seen to take its version from the packet,
        // where an answer to a bad version uses 6.
        Bytes b = header(5, vq::Packet_ProgressCheck, session);
        EXPECT_EQ(vq::PacketCheck_UnknownSession,
                  r.check.check(b.data(), static_cast<u32>(b.size()), from, t));
    };
    // The second send comes 0.9 seconds after this one and is held back. Session 10 and the other
    // source have windows of their own and are answered at that same moment, and session 9 is
    // answered again after exactly 1 second: 4 replies to 5 packets.
    send(9, kSourceA, 1000000);
    send(9, kSourceA, 1900000);
    send(10, kSourceA, 1900000);
    send(9, kOther, 1900000);
    send(9, kSourceA, 2000000);
    ASSERT_EQ(r.replies.sent.size(), 4u);
    EXPECT_EQ(r.replies.sent[0].code, vq::ErrorCode_Session);
    EXPECT_EQ(r.replies.sent[0].version, 5);  // the version of the packet answered
    EXPECT_EQ(r.replies.sent[1].session, 10);
    EXPECT_EQ(r.counters.get(vq::NetCounter_PacketUnknownSession), 5u);
    EXPECT_EQ(r.counters.get(vq::NetCounter_ErrorReplyThrottled), 1u);
}

// --- The session's verdicts and results reach the table. ----------------------------------

std::string joined(const std::vector<std::string>& v) {
    // No entries give an empty text, which the rows below use for a table that was told nothing.
    std::string out;
    for (const std::string& s : v)
        out += (out.empty() ? "" : ", ") + s;
    return out;
}

TEST(PacketCheck, SessionVerdictsBeforeTheBody) {
    struct Row {
        const char* name;
        vq::SessionVerdict verdict;
        bool preemptFails;
        vq::PacketCheckResult result;
        size_t blocks;          // records the session took
        const char* events;     // what the table was told
        const char* lastCall;   // the session's last call
    };
    // A refused packet has its begin text as the last call, because endPacket is for dispatched
    // packets. In that text 1 is the type, c0 and K are the origin passed to the check, and t7 is
    // the time.
    const Row rows[] = {
        {"dispatch", vq::SessionVerdict_Dispatch, false, vq::PacketCheck_Accepted, 2, "", "end ok"},
        {"drop", vq::SessionVerdict_Drop, false, vq::PacketCheck_Refused, 0, "", "begin 1 c0 K t7"},
        {"error due", vq::SessionVerdict_ErrorDue, false, vq::PacketCheck_Refused, 0, "error due",
         "begin 1 c0 K t7"},
        // Pre-emption runs before any record is stored, then the packet is offered again.
        {"pre-empt", vq::SessionVerdict_Preempt, false, vq::PacketCheck_Accepted, 2, "preempt",
         "end ok"},
        {"pre-empt fails the session", vq::SessionVerdict_Preempt, true, vq::PacketCheck_Refused,
         0, "preempt, error due", "begin 1 c0 K t7"},
        // Replacing is for manifest data only.
        {"replace for file data", vq::SessionVerdict_Replace, false, vq::PacketCheck_Refused, 0,
         "", "begin 1 c0 K t7"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Receiver r;
        r.sessions.preemptFails = row.preemptFails;
        r.session(1).verdicts[vq::Packet_FileBlock] = row.verdict;
        Bytes b = fileData(1, {{0, 256}, {1, 256}});
        EXPECT_EQ(r.check.check(b.data(), static_cast<u32>(b.size()), kSourceA, 7, {0, "K"}),
                  row.result);
        EXPECT_EQ(r.session(1).blocks.size(), row.blocks);
        EXPECT_EQ(joined(r.sessions.events), row.events);
        EXPECT_EQ(r.session(1).calls.back(), row.lastCall);
    }
}

TEST(PacketCheck, EndPacketResultsReachTheTable) {
    struct Row {
        const char* name;
        vq::SessionResult end;
        vq::PacketCheckResult result;
        const char* events;
    };
    // Bad is the one result here that changes what the check returns. After ErrorDue and Complete
    // the packet still counts as accepted, and the table learns of them through an event.
    const Row rows[] = {
        {"handled", vq::SessionResult_Handled, vq::PacketCheck_Accepted, ""},
        {"ignore", vq::SessionResult_Ignore, vq::PacketCheck_Accepted, ""},
        {"error due", vq::SessionResult_ErrorDue, vq::PacketCheck_Accepted, "error due"},
        {"complete", vq::SessionResult_Complete, vq::PacketCheck_Accepted, "complete"},
        {"bad", vq::SessionResult_Bad, vq::PacketCheck_Malformed, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Receiver r;
        r.session(1).endResult = row.end;
        Bytes b = header(6, vq::Packet_FilesComplete);
        EXPECT_EQ(r.check.check(b.data(), static_cast<u32>(b.size()), kSourceA, 0), row.result);
        EXPECT_EQ(joined(r.sessions.events), row.events);
        // The control packet reaches the session before endPacket is asked, so it is recorded
        // whatever the end result is, the bad one included.
        EXPECT_EQ(r.session(1).controls, (std::vector<u8>{vq::Packet_FilesComplete}));
    }
}

TEST(PacketCheck, EveryDispatchedPacketEndsOnce) {
    Receiver r;
    Session& s = r.session(1);
    // The session stops taking records (a failed write): the rest is not offered.
    s.stopAfterBlocks = 1;
    Bytes three = fileData(1, {{0, 256}, {1, 256}, {2, 256}});
    // Accepted, because a session that declines a block says nothing about the form of the
    // datagram, and the packet ends as well formed.
    EXPECT_EQ(r.check.check(three.data(), static_cast<u32>(three.size()), kSourceA, 0),
              vq::PacketCheck_Accepted);
    EXPECT_EQ(s.blocks.size(), 1u);
    // A bad record and a bad report end the packet as not well formed.
    s.stopAfterBlocks = ~0u;
    // Block 0 is taken again now that the stop is lifted. Then number 9 lies beyond the 4 blocks
    // of the stream and makes the packet malformed.
    Bytes bad = fileData(1, {{0, 256}, {9, 10}});
    EXPECT_EQ(r.check.check(bad.data(), static_cast<u32>(bad.size()), kSourceA, 0),
              vq::PacketCheck_Malformed);
    // L must be at least 12, the bytes between its own field and the message, so 11 is the largest
    // value that is too small.
    Bytes report = readErrorReport(11, 0, 0);
    EXPECT_EQ(r.check.check(report.data(), static_cast<u32>(report.size()), kSourceA, 0),
              vq::PacketCheck_Malformed);
    std::vector<std::string> ends;
    // A backward search from position 0 can match at the start alone, which makes this a test for
    // the prefix.
    for (const std::string& c : s.calls)
        if (c.rfind("end", 0) == 0)
            ends.push_back(c);
    EXPECT_EQ(joined(ends), "end ok, end bad, end bad");
    // Three begins and three ends, so no packet ended twice or was left without an end.
    EXPECT_EQ(s.calls.size(), 6u);
}

TEST(PacketCheck, TheDatagramsOriginReachesTheSession) {
    Receiver r;
    Bytes b = header(6, vq::Packet_ProgressCheck);
    ASSERT_EQ(r.check.check(b.data(), static_cast<u32>(b.size()), kSourceA, 42), vq::PacketCheck_Accepted);
    ASSERT_EQ(r.check.check(b.data(), static_cast<u32>(b.size()), kSourceA, 43, {3, "peer-key"}),
              vq::PacketCheck_Accepted);
    const Session& s = r.session(1);
    // Each of the two packets leaves a begin and an end, so the begins sit at 0 and 2.
    ASSERT_EQ(s.calls.size(), 4u);
    // The two spaces are right: the empty key stands between them. A check called without an
    // origin passes on the plain cipher.
    EXPECT_EQ(s.calls[0], "begin 5 c" + std::to_string(vq::PacketCipher_Plain) + "  t42");
    EXPECT_EQ(s.calls[2], "begin 5 c3 peer-key t43");
    EXPECT_FALSE(vq::PacketOrigin{}.isEncrypted());
    // Ciphers 0 and 1 count as encrypted, while 2 to 4 and the default origin do not. The number
    // therefore cannot be read as a flag in which 0 means unencrypted.
    for (u32 cipher : {0u, 1u})
        EXPECT_TRUE((vq::PacketOrigin{cipher, {}}.isEncrypted()));
    for (u32 cipher : {2u, 3u, 4u})
        EXPECT_FALSE((vq::PacketOrigin{cipher, {}}.isEncrypted()));
}

TEST(PacketCheck, ASessionThatAsksToBeReplacedGivesThePacketToItsSuccessor) {
    Receiver r;
    // Set on the session that is about to be replaced. Its successor starts without verdicts, so
    // the same packet is dispatched there and does not ask for another replacement.
    r.session(1).verdicts[vq::Packet_Manifest] = vq::SessionVerdict_Replace;
    Bytes m = manifestData(300, 1);
    putLe32(m, 1);
    m.insert(m.end(), 44, 0x11);
    EXPECT_EQ(r.check.check(m.data(), static_cast<u32>(m.size()), kSourceA, 0),
              vq::PacketCheck_Accepted);
    EXPECT_EQ(joined(r.sessions.events), "replace");
    EXPECT_EQ(r.sessions.opened, (std::vector<u32>{300}));
    ASSERT_EQ(r.session(1).blocks.size(), 1u);  // the new session of id 1
    EXPECT_TRUE(r.session(1).blocks[0].manifest);

    // A successor that cannot be opened is answered like a failed opening.
    r.session(1).verdicts[vq::Packet_Manifest] = vq::SessionVerdict_Replace;
    // In this table replaceSession ends in openSession, so the same switch makes a replacement
    // fail and leaves the earlier session in place.
    r.sessions.openFails = true;
    EXPECT_EQ(r.check.check(m.data(), static_cast<u32>(m.size()), kSourceA, 5000000),
              vq::PacketCheck_OpenFailed);
    ASSERT_FALSE(r.replies.sent.empty());
    EXPECT_EQ(r.replies.sent.back().code, vq::ErrorCode_Resources);
}

} // namespace

