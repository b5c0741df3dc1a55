// The telemetry manager against an endpoint of the test's own (telemetry_endpoint.py, a python3
// TLS server that decodes the packets independently): the announcement and its frame, the
// packets and their batching, the size and string edges, a refused certificate, the retry
// interval, and when the server makes a manager at all.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "apisocket/src/apisecuritycontext.h"
#include "arch/alarm.h"
#include "arch/clock.h"
#include "server/net/id.h"
#include "server/telemetry/telemetrymanager.h"
#include "support/childprocess.h"
#include "support/testsupport.h"

namespace {

using vq::RemoteTelemetryManager;
using vq::TelemetryEntry;
using vq::TelemetryField;

constexpr u64 kWall = 1700000000000000ull;
constexpr u64 kMinute = 60000000ull;
constexpr u8 kUid[vq::ServerUidBytes] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

std::atomic<u64> sMonotonic{0};
u64 fakeMonotonic() { return sMonotonic.load(); }
u64 fakeWall() { return kWall; }

// A CA that the manager trusts (through SSL_CERT_FILE) and one it does not, each with a
// certificate for 127.0.0.1.
void makeCertificates(const std::string& dir)
{
    const std::string script = R"(set -e
cd ")" + dir + R"("
printf 'subjectAltName=IP:127.0.0.1\n' > ext.cnf
for ca in trusted foreign; do
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=$ca test CA" -keyout $ca-ca.key -out $ca-ca.pem \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 \
    -keyout $ca.key -out $ca.csr 2>/dev/null
  openssl x509 -req -in $ca.csr -CA $ca-ca.pem -CAkey $ca-ca.key -CAcreateserial -days 2 \
    -extfile ext.cnf -out $ca.pem 2>/dev/null
done
)";
    const qvtest::RunResult made = qvtest::runProgram({"/bin/sh", "-c", script});
    ASSERT_EQ(made.exitCode, 0) << made.out;
}

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line.substr(prefix.size()));
    return out;
}

// An entry as the endpoint's decoder prints it.
std::string decodedEntry(u64 time, u32 event, u64 length, const std::string& fields)
{
    char head[64];
    std::snprintf(head, sizeof head, "%llu %08x 0 %llu", static_cast<unsigned long long>(time),
                  event, static_cast<unsigned long long>(length));
    return fields.empty() ? head : std::string(head) + " " + fields;
}

TelemetryEntry entry(u64 time, u32 event, std::vector<TelemetryField> fields = {})
{
    return TelemetryEntry{time, event, std::move(fields)};
}

// `size` bytes that are not all below 0x80, so a text of them is never packed as type 13.
std::string binaryText(size_t size) { return std::string(size, '\xC3'); }

class TelemetryManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(w4::AlarmManager::initialize());
        vq::APISecurityContext::initialize(2);   // TLS 1.2 and up, as the server command sets it
        makeCertificates(mDir.path());
        setenv("SSL_CERT_FILE", mDir.file("trusted-ca.pem").c_str(), 1);
    }
    void TearDown() override {
        mManager.reset();
        w4::setClockSourcesForTest(nullptr, nullptr);
        vq::APISecurityContext::shutdown();
        w4::AlarmManager::destroyForTest();
    }

    // Starts the endpoint with the certificate of one CA; its port.
    u16 startEndpoint(const std::string& ca, u64 answerPad = 0, bool chatter = false) {
        std::vector<std::string> argv = {
            QV_PYTHON, qvtest::sourcePath("tests/telemetry/telemetry_endpoint.py"), "--cert",
            mDir.file(ca + ".pem"), "--key", mDir.file(ca + ".key"), "--answer-pad",
            std::to_string(answerPad)};
        if (chatter)
            argv.push_back("--chatter");
        const bool started = mEndpoint.start(argv, mDir.file("endpoint.txt"));
        EXPECT_TRUE(started);
        const int port = mEndpoint.waitForPort("port ", 30);
        EXPECT_GT(port, 0);
        return static_cast<u16>(port);
    }
    std::string output() const { return qvtest::readFile(mDir.file("endpoint.txt")); }
    // Waits until the endpoint printed `count` lines with the prefix; those lines.
    std::vector<std::string> awaitLines(const std::string& prefix, size_t count) {
        EXPECT_TRUE(qvtest::eventually(
            [&] { return linesStartingWith(output(), prefix).size() >= count; }, 30))
            << output();
        return linesStartingWith(output(), prefix);
    }

    RemoteTelemetryManager& makeManager(u16 port, bool immediate = false) {
        mManager = std::make_unique<RemoteTelemetryManager>("127.0.0.1", port, true);
        mManager->immediate = immediate;
        return *mManager;
    }
    // Stops the manager and waits until the endpoint has decoded every packet it sent.
    void stopAndAwaitPackets() {
        ASSERT_TRUE(mManager->stop());
        (void)awaitLines("decoded ", mManager->counters().packetsSent);
    }

    qvtest::TempDir mDir;
    qvtest::ChildProcess mEndpoint;
    qvtest::PrintFileOnFailure mPrintEndpoint{mDir.file("endpoint.txt")};
    std::unique_ptr<RemoteTelemetryManager> mManager;
};

