/*
 * Runs scripted receivers behind a real loopback socket on a thread of its own, one for each pair
 * of source address and session id. Every pass of run() holds the mutex while it receives, ticks
 * the sessions, answers pings and sends what the test posted; the accessors take the same mutex
 * and return copies. Sessions answer through sendDatagram() to mAnswerTo, so that has to be set
 * before a receiver is given a packet or a tick. Packets that fit no session go to one spare
 * receiver, which has no session and so answers with session errors. waitUntil() lets a test sleep
 * from pass to pass.
 */
#include "support/transfer/udpreceiver.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "arch/clock.h"
#include "arch/socket.h"
#include "server/net/datagram.h"
#include "server/net/protocol.h"

namespace vq::testtransfer {

namespace {

constexpr u32 kLoopback = 0x7F000001;
// Bounds one pass, so a flood cannot starve the ticks and the test's reads.
constexpr u32 kMaxReceivesPerPass = 512;
const std::string kAnyPeerKey;

// The texts of a response's answered part, read back from the wire.
void readAnswered(const u8* data, u32 size, UdpReceiver::PingResponse& out) {
    // A response cut to its fixed part has no kind byte, so the record keeps its defaults.
    if (size <= PingResponseFixedSize)
        return;
    out.kind = data[PingResponseFixedSize];
    const char* p = reinterpret_cast<const char*>(data + PingResponseFixedSize + 1);
    const char* end = reinterpret_cast<const char*>(data + size);
    bool first = true;
    while (p < end) {
        // Bounded by what is left, so a text without its NUL ends at the packet's end. After the
        // kind byte, "a", "b" and "c" with their NULs give the name a and the ids b and c.
        const size_t n = strnlen(p, static_cast<size_t>(end - p));
        std::string text(p, n);
        if (first)
            out.name = std::move(text);
        else
            out.ids.push_back(std::move(text));
        first = false;
        p += n + 1;
    }
}

} // namespace

UdpReceiver::UdpReceiver(const Options& options)
    : mOptions(options),
      mStray(options.instanceId, [this](const u8* d, u32 n) {
          if (sendDatagram(d, n, mAnswerTo))
              ++mCounters.answers;
      }) {
    // The spare receiver is set up like the sessions, so its packets have the same room.
    mStray.setSecure(options.secure);
}

UdpReceiver::~UdpReceiver() { stop(); }

bool UdpReceiver::start() {
    if (mStarted) {
        mError = "already started";
        return false;
    }
    // The keys go in before the socket opens, so no datagram can arrive at a socket that has none.
    if (mOptions.secure && !mSocket.setupServer(mOptions.privateKeyText, mOptions.publicKeyText,
                                                mOptions.authorizedClients, mOptions.minCipher)) {
        mError = "secure server set-up failed";
        return false;
    }
    if (!mSocket.open(NetAddress(kLoopback, 0))) {
        mError = std::string("bind failed: ") + std::strerror(errno);
        return false;
    }
    // Port 0 lets the system choose, so the address is known only after the bind.
    mAddress = mSocket.localAddress();
    if (!mWake.create()) {
        mError = "no event";
        return false;
    }
    // Last, because the thread uses the socket and the event from its first pass on.
    if (!mThread.start([this] { return run(); }, "udp recv")) {
        mError = "no thread";
        return false;
    }
    mStarted = true;
    return true;
}

void UdpReceiver::stop() {
    if (!mStarted)
        return;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStop = true;
    }
    // Cuts the thread's wait short. The socket is closed only after the join, as the thread may be
    // using it until then.
    mWake.set();
    (void)mThread.join();
    mStarted = false;
    mSocket.close();
}

// Applies to sessions made from now on. The callable runs on the receiver's thread with the mutex
// held, so it must not call the locking accessors.
void UdpReceiver::setSessionSetup(SessionSetup setup) {
    std::lock_guard<std::mutex> lock(mMutex);
    mSessionSetup = std::move(setup);
}

