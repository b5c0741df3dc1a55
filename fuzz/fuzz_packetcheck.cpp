// A stream of plain transfer datagrams from a few sources arriving at one receiver port, through
// vq::PacketCheck with in-memory sessions.
//
// Input: a 10-byte set-up, then datagrams.
//   0  u8   bit 0 the sources have a receive-rate limit; bit 1 transfers can be opened; bit 2
//           sessions accept packets; bit 3 sessions have a file side; bit 4 it takes data
//   1  u32  file stream size of every session, low bits
//   5  u8   its bits 32-39 (streams of more than 2^32 blocks are possible)
//   6  u32  file count of every session
//   then per datagram: u8 (bits 0-1 source, bit 2 flips the sessions' acceptance), u16 length
//   (at most the receive buffer), that many bytes.
//
// Invariants: whatever the check hands to a session lies inside the datagram and inside the
// session's streams and files; every reply is a well-formed error packet.
#include <memory>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "server/net/errorpacket.h"
#include "server/net/manifeststream.h"
#include "server/net/packetcheck.h"

namespace {

// The datagram being checked, so the sessions can tell whether a pointer lies inside it.
struct Datagram {
    const u8* begin = nullptr;
    u32 length = 0;

    // The size test comes before the subtraction because length - n would wrap for a range longer
    // than the datagram. With length 100 and n 30, the offset may be at most 70. An empty range
    // may start right at the end.
    bool holds(const void* p, u64 n) const {
        const u8* b = static_cast<const u8*>(p);
        return b >= begin && n <= length && b - begin <= static_cast<ptrdiff_t>(length - n);
    }
};

// Reads every byte of a range, so a sanitizer sees any that lie outside the datagram.
u32 touch(const u8* p, u64 n) {
    // The callers add the sum to a member, which gives the reads a use. It is unsigned, so
    // overflow simply wraps.
    u32 sum = 0;
    for (u64 i = 0; i < n; ++i)
        sum += p[i];
    return sum;
}

struct Limits : vq::PacketSourceLimits {
    bool limited = false;
    bool hasRecvRateLimit(const vq::NetAddress&) const override { return limited; }
};

// One object serves every session of an input, and ready keeps the value the set-up byte gave it.
struct Files : vq::ReceiverFileReadiness {
    bool ready = true;
    bool canAcceptData() override { return ready; }
};

// A session that checks what it is handed. beginPacket notes the packet type and opens the packet,
// the callbacks compare their arguments with that type and the stream sizes, and endPacket closes
// it again.
class Session : public vq::ReceiverSession {
public:
    // The datagram and the acceptance flag are held by reference, so a session sees each new
    // datagram and each flip without being told. Both must outlive it.
    Session(const Datagram& datagram, u16 id, const vq::NetAddress& source, u64 manifestSize,
            u64 fileSize, u64 files, Files* fileSide, const bool& accepting)
        : mDatagram(datagram), mId(id), mSource(source), mManifestSize(manifestSize),
          mFileSize(fileSize), mFiles(files), mFileSide(fileSide), mAccepting(accepting) {}

    u16 id() const { return mId; }
    const vq::NetAddress& source() const { return mSource; }

    u64 manifestStreamSize() const override { return mManifestSize; }
    u64 fileStreamSize() const override { return mFileSize; }
    u64 fileCount() const override { return mFiles; }
    vq::ReceiverFileReadiness* fileSide() override { return mFileSide; }

    vq::SessionVerdict beginPacket(const vq::PacketHeader& header, u32 length, u32,
                                   const vq::PacketOrigin&, u64) override {
        QV_FUZZ_CHECK(length == mDatagram.length);
        QV_FUZZ_CHECK(header.sessionId == mId);
        QV_FUZZ_CHECK(header.type() != vq::Packet_Ping);
        // An accepted packet must be closed by endPacket before the session is offered another
        // one.
        QV_FUZZ_CHECK(!mOpen);
        mType = header.type();
        // After a Drop the packet stays closed, so an endPacket that followed it would fail the
        // check there.
        mOpen = mAccepting;
        return mAccepting ? vq::SessionVerdict_Dispatch : vq::SessionVerdict_Drop;
    }

    vq::SessionResult endPacket(bool) override {
        QV_FUZZ_CHECK(mOpen);
        mOpen = false;
        return vq::SessionResult_Handled;
    }

    bool onBlock(bool manifestStream, u32 block, const u8* data, u32 length) override {
        QV_FUZZ_CHECK(manifestStream == (mType == vq::Packet_Manifest));
        QV_FUZZ_CHECK(manifestStream || mType == vq::Packet_FileBlock);
        const u64 size = manifestStream ? mManifestSize : mFileSize;
        QV_FUZZ_CHECK(block < vq::streamBlockCount(size));
        // The length must be exactly what the stream size gives for this block, so a cut or
        // overlong block fails even when its bytes lie inside the datagram.
        QV_FUZZ_CHECK(length == vq::streamBlockLength(size, block));
        QV_FUZZ_CHECK(mDatagram.holds(data, length));
        // File blocks may arrive here only without a file side or with a ready one. With a side
        // that is not ready they must go to onIgnoredBlocks instead.
        if (!manifestStream)
            QV_FUZZ_CHECK(mFileSide == nullptr || mFileSide->ready);
        mSum += touch(data, length);
        return true;
    }