TEST_F(TelemetryManagerTest, AnnouncesInAnLSFrameThenWritesRawPacketsOfWhatWasPosted)
{
    w4::setClockSourcesForTest(nullptr, fakeWall);
    const u16 port = startEndpoint("trusted");
    RemoteTelemetryManager& manager = makeManager(port);
    ASSERT_TRUE(manager.start(kUid));
    EXPECT_FALSE(manager.start(kUid));
    manager.postEntry(entry(kWall + 1, 0xF9790E9C,
                            {TelemetryField::ofU32(4000000000u),
                             TelemetryField::ofU64(0x0123456789ABCDEFull),
                             TelemetryField::ofF32(1.5f), TelemetryField{vq::TelemetryBool, 7, {}},
                             TelemetryField{vq::TelemetryI16, static_cast<u16>(-2), {}},
                             TelemetryField{vq::TelemetryI8, static_cast<u8>(-1), {}},
                             TelemetryField{vq::TelemetryNone, 0, {}}}));
    manager.postEntry(entry(kWall + 2, 0x83A8F9F8, {TelemetryField::ofText("hi")}));
    stopAndAwaitPackets();

    const std::vector<std::string> requests = linesStartingWith(output(), "request ");
    ASSERT_EQ(requests.size(), 1u) << output();
    EXPECT_EQ(requests[0],
              "LS {\"request\": \"startTelemetry\", \"apiVersion\": 41, "
              "\"compressResponse\": true, \"parameters\": {\"serverUid\": \"" + vq::formatServerUid(kUid) +
                  "\", \"fullServer\": true, \"platform\": \"linux\", \"timeus\": " +
                  std::to_string(kWall) + ", \"revision\": 118908}}");
    // Both entries in one packet: 16 + 5 + 9 + 5 + 2 + 3 + 2 + 1 and 16 + 3.
    const std::vector<std::string> decoded = linesStartingWith(output(), "decoded ");
    ASSERT_EQ(decoded.size(), 1u) << output();
    EXPECT_EQ(decoded[0],
              "1 62 | " +
                  decodedEntry(kWall + 1, 0xF9790E9C, 43,
                               "7:4000000000 9:81985529216486895 10:1.5 1:1 4:-2 2:-1 0:-") +
                  " | " + decodedEntry(kWall + 2, 0x83A8F9F8, 19, "13:6869"));
    EXPECT_EQ(manager.counters().announcements, 1u);
    EXPECT_EQ(manager.counters().packetsSent, 1u);
    EXPECT_EQ(manager.counters().entriesDropped, 0u);
}

TEST_F(TelemetryManagerTest, ImmediateSendsEveryEntryInAPacketOfItsOwn)
{
    RemoteTelemetryManager& manager = makeManager(startEndpoint("trusted"), true);
    ASSERT_TRUE(manager.start(kUid));
    for (u32 i = 0; i < 3; ++i)
        manager.postEntry(entry(kWall + i, 100 + i, {TelemetryField::ofU32(i)}));
    // Sent as they come, not at the stop.
    const std::vector<std::string> decoded = awaitLines("decoded ", 3);
    ASSERT_EQ(decoded.size(), 3u);
    for (u32 i = 0; i < 3; ++i)
        EXPECT_EQ(decoded[i], "1 21 | " + decodedEntry(kWall + i, 100 + i, 21,
                                                       "7:" + std::to_string(i)));
    stopAndAwaitPackets();
    EXPECT_EQ(linesStartingWith(output(), "decoded ").size(), 3u);
}