void UdpReceiver::setPingAnswer(PingAnswer answer) {
    std::lock_guard<std::mutex> lock(mMutex);
    mPingAnswer = answer;
}

// Only queues the datagram; the thread sends it in its next pass. An address that is not valid
// stands for the latest source heard from.
void UdpReceiver::post(std::vector<u8> datagram, const NetAddress& to) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mOutgoing.push_back(Outgoing{std::move(datagram), to});
    }
    mWake.set();
}

std::vector<u16> UdpReceiver::sessionIds() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSessionOrder;
}

UdpReceiver::Counters UdpReceiver::counters() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCounters;
}

std::vector<UdpReceiver::Ping> UdpReceiver::pings() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPings;
}

std::vector<UdpReceiver::PingResponse> UdpReceiver::pingResponses() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPingResponses;
}

std::string UdpReceiver::lastPeerKeyText() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLastPeerKeyText;
}

bool UdpReceiver::waitUntil(const std::function<bool()>& done, u32 timeoutMillis) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
    for (;;) {
        // Unlocked, so that `done` may use the accessors.
        if (done())
            return true;
        bool timedOut = false;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            // A pass that ends between the look at `done` and this line goes unnoticed, which
            // costs only the wait for the next one; the thread makes passes even when no traffic
            // comes.
            const u64 passes = mCounters.passes;
            timedOut = !mPassed.wait_until(lock, deadline,
                                           [&] { return mCounters.passes != passes; });
        }
        // The last look also runs unlocked: `done` may take the lock itself.
        if (timedOut)
            return done();
    }
}

// Goes by the id alone, so with two sources using the same id the first in map order is returned.
// It takes no lock, while the thread adds sessions under the mutex.
ScriptedReceiver* UdpReceiver::findSession(u16 sessionId) {
    for (auto& [key, session] : mSessions)
        if (key.second == sessionId)
            return session.receiver.get();
    return nullptr;
}

ScriptedReceiver& UdpReceiver::makeSession(const NetAddress& source, u16 sessionId) {
    Session& s = mSessions[{source, sessionId}];
    s.source = source;
    s.receiver = std::make_unique<ScriptedReceiver>(mOptions.instanceId, [this](const u8* d, u32 n) {
        if (sendDatagram(d, n, mAnswerTo))
            ++mCounters.answers;
    });
    s.receiver->setSecure(mOptions.secure);
    // Before the manifest packet that made the session is handed over, so that switches such as
    // busy answers already apply to it.
    if (mSessionSetup)
        mSessionSetup(*s.receiver);
    mSessionOrder.push_back(sessionId);
    return *s.receiver;
}

// --- The thread. ---------------------------------------------------------------------------------

int UdpReceiver::run() {
    for (;;) {
        (void)mSocket.socket().wait(Socket::WaitFor_Read, mWake, mOptions.pollMillis);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mStop)
                return 0;
            // Reset under the lock and before the queue is sent. post() queues first and signals
            // afterwards, so a signal cleared here has its datagram already in the queue, and a
            // later one wakes the next pass.
            mWake.reset();
            const u64 now = w4::monotonicMicros();
            receiveAll(now);
            for (auto& [key, session] : mSessions) {
                // Receiving has left this at the last sender, so each session needs its own source
                // put back.
                mAnswerTo = session.source;
                session.receiver->tick(now);
            }
            sendPingResponses(now);
            sendPosted();
            ++mCounters.passes;
        }
        mPassed.notify_all();
    }
}

