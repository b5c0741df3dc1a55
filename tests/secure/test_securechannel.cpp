// The secure channel end to end: a secure server socket and a secure client socket on
// 127.0.0.1 run the handshake (directly, or through a small UDP relay of the test's own that
// drops, duplicates or rewrites datagrams) and exchange data packets. Cookie and time-out
// rules run on a test clock; raw datagrams stand in for a hostile or odd peer.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <crypto++/osrng.h>

#include "arch/clock.h"
#include "arch/errortext.h"
#include "arch/log.h"
#include "arch/socket.h"
#include "server/secure/qorsocketsecure.h"
#include "server/secure/securehandshake.h"
#include "server/secure/securekeys.h"
#include "server/secure/secureserver.h"
#include "server/secure/securesession.h"
#include "support/logcapture.h"

namespace {

using vq::NetAddress;
using vq::QorSocketSecure;
using vq::SecureClientState;
using vq::Socket;

constexpr u32 kLoopback = 0x7F000001;
constexpr u32 kLoopback2 = 0x7F000002;
constexpr u64 kPayload = QorSocketSecure::kMaxPayloadSize;  // 1182
// What Channel::connect() returns when its deadline passes. It lies far outside the small negative
// handshake results, so a hang can't be mistaken for a refusal in a comparison.
constexpr i64 kTimedOut = -1000;

// --- Identities. -----------------------------------------------------------------------------

struct Identity {
    // One key pair in its two forms. The raw key and point go into messages the tests build
    // themselves and into setExpectedServerKey(); the texts go to the set-up calls, the authorized
    // set and the expected log lines.
    vq::IdentityPrivateKey key;
    u8 point[vq::kPublicPointSize];
    std::string privateText;
    std::string publicText;
};

// A few identities, made once per process (key generation on this curve is not free).
const Identity& identity(int which) {
    // No lock guards this map, so identities have to be fetched on the test's own thread. The
    // threaded test takes its three references before it starts a thread; those stay valid because
    // an entry is never removed.
    static std::map<int, std::unique_ptr<Identity>> cache;
    auto& slot = cache[which];
    if (!slot) {
        slot = std::make_unique<Identity>();
        CryptoPP::AutoSeededRandomPool rng;
        EXPECT_TRUE(vq::generateKeyPair(slot->key, slot->point, rng));
        EXPECT_TRUE(vq::privateKeyText(slot->key, slot->privateText));
        vq::publicKeyText(slot->point, slot->publicText);
    }
    return *slot;
}
constexpr int kServerId = 0;
constexpr int kClientId = 1;
constexpr int kOtherId = 2;

// --- Log lines. ------------------------------------------------------------------------------

// Log lines of every thread; the handshake's messages are matched whole, level and text.
class LogLines : public qvtest::LogCapture {
public:
    LogLines() : LogCapture(0x3f) {}
    // Counts exact matches of the whole text at one level. A line that merely contains the text
    // does not count, so a changed wording or level makes the count 0.
    size_t count(u32 level, const std::string& text) const {
        const std::vector<std::string> all = texts(level);
        return static_cast<size_t>(std::count(all.begin(), all.end(), text));
    }
    // Every captured line with its level in front, for the failure message when an expected line
    // is not found.
    std::string all() const {
        std::string out;
        for (const auto& [level, line] : lines())
            out += std::to_string(level) + ": " + line;
        return out;
    }
};

// --- Test clock. -----------------------------------------------------------------------------

std::atomic<u64> sFakeNow{0};
// The clock hook takes a plain function pointer, which can't carry state, so the time lives in a
// global. It is atomic so that whichever thread asks for the time may read it.
u64 fakeMonotonic() { return sFakeNow.load(); }

// Replaces the process's monotonic clock for as long as the object lives. Tests declare it before
// the sockets and channels, so these are destroyed while the fake time is still installed. Time
// stands still unless advance() is called, and only one may exist at a time because they would
// share the same global.
class FakeClock {
public:
    FakeClock() {
        // The time is set before the source is installed, so no reader sees the initial 0. The
        // start of 10^12 microseconds leaves every lifetime used in these tests, such as 30 s, far
        // smaller than the current time.
        sFakeNow.store(1000000000000ull);
        w4::setClockSourcesForTest(&fakeMonotonic, nullptr);
    }
    ~FakeClock() { w4::setClockSourcesForTest(nullptr, nullptr); }
    // Moves only the faked clock. The waits in poll() and the std::chrono deadlines of the tests
    // run on real time and are not affected.
    void advance(u64 micros) { sFakeNow.fetch_add(micros); }
};

// --- Sockets. --------------------------------------------------------------------------------

// Waits for any of the descriptors to become readable; false on time-out.
bool waitReadable(const std::vector<int>& fds, int timeoutMs) {
    std::vector<pollfd> polls;
    for (int fd : fds)
        polls.push_back(pollfd{fd, POLLIN, 0});
    // poll() gives 0 on time-out and -1 on failure, and both count as not readable. A descriptor
    // with an error pending also makes it positive, so a true result does not promise a datagram.
    return ::poll(polls.data(), polls.size(), timeoutMs) > 0;
}

// A UDP socket on a port the kernel picks. Non-blocking mode matters: the relay's loops read until
// recvFrom() turns negative, and a blocking socket would hang them after the last datagram.
Socket openUdp(u32 ip) {
    Socket socket;
    EXPECT_TRUE(socket.createDatagram());
    EXPECT_TRUE(socket.bind(NetAddress(ip, 0)));
    EXPECT_TRUE(socket.setNonBlocking(true));
    return socket;
}

// Finds out which port the kernel gave a socket that was bound to port 0.
NetAddress boundAddress(const Socket& socket) {
    NetAddress address;
    EXPECT_TRUE(socket.localAddress(&address));
    return address;
}

// One datagram, waiting for it up to 10 s; empty when none came.
std::vector<u8> receiveOne(Socket& socket, NetAddress* from = nullptr) {
    std::vector<u8> out(Socket::kMaxDatagramSize);
    if (!waitReadable({socket.handle()}, 10000))
        return {};
    i64 n = socket.recvFrom(out.data(), from);
    // An error and a datagram of zero length both come back as an empty vector. Callers check the
    // size first, before they look at any byte.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

using PayloadFn = std::function<void(const u8* payload, i64 length, const NetAddress& from,
                                     u32 cipher)>;

// Feeds every datagram waiting on the socket to the handler of its role. Returns the first
// negative handler result, 0 when there was none.
i64 drain(QorSocketSecure& socket, const PayloadFn& onPayload = {}) {
    // The handlers open packets in place and leave the payload at the start of this buffer. The
    // next datagram overwrites it, so a callback must use or copy the bytes before it returns.
    alignas(16) u8 buffer[Socket::kMaxDatagramSize];
    i64 first = 0;
    for (;;) {
        NetAddress from;
        const i64 n = socket.recvFrom(buffer, sizeof(buffer), &from);
        // A negative count means nothing is waiting and ends the loop. A count of 0 is a real,
        // empty datagram and still goes to the handler, which the test of drop counters relies on.
        if (n < 0)
            return first;
        // 99 is no cipher number, so a handler that reports a payload without setting the cipher
        // is noticed by the callbacks that compare it.
        u32 cipher = 99;
        // The same value from clientRole() decides for both directions: a socket set up as a
        // server gets its datagrams through handleServerPacket(), any other through
        // handleClientPacket(). Each handler returns the payload length, 0 when there is nothing
        // to deliver, or a negative result.
        const i64 result =
            socket.clientRole() == vq::kSecureRoleServer
                ? socket.handleServerPacket(buffer, static_cast<u64>(n), from, nullptr, &cipher)
                : socket.handleClientPacket(buffer, static_cast<u64>(n), from, nullptr, &cipher);
        // The first failure is remembered but draining goes on. Leaving early would keep the
        // remaining datagrams queued and mix them into the next round.
        if (result < 0 && first == 0)
            first = result;
        if (result > 0 && onPayload)
            onPayload(buffer, result, from, cipher);
    }
}

// A UDP relay between the client and the server: the client talks to its front socket, the
// server sees its back socket. It may drop a share of all datagrams, send each twice, or
// rewrite what goes to the client; it keeps a copy of what the server sent.
class Relay {
public:
    // Two sockets tell the directions apart: what arrives at the front comes from the client, what
    // arrives at the back comes from the server. The seed fixes the series of random numbers
    // behind the drops, so different seeds give different loss patterns.
    explicit Relay(const NetAddress& server, u32 seed = 1)
        : mFront(openUdp(kLoopback)), mBack(openUdp(kLoopback)), mServer(server), mRng(seed) {}

    NetAddress address() const { return boundAddress(mFront); }
    std::vector<int> fds() const { return {mFront.handle(), mBack.handle()}; }

    // Moves everything that is waiting, client to server first. The order matters at the start:
    // the client's address is learned from its datagrams, and answers can't be passed on before it
    // is known.
    void pump() {
        u8 buffer[Socket::kMaxDatagramSize];
        NetAddress from;
        for (i64 n; (n = mFront.recvFrom(buffer, &from)) >= 0;) {
            mClient = from;
            forward(mBack, buffer, n, mServer);
        }
        for (i64 n; (n = mBack.recvFrom(buffer, &from)) >= 0;) {
            // The copy is taken before toClient may rewrite the datagram and before it is dropped
            // or doubled. So fromServer holds one entry for each datagram the server really sent,
            // with the bytes the server gave it.
            fromServer.emplace_back(buffer, buffer + n);
            if (toClient)
                toClient(buffer, n);
            forward(mFront, buffer, n, mClient);
        }
    }

    // Chance in percent, applied to both directions and drawn separately for each copy. With 0
    // nothing is dropped.
    u32 dropPercent = 0;
    bool duplicate = false;
    // May change the datagram's bytes in place before it goes to the client. The length is passed
    // by value, so a datagram can't be made longer or shorter here.
    std::function<void(u8* datagram, i64 length)> toClient;
    std::vector<std::vector<u8>> fromServer;
    u64 dropped = 0;
    u64 forwarded = 0;

private:
    // Sends the datagram once, or twice when duplicating. Each copy draws its own number, so one
    // of two may be lost while the other passes. With dropPercent 50 the draws 0 to 49 drop the
    // copy and 50 to 99 let it through.
    void forward(Socket& out, const u8* data, i64 length, const NetAddress& to) {
        for (int copy = 0; copy < (duplicate ? 2 : 1); ++copy) {
            if (dropPercent > 0 && mRng() % 100 < dropPercent) {
                ++dropped;
                continue;
            }
            ++forwarded;
            (void)out.sendTo(data, static_cast<u64>(length), to);  // lost like a dropped copy
        }
    }

    Socket mFront;
    Socket mBack;
    NetAddress mServer;
    NetAddress mClient;
    std::mt19937 mRng;
};

// Kept an aggregate so that tests can name just the settings they change. Designated initializers
// must follow the order of declaration, so moving a field here can break the tests that set
// several.
struct ChannelOptions {
    u32 serverMin = vq::MinCipher_None;
    u32 clientMin = vq::MinCipher_None;
    std::set<std::string> authorized = {};
    bool onlyAuthorized = false;
    bool viaRelay = false;
    u32 relaySeed = 1;
};

// A secure server socket and a secure client socket whose fixed peer is the server (or the
// relay in front of it). Everything runs on the test's thread.
class Channel {
public:
    explicit Channel(ChannelOptions options = {}) : mOptions(std::move(options)) {}

    // The order is forced by the ports: the server must be open before its address is known, the
    // relay needs that address, and the client needs the relay's or the server's. Set-up comes
    // before open() on both sockets because it gives them their role and keys. On false the
    // channel is left partly built and should not be used.
    bool open() {
        const Identity& s = identity(kServerId);
        const Identity& c = identity(kClientId);
        if (!server.setupServer(s.privateText, s.publicText, mOptions.authorized,
                                mOptions.serverMin))
            return false;
        server.serverState()->setOnlyAuthorizedClients(mOptions.onlyAuthorized);
        if (!server.open(NetAddress(kLoopback, 0)))
            return false;
        NetAddress target = server.localAddress();
        if (mOptions.viaRelay) {
            relay = std::make_unique<Relay>(target, mOptions.relaySeed);
            target = relay->address();
        }
        if (!client.setupClient(c.privateText, c.publicText, mOptions.clientMin))
            return false;
        // Fixes the client's peer, which is why tests may pass an empty NetAddress to the client's
        // sendTo() and startHandshake().
        client.setPeerAddress(target);
        return client.open(NetAddress(kLoopback, 0));
    }

    std::vector<int> fds() const {
        // The relay's sockets belong in the list: with a relay in between, traffic first shows up
        // there, and a wait on the two end points alone would sleep through it.
        std::vector<int> out{server.socket().handle(), client.socket().handle()};
        if (relay)
            for (int fd : relay->fds())
                out.push_back(fd);
        return out;
    }

    // One round of traffic: waits a little for something to arrive, then moves it.
    bool pump(const PayloadFn& onServer = {}, const PayloadFn& onClient = {},
              i64* clientResult = nullptr, int waitMs = 50) {
        // Sampled before anything is moved, so the return value says whether traffic was in flight
        // when the round began. connect() uses it to decide when test time may move on, and the
        // receiving loops use it to give up.
        const bool ready = waitReadable(fds(), waitMs);
        if (relay)
            relay->pump();
        // The server is served before the client, so on a direct channel an answer it sends now
        // can be handled by the client in the same round. Through a relay the answer waits at the
        // back socket until the next round.
        drain(server, onServer);
        const i64 result = drain(client, onClient);
        if (clientResult)
            *clientResult = result;
        return ready;
    }

    SecureClientState clientState() const { return client.clientState()->connectionState(); }

    // Drives the handshake until the client is connected (0) or the handshake reports an
    // outcome (negative). With a test clock, time moves on whenever nothing is in flight.
    i64 connect(u16 version = vq::kSecureProtocolVersion, FakeClock* clock = nullptr) {
        // Measured on the real clock even when a FakeClock is in use, so a handshake that never
        // finishes still ends the loop with kTimedOut.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            if (clientState() == SecureClientState::Connected)
                return 0;
            // Called again in every round, not just once. After a lost message nothing else in
            // this loop prompts the client to send again, so the repeated call is what gets a
            // handshake through a lossy relay.
            client.startHandshake(NetAddress(), version);
            i64 result = 0;
            // With a test clock the wait is just 2 ms, because a quiet round is made up for by
            // advancing the clock. Without one, 50 ms of real time pass until something arrives.
            const bool ready = pump({}, {}, &result, clock ? 2 : 50);
            if (result < 0)
                return result;
            // Moves time by 250 ms only after a round that found nothing waiting. Advancing while
            // datagrams are queued would age them and could run into time-outs that no real delay
            // caused.
            if (clock && !ready)
                clock->advance(250000);
        }
        return kTimedOut;
    }

    // The address the server sees the client at.
    NetAddress clientAddress() const {
        // Through a relay the server sees the relay's back socket, not the client, so an empty
        // address is returned. The tests that use a relay therefore don't call this or
        // serverConnection().
        return relay ? NetAddress() : client.localAddress();
    }
    // Null when the server holds no connection for the client's address. The pointer stays owned
    // by the server's table, so it is good only while that entry exists.
    vq::SecureConnection* serverConnection() {
        vq::SecureConnectionEntry* entry = server.serverState()->findConnection(clientAddress());
        return entry ? entry->connection.get() : nullptr;
    }

    QorSocketSecure server;
    QorSocketSecure client;
    std::unique_ptr<Relay> relay;

private:
    ChannelOptions mOptions;
};

// The secure data packets a socket dropped, whatever the reason.
u64 droppedDataPackets(const QorSocketSecure& socket) {
    // Sums a range of the enumeration, so it depends on the drop counters for secure data packets
    // standing next to each other from BadSize to AuthFailed. A new one placed outside that range
    // would be missed.
    u64 sum = 0;
    for (u32 i = vq::NetCounter_SecureBadSize; i <= vq::NetCounter_SecureAuthFailed; ++i)
        sum += socket.counters().get(static_cast<vq::NetCounter>(i));
    return sum;
}

// Makes each payload recognizable by its index: byte 0 of payload 1 is 131, and byte 3 of payload
// 2 is 262 + 21 = 283, stored as 27. Since index * 131 repeats modulo 256 after 256 payloads, the
// shifted index is added: byte 0 is 0 for payload 0 but 1 for payload 256.
void fillPayload(u8* out, u64 index, u64 length) {
    for (u64 i = 0; i < length; ++i)
        out[i] = static_cast<u8>(index * 131 + i * 7 + (index >> 8));
}

// The client sends `count` payloads with the cipher; the server checks and echoes each, and
// the client checks the echo. At most `window` payloads are in flight, so the loopback
// buffers never overflow.
void exchange(Channel& ch, u32 cipher, u64 count, u64 length = kPayload, u64 window = 16) {
    // Scratch space for the pattern a receiver should see. Both callbacks share it, which works
    // because the server and the client are drained one after the other on this thread.
    std::vector<u8> expected(length);
    std::vector<u8> payload(length);
    u64 sent = 0;
    u64 serverGot = 0;
    u64 clientGot = 0;
    bool failed = false;
    // Compares each payload with the pattern for the number of payloads seen so far. A lost,
    // repeated or reordered payload therefore fails here, not just a damaged one. The echo goes
    // out inside the callback because the bytes live in drain()'s buffer.
    const PayloadFn onServer = [&](const u8* data, i64 n, const NetAddress& from, u32 c) {
        fillPayload(expected.data(), serverGot, length);
        if (n != static_cast<i64>(length) || c != cipher ||
            std::memcmp(data, expected.data(), length) != 0) {
            ADD_FAILURE() << "server got a bad payload " << serverGot << " (length " << n
                          << ", cipher " << c << ")";
            failed = true;
        }
        ++serverGot;
        // Echoes to the address the packet came from, which is the relay's when there is one.
        // Passing the cipher as an override keeps the server from choosing a different one for the
        // way back.
        const i64 echoed = ch.server.sendTo(data, static_cast<u64>(n), from, "",
                                            vq::MinCipher_None, &cipher);
        // A successful send returns the size on the wire: the payload plus the 18-byte header, so
        // 1182 + 18 = 1200 for the largest payload.
        if (echoed != static_cast<i64>(length + vq::kSecureDataHeaderSize)) {
            ADD_FAILURE() << "echo failed: " << echoed;
            failed = true;
        }
    };
    const PayloadFn onClient = [&](const u8* data, i64 n, const NetAddress&, u32 c) {
        fillPayload(expected.data(), clientGot, length);
        if (n != static_cast<i64>(length) || c != cipher ||
            std::memcmp(data, expected.data(), length) != 0) {
            ADD_FAILURE() << "client got a bad echo " << clientGot;
            failed = true;
        }
        ++clientGot;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (clientGot < count && !failed) {
        // A fatal assertion leaves just this function, not the test that called it. Callers that
        // go on to check more should look at HasFatalFailure() first.
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "sent " << sent << ", server got " << serverGot << ", client got " << clientGot;
        // The window is measured against echoes received, not payloads that reached the server, so
        // it limits both directions together. With the defaults that is 16 datagrams of 1200
        // bytes, or 19200 bytes.
        while (sent < count && sent - clientGot < window) {
            fillPayload(payload.data(), sent, length);
            ASSERT_EQ(ch.client.sendTo(payload.data(), length, NetAddress(), "",
                                       vq::MinCipher_None, &cipher),
                      static_cast<i64>(length + vq::kSecureDataHeaderSize));
            ++sent;
        }
        // The long wait costs nothing while traffic flows, since the poll returns as soon as a
        // datagram arrives.
        ch.pump(onServer, onClient, nullptr, 1000);
    }
    EXPECT_FALSE(failed);
    EXPECT_EQ(serverGot, count);
    EXPECT_EQ(clientGot, count);
}

// --- The handshake and the data path on loopback. --------------------------------------------

TEST(SecureChannel, ExchangesLargestPayloadsWithEveryCipher) {
    const Identity& s = identity(kServerId);
    const Identity& c = identity(kClientId);
    for (u32 cipher = 0; cipher < vq::SecureCipher_Count; ++cipher) {
        SCOPED_TRACE("cipher " + std::to_string(cipher));
        // A fresh capture for each cipher, so that a count of 1 refers to this channel's handshake
        // alone.
        LogLines log;
        Channel ch;
        ASSERT_TRUE(ch.open());
        ASSERT_EQ(ch.connect(), 0);
        // The mask has one bit for each cipher number. With no minimum on either side all five are
        // allowed: 1 + 2 + 4 + 8 + 16 = 31.
        EXPECT_EQ(log.count(w4::LogLevel_Info,
                            "Connection established: server public key [" + s.publicText +
                                "]; Protocol version: 2; Ciphers: 31"),
                  1u)
            << log.all();
        EXPECT_EQ(log.count(w4::LogLevel_Info, "Connection established: public key [" +
                                                   c.publicText + "]; Protocol: 2; Ciphers: 31"),
                  1u);

        // 10000 payloads go well past 256, so sequence numbers run beyond one byte and the replay
        // window moves many times.
        exchange(ch, cipher, 10000);
        // An assertion inside exchange() returns from exchange() alone. Without this check the
        // test would go on with a channel that has already failed.
        if (HasFatalFailure())
            return;
        EXPECT_EQ(droppedDataPackets(ch.server), 0u) << ch.server.counters().text();
        EXPECT_EQ(droppedDataPackets(ch.client), 0u) << ch.client.counters().text();

        const std::string confirmed =
            "Secure server connection with " + ch.clientAddress().toString() + " confirmed.";
        // Logged once although 10000 packets arrived: the first data packet confirms the
        // connection, and later ones find it confirmed.
        EXPECT_EQ(log.count(w4::LogLevel_Info, confirmed), 1u);
        EXPECT_EQ(ch.server.serverState()->pendingCount(), 0u);  // erased on confirmation

        vq::SecurePeerState state;
        ASSERT_TRUE(ch.client.peerState(state, ch.server.localAddress()));
        // State 2 is what both ends report for an established connection, together with the other
        // side's public key as text.
        EXPECT_EQ(state.state, 2u);
        EXPECT_EQ(state.peerKeyText, s.publicText);
        ASSERT_TRUE(ch.server.peerState(state, ch.clientAddress()));
        EXPECT_EQ(state.state, 2u);
        EXPECT_EQ(state.peerKeyText, c.publicText);
        // A port nobody handshook from is unknown to both ends. The client also refuses the empty
        // address here, although its sendTo() takes that as the fixed peer.
        EXPECT_FALSE(ch.server.peerState(state, NetAddress(kLoopback, 1)));
        EXPECT_FALSE(ch.client.peerState(state, NetAddress(kLoopback, 1)));
        EXPECT_FALSE(ch.client.peerState(state, NetAddress()));
    }
}

// Runs the handshake with different minimum levels and protocol versions and checks the agreed
// mask, or which side turns the connection down.
TEST(SecureChannel, CipherAgreement) {
    struct Case {
        u32 serverMin;
        u32 clientMin;
        u16 version;
        i64 result;
        u8 mask;
    };
    // Bit 2 is the clear cipher, so asking for at least Unencrypted takes 4 away: 31 - 4 = 27.
    // Encrypted128 leaves 3 and Encrypted256 leaves 2, and the two sides' masks are combined: 3 &
    // 27 = 3. Version 1 knows just bit 0. A server that wants 256 bits then has nothing to offer
    // and refuses, while a client that wants 256 bits finds 1 & 2 = 0 and gives up itself.
    const Case cases[] = {
        {vq::MinCipher_None, vq::MinCipher_None, 2, 0, 31},
        {vq::MinCipher_Unencrypted, vq::MinCipher_None, 2, 0, 27},
        {vq::MinCipher_None, vq::MinCipher_Encrypted256, 2, 0, 2},
        {vq::MinCipher_Encrypted128, vq::MinCipher_Unencrypted, 2, 0, 3},
        {vq::MinCipher_Encrypted128, vq::MinCipher_None, 1, 0, 1},
        {vq::MinCipher_Encrypted256, vq::MinCipher_None, 1, vq::SecureResult_CredentialsRefused, 0},
        {vq::MinCipher_None, vq::MinCipher_Encrypted256, 1, vq::SecureResult_NoCompatibleCiphers,
         0},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE("server " + std::to_string(t.serverMin) + ", client " +
                     std::to_string(t.clientMin) + ", version " + std::to_string(t.version));
        LogLines log;
        Channel ch({.serverMin = t.serverMin, .clientMin = t.clientMin});
        ASSERT_TRUE(ch.open());
        ASSERT_EQ(ch.connect(t.version), t.result);
        if (t.result < 0) {
            EXPECT_EQ(ch.clientState(), SecureClientState::NotConnected);
            EXPECT_EQ(ch.server.serverState()->connectionCount(), 0u);
            // Tells who ended the handshake. When the server refuses, it counts a refused version
            // and the client counts a refusal by the server. When the client finds no common
            // cipher, it counts that itself and the other two counters stay 0.
            const bool refused = t.result == vq::SecureResult_CredentialsRefused;
            if (t.result == vq::SecureResult_NoCompatibleCiphers) {
                EXPECT_EQ(log.count(w4::LogLevel_Error, "Failed to create secure connection: "
                                                        "server has no compatible ciphers."),
                          1u);
            }
            EXPECT_EQ(ch.client.counters().get(vq::NetCounter_HandshakeNoCommonCipher),
                      refused ? 0u : 1u);
            EXPECT_EQ(ch.client.counters().get(vq::NetCounter_HandshakeRefusedByServer),
                      refused ? 1u : 0u);
            EXPECT_EQ(ch.server.counters().get(vq::NetCounter_HandshakeVersionRefused),
                      refused ? 1u : 0u);
            continue;
        }
        vq::SecureConnection* connection = ch.client.clientState()->connection();
        ASSERT_NE(connection, nullptr);
        // The client's connection holds the agreed result, not what either side offered.
        EXPECT_EQ(connection->cipherMask(), t.mask);
        EXPECT_EQ(connection->protocolVersion(), t.version);
        // The strongest cipher both allow carries data (under version 1: type 134 only).
        const u32 cipher = t.mask & 2 ? vq::SecureCipher_Aes256Gcm : vq::SecureCipher_Aes128Gcm;
        // For mask 27 or 31 this runs AES-256-GCM, because bit 1 is set; for mask 1 it runs
        // AES-128-GCM. Three payloads are enough to show that both ends derived the same keys.
        exchange(ch, cipher, 3);
    }
}

TEST(SecureChannel, UnauthorizedClientIsRefused) {
    const Identity& c = identity(kClientId);
    const Identity& other = identity(kOtherId);
    struct Case {
        std::set<std::string> authorized;
        bool only;
        i64 result;
    };
    // The first row leaves the client out of an enforced set, the second includes it, and the
    // third leaves it out but does not enforce the set. Only the first may be refused.
    const Case cases[] = {
        {{other.publicText}, true, vq::SecureResult_CredentialsRefused},
        {{other.publicText, c.publicText}, true, 0},
        {{other.publicText}, false, 0},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE("authorized " + std::to_string(t.authorized.size()) + ", only " +
                     std::to_string(t.only));
        LogLines log;
        Channel ch({.authorized = t.authorized, .onlyAuthorized = t.only});
        ASSERT_TRUE(ch.open());
        ASSERT_EQ(ch.connect(), t.result);
        if (t.result == 0)
            continue;
        std::string text;
        // The text comes from the result code alone; the 0 is the system error, which matters just
        // for result -1.
        vq::secureResultText(text, t.result, 0);
        EXPECT_EQ(text, "Secure connection failed: credentials refused.");
        EXPECT_EQ(log.count(w4::LogLevel_Info,
                            "Connection rejected: unauthorized public key [" + c.publicText + "]"),
                  1u);
        EXPECT_EQ(log.count(w4::LogLevel_Warning, "Server rejected the secure connection."), 1u);
        EXPECT_EQ(ch.server.counters().get(vq::NetCounter_HandshakeUnauthorizedKey), 1u);
        EXPECT_EQ(ch.client.counters().get(vq::NetCounter_HandshakeRefusedByServer), 1u);
        // A refusal must leave nothing behind on either side: no connection in the server's table
        // and a client that is free to begin again.
        EXPECT_EQ(ch.server.serverState()->connectionCount(), 0u);
        EXPECT_EQ(ch.clientState(), SecureClientState::NotConnected);

        // Authorizing the key lets the next handshake in.
        ASSERT_TRUE(ch.server.addAuthorizedClient(c.publicText));
        // Uses the same sockets as the refused attempt, which shows that the authorized set is
        // consulted at each handshake and that an earlier refusal is not remembered.
        EXPECT_EQ(ch.connect(), 0);
        EXPECT_EQ(ch.server.serverState()->connectionCount(), 1u);
    }

    // A bad authorized-client text fails the set-up.
    LogLines log;
    QorSocketSecure server;
    const Identity& s = identity(kServerId);
    std::string bad = other.publicText;
    // Picks a letter that is sure to differ from the one there: 'A' becomes 'B' and anything else
    // becomes 'A'. The length stays the same, so the text has to be refused for its content.
    bad[10] = bad[10] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(server.setupServer(s.privateText, s.publicText, {bad}, vq::MinCipher_None));
    EXPECT_EQ(log.count(w4::LogLevel_Error, "Invalid authorized client: " + bad), 1u);
    // After a failed set-up the socket takes no further clients, not even one with a valid key
    // text.
    EXPECT_FALSE(server.addAuthorizedClient(c.publicText));
}

TEST(SecureChannel, ClientRefusesUnexpectedServerKey) {
    for (bool expectRight : {false, true}) {
        SCOPED_TRACE(expectRight ? "right key" : "other key");
        LogLines log;
        Channel ch;
        ASSERT_TRUE(ch.open());
        // Has to be set before connect(), because the key is compared while the handshake runs. It
        // takes the raw point, not the text form.
        ch.client.clientState()->setExpectedServerKey(
            identity(expectRight ? kServerId : kOtherId).point);
        if (expectRight) {
            EXPECT_EQ(ch.connect(), 0);
            continue;
        }
        EXPECT_EQ(ch.connect(), vq::SecureResult_UnexpectedServerKey);
        EXPECT_EQ(log.count(w4::LogLevel_Error,
                            "Failed to create secure connection: server is untrusted since it "
                            "has an unexpected public key."),
                  1u);
        EXPECT_EQ(ch.client.counters().get(vq::NetCounter_HandshakeUnexpectedServerKey), 1u);
        EXPECT_EQ(ch.clientState(), SecureClientState::NotConnected);
        EXPECT_EQ(ch.client.clientState()->connection(), nullptr);
        // The client gives up before its last handshake message, so the server never gets as far
        // as a connection.
        EXPECT_EQ(ch.server.serverState()->connectionCount(), 0u);
    }
}

// Loses about half of the datagrams in both directions, for five different random series, and
// expects the handshake to finish through repeated messages.
TEST(SecureChannel, HandshakeCompletesThroughRelayDroppingHalf) {
    for (u32 seed = 1; seed <= 5; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        FakeClock clock;
        LogLines log;
        Channel ch({.viaRelay = true, .relaySeed = seed});
        ASSERT_TRUE(ch.open());
        // Switched on after open(), when the relay exists. It applies from the first handshake
        // datagram onwards.
        ch.relay->dropPercent = 50;
        ASSERT_EQ(ch.connect(vq::kSecureProtocolVersion, &clock), 0);
        // Guards the test itself: a run in which nothing happened to be dropped would pass without
        // showing anything.
        EXPECT_GT(ch.relay->dropped, 0u);
        EXPECT_GT(ch.relay->forwarded, 0u);
        EXPECT_EQ(ch.server.serverState()->connectionCount(), 1u);
    }
}

TEST(SecureChannel, DuplicatedMessagesGetIdenticalAnswers) {
    LogLines log;
    Channel ch({.viaRelay = true});
    ASSERT_TRUE(ch.open());
    ch.relay->duplicate = true;
    ASSERT_EQ(ch.connect(), 0);
    for (int i = 0; i < 5; ++i)
        ch.pump({}, {}, nullptr, 10);  // let late copies arrive

    std::map<u8, std::vector<std::vector<u8>>> byType;
    for (const auto& datagram : ch.relay->fromServer)
        byType[datagram[0]].push_back(datagram);
    // The first byte of a handshake message is its type. These three are the messages the server
    // sends during a handshake.
    for (u8 type : {vq::SecureMessage_VerifyCookie, vq::SecureMessage_Connect,
                    vq::SecureMessage_ServerSecured}) {
        SCOPED_TRACE("type " + std::to_string(type));
        // The relay records what the server sends before it doubles anything, so two entries mean
        // that the server answered both copies of the client's message. The first request, for
        // example, arrives twice and draws two verify cookies.
        ASSERT_EQ(byType[type].size(), 2u);
        // The client may act on whichever copy arrives first, so both must say the same. Answers
        // that differed could leave the two ends with different ideas of the same handshake.
        EXPECT_EQ(byType[type][0], byType[type][1]);
    }
    EXPECT_EQ(ch.server.serverState()->connectionCount(), 1u);
    EXPECT_EQ(ch.server.serverState()->pendingCount(), 1u);  // until the first data packet
    // The second copy of the client secured message was answered but did not set up the connection
    // again: the line appears once.
    EXPECT_EQ(log.count(w4::LogLevel_Info, "Connection established: public key [" +
                                               identity(kClientId).publicText +
                                               "]; Protocol: 2; Ciphers: 31"),
              1u);
    // exchange() expects each payload once and in order, so the relay goes back to plain
    // forwarding. The first data packet it carries confirms the connection and clears the pending
    // entry.
    ch.relay->duplicate = false;
    exchange(ch, vq::SecureCipher_Aes128Gcm, 2);
    EXPECT_EQ(ch.server.serverState()->pendingCount(), 0u);
}

TEST(SecureChannel, VerifyCookieVersionFromServer) {
    // The first verify cookie reaches the client with another version.
    for (u16 version : {u16{1}, u16{3}}) {
        SCOPED_TRACE("version " + std::to_string(version));
        LogLines log;
        Channel ch({.viaRelay = true});
        ASSERT_TRUE(ch.open());
        // Limits the change to one datagram. If each cookie were rewritten, the version 3 case
        // could never complete.
        bool rewritten = false;
        ch.relay->toClient = [&](u8* datagram, i64 length) {
            // 38 bytes is the size of a verify cookie message: a 6-byte header and the 32-byte
            // cookie. Checking size and type leaves the other messages untouched.
            if (!rewritten && length == 38 && datagram[0] == vq::SecureMessage_VerifyCookie) {
                vq::storeLe16(datagram + vq::kHandshakeVersionOffset, version);
                rewritten = true;
            }
        };
        // Succeeds for both versions. A cookie with version 3 is counted and ignored without a
        // negative result, so the loop in connect() keeps going until the client has asked again
        // and received an unchanged cookie.
        ASSERT_EQ(ch.connect(), 0);
        vq::SecureConnection* connection = ch.client.clientState()->connection();
        ASSERT_NE(connection, nullptr);
        if (version == 1) {
            // The client started over with a version-1 request.
            EXPECT_EQ(connection->protocolVersion(), 1);
            // Version 1 offers a single cipher, bit 0, whatever the minimum levels would allow.
            EXPECT_EQ(connection->cipherMask(), 1);
            exchange(ch, vq::SecureCipher_Aes128Gcm, 2);
        } else {
            EXPECT_EQ(log.count(w4::LogLevel_Error,
                                "Incompatible security protocol version: got 3, expected 2."),
                      1u);
            EXPECT_EQ(ch.client.counters().get(vq::NetCounter_HandshakeBadVersion), 1u);
            EXPECT_EQ(connection->protocolVersion(), 2);
        }
    }
}

// --- Cookies. --------------------------------------------------------------------------------

// A connect request as a client builds it, signed over bytes 0 to 303.
std::vector<u8> connectRequest(const Identity& id, u16 version, u16 handshakeId,
                               const u8* cookie) {
    CryptoPP::AutoSeededRandomPool rng;
    // Starts from zeros, so header bytes and fields that are not written below have a known value.
    // With a null cookie the cookie field stays zero, which is how the first request of a
    // handshake is built here.
    std::vector<u8> request(vq::kConnectRequestSize, 0);
    vq::writeHandshakeHeader(request.data(), vq::SecureMessage_ConnectRequest, version,
                             handshakeId);
    u8 ephemeral[vq::kEphemeralPrivateSize];
    EXPECT_TRUE(vq::generateEphemeralKeyPair(
        ephemeral, request.data() + vq::kConnectRequestEphemeralOffset, rng));
    std::memcpy(request.data() + vq::kConnectRequestIdentityOffset, id.point,
                vq::kPublicPointSize);
    if (cookie)
        std::memcpy(request.data() + vq::kConnectRequestCookieOffset, cookie, vq::kCookieSize);
    // Must come last: the signature covers the header, both keys and the cookie, so changing any
    // of these afterwards calls for resign().
    EXPECT_TRUE(vq::signMessage(request.data() + vq::kConnectRequestSignatureOffset, id.key,
                                request.data(), vq::kConnectRequestSignedSize, rng));
    return request;
}

// Puts a cookie into an existing request and signs it again. The ephemeral key and the handshake
// id stay as they were, which is essential: the cookie was computed over bytes 0 to 271 of the
// first request and would not verify for a freshly made one.
void resign(std::vector<u8>& request, const Identity& id, const u8* cookie) {
    CryptoPP::AutoSeededRandomPool rng;
    std::memcpy(request.data() + vq::kConnectRequestCookieOffset, cookie, vq::kCookieSize);
    EXPECT_TRUE(vq::signMessage(request.data() + vq::kConnectRequestSignatureOffset, id.key,
                                request.data(), vq::kConnectRequestSignedSize, rng));
}

// Waits for the socket to receive something and handles all of it by its role.
void serve(QorSocketSecure& socket) {
    // A time-out here ends this helper but not the test; the checks that follow the call then
    // fail. When something did arrive, drain() handles everything that is queued, not just one
    // datagram.
    ASSERT_TRUE(waitReadable({socket.socket().handle()}, 10000));
    drain(socket);
}

TEST(SecureChannel, CookiesAgeAndStayWithTheirAddress) {
    struct Case {
        u64 delayMicros;
        u32 source;
        bool accepted;
    };
    // The refresh period is 2 s, and a delay must exceed it to bring a new secret: 2.0 s does not,
    // 2.5 s does. The third row goes beyond the 20 s lifetime, and the last has a fresh cookie but
    // the wrong source.
    const Case cases[] = {
        {2000000, kLoopback, true},    // the same secret is still in use
        {2500000, kLoopback, true},    // a newer secret exists; the cookie still verifies
        {21000000, kLoopback, false},  // its secret is older than 20 s
        {0, kLoopback2, false},        // replayed from another address
    };
    const Identity& s = identity(kServerId);
    const Identity& c = identity(kClientId);
    // A switch for the whole process, not for one socket, so it is turned off again after the last
    // case.
    vq::setHandshakeTraceEnabled(true);
    for (const Case& t : cases) {
        SCOPED_TRACE("delay " + std::to_string(t.delayMicros) + " from " +
                     NetAddress(t.source, 0).ipString());
        FakeClock clock;
        LogLines log;
        QorSocketSecure server;
        ASSERT_TRUE(server.setupServer(s.privateText, s.publicText, {}, vq::MinCipher_None));
        ASSERT_TRUE(server.open(NetAddress(kLoopback, 0)));
        Socket home = openUdp(kLoopback);
        Socket replayer = openUdp(kLoopback2);
        // The replaying socket sends exactly the bytes that the first one would, so the source
        // address is the sole difference in the last case.
        Socket& source = t.source == kLoopback ? home : replayer;

        std::vector<u8> request = connectRequest(c, 2, 0x1234, nullptr);
        ASSERT_EQ(home.sendTo(request.data(), request.size(), server.localAddress()),
                  static_cast<i64>(request.size()));
        serve(server);
        std::vector<u8> cookie = receiveOne(home);
        ASSERT_EQ(cookie.size(), vq::kVerifyCookieSize);
        ASSERT_EQ(cookie[0], vq::SecureMessage_VerifyCookie);
        EXPECT_EQ(vq::loadLe16(cookie.data() + vq::kHandshakeVersionOffset), 2);
        // The server copies the handshake id from the request into its answer, which lets a client
        // match the two.
        EXPECT_EQ(vq::loadLe16(cookie.data() + vq::kHandshakeIdOffset), 0x1234);

        clock.advance(t.delayMicros);
        // Moving the clock alone changes nothing, because a secret is made when a cookie is next
        // generated. So an extra request is needed to get a second secret.
        if (t.delayMicros > vq::SecureServer::kCookieRefreshMicros) {
            // Another first request makes a new secret; the old cookie must outlive it.
            std::vector<u8> later = connectRequest(c, 2, 0x4321, nullptr);
            ASSERT_EQ(home.sendTo(later.data(), later.size(), server.localAddress()),
                      static_cast<i64>(later.size()));
            serve(server);
            ASSERT_EQ(receiveOne(home).size(), vq::kVerifyCookieSize);
            // Two secrets are held even in the 21 s case. The old one is still stored then, so the
            // cookie is refused because of the secret's age and not because the secret has gone.
            EXPECT_EQ(server.serverState()->cookieSecretCount(), 2u);
        } else {
            EXPECT_EQ(server.serverState()->cookieSecretCount(), 1u);
        }

        resign(request, c, cookie.data() + vq::kVerifyCookieCookieOffset);
        ASSERT_EQ(source.sendTo(request.data(), request.size(), server.localAddress()),
                  static_cast<i64>(request.size()));
        serve(server);
        // A request with a good cookie creates the pending entry. Up to that point the server
        // holds nothing for the client, as a refused cookie leaves the count at 0.
        EXPECT_EQ(server.serverState()->pendingCount(), t.accepted ? 1u : 0u);
        if (t.accepted) {
            std::vector<u8> connect = receiveOne(source);
            ASSERT_EQ(connect.size(), vq::kConnectSize);
            EXPECT_EQ(connect[0], vq::SecureMessage_Connect);
            // The server's offer: with no minimum set, the mask for all five ciphers.
            EXPECT_EQ(connect[vq::kConnectCipherOffset], 31);
        }
        EXPECT_EQ(server.counters().get(vq::NetCounter_HandshakeBadCookie), t.accepted ? 0u : 1u)
            << server.counters().text();
    }
    vq::setHandshakeTraceEnabled(false);
}

// What the server socket counted while `act` ran, as "name=count, ..." of the changes.
std::string countedDuring(const QorSocketSecure& socket, const std::function<void()>& act) {
    // Takes a snapshot of the counters, runs the action and lists the differences in the order of
    // the enumeration. Comparing the whole text also catches a counter that moved unexpectedly; an
    // empty text means that nothing was counted.
    std::vector<u64> before(vq::NetCounter_Count);
    for (u32 i = 0; i < vq::NetCounter_Count; ++i)
        before[i] = socket.counters().get(static_cast<vq::NetCounter>(i));
    act();
    std::string out;
    for (u32 i = 0; i < vq::NetCounter_Count; ++i) {
        const u64 now = socket.counters().get(static_cast<vq::NetCounter>(i));
        if (now == before[i])
            continue;
        out += (out.empty() ? "" : ", ") +
               std::string(vq::NetCounters::name(static_cast<vq::NetCounter>(i))) + "=" +
               std::to_string(now - before[i]);
    }
    return out;
}

TEST(SecureChannel, ServerCountsEveryDroppedHandshakeMessageByReason) {
    const Identity& s = identity(kServerId);
    const Identity& c = identity(kClientId);
    LogLines log;
    QorSocketSecure server;
    ASSERT_TRUE(server.setupServer(s.privateText, s.publicText, {}, vq::MinCipher_None));
    ASSERT_TRUE(server.open(NetAddress(kLoopback, 0)));
    // With room for one entry, the good request from a second address at the end of the test must
    // push the first one out.
    server.serverState()->setPendingLimitForTest(1);
    Socket home = openUdp(kLoopback);
    Socket other = openUdp(kLoopback2);

    // A request with the server's cookie for the socket it is sent from.
    auto cookieFor = [&](Socket& from, u16 handshakeId) {
        // Runs the first half of a handshake by hand: sends a request without a cookie, lets the
        // server answer, and returns the same request with that cookie in it. The returned request
        // has not been sent yet.
        std::vector<u8> request = connectRequest(c, 2, handshakeId, nullptr);
        EXPECT_EQ(from.sendTo(request.data(), request.size(), server.localAddress()),
                  static_cast<i64>(request.size()));
        serve(server);
        std::vector<u8> cookie = receiveOne(from);
        EXPECT_EQ(cookie.size(), vq::kVerifyCookieSize);
        // EXPECT_EQ does not stop the test, so the vector is brought to full size; otherwise the
        // read below would run past its end when no cookie came.
        cookie.resize(vq::kVerifyCookieSize);
        resign(request, c, cookie.data() + vq::kVerifyCookieCookieOffset);
        return request;
    };
    // Made before the rows run, so the cookie exchange itself is not part of what any row counts.
    const std::vector<u8> good = cookieFor(home, 0x1234);
    // The good request with one byte changed, signed again over the change or not.
    auto changed = [&](size_t offset, u8 flip, bool signAgain) {
        std::vector<u8> request = good;
        // Flips bits instead of setting a value, so the byte is sure to change. For the version
        // field, stored low byte first, flipping bit 0 turns 2 into 3.
        request[offset] ^= flip;
        if (signAgain) {
            // Copied out because resign() writes the cookie back into the same bytes, and memcpy()
            // must not be given overlapping ranges. The copy is taken after the flip, so a changed
            // cookie byte stays changed.
            const std::vector<u8> cookie(request.begin() + vq::kConnectRequestCookieOffset,
                                         request.begin() + vq::kConnectRequestSignatureOffset);
            resign(request, c, cookie.data());
        }
        return request;
    };
    // Has a valid header and size but zeros for the rest. That suffices, because the server looks
    // for the pending entry first and finds none for this id.
    std::vector<u8> secured(vq::kClientSecuredSize, 0);
    vq::writeHandshakeHeader(secured.data(), vq::SecureMessage_ClientSecured, 2, 0x1234);
    std::vector<u8> data(40, 0);
    data[0] = vq::kSecureDataTypeBase;

    struct Row {
        const char* name;
        std::vector<u8> datagram;
        std::string counted;
        Socket* from;
    };
    // The order counts: the client secured message must come before the good request creates a
    // pending entry, and the late copy after it. Altered requests are mostly signed again, so that
    // one thing is wrong at a time. The row with the broken signature keeps its good cookie and so
    // gets past the cookie check.
    const Row rows[] = {
        {"request of 435 bytes", std::vector<u8>(good.begin(), good.end() - 1),
         "handshake bad size=1", &home},
        {"client secured of 81 bytes", std::vector<u8>(secured.begin(), secured.end() - 1),
         "handshake bad size=1", &home},
        {"request version 3", changed(vq::kHandshakeVersionOffset, 1, true),
         "handshake bad header=1", &home},
        {"request byte 1 set", changed(vq::kHandshakeZeroOffset, 1, true),
         "handshake bad header=1", &home},
        {"request with another cookie", changed(vq::kConnectRequestCookieOffset, 1, true),
         "handshake bad cookie=1", &home},
        {"request from another address", good, "handshake bad cookie=1", &other},
        {"request with a broken signature", changed(vq::kConnectRequestSignatureOffset + 40, 1, false),
         "handshake bad signature=1", &home},
        {"client secured without a pending entry", secured, "handshake unknown id=1", &home},
        {"empty datagram", {}, "secure bad size=1", &home},
        {"unused first byte", {200, 0, 0, 0}, "secure invalid type=1", &home},
        {"data packet without a connection", data, "secure unknown connection=1", &home},
        {"good request", good, "", &home},
        {"late copy of the first request", connectRequest(c, 2, 0x1234, nullptr),
         "handshake late copy=1", &home},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(countedDuring(server, [&] {
                      // For the empty datagram both sides of this comparison are 0: UDP really
                      // sends a datagram without content, and serve() still wakes up for it.
                      EXPECT_EQ(row.from->sendTo(row.datagram.data(), row.datagram.size(),
                                                 server.localAddress()),
                                static_cast<i64>(row.datagram.size()));
                      serve(server);
                  }),
                  row.counted);
    }
    // The late copy of the first request did not replace or remove the entry that the good request
    // had made.
    EXPECT_EQ(server.serverState()->pendingCount(), 1u);

    // A second address's good request fills the one-entry table and so evicts the first.
    const std::vector<u8> second = cookieFor(other, 0x4321);
    // Getting the second cookie took no space in the table; the eviction comes with the request
    // that carries the cookie.
    EXPECT_EQ(countedDuring(server, [&] {
                  EXPECT_EQ(other.sendTo(second.data(), second.size(), server.localAddress()),
                            static_cast<i64>(second.size()));
                  serve(server);
              }),
              "handshake pending entry evicted=1");
    EXPECT_EQ(server.serverState()->pendingCount(), 1u);
    EXPECT_EQ(server.counters().get(vq::NetCounter_HandshakeInternalFailure), 0u);
}

TEST(SecureServerCookies, SecretsRotateAndExpire) {
    FakeClock clock;
    const Identity& s = identity(kServerId);
    CryptoPP::RandomPool pool;
    ASSERT_TRUE(vq::seedRandomPool(pool));
    vq::SecureServer server(s.key, s.point, vq::MinCipher_None);
    std::vector<u8> request = connectRequest(identity(kClientId), 2, 7, nullptr);
    // Just a value for the cookie to be bound to; no socket is opened on this port.
    const NetAddress peer(kLoopback, 40000);

    u8 first[32];
    ASSERT_TRUE(server.generateCookie(first, request.data(), peer, pool));
    clock.advance(1000000);
    u8 second[32];
    ASSERT_TRUE(server.generateCookie(second, request.data(), peer, pool));
    EXPECT_EQ(std::memcmp(first, second, 32), 0);  // same secret after 1 s
    clock.advance(1000000);
    ASSERT_TRUE(server.generateCookie(second, request.data(), peer, pool));
    // The clock stands at exactly 2000000 microseconds after the first cookie. The secret is
    // renewed when its age exceeds the period, not when it reaches it, so one microsecond more
    // makes the difference.
    EXPECT_EQ(server.cookieSecretCount(), 1u);  // exactly 2 s: still the same
    clock.advance(1);
    ASSERT_TRUE(server.generateCookie(second, request.data(), peer, pool));
    EXPECT_EQ(server.cookieSecretCount(), 2u);
    // Here `second` holds the cookie made with the new secret, while `first` still belongs to the
    // old one. The checks below use both.
    EXPECT_NE(std::memcmp(first, second, 32), 0);

    // The cookie covers request bytes 0 to 271 and the source address and port, nothing else.
    EXPECT_TRUE(server.verifyCookie(first, request.data(), peer));
    EXPECT_FALSE(server.verifyCookie(first, request.data(), NetAddress(kLoopback2, 40000)));
    EXPECT_FALSE(server.verifyCookie(first, request.data(), NetAddress(kLoopback, 40001)));
    std::vector<u8> changed = request;
    // Byte 271 is the last one the cookie covers. The changes further down hit byte 303, the end
    // of the cookie field, and the last signature byte, which lie outside.
    changed[271] ^= 1;
    EXPECT_FALSE(server.verifyCookie(first, changed.data(), peer));
    changed = request;
    changed[303] ^= 1;
    changed[vq::kConnectRequestSize - 1] ^= 1;
    EXPECT_TRUE(server.verifyCookie(first, changed.data(), peer));

    // So far 2000001 microseconds have passed; adding 17999999 gives 20000000, the last moment at
    // which the first secret is accepted. The second secret was made at 2000001 and is about 18 s
    // old when the first one expires.
    clock.advance(18000000 - 1);  // the first secret is exactly 20 s old
    EXPECT_TRUE(server.verifyCookie(first, request.data(), peer));
    clock.advance(1);
    EXPECT_FALSE(server.verifyCookie(first, request.data(), peer));
    EXPECT_TRUE(server.verifyCookie(second, request.data(), peer));
}

TEST(SecureServerPending, ExpiresAfterThirtySecondsAndIsCapped) {
    FakeClock clock;
    const Identity& s = identity(kServerId);
    CryptoPP::RandomPool pool;
    ASSERT_TRUE(vq::seedRandomPool(pool));
    vq::SecureServer server(s.key, s.point, vq::MinCipher_None);
    std::vector<u8> request = connectRequest(identity(kClientId), 2, 7, nullptr);

    const NetAddress peer(kLoopback, 40000);
    ASSERT_NE(server.createPendingConnection(peer, request.data(), pool), nullptr);
    // An entry of exactly 30 s is still found; one microsecond more and it is gone.
    clock.advance(vq::SecureServer::kPendingLifetimeMicros);
    EXPECT_NE(server.findPendingConnection(peer), nullptr);
    clock.advance(1);
    EXPECT_EQ(server.findPendingConnection(peer), nullptr);
    // The failed lookup has also removed the expired entry, so no separate clean-up is needed for
    // this.
    EXPECT_EQ(server.pendingCount(), 0u);

    // One more entry than the cap: the oldest goes, wherever it sorts.
    EXPECT_EQ(server.pendingLimit(), 4096u);
    server.setPendingLimitForTest(8);
    // The oldest entry, 5005, is neither the lowest nor the highest port. Evicting by position in
    // a sorted table would remove another one and show up below.
    const u16 ports[] = {5005, 5001, 5007, 5003, 5000, 5006, 5002, 5004};
    for (u16 port : ports) {
        // Gives each entry its own creation time, so that which one is the oldest is never in
        // doubt.
        clock.advance(1);
        ASSERT_NE(server.createPendingConnection(NetAddress(kLoopback, port), request.data(), pool),
                  nullptr);
    }
    // Replacing an entry of the same address does not evict another.
    clock.advance(1);
    ASSERT_NE(server.createPendingConnection(NetAddress(kLoopback, 5001), request.data(), pool),
              nullptr);
    // Port 5001 was already in the table, so its new entry took the old one's place: 8 before and
    // 8 after, and 5005 is still there.
    EXPECT_EQ(server.pendingCount(), 8u);
    EXPECT_NE(server.findPendingConnection(NetAddress(kLoopback, 5005)), nullptr);
    clock.advance(1);
    ASSERT_NE(server.createPendingConnection(NetAddress(kLoopback, 6000), request.data(), pool),
              nullptr);
    EXPECT_EQ(server.pendingCount(), 8u);
    // The ninth address pushes out 5005, which was created first. 5007, created later, and 5001,
    // just renewed, both stay.
    EXPECT_EQ(server.findPendingConnection(NetAddress(kLoopback, 5005)), nullptr);
    EXPECT_NE(server.findPendingConnection(NetAddress(kLoopback, 5007)), nullptr);
    EXPECT_NE(server.findPendingConnection(NetAddress(kLoopback, 5001)), nullptr);
}

TEST(SecureChannel, PendingEntryExpiresAfterThirtySeconds) {
    // The client secured message reaches the server 29 or 31 s after the connect message.
    for (u64 delay : {29000000ull, 31000000ull}) {
        SCOPED_TRACE("delay " + std::to_string(delay));
        FakeClock clock;
        LogLines log;
        Channel ch;
        ASSERT_TRUE(ch.open());
        // The messages are moved one step at a time instead of through connect(), so that the
        // clock can be advanced while the client's last message lies unread in the server's
        // socket.
        ch.client.startHandshake(NetAddress(), vq::kSecureProtocolVersion);
        serve(ch.server);  // request -> verify cookie
        serve(ch.client);  // -> request with the cookie
        serve(ch.server);  // -> connect
        serve(ch.client);  // -> client secured, now waiting at the server
        // Makes sure the client has really sent its last message. Otherwise the wait for the
        // server below would test something else.
        ASSERT_NE(ch.client.clientState()->handshake(), nullptr);
        ASSERT_EQ(ch.client.clientState()->handshake()->step,
                  vq::ClientHandshake::Step_ClientSecuredSent);
        EXPECT_EQ(ch.server.serverState()->pendingCount(), 1u);
        clock.advance(delay);
        serve(ch.server);
        const bool live = delay <= vq::SecureServer::kPendingLifetimeMicros;
        EXPECT_EQ(ch.server.serverState()->connectionCount(), live ? 1u : 0u);
        // A live entry turns into a connection but stays in the pending table, since no data
        // packet has confirmed it yet. An expired one is dropped and the message finds nothing to
        // complete.
        EXPECT_EQ(ch.server.serverState()->pendingCount(), live ? 1u : 0u);
    }
}

// --- Data packets. ---------------------------------------------------------------------------

// A clear (cipher 2) data packet as anyone on the path could make it.
std::vector<u8> forgedClearPacket(u8 connectionTag, u32 sequence, u64 payload) {
    // The header takes 18 bytes: type, connection tag, 4 bytes of sequence number and a 12-byte
    // authentication tag. The type is the base 134 plus cipher 2, so 136. The authentication tag
    // is left at zero because this cipher does not check it.
    std::vector<u8> packet(vq::kSecureDataHeaderSize + payload, 'X');
    packet[0] = vq::kSecureDataTypeBase + vq::SecureCipher_None;
    packet[1] = connectionTag;
    vq::storeLe32(packet.data() + vq::kSecureDataSequenceOffset, sequence);
    std::memset(packet.data() + vq::kSecureDataAuthTagOffset, 0, vq::kSecureTagSize);
    return packet;
}

TEST(SecureChannel, ForgedClearPacketDoesNotStopThePeer) {
    LogLines log;
    Channel ch;
    ASSERT_TRUE(ch.open());
    ASSERT_EQ(ch.connect(), 0);
    exchange(ch, vq::SecureCipher_Aes128Gcm, 3);
    vq::SecureConnection* serverSide = ch.serverConnection();
    ASSERT_NE(serverSide, nullptr);
    // The tag read from the server's connection serves for both directions below: the client
    // accepts packets that carry it too.
    const u8 tag = serverSide->connectionTag();

    for (u32 sequence : {0x7FFFFC00u, 0x7FFFFFF0u}) {
        SCOPED_TRACE("sequence " + std::to_string(sequence));
        // Nothing authenticates a clear packet, so both ends take its payload as it is...
        std::vector<u8> forged = forgedClearPacket(tag, sequence, 100);
        u32 cipher = 99;
        EXPECT_EQ(ch.client.handleClientPacket(forged.data(), forged.size(),
                                               ch.server.localAddress(), nullptr, &cipher),
                  100);
        EXPECT_EQ(cipher, vq::SecureCipher_None);
        // Built again because the handler works in place and has overwritten the first packet with
        // its payload.
        forged = forgedClearPacket(tag, sequence, 100);
        EXPECT_EQ(ch.server.handleServerPacket(forged.data(), forged.size(), ch.clientAddress(),
                                               nullptr, &cipher),
                  100);
        // ...but its number moves neither replay window nor sends the client into a new
        // handshake.
        EXPECT_EQ(ch.clientState(), SecureClientState::Connected);
        // Three payloads were exchanged, so the real numbers are small. Had the window taken over
        // a number like 0x7FFFFC00, later genuine packets would look like old ones and be refused.
        EXPECT_LT(serverSide->highestSequence(), 100u);
        EXPECT_LT(ch.client.clientState()->connection()->highestSequence(), 100u);
    }
    // The real peers' packets, with their low sequence numbers, still pass both ways.
    exchange(ch, vq::SecureCipher_Aes128Gcm, 20);
    // One cipher that encrypts and one that only authenticates, both numbered from where the
    // connection's own counter stands.
    exchange(ch, vq::SecureCipher_Blake2b, 20);
    EXPECT_EQ(ch.clientState(), SecureClientState::Connected);
}

TEST(SecureChannel, TamperedPacketsAreDropped) {
    LogLines log;
    Channel ch;
    ASSERT_TRUE(ch.open());
    ASSERT_EQ(ch.connect(), 0);
    vq::SecureConnection* serverSide = ch.serverConnection();
    ASSERT_NE(serverSide, nullptr);
    std::vector<u8> payload(200);
    fillPayload(payload.data(), 1, payload.size());

    // The client's packet as the server socket receives it, to be changed before handling.
    auto intercept = [&](u32 cipher) {
        // 200 bytes of payload and the 18-byte header make 218. The packet is then read from the
        // server's socket without being handled, so the test can alter it first.
        EXPECT_EQ(ch.client.sendTo(payload.data(), payload.size(), NetAddress(), "",
                                   vq::MinCipher_None, &cipher),
                  218);
        std::vector<u8> datagram(Socket::kMaxDatagramSize);
        EXPECT_TRUE(waitReadable({ch.server.socket().handle()}, 10000));
        NetAddress from;
        const i64 n = ch.server.recvFrom(datagram.data(), datagram.size(), &from);
        datagram.resize(n > 0 ? static_cast<size_t>(n) : 0);
        EXPECT_EQ(datagram.size(), 218u);
        return datagram;
    };
    auto handle = [&](std::vector<u8>& datagram) {
        // The buffer is changed by this call, so each case needs a newly intercepted packet. The
        // client's address is passed in because the server finds the connection by it.
        return ch.server.handleServerPacket(datagram.data(), datagram.size(), ch.clientAddress(),
                                            nullptr, nullptr);
    };

    u32 failures = 0;
    // The four ciphers that check an authentication tag. Cipher 2 has no such check and is handled
    // separately below.
    for (u32 cipher : {0u, 1u, 3u, 4u}) {
        SCOPED_TRACE("cipher " + std::to_string(cipher));
        std::vector<u8> datagram = intercept(cipher);
        EXPECT_EQ(datagram[0], vq::kSecureDataTypeBase + cipher);
        // Byte 100 lies in the payload, 82 bytes behind the header, so the header fields are
        // intact and the authentication check is what fails.
        datagram[100] ^= 0x01;
        EXPECT_EQ(handle(datagram), 0);
        EXPECT_EQ(serverSide->authFailures(), ++failures);

        datagram = intercept(cipher);
        datagram[1] ^= 0x01;  // another connection's tag: dropped without counting
        EXPECT_EQ(handle(datagram), 0);
        EXPECT_EQ(serverSide->authFailures(), failures);

        // After two dropped packets an unchanged one still passes: neither the failures nor the
        // gap in the numbers harms the connection.
        datagram = intercept(cipher);
        EXPECT_EQ(handle(datagram), 200);
        EXPECT_EQ(std::memcmp(datagram.data(), payload.data(), payload.size()), 0);
    }
    // Nothing is checked under cipher 2.
    std::vector<u8> datagram = intercept(vq::SecureCipher_None);
    datagram[100] ^= 0x01;
    EXPECT_EQ(handle(datagram), 200);
    // The altered clear packet was delivered with its full 200 bytes and is not counted as a
    // failure.
    EXPECT_EQ(serverSide->authFailures(), failures);

    // Number 0 again, once the window has started, is a replay: refused before the tag is
    // even looked at.
    datagram = intercept(vq::SecureCipher_Aes128Gcm);
    vq::storeLe32(datagram.data() + vq::kSecureDataSequenceOffset, 0);
    EXPECT_EQ(handle(datagram), 0);
    EXPECT_EQ(serverSide->authFailures(), failures);

    const vq::NetCounters& counted = ch.server.counters();
    EXPECT_EQ(counted.get(vq::NetCounter_SecureAuthFailed), failures);
    EXPECT_EQ(counted.get(vq::NetCounter_SecureUnknownTag), 4u);
    EXPECT_EQ(counted.get(vq::NetCounter_SecureReplayed), 1u);
    // The sum leaves no room for other reasons: 4 failed checks, 4 wrong tags and 1 replay make 9
    // drops.
    EXPECT_EQ(droppedDataPackets(ch.server), failures + 4 + 1) << counted.text();
}

// Pumps until the server has received one payload; its cipher, or 99 when none came.
u32 nextServerCipher(Channel& ch) {
    // Starts as 99 and changes when a payload arrives. The loop goes on as long as there is
    // traffic and ends when a wait of 5 s brings nothing. Each caller has a single payload in
    // flight, so there is no doubt which one is meant.
    u32 cipher = 99;
    while (cipher == 99 &&
           ch.pump([&](const u8*, i64, const NetAddress&, u32 c) { cipher = c; }, {}, nullptr,
                   5000)) {
    }
    return cipher;
}

TEST(SecureChannel, SendResults) {
    LogLines log;
    const Identity& s = identity(kServerId);
    Channel ch({.serverMin = vq::MinCipher_Unencrypted});
    ASSERT_TRUE(ch.open());

    // Not connected yet: the send starts the handshake and sends no data packet.
    std::vector<u8> payload(kPayload + 1, 0x5A);
    // Cleared first, so that a value left over from an earlier call can't satisfy the check after
    // the send.
    errno = 0;
    // Looks to the caller like a socket whose buffer is full: the payload is not queued, and it
    // has to be sent again once the handshake is done.
    EXPECT_EQ(ch.client.sendTo(payload.data(), 10, NetAddress(), "", 0, nullptr), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(ch.clientState(), SecureClientState::Negotiating);
    {
        u8 datagram[Socket::kMaxDatagramSize];
        ASSERT_TRUE(waitReadable({ch.server.socket().handle()}, 10000));
        NetAddress from;
        EXPECT_EQ(ch.server.recvFrom(datagram, sizeof(datagram), &from),
                  static_cast<i64>(vq::kConnectRequestSize));
        EXPECT_EQ(datagram[0], vq::SecureMessage_ConnectRequest);
        // Handing the request over by hand keeps the handshake alive after the test has taken the
        // datagram from the socket. The connect() below then continues it.
        EXPECT_EQ(ch.server.handleServerPacket(datagram, vq::kConnectRequestSize, from, nullptr,
                                               nullptr),
                  0);
    }
    ASSERT_EQ(ch.connect(), 0);
    // The server asks for at least Unencrypted, which removes the clear cipher: 31 - 4 = 27.
    ASSERT_EQ(ch.client.clientState()->connection()->cipherMask(), 27);

    EXPECT_EQ(ch.client.sendTo(payload.data(), kPayload, NetAddress(), "", 0, nullptr), 1200);
    EXPECT_EQ(ch.client.sendTo(payload.data(), kPayload + 1, NetAddress(), "", 0, nullptr),
              vq::SecureResult_TooLarge);
    // Returns 0 and puts nothing on the wire, which the list of received lengths further down
    // confirms.
    EXPECT_EQ(ch.client.sendTo(payload.data(), 0, NetAddress(), "", 0, nullptr), 0);
    // Expecting a different key than the peer's makes the send fail before anything leaves; the
    // connection itself stays in use.
    EXPECT_EQ(ch.client.sendTo(payload.data(), 10, NetAddress(), identity(kOtherId).publicText,
                               0, nullptr),
              vq::SecureResult_UnexpectedPeerKey);
    EXPECT_EQ(ch.client.sendTo(payload.data(), 10, NetAddress(), s.publicText, 0, nullptr), 28);
    // A client speaks to its fixed peer alone, so any other address counts as no destination.
    EXPECT_EQ(ch.client.sendTo(payload.data(), 10, NetAddress(kLoopback, 1), "", 0, nullptr),
              vq::SecureResult_NoDestination);
    errno = 0;
    // The server can't start a handshake itself. An address without a connection is reported like
    // a refused connection, while an empty address is reported as a missing destination.
    EXPECT_EQ(ch.server.sendTo(payload.data(), 10, NetAddress(kLoopback, 1), "", 0, nullptr), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(ch.server.sendTo(payload.data(), 10, NetAddress(), "", 0, nullptr),
              vq::SecureResult_NoDestination);
    // Only what was sent arrives: the 1182 bytes, then the 10 bytes to the expected key.
    std::vector<i64> lengths;
    while (lengths.size() < 2 &&
           ch.pump([&](const u8*, i64 n, const NetAddress&, u32) { lengths.push_back(n); }, {},
                   nullptr, 5000)) {
    }
    // 1182 and 10: of the sends above, two succeeded. The refused ones and the empty one left no
    // datagram behind.
    EXPECT_EQ(lengths, (std::vector<i64>{static_cast<i64>(kPayload), 10}));

    // Cipher choice on a mask-27 connection, by level and override.
    struct Case {
        // level is the minimum the sender asks for and override a specific cipher. In the table
        // the override wins even over a higher level: Blake2b goes out at Encrypted256. The
        // unknown cipher 7 is ignored and the level decides. Level None gives the same cipher as
        // Unencrypted, because this mask has no clear cipher.
        u32 level;
        u32 override;  // 99: none
        u32 cipher;
    };
    const Case cases[] = {
        {vq::MinCipher_Unencrypted, 99, vq::SecureCipher_Aes256Gmac},
        {vq::MinCipher_None, 99, vq::SecureCipher_Aes256Gmac},
        {vq::MinCipher_Encrypted128, 99, vq::SecureCipher_Aes128Gcm},
        {vq::MinCipher_Encrypted256, 99, vq::SecureCipher_Aes256Gcm},
        {vq::MinCipher_Encrypted256, vq::SecureCipher_Blake2b, vq::SecureCipher_Blake2b},
        {vq::MinCipher_Unencrypted, 7, vq::SecureCipher_Aes256Gmac},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE("level " + std::to_string(t.level) + ", override " +
                     std::to_string(t.override));
        // The number 99 stands for a null pointer, which is how a caller says that it has no
        // preference.
        const u32* override = t.override == 99 ? nullptr : &t.override;
        ASSERT_EQ(ch.client.sendTo(payload.data(), 10, NetAddress(), "", t.level, override), 28);
        EXPECT_EQ(nextServerCipher(ch), t.cipher);
    }
    // No cipher in the mask satisfies level 4, so the send is refused. The connection is kept, as
    // the next sends show.
    EXPECT_EQ(ch.client.sendTo(payload.data(), 10, NetAddress(), "", 4, nullptr),
              vq::SecureResult_NoCompatibleCiphers);

    // A cipher the mask lacks fails to encrypt; on the client that also ends the connection.
    const u32 clear = vq::SecureCipher_None;
    EXPECT_EQ(ch.server.sendTo(payload.data(), 10, ch.clientAddress(), "", 0, &clear),
              vq::SecureResult_EncryptFailed);
    errno = 0;
    // The server reported the failure as EncryptFailed; the client gives the same -1 with
    // EWOULDBLOCK as when a handshake is needed, since that is now the way forward.
    EXPECT_EQ(ch.client.sendTo(payload.data(), 10, NetAddress(), "", 0, &clear), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(ch.clientState(), SecureClientState::NotConnected);

    // Level 0 on a connection that allows everything goes out in the clear.
    Channel all;
    ASSERT_TRUE(all.open());
    ASSERT_EQ(all.connect(), 0);
    ASSERT_EQ(all.client.sendTo(payload.data(), 10, NetAddress(), "", 0, nullptr), 28);
    EXPECT_EQ(nextServerCipher(all), vq::SecureCipher_None);
}

// One datagram as the socket receives it, waiting for it up to 10 s; empty when none came.
std::vector<u8> receiveAt(QorSocketSecure& socket, NetAddress* from) {
    // Unlike receiveOne(), this reads through the secure socket but does not handle the datagram,
    // so the test can choose which form of the handler to call.
    std::vector<u8> datagram(Socket::kMaxDatagramSize);
    if (!waitReadable({socket.socket().handle()}, 10000))
        return {};
    const i64 n = socket.recvFrom(datagram.data(), datagram.size(), from);
    datagram.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return datagram;
}

TEST(SecureChannel, BoundPeerKeysAreComparedOncePerConnection) {
    LogLines log;
    const Identity& s = identity(kServerId);
    const Identity& c = identity(kClientId);
    Channel ch;
    ASSERT_TRUE(ch.open());
    ASSERT_EQ(ch.connect(), 0);
    std::vector<u8> payload(10, 0x33);
    const u32 gcm = vq::SecureCipher_Aes128Gcm;

    // Each of these remembers the outcome for the connection it last met. Twenty rounds with the
    // same connection must therefore cost one comparison, and an empty expectation none.
    vq::ExpectedPeerKey server(s.publicText), other(identity(kOtherId).publicText), none;
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(ch.client.sendTo(payload.data(), 10, NetAddress(), server, 0, &gcm), 28) << i;
        ASSERT_EQ(ch.client.sendTo(payload.data(), 10, NetAddress(), other, 0, &gcm),
                  vq::SecureResult_UnexpectedPeerKey)
            << i;
        ASSERT_EQ(ch.client.sendTo(payload.data(), 10, NetAddress(), none, 0, &gcm), 28) << i;
    }
    EXPECT_EQ(server.comparisons(), 1u);
    EXPECT_EQ(other.comparisons(), 1u);
    EXPECT_EQ(none.comparisons(), 0u);

    // The server reports the client's key by reference to its connection, and a bound check
    // of the report compares once as well.
    vq::SecureConnection* serverSide = ch.serverConnection();
    ASSERT_NE(serverSide, nullptr);
    vq::ExpectedPeerKey client(c.publicText);
    // In each of the 20 rounds the sends with `server` and with `none` went out and the one with
    // `other` did not, so 40 datagrams are waiting.
    for (int i = 0; i < 40; ++i) {
        NetAddress from;
        std::vector<u8> datagram = receiveAt(ch.server, &from);
        ASSERT_EQ(datagram.size(), 28u) << i;
        vq::SecurePeerKeyRef peer;
        ASSERT_EQ(ch.server.handleServerPacket(datagram.data(), datagram.size(), from, peer,
                                               nullptr),
                  10)
            << i;
        EXPECT_EQ(peer.connectionSerial, serverSide->serial());
        // Compares addresses, not contents: the report must point to the connection's own text, so
        // that no string is copied for each packet.
        EXPECT_EQ(peer.text, &serverSide->peerKeyText()) << "the text was copied";
        EXPECT_TRUE(client.matches(peer));
    }
    EXPECT_EQ(client.comparisons(), 1u);

    // The text forms still copy and compare.
    ASSERT_EQ(ch.client.sendTo(payload.data(), 10, NetAddress(), s.publicText, 0, &gcm), 28);
    NetAddress from;
    std::vector<u8> datagram = receiveAt(ch.server, &from);
    // Filled beforehand, so the check below proves that the handler replaced the text.
    std::string text = "stale";
    ASSERT_EQ(ch.server.handleServerPacket(datagram.data(), datagram.size(), from, &text,
                                           nullptr),
              10);
    EXPECT_EQ(text, c.publicText);

    // Anything but an unwrapped data packet reports no connection.
    vq::SecurePeerKeyRef peer{7, &text};
    u8 junk[30] = {200};
    EXPECT_EQ(ch.server.handleServerPacket(junk, sizeof(junk), from, peer, nullptr), 0);
    EXPECT_EQ(peer.connectionSerial, 0u);
    EXPECT_EQ(peer.text, nullptr);

    // A new connection is checked again, and so is a new expectation.
    const u64 firstSerial = ch.client.clientState()->connection()->serial();
    ch.client.clientState()->reset();
    ASSERT_EQ(ch.connect(), 0);
    EXPECT_NE(ch.client.clientState()->connection()->serial(), firstSerial);
    // One more comparison for the new serial number, although the key text is the same as before.
    // After set() the connection is the old one but the expectation is new, so a third is due.
    ASSERT_EQ(ch.client.sendTo(payload.data(), 10, NetAddress(), server, 0, &gcm), 28);
    EXPECT_EQ(server.comparisons(), 2u);
    server.set(identity(kOtherId).publicText);
    EXPECT_EQ(ch.client.sendTo(payload.data(), 10, NetAddress(), server, 0, &gcm),
              vq::SecureResult_UnexpectedPeerKey);
    EXPECT_EQ(server.comparisons(), 3u);
}

TEST(SecureChannel, KeyReportOutlivesTheResetItsPacketCauses) {
    LogLines log;
    const Identity& s = identity(kServerId);
    Channel ch;
    ASSERT_TRUE(ch.open());
    std::vector<u8> payload(10, 0x44);
    const u32 gcm = vq::SecureCipher_Aes128Gcm;
    // Both report forms: by reference, then the copied text.
    for (int form = 0; form < 2; ++form) {
        SCOPED_TRACE("form " + std::to_string(form));
        // The packet handled in the previous round has reset the client, so the second form needs
        // a new handshake.
        ASSERT_EQ(ch.connect(), 0);
        const u64 serial = ch.client.clientState()->connection()->serial();
        // A server number this high sends the client into a new handshake.
        ch.serverConnection()->setSendCounterForTest(vq::kSequenceResetPoint);
        ASSERT_EQ(ch.server.sendTo(payload.data(), 10, ch.clientAddress(), "", 0, &gcm), 28);
        NetAddress from;
        std::vector<u8> datagram = receiveAt(ch.client, &from);
        ASSERT_EQ(datagram.size(), 28u);
        vq::SecurePeerKeyRef peer;
        std::string text;
        const i64 result =
            form == 0 ? ch.client.handleClientPacket(datagram.data(), datagram.size(), from,
                                                     peer, nullptr)
                      : ch.client.handleClientPacket(datagram.data(), datagram.size(), from,
                                                     &text, nullptr);
        // The packet that causes the reset is still delivered with its full 10 bytes; the reset
        // costs the connection but not this payload.
        EXPECT_EQ(result, 10);
        EXPECT_EQ(ch.clientState(), SecureClientState::NotConnected);
        if (form == 0) {
            // The report names the connection that carried the packet, even though the client has
            // already dropped it.
            EXPECT_EQ(peer.connectionSerial, serial);
            ASSERT_NE(peer.text, nullptr);
            text = *peer.text;  // the connection is gone; the text must not be
        }
        EXPECT_EQ(text, s.publicText);
    }
}

TEST(SecureChannel, VersionOneConnectionCarriesOnlyType134) {
    LogLines log;
    Channel ch;
    ASSERT_TRUE(ch.open());
    ASSERT_EQ(ch.connect(vq::kSecureProtocolVersionLegacy), 0);
    std::vector<u8> payload(10, 1);
    // Version 1 agreed on AES-128-GCM alone, so a minimum of 256 bits can't be met. The connection
    // survives the refusal and carries the exchange below.
    EXPECT_EQ(ch.client.sendTo(payload.data(), 10, NetAddress(), "", vq::MinCipher_Encrypted256,
                               nullptr),
              vq::SecureResult_NoCompatibleCiphers);
    exchange(ch, vq::SecureCipher_Aes128Gcm, 2);
    // A type-135 packet from a version-1 peer is not this connection's.
    std::vector<u8> other(40, 0);
    other[0] = vq::kSecureDataTypeBase + 1;
    // The tag is the right one, so the type is all that keeps this packet from belonging to the
    // connection.
    other[1] = ch.serverConnection()->connectionTag();
    EXPECT_EQ(ch.server.handleServerPacket(other.data(), other.size(), ch.clientAddress(),
                                           nullptr, nullptr),
              0);
    EXPECT_EQ(ch.server.counters().get(vq::NetCounter_SecureUnknownConnection), 1u);
}

TEST(SecureChannel, UnansweredSendsResetTheClient) {
    FakeClock clock;
    LogLines log;
    Channel ch;
    ASSERT_TRUE(ch.open());
    ASSERT_EQ(ch.connect(vq::kSecureProtocolVersion, &clock), 0);
    std::vector<u8> payload(10, 1);
    // Eleven sends over 21 seconds without a packet coming back.
    for (int i = 0; i < 11; ++i) {
        if (i > 0)
            clock.advance(2100000);
        EXPECT_EQ(ch.client.sendTo(payload.data(), 10, NetAddress(), "", 0, nullptr), 28);
        EXPECT_EQ(ch.clientState(), i < 10 ? SecureClientState::Connected
                                           : SecureClientState::NotConnected);
    }
    EXPECT_EQ(log.count(w4::LogLevel_Warning, "Disconnecting secure connection: timeout."), 1u);
    errno = 0;
    // The client does not recover by itself; the next send begins the new handshake and tells the
    // caller to try again.
    EXPECT_EQ(ch.client.sendTo(payload.data(), 10, NetAddress(), "", 0, nullptr), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
}

TEST(SecureChannel, SimulatedLossDropsEveryDataPacket) {
    LogLines log;
    // A process-wide setting that sockets pick up when they open. It is put back to 0 before the
    // result of open() is checked, so a failure can't pass the loss on to later tests.
    vq::setSimulatedPacketLoss(100, 0);
    Channel ch;
    const bool opened = ch.open();
    vq::setSimulatedPacketLoss(0, 0);
    ASSERT_TRUE(opened);
    // Both sockets were opened while the setting was 100, but the server did not take it over.
    EXPECT_EQ(ch.client.lossPercent(), 100u);
    EXPECT_EQ(ch.server.lossPercent(), 0u);
    ASSERT_EQ(ch.connect(), 0);  // handshake messages are never dropped
    std::vector<u8> payload(kPayload, 1);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(ch.client.sendTo(payload.data(), kPayload, NetAddress(), "", 0, nullptr), 1200);
    // A new handshake's request is the next datagram the server sees.
    ch.client.clientState()->reset();
    EXPECT_EQ(ch.client.sendTo(payload.data(), 10, NetAddress(), "", 0, nullptr), -1);
    u8 datagram[Socket::kMaxDatagramSize];
    ASSERT_TRUE(waitReadable({ch.server.socket().handle()}, 10000));
    NetAddress from;
    // Had any of the 20 data packets left the client, it would be the first in the queue. Finding
    // the connect request there shows that all were dropped.
    EXPECT_EQ(ch.server.recvFrom(datagram, sizeof(datagram), &from),
              static_cast<i64>(vq::kConnectRequestSize));
    EXPECT_EQ(datagram[0], vq::SecureMessage_ConnectRequest);
}

TEST(SecureChannel, PlainAndFailedSockets) {
    const Identity& s = identity(kServerId);
    QorSocketSecure plain;
    vq::SecurePeerState state;
    state.state = 5;
    // A socket without security answers for any address and reports state 0. The 5 put in before
    // shows that the field is really written.
    EXPECT_TRUE(plain.peerState(state, NetAddress(kLoopback, 1)));
    EXPECT_EQ(state.state, 0u);
    EXPECT_FALSE(plain.addAuthorizedClient(s.publicText));

    // A set-up that fails leaves a socket that sends nothing, secure or clear.
    LogLines log;
    QorSocketSecure failed;
    EXPECT_FALSE(failed.setupClient("not a key", s.publicText, 0));
    ASSERT_TRUE(failed.open(NetAddress(kLoopback, 0)));
    u8 data[4] = {1, 2, 3, 4};
    // The failed set-up must not turn the socket into a plain one: the data is refused instead of
    // going out unencrypted.
    EXPECT_EQ(failed.sendTo(data, 4, NetAddress(kLoopback, 9), "", 0, nullptr),
              vq::SecureResult_NoConnection);
    EXPECT_FALSE(failed.setupClient(s.privateText, s.publicText, 0));  // once only

    QorSocketSecure twice;
    EXPECT_TRUE(twice.setupServer(s.privateText, s.publicText, {}, 0));
    EXPECT_FALSE(twice.setupServer(s.privateText, s.publicText, {}, 0));
    const Identity& c = identity(kClientId);
    // Adding a key twice and removing it twice both report success, so callers need not keep
    // track. One removal undoes both additions, as the last check shows after the second one.
    EXPECT_TRUE(twice.addAuthorizedClient(c.publicText));
    EXPECT_TRUE(twice.addAuthorizedClient(c.publicText));
    EXPECT_TRUE(twice.serverState()->isAuthorizedClient(c.point));
    EXPECT_TRUE(twice.removeAuthorizedClient(c.publicText));
    EXPECT_TRUE(twice.removeAuthorizedClient(c.publicText));
    EXPECT_FALSE(twice.serverState()->isAuthorizedClient(c.point));
}

TEST(SecureChannel, ResultTexts) {
    // Zero and positive values are no errors and give an empty text. -7 and -9 share one wording,
    // -2 and -11 fall back to the general one, and -1 takes its text from the system error passed
    // beside it.
    const std::pair<i64, std::string> cases[] = {
        {0, ""},
        {1200, ""},
        {-2, "Unknown error"},
        {-3, "Failed to send complete datagram."},
        {-4, "Packet was too large to send in a datagram."},
        {-5, "No destination specified."},
        {-6, "Secure connection failed: credentials refused."},
        {-7, "Secure connection failed: unrecognized credentials."},
        {-8, "Failed to encrypt data."},
        {-9, "Secure connection failed: unrecognized credentials."},
        {-10, "Secure connection failed: no compatible ciphers."},
        {-11, "Unknown error"},
        {-1, w4::systemErrorText(ECONNREFUSED)},
    };
    for (const auto& [code, expected] : cases) {
        std::string text = "stale";
        vq::secureResultText(text, code, ECONNREFUSED);
        EXPECT_EQ(text, expected) << code;
    }
}

TEST(SecureChannel, SelfTestPasses) { EXPECT_TRUE(QorSocketSecure::selfTest()); }

// --- Threads. --------------------------------------------------------------------------------

// Several clients, each on a thread of its own, handshake with one server whose engine thread
// echoes their payloads, while an API thread reads the server's tables and changes its
// authorized set all along. Meant for the ThreadSanitizer build, which reports any access to
// the tables that the lock does not order.
TEST(SecureChannel, ConcurrentHandshakesBesideTheApiThread) {
    constexpr int kClients = 6;
    constexpr int kPayloads = 20;
    // As main() does before any engine starts: Crypto++ makes its algorithm objects on first
    // use, behind fences that ThreadSanitizer does not follow.
    ASSERT_TRUE(QorSocketSecure::selfTest());
    const Identity& s = identity(kServerId);
    const Identity& c = identity(kClientId);
    const Identity& other = identity(kOtherId);

    QorSocketSecure server;
    ASSERT_TRUE(server.setupServer(s.privateText, s.publicText, {}, vq::MinCipher_None));
    ASSERT_TRUE(server.open(NetAddress(kLoopback, 0)));
    // All sockets and addresses are made before the first thread starts and the vectors don't
    // change afterwards, so the threads can read them without a lock.
    std::vector<std::unique_ptr<QorSocketSecure>> clients;
    std::vector<NetAddress> addresses;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<QorSocketSecure>());
        ASSERT_TRUE(clients.back()->setupClient(c.privateText, c.publicText, vq::MinCipher_None));
        clients.back()->setPeerAddress(server.localAddress());
        ASSERT_TRUE(clients.back()->open(NetAddress(kLoopback, 0)));
        addresses.push_back(clients.back()->localAddress());
    }

    std::atomic<bool> stop{false};
    std::thread engine([&] {
        // Runs on the engine thread, inside drain(). With no minimum and no override the echo may
        // use any agreed cipher, including the clear one.
        const PayloadFn echo = [&](const u8* data, i64 n, const NetAddress& from, u32) {
            // The reports are under test: an echo that does not go is lost like any datagram.
            (void)server.sendTo(data, static_cast<u64>(n), from, "", vq::MinCipher_None, nullptr);
        };
        while (!stop.load()) {
            // The short wait bounds how long the thread takes to notice the stop flag when no
            // traffic arrives.
            waitReadable({server.socket().handle()}, 20);
            drain(server, echo);
        }
    });
    std::atomic<u64> reports{0};
    std::thread api([&] {
        while (!stop.load()) {
            for (const NetAddress& address : addresses) {
                vq::SecurePeerState state;
                (void)server.peerState(state, address);  // unknown yet: state 0
                // The state and the key text must fit together: once a connection is reported as
                // established, the text has to be the clients' complete key.
                if (state.state == 2 && state.peerKeyText != c.publicText)
                    ADD_FAILURE() << "peer key " << state.peerKeyText;
            }
            // Proves at the end that this thread really read the tables: the sum would stay 0 if
            // it had never run while a client was known.
            reports += server.serverState()->pendingCount() + server.serverState()->connectionCount();
            // Adds and removes a key that none of the clients uses, so the authorized set changes
            // all the time without affecting a handshake.
            EXPECT_TRUE(server.addAuthorizedClient(other.publicText));
            EXPECT_TRUE(server.removeAuthorizedClient(other.publicText));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    // Each client thread writes its own element, and the test reads them after joining the
    // threads, so no lock is needed.
    std::vector<int> echoes(kClients, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            QorSocketSecure& client = *clients[i];
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            auto expired = [&] { return std::chrono::steady_clock::now() > deadline; };
            // The same loop as Channel::connect(), repeated here because several clients share one
            // server that another thread is serving.
            while (client.clientState()->connectionState() != SecureClientState::Connected &&
                   !expired()) {
                client.startHandshake(NetAddress(), vq::kSecureProtocolVersion);
                waitReadable({client.socket().handle()}, 50);
                drain(client);
            }
            std::vector<u8> payload(100, static_cast<u8>(i));
            const PayloadFn onEcho = [&](const u8* data, i64 n, const NetAddress&, u32) {
                // Counts an echo only when its length and content are right. The payload is filled
                // with the client's number, so an echo meant for another client is not counted.
                echoes[i] += n == 100 && std::memcmp(data, payload.data(), 100) == 0;
            };
            for (int sent = 0; sent < kPayloads && !expired(); ++sent) {
                if (client.sendTo(payload.data(), payload.size(), NetAddress(), "",
                                  vq::MinCipher_None, nullptr) <= 0)
                    continue;
                // One payload is in flight at a time: the next is sent when the number of good
                // echoes exceeds the number of the current one. A lost echo is not sent again, so
                // the loop would run to the deadline and the final count would show it.
                while (echoes[i] <= sent && !expired()) {
                    waitReadable({client.socket().handle()}, 50);
                    drain(client, onEcho);
                }
            }
        });
    }
    // The clients must be joined first, because they need the engine thread to answer them. Only
    // then may the flag stop the engine and the API thread.
    for (std::thread& t : threads)
        t.join();
    stop = true;
    engine.join();
    api.join();

    EXPECT_EQ(echoes, std::vector<int>(kClients, kPayloads));
    // All six clients use the same key pair, yet each has a connection of its own, since the
    // server tells them apart by address.
    EXPECT_EQ(server.serverState()->connectionCount(), size_t(kClients));
    EXPECT_EQ(server.serverState()->pendingCount(), 0u);  // each erased on confirmation
    EXPECT_GT(reports.load(), 0u);
}

} // namespace
