// vq::testtransfer::UdpReceiver: scripted receivers behind a real transfer socket, for tests
// that drive a sender over UDP on 127.0.0.1.
//
// It binds a QorSocketSecure to 127.0.0.1 on an ephemeral port, plain or as a secure server
// (the test's key pair and authorized clients), and serves it on its own thread, "udp recv":
// secure datagrams go through handleServerPacket (handshakes answered, data unwrapped), plain
// packets go to a ScriptedReceiver per (source, session id), made by the first manifest packet
// of that session; a packet of any other unknown session goes to an idle receiver kept for
// strays, which answers it with a session error. Answers go back to the packet's source on the
// connection it came in on.
//
// Pings (type 4) are the receiver side's: each marks a response pending for its source; a
// cancel list (kind, destination id, transfer ids) is recorded as it came, and its ids join the
// answered list of that destination id (a pending list keeps its own kind). A pending response
// goes out once pingResponseInterval has passed since the last one to that source: uid and
// instance id, then the list with the smallest name, its ids copied while the packet stays
// under 256 bytes (the copied ids leave the list; none fitting leaves kind 0 before the name).
// The PingAnswer switch can instead cut responses to their first 24 bytes or send none.
//
// Time is w4::monotonicMicros(), so a test's clock seam moves the receivers' time too; the
// thread still polls on the system clock (every pollMillis).
//
// Threads: everything runs on the receiver's thread under one mutex; a test reads or scripts
// the receivers through withSession / withStray / waitUntil, which take that mutex, and
// post() hands a raw datagram to the thread, which sends it on its next pass. Not copyable.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "arch/event.h"
#include "arch/netaddress.h"
#include "arch/thread.h"
#include "arch/types.h"
#include "server/net/id.h"
#include "server/secure/qorsocketsecure.h"
#include "support/transfer/scriptedreceiver.h"

namespace vq::testtransfer {

class UdpReceiver {
public:
    struct Options {
        u64 instanceId = 0x5EC0DE0000000001ull;
        u8 uid[ServerUidBytes] = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56,
                                  0x57, 0x58, 0x59, 0x5a, 0x5b, 0x5c};
        // Secure server: the socket's own key pair and the clients it lets in (empty: any).
        bool secure = false;
        std::string privateKeyText;
        std::string publicKeyText;
        std::set<std::string> authorizedClients;
        u32 minCipher = 0;
        // Shortest time between two ping responses to one source; a real receiver waits
        // more than a second.
        u64 pingResponseInterval = 0;
        u32 pollMillis = 2;
    };

    enum PingAnswer : u32 {
        PingAnswer_Full,     // what a receiver sends
        PingAnswer_Cut24,    // its first 24 bytes: uid and instance id, no kind byte
        PingAnswer_None,     // pings are recorded, never answered
    };

    // A ping as it arrived; kind 0 and no name for a bare ping.
    struct Ping {
        NetAddress source;
        u8 kind = 0;
        std::string name;
        std::vector<std::string> ids;
        u64 time = 0;
    };

    // A ping response as it went out, parsed back.
    struct PingResponse {
        NetAddress to;
        u32 size = 0;
        u8 kind = 0;
        std::string name;
        std::vector<std::string> ids;
    };

    struct Counters {
        u64 datagrams = 0;         // every receive that gave bytes
        u64 plainPackets = 0;      // handed on as plain packets, pings included
        u64 secureMessages = 0;    // taken by the secure channel without a payload
        u64 refusedDatagrams = 0;  // a secure port's plain datagrams, a plain port's secure ones
        u64 receiveErrors = 0;     // failed receives other than would-block (oversized ones too)
        u64 strayPackets = 0;      // packets of no known session
        u64 pings = 0;
        u64 cancelLists = 0;       // pings with a name
        u64 badPings = 0;          // ping bodies that do not parse
        u64 pingResponses = 0;
        u64 answers = 0;           // scripted receivers' datagrams sent
        u64 posted = 0;            // raw datagrams sent for the test
        u64 sendFailures = 0;      // sends of any of these that did not go out whole
        u64 passes = 0;
    };

    using SessionSetup = std::function<void(ScriptedReceiver&)>;