    void onIgnoredBlocks(u32 count) override {
        QV_FUZZ_CHECK(count > 0);
        QV_FUZZ_CHECK(mType == vq::Packet_FileBlock);
        QV_FUZZ_CHECK(mFileSide != nullptr && !mFileSide->ready);
    }

    void onControlPacket(const vq::PacketHeader& header) override {
        QV_FUZZ_CHECK(header.type() == vq::Packet_FilesComplete ||
                      header.type() == vq::Packet_TransferComplete ||
                      header.type() == vq::Packet_ProgressCheck);
    }

    void onReadErrorReport(const vq::ReadErrorReportView& report) override {
        QV_FUZZ_CHECK(mType == vq::Packet_ReadError);
        QV_FUZZ_CHECK(vq::isValidFileIndex(report.fileIndex, mFiles));
        // The range is checked before touch reads it, so a bad view fails here rather than on the
        // read.
        QV_FUZZ_CHECK(mDatagram.holds(report.message, report.messageLength));
        mSum += touch(report.message, report.messageLength);
    }

    void onWriteErrorAck(const vq::WriteErrorAckView& ack) override {
        QV_FUZZ_CHECK(mType == vq::Packet_WriteErrorAck);
        // Each index takes 8 bytes. The product is formed in 64 bits because in 32 bits a count of
        // 0x20000000 would wrap to 0 and pass as an empty range.
        QV_FUZZ_CHECK(mDatagram.holds(ack.indexes, 8ull * ack.count));
        for (u32 i = 0; i < ack.count; ++i)
            QV_FUZZ_CHECK(vq::isValidFileIndex(ack.fileIndexAt(i), mFiles));
    }

private:
    const Datagram& mDatagram;
    u16 mId;
    vq::NetAddress mSource;
    u64 mManifestSize;
    u64 mFileSize;
    u64 mFiles;
    Files* mFileSide;
    const bool& mAccepting;
    u8 mType = 0;
    u32 mSum = 0;
    bool mOpen = false;  // between a Dispatch answer and its endPacket
};

// Owns the sessions, which are keyed by id and source together and stay until the table goes. The
// same id from two sources therefore makes two sessions.
class Table : public vq::ReceiverSessionTable {
public:
    static constexpr size_t kMaxSessions = 16;

    Table(const Datagram& datagram, bool canOpen, u64 fileSize, u64 files, Files* fileSide)
        : mDatagram(datagram), mCanOpen(canOpen), mFileSize(fileSize), mFiles(files),
          mFileSide(fileSide) {}

    // Sessions keep a reference to this member, so the table must stay where it is once one is
    // open.
    bool accepting = true;

    vq::ReceiverSession* findSession(u16 sessionId, const vq::NetAddress& source) override {
        for (auto& session : mSessions)
            if (session->id() == sessionId && session->source() == source)
                return session.get();
        return nullptr;
    }

    vq::ReceiverSession* openSession(const vq::PacketHeader& header, const vq::NetAddress& source,
                                     u32 manifestStreamSize) override {
        QV_FUZZ_CHECK(header.type() == vq::Packet_Manifest);
        QV_FUZZ_CHECK(vq::isAcceptableManifestStreamSize(manifestStreamSize));
        // Opening is allowed only when the lookup finds nothing, otherwise a second session would
        // hide behind the first.
        QV_FUZZ_CHECK(findSession(header.sessionId, source) == nullptr);
        if (!mCanOpen || mSessions.size() >= kMaxSessions)
            return nullptr;
        // Held through unique_ptr so that a Session keeps its address when the vector grows. The
        // raw pointers handed out here and by findSession depend on that.
        mSessions.push_back(std::make_unique<Session>(mDatagram, header.sessionId, source,
                                                      manifestStreamSize, mFileSize, mFiles,
                                                      mFileSide, accepting));
        return mSessions.back().get();
    }

    vq::ReceiverSession* replaceSession(vq::ReceiverSession&, const vq::PacketHeader&,
                                        const vq::NetAddress&, u32) override {
        QV_FUZZ_CHECK(false);  // these sessions never ask for it
        return nullptr;
    }
    bool preemptOthers(vq::ReceiverSession&, const vq::NetAddress&) override {
        QV_FUZZ_CHECK(false);
        return false;
    }
    // endPacket reports nothing but Handled, so neither an error nor a completion may be
    // announced.
    void onErrorDue(vq::ReceiverSession&, const vq::NetAddress&) override { QV_FUZZ_CHECK(false); }
    void onComplete(vq::ReceiverSession&, const vq::NetAddress&) override { QV_FUZZ_CHECK(false); }