// Entry sizes around the largest that fits an empty packet: one text field of n bytes makes an
// entry of 16 + 3 + n bytes. A marker entry before and after shows what was sent.
TEST_F(TelemetryManagerTest, EntriesUpTo1195BytesAreSentAndLargerOnesDropped)
{
    RemoteTelemetryManager& manager = makeManager(startEndpoint("trusted"));
    const struct {
        size_t textBytes;
        bool sent;
    } cases[] = {
        {1176, true},     // 1195 bytes: fills an empty packet
        {1177, false},    // 1196: packed, but too big for any packet
        {1180, false},    // 1199: the most a buffer holds
        {1181, false},    // does not even pack
        {65535, false},   // the longest text a field can carry, in a far too big entry
        {70000, false},   // a text no field can carry
    };
    manager.postEntry(entry(kWall, 1, {TelemetryField::ofU32(1)}));
    for (const auto& c : cases)
        manager.postEntry(entry(kWall, static_cast<u32>(c.textBytes),
                                {TelemetryField::ofText(binaryText(c.textBytes))}));
    manager.postEntry(entry(kWall, 2, {TelemetryField::ofU32(2)}));
    ASSERT_TRUE(manager.start(kUid));
    stopAndAwaitPackets();

    const std::vector<std::string> decoded = linesStartingWith(output(), "decoded ");
    ASSERT_EQ(decoded.size(), 3u);
    EXPECT_EQ(decoded[0], "1 21 | " + decodedEntry(kWall, 1, 21, "7:1"));
    std::string hexText;
    for (size_t i = 0; i < 1176; ++i)
        hexText += "c3";
    EXPECT_EQ(decoded[1], "1 1195 | " + decodedEntry(kWall, 1176, 1195, "15:" + hexText));
    EXPECT_EQ(decoded[2], "1 21 | " + decodedEntry(kWall, 2, 21, "7:2"));
    for (const std::string& packet : linesStartingWith(output(), "packet "))
        EXPECT_LE(packet.size() / 2, 1199u);
    EXPECT_EQ(manager.counters().entriesDropped, 5u);
}

TEST_F(TelemetryManagerTest, TextsArePackedInTheNarrowestForm)
{
    RemoteTelemetryManager& manager = makeManager(startEndpoint("trusted"));
    const std::string ten = "abcd\x80" "efghi";
    manager.postEntry(entry(kWall, 7,
                            {TelemetryField::ofText(""), TelemetryField::ofText("abc"),
                             TelemetryField::ofText(ten), TelemetryField::ofText(binaryText(255)),
                             TelemetryField::ofText(binaryText(256)),
                             TelemetryField::ofText(std::string(300, 'x'))}));
    ASSERT_TRUE(manager.start(kUid));
    stopAndAwaitPackets();

    const std::vector<std::string> packets = linesStartingWith(output(), "packet ");
    ASSERT_EQ(packets.size(), 1u) << output();
    // The fields' bytes just behind the 4-byte packet and 16-byte entry headers.
    const std::string fields = packets[0].substr(2 * 20);
    EXPECT_EQ(fields.substr(0, 2 * 17), "0c" "0d6162e3" "0e0a" + qvtest::hex(
        reinterpret_cast<const u8*>(ten.data()), ten.size()));
    const std::vector<std::string> decoded = linesStartingWith(output(), "decoded ");
    ASSERT_EQ(decoded.size(), 1u);
    std::string types;
    std::istringstream words(decoded[0].substr(decoded[0].find("| ") + 2));
    for (std::string word; words >> word;)
        if (word.find(':') != std::string::npos)
            types += word.substr(0, word.find(':')) + " ";
    EXPECT_EQ(types, "12 13 14 14 15 13 ");
    EXPECT_NE(decoded[0].find(" 13:" + qvtest::hex(reinterpret_cast<const u8*>(
                                           std::string(300, 'x').data()), 300)),
              std::string::npos);
}