void UdpReceiver::receiveAll(u64 now) {
    alignas(16) u8 buffer[ReceiveBufferSize];
    for (u32 i = 0; i < kMaxReceivesPerPass; ++i) {
        NetAddress from;
        const i64 n = mSocket.recvFrom(buffer, sizeof(buffer), &from);
        if (n < 0) {
            if (errno == EWOULDBLOCK || errno == EAGAIN)
                return;
            ++mCounters.receiveErrors;
            if (errno == EMSGSIZE)
                continue;  // that datagram is gone; the next may be fine
            // Any other error ends this pass only; the next one tries again.
            return;
        }
        if (n == 0)
            continue;
        ++mCounters.datagrams;
        // Noted before the datagram is judged, so refused ones also count as the latest source for
        // posted datagrams.
        mLastSource = from;
        const DatagramKind kind = classifyDatagram(buffer, static_cast<u64>(n));
        if (!mOptions.secure) {
            if (kind == DatagramKind_Plain)
                takePlain(buffer, static_cast<u32>(n), from, now);
            else
                ++mCounters.refusedDatagrams;
            continue;
        }
        if (kind != DatagramKind_SecureHandshake && kind != DatagramKind_SecureData) {
            ++mCounters.refusedDatagrams;
            continue;
        }
        SecurePeerKeyRef peerKey;
        const i64 payload =
            mSocket.handleServerPacket(buffer, static_cast<u64>(n), from, peerKey, nullptr);
        // A positive result is the length of a payload now lying in the same buffer, which goes on
        // like a plain packet. Without a payload, handshake datagrams count as secure messages and
        // data datagrams as refused.
        if (payload > 0) {
            if (peerKey.text != nullptr && *peerKey.text != mLastPeerKeyText)
                mLastPeerKeyText = *peerKey.text;
            takePlain(buffer, static_cast<u32>(payload), from, now);
        } else if (kind == DatagramKind_SecureHandshake) {
            ++mCounters.secureMessages;
        } else {
            ++mCounters.refusedDatagrams;
        }
    }
}

void UdpReceiver::takePlain(u8* packet, u32 size, const NetAddress& source, u64 now) {
    ++mCounters.plainPackets;
    mAnswerTo = source;
    if (size < PacketHeaderSize) {
        ++mCounters.strayPackets;
        mStray.take(packet, size, now);
        return;
    }
    const PacketHeader h = PacketHeader::decode(packet);
    // Pings are taken here, before any session is looked up; a ScriptedReceiver would only ignore
    // them.
    if (h.type() == Packet_Ping) {
        takePing(packet, size, source, now);
        return;
    }
    auto it = mSessions.find({source, h.sessionId});
    if (it != mSessions.end()) {
        it->second.receiver->take(packet, size, now);
        return;
    }
    // An unsupported version makes no session and falls through to the spare receiver, which
    // counts it without answering.
    if (h.type() == Packet_Manifest && isSupportedProtocolVersion(h.version)) {
        makeSession(source, h.sessionId).take(packet, size, now);
        return;
    }
    ++mCounters.strayPackets;
    mStray.take(packet, size, now);
}

void UdpReceiver::takePing(const u8* packet, u32 size, const NetAddress& source, u64 now) {
    ++mCounters.pings;
    Source& src = mSources[source];
    // Set before parsing, so that a malformed list still gets a response.
    src.responsePending = true;
    Ping ping;
    ping.source = source;
    ping.time = now;
    PingListView view;
    if (!parsePingList(packet + PacketHeaderSize, size - PacketHeaderSize, &view)) {
        ++mCounters.badPings;
        mPings.push_back(std::move(ping));
        return;
    }
    ping.kind = view.kind;
    if (view.name != nullptr) {
        ++mCounters.cancelLists;
        ping.name = view.name;
        view.forEachEntry([&](const char* id) { ping.ids.emplace_back(id); });
    }
    if (ping.kind != 0 && !ping.name.empty() && !ping.ids.empty()) {
        // Lists from one source gather by name until they are answered: kind 1 with id a, then
        // kind 2 with id b under the same name, leaves one list of kind 1 with both ids.
        auto [list, made] = src.lists.try_emplace(ping.name);
        if (made)
            list->second.kind = ping.kind;  // a pending list keeps its own kind
        list->second.ids.insert(ping.ids.begin(), ping.ids.end());
    }
    mPings.push_back(std::move(ping));
}