    void onPing(const vq::NetAddress&, const u8*, u32, const vq::PingListView& body,
                const vq::PacketOrigin&) override {
        // A null name stands for a ping without a list, which must not claim any entry bytes
        // either.
        if (body.name == nullptr) {
            QV_FUZZ_CHECK(body.entriesLength == 0);
            return;
        }
        // The added 1 covers the terminator, which must lie inside the datagram as well.
        QV_FUZZ_CHECK(mDatagram.holds(body.name, std::strlen(body.name) + 1));
        QV_FUZZ_CHECK(mDatagram.holds(body.entries, body.entriesLength));
        // Counts each entry with its terminator. Entries "ab" and "c" give 3 + 2 = 5, and the
        // total must equal entriesLength, so no byte is skipped or left over.
        size_t seen = 0;
        body.forEachEntry([&](const char* entry) {
            seen += std::strlen(entry) + 1;
            QV_FUZZ_CHECK(seen <= body.entriesLength);
        });
        QV_FUZZ_CHECK(seen == body.entriesLength);
    }

private:
    const Datagram& mDatagram;
    bool mCanOpen;
    u64 mFileSize;
    u64 mFiles;
    Files* mFileSide;
    std::vector<std::unique_ptr<Session>> mSessions;
};

struct Replies : vq::PacketReplySender {
    u32 sent = 0;
    void sendErrorPacket(const u8* data, u32 length, const vq::NetAddress& destination) override {
        QV_FUZZ_CHECK(destination.isValid());
        vq::ErrorPacketView view;
        QV_FUZZ_CHECK(vq::parseErrorPacketHeader(data, length, &view));
        // Header and message must fill the reply exactly, with no trailing bytes.
        QV_FUZZ_CHECK(vq::ErrorPacketHeaderSize + view.messageLength == length);
        QV_FUZZ_CHECK(view.code == vq::ErrorCode_Version || view.code == vq::ErrorCode_Session ||
                      view.code == vq::ErrorCode_Resources);
        ++sent;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::fuzzInit();
    qvfuzz::InputReader in(data, size);
    const u8 setup = in.u8Field();
    u64 fileSize = in.u32Field();
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined. Low bits 0 and a
    // high byte of 1 give 4294967296.
    fileSize |= u64{in.u8Field()} << 32;
    const u64 files = in.u32Field();

    Limits limits;
    limits.limited = (setup & 1) != 0;
    Files fileSide;
    fileSide.ready = (setup & 16) != 0;
    // Declared before the table and the check that refer to it, so it is destroyed after them.
    Datagram datagram;
    Table table(datagram, (setup & 2) != 0, fileSize, files, (setup & 8) ? &fileSide : nullptr);
    table.accepting = (setup & 4) != 0;
    Replies replies;
    vq::PacketCheck check(8886, 0x1122334455667788ull, table, limits, replies);

    // The first two differ only in port, and the first and third only in IPv4, so a lookup
    // comparing just one part would mix up their sessions.
    const vq::NetAddress sources[4] = {
        vq::NetAddress(0x7F000001u, 40000), vq::NetAddress(0x7F000001u, 40001),
        vq::NetAddress(0x0A000002u, 40000), vq::NetAddress(0xC0A80101u, 65535)};
    u64 now = 1000000;
    while (!in.empty()) {
        const u8 selector = in.u8Field();
        // The flip comes before this datagram and lasts until the next one. Selector 5 means
        // source 1 with a flip.
        if (selector & 4)
            table.accepting = !table.accepting;
        u32 wanted = in.u16Field();
        if (wanted > vq::ReceiveBufferSize)
            wanted = vq::ReceiveBufferSize;
        const u8* bytes = nullptr;
        const size_t n = in.take(wanted, &bytes);
        // An exact-size copy, so reading past the datagram is caught.
        std::unique_ptr<u8[]> copy(new u8[n]);
        // An empty datagram is still checked. The copy is skipped because bytes may still be null,
        // which memcpy does not allow even for zero bytes.
        if (n > 0)
            std::memcpy(copy.get(), bytes, n);
        // Set before the check runs, as the session callbacks compare against it during the call.
        datagram.begin = copy.get();
        datagram.length = static_cast<u32>(n);
        const vq::PacketCheckResult result =
            check.check(copy.get(), static_cast<u32>(n), sources[selector & 3], now);
        QV_FUZZ_CHECK(vq::packetCheckResultName(result)[0] != '?');
        // The copy is freed at the end of this pass, so the view is cleared first and no pointer
        // to it remains.
        datagram = Datagram{};
        // Time moves by a fixed step per datagram, so the same input gives the same run.
        now += 300000;
    }
    return 0;
}