// Batches close when full, when an entry or tick comes 30 minutes after their first entry, and
// at the stop; a tick with nothing open sends nothing.
TEST_F(TelemetryManagerTest, BatchesCloseAfterThirtyMinutesOrAtTheStop)
{
    RemoteTelemetryManager& manager = makeManager(startEndpoint("trusted"));
    const u64 t0 = kWall;
    manager.postEntry(entry(t0, 1));
    manager.postEntry(entry(t0 + 10 * kMinute, 2));
    manager.postEntry(entry(t0 + 30 * kMinute, 3));   // joins, then closes
    manager.postEntry(entry(t0 + 31 * kMinute, 4));
    manager.postEntry(entry(t0 + 61 * kMinute, RemoteTelemetryManager::kTickEvent));
    manager.postEntry(entry(t0 + 62 * kMinute, RemoteTelemetryManager::kTickEvent));
    manager.postEntry(entry(t0 + 63 * kMinute, 5));
    ASSERT_TRUE(manager.start(kUid));
    stopAndAwaitPackets();

    const std::vector<std::string> decoded = linesStartingWith(output(), "decoded ");
    ASSERT_EQ(decoded.size(), 3u) << output();
    EXPECT_EQ(decoded[0], "1 48 | " + decodedEntry(t0, 1, 16, "") + " | " +
                              decodedEntry(t0 + 10 * kMinute, 2, 16, "") + " | " +
                              decodedEntry(t0 + 30 * kMinute, 3, 16, ""));
    EXPECT_EQ(decoded[1], "1 16 | " + decodedEntry(t0 + 31 * kMinute, 4, 16, ""));
    EXPECT_EQ(decoded[2], "1 16 | " + decodedEntry(t0 + 63 * kMinute, 5, 16, ""));
}

TEST_F(TelemetryManagerTest, EntriesQueuedBehindTheStopAreNeverPacked)
{
    RemoteTelemetryManager& manager = makeManager(startEndpoint("trusted"));
    manager.postEntry(entry(kWall, 1));
    manager.postEntry(entry(kWall, RemoteTelemetryManager::kStopEvent));
    manager.postEntry(entry(kWall, 2));
    ASSERT_TRUE(manager.start(kUid));
    stopAndAwaitPackets();
    const std::vector<std::string> decoded = linesStartingWith(output(), "decoded ");
    ASSERT_EQ(decoded.size(), 1u) << output();
    EXPECT_EQ(decoded[0], "1 16 | " + decodedEntry(kWall, 1, 16, ""));
    EXPECT_EQ(manager.counters().entriesPacked, 1u);
}

// Bytes from the endpoint after its answer mean the connection is no longer what we think: the
// check before the first packet closes it, drops the packet and waits out the retry interval.
TEST_F(TelemetryManagerTest, AnEndpointThatSpeaksAfterItsAnswerLosesTheConnection)
{
    RemoteTelemetryManager& manager = makeManager(startEndpoint("trusted", 0, true), true);
    ASSERT_TRUE(manager.start(kUid));
    for (u64 packets = 1; packets <= 2; ++packets) {
        manager.postEntry(entry(kWall, 1));
        ASSERT_TRUE(qvtest::eventually(
            [&] { return manager.counters().packetsDropped == packets; }, 30));
    }
    (void)awaitLines("closed ", 1);
    EXPECT_EQ(manager.counters().announcements, 1u);
    EXPECT_EQ(manager.counters().connectAttempts, 1u);
    EXPECT_EQ(manager.counters().packetsSent, 0u);
    EXPECT_TRUE(linesStartingWith(output(), "packet ").empty()) << output();
}

TEST_F(TelemetryManagerTest, AnEndpointWithAnUntrustedCertificateReceivesNothing)
{
    RemoteTelemetryManager& manager = makeManager(startEndpoint("foreign"), true);
    ASSERT_TRUE(manager.start(kUid));
    manager.postEntry(entry(kWall, 1, {TelemetryField::ofU32(1)}));
    ASSERT_TRUE(qvtest::eventually([&] { return manager.counters().packetsDropped == 1; }, 30));
    ASSERT_TRUE(manager.stop());
    // The client may finish the handshake before it judges the certificate; either way the
    // connection ends without a byte from it.
    EXPECT_TRUE(qvtest::eventually([&] {
        const std::string text = output();
        return !linesStartingWith(text, "handshake failed").empty() ||
               !linesStartingWith(text, "closed ").empty();
    }, 30));

    const std::string text = output();
    EXPECT_EQ(linesStartingWith(text, "handshake ").size(), 1u) << text;
    for (const std::string& closed : linesStartingWith(text, "closed "))
        EXPECT_EQ(closed, "0");
    EXPECT_TRUE(linesStartingWith(text, "request ").empty()) << text;
    EXPECT_TRUE(linesStartingWith(text, "packet ").empty()) << text;
    EXPECT_EQ(manager.counters().connectAttempts, 1u);
    EXPECT_EQ(manager.counters().announcements, 0u);
}