void UdpReceiver::sendPingResponses(u64 now) {
    for (auto& [address, src] : mSources) {
        if (!src.responsePending)
            continue;
        // The first response goes out at once. After that, pings within the interval stay pending
        // and share one response: with an interval of 1000 and a response at 5000, a ping at 5400
        // waits for a pass at 6000 or later.
        if (src.answered && now - src.lastResponse < mOptions.pingResponseInterval)
            continue;
        src.responsePending = false;
        src.lastResponse = now;
        src.answered = true;
        // The ping counts as dealt with, but its lists stay for a later response.
        if (mPingAnswer == PingAnswer_None)
            continue;

        u8 out[PingResponseMaxSize];
        u32 size = 0;
        if (src.lists.empty()) {
            size = writePingResponse(out, mOptions.uid, mOptions.instanceId, 0, nullptr, nullptr,
                                     0);
        } else {
            // Every text is taken only while the byte after its NUL stays below 256.
            auto first = src.lists.begin();
            const std::string& name = first->first;
            AnswerList& list = first->second;
            u32 end = PingResponseFixedSize + 1;
            u8 entries[PingResponseMaxSize];
            u32 entriesLength = 0;
            bool nameFits = end + name.size() + 1 < PingResponseMaxSize;
            if (nameFits) {
                end += static_cast<u32>(name.size()) + 1;
                for (auto id = list.ids.begin(); id != list.ids.end();) {
                    // Say the fixed part is 24, the maximum 256 and the name 10 long: `end` is 36,
                    // ids of 36 characters bring it to 221 after five, and the sixth would give
                    // 258, so it waits.
                    if (end + id->size() + 1 >= PingResponseMaxSize)
                        break;
                    std::memcpy(entries + entriesLength, id->c_str(), id->size() + 1);
                    entriesLength += static_cast<u32>(id->size()) + 1;
                    end += static_cast<u32>(id->size()) + 1;
                    // Each id is taken out as it is written, so it is answered once even if the
                    // response gets lost.
                    id = list.ids.erase(id);
                }
            }
            const u8 kind = entriesLength > 0 ? list.kind : 0;
            size = writePingResponse(out, mOptions.uid, mOptions.instanceId, kind,
                                     nameFits ? name.c_str() : nullptr, entries, entriesLength);
            if (list.ids.empty())
                src.lists.erase(first);
        }
        // Cut only after the ids were used up, so they are not answered again later.
        if (mPingAnswer == PingAnswer_Cut24)
            size = PingResponseFixedSize;
        PingResponse record;
        record.to = address;
        record.size = size;
        // Read from the bytes to be sent, so a cut response is recorded as cut. The record is made
        // even when the send fails.
        readAnswered(out, size, record);
        mPingResponses.push_back(std::move(record));
        if (sendDatagram(out, size, address))
            ++mCounters.pingResponses;
    }
}

void UdpReceiver::sendPosted() {
    for (Outgoing& o : mOutgoing) {
        const NetAddress to = o.to.isValid() ? o.to : mLastSource;
        if (!to.isValid()) {
            ++mCounters.sendFailures;
            continue;
        }
        if (sendDatagram(o.bytes.data(), static_cast<u32>(o.bytes.size()), to))
            ++mCounters.posted;
    }
    // Emptied whatever the outcome; a failed datagram is counted, not tried again.
    mOutgoing.clear();
}

// Counts failures only, a short send among them; each caller counts its successes under its own
// heading.
bool UdpReceiver::sendDatagram(const u8* data, u32 length, const NetAddress& to) {
    const i64 r = mSocket.sendTo(data, length, to, kAnyPeerKey, 0, nullptr);
    if (r < static_cast<i64>(length)) {
        ++mCounters.sendFailures;
        return false;
    }
    return true;
}

} // namespace vq::testtransfer