    explicit UdpReceiver(const Options& options);
    ~UdpReceiver();
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    // Opens the socket and starts the thread; false (with the reason in error()) when the
    // secure set-up, the bind or the thread fails.
    [[nodiscard]] bool start();
    // Ends the thread; the receivers stay readable. Idempotent.
    void stop();

    // The bound address (127.0.0.1 and the port the system chose).
    NetAddress address() const { return mAddress; }
    const std::string& error() const { return mError; }
    const Options& options() const { return mOptions; }

    // --- Script (any thread). ----------------------------------------------------------------
    // Runs on every receiver a session makes, before its first packet.
    void setSessionSetup(SessionSetup setup);
    void setPingAnswer(PingAnswer answer);
    // Sends the datagram as it is to `to` (unset: the source of the last datagram received),
    // wrapped on a secure port, on the thread's next pass.
    void post(std::vector<u8> datagram, const NetAddress& to = NetAddress());

    // --- Results (any thread, under the mutex). ----------------------------------------------
    // Calls f(ScriptedReceiver&) for the session's receiver (the first source's when several
    // sources used the id); false when there is none.
    template <class F>
    bool withSession(u16 sessionId, F&& f) {
        std::lock_guard<std::mutex> lock(mMutex);
        ScriptedReceiver* r = findSession(sessionId);
        if (r == nullptr)
            return false;
        f(*r);
        return true;
    }
    template <class F>
    void withStray(F&& f) {
        std::lock_guard<std::mutex> lock(mMutex);
        f(mStray);
    }
    // Session ids in the order their receivers were made (an id made again counts again).
    std::vector<u16> sessionIds() const;
    Counters counters() const;
    std::vector<Ping> pings() const;
    std::vector<PingResponse> pingResponses() const;
    // The peer key text of the secure connection of the last data packet (empty when plain).
    std::string lastPeerKeyText() const;

    // Waits until `done` holds, or timeoutMillis of system time pass; `done` is called after
    // each pass, without the mutex, so it may use the accessors above. True when it held.
    [[nodiscard]] bool waitUntil(const std::function<bool()>& done, u32 timeoutMillis);

private:
    struct Session {
        NetAddress source;
        std::unique_ptr<ScriptedReceiver> receiver;
    };
    struct AnswerList {
        u8 kind = 0;
        std::set<std::string> ids;
    };
    struct Source {
        bool responsePending = false;
        u64 lastResponse = 0;
        bool answered = false;  // a response went out since the first ping
        std::map<std::string, AnswerList> lists;
    };
    struct Outgoing {
        std::vector<u8> bytes;
        NetAddress to;
    };

    int run();
    void receiveAll(u64 now);
    void takePlain(u8* packet, u32 size, const NetAddress& source, u64 now);
    void takePing(const u8* packet, u32 size, const NetAddress& source, u64 now);
    void sendPingResponses(u64 now);
    void sendPosted();
    // False when the datagram did not go out whole.
    bool sendDatagram(const u8* data, u32 length, const NetAddress& to);
    ScriptedReceiver* findSession(u16 sessionId);
    ScriptedReceiver& makeSession(const NetAddress& source, u16 sessionId);

    const Options mOptions;
    QorSocketSecure mSocket;
    NetAddress mAddress;
    std::string mError;
    w4::Thread mThread;
    w4::Event mWake;
    bool mStarted = false;

    mutable std::mutex mMutex;
    std::condition_variable mPassed;
    bool mStop = false;
    SessionSetup mSessionSetup;
    PingAnswer mPingAnswer = PingAnswer_Full;
    std::vector<Outgoing> mOutgoing;
    std::map<std::pair<NetAddress, u16>, Session> mSessions;
    std::vector<u16> mSessionOrder;
    // The session whose receiver is taking or ticking: where its answers go.
    NetAddress mAnswerTo;
    ScriptedReceiver mStray;
    std::map<NetAddress, Source> mSources;
    NetAddress mLastSource;
    std::string mLastPeerKeyText;
    std::vector<Ping> mPings;
    std::vector<PingResponse> mPingResponses;
    Counters mCounters;
};

} // namespace vq::testtransfer