// The answer to the announcement is bounded to 1 MiB: a longer one fails the announcement and
// the endpoint gets no packet. The answer is 43 bytes besides its padding.
TEST_F(TelemetryManagerTest, AnAnswerOverOneMebibyteFailsTheAnnouncement)
{
    for (const u64 pad : {RemoteTelemetryManager::kMaxResponseBytes - 43,
                          RemoteTelemetryManager::kMaxResponseBytes - 42}) {
        SCOPED_TRACE(pad);
        const bool fits = pad + 43 <= RemoteTelemetryManager::kMaxResponseBytes;
        mEndpoint.kill(SIGTERM);
        RemoteTelemetryManager& manager = makeManager(startEndpoint("trusted", pad), true);
        ASSERT_TRUE(manager.start(kUid));
        manager.postEntry(entry(kWall, 1));
        ASSERT_TRUE(qvtest::eventually([&] {
            return manager.counters().packetsSent + manager.counters().packetsDropped == 1;
        }, 30));
        EXPECT_EQ(manager.counters().announcements, fits ? 1u : 0u);
        stopAndAwaitPackets();
        EXPECT_EQ(linesStartingWith(output(), "decoded ").size(), fits ? 1u : 0u);
    }
}

// Nothing listens on the port: the first packet tries once, the next five minutes try nothing.
TEST_F(TelemetryManagerTest, ADownEndpointIsTriedOncePerFiveMinutes)
{
    sMonotonic = 1000 * 1000000ull;
    w4::setClockSourcesForTest(fakeMonotonic, nullptr);
    u16 port = 0;
    {
        // A port that was just free: bound, never listened on, then closed.
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n), 0);
        port = ntohs(a.sin_port);
        ::close(s);
    }
    RemoteTelemetryManager& manager = makeManager(port, true);
    ASSERT_TRUE(manager.start(kUid));
    const struct {
        u64 advance;
        u64 attempts;
    } steps[] = {
        {0, 1},                                 // the first packet may try at once
        {RemoteTelemetryManager::kRetryMicros - 1, 1},
        {1, 2},                                 // five minutes after the first attempt
        {1, 2},
        {RemoteTelemetryManager::kRetryMicros, 3},
    };
    u64 packets = 0;
    for (const auto& step : steps) {
        sMonotonic += step.advance;
        manager.postEntry(entry(kWall, 1));
        ++packets;
        ASSERT_TRUE(qvtest::eventually(
            [&] { return manager.counters().packetsDropped == packets; }, 30))
            << "after " << packets << " packets";
        EXPECT_EQ(manager.counters().connectAttempts, step.attempts) << "packet " << packets;
    }
    EXPECT_EQ(manager.counters().packetsSent, 0u);
}

// The server command installs what create() gives: nothing unless a host is named and
// telemetry is not disabled; there is no default endpoint.
TEST(TelemetryManagerCreate, NoManagerWithoutANamedEndpoint)
{
    const struct {
        bool disabled;
        std::string host;
        bool made;
    } cases[] = {
        {false, "", false},
        {true, "", false},
        {true, "telemetry.example", false},
        {false, "telemetry.example", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + (c.disabled ? " disabled" : ""));
        const std::unique_ptr<RemoteTelemetryManager> m =
            RemoteTelemetryManager::create(c.disabled, c.host, 9001, true);
        ASSERT_EQ(m != nullptr, c.made);
        if (m) {
            EXPECT_EQ(m->host(), c.host);
            EXPECT_EQ(m->port(), 9001);
            EXPECT_TRUE(m->immediate);
        }
    }
}

} // namespace
