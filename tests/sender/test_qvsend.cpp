// qv_send, the sender harness that the end-to-end tests and the loopback benchmark start: the
// command lines it refuses, its time-out against a port nobody answers (the manifest still goes
// out), a password that must not travel in the clear, the identity it keeps, and the cipher its
// secure channel really puts on the wire (seen by a relay in front of a scripted receiver).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "arch/jsonreader.h"
#include "arch/socket.h"
#include "server/net/datagram.h"
#include "server/net/id.h"
#include "server/net/protocol.h"
#include "support/testsupport.h"
#include "support/transfer/testidentity.h"
#include "support/transfer/udpreceiver.h"
#include "support/transfer/udprelay.h"

namespace vq {
namespace {

namespace fs = boost::filesystem;
using qvtest::RunResult;
using testtransfer::Identity;
using testtransfer::makeIdentity;
using testtransfer::ScriptedReceiver;
using testtransfer::UdpReceiver;

NetAddress loopback(u16 port) { return NetAddress(0x7F000001u, port); }

std::string addressText(const NetAddress& a) { return "127.0.0.1:" + std::to_string(a.port()); }

std::string qvSend() { return qvtest::toolPath("qv_send"); }

// A source tree: one file of `size` pseudo-random bytes, an empty file, an empty directory.
struct Tree {
    std::string root;
    std::string data;
};

Tree makeTree(const std::string& root, size_t size) {
    Tree tree{root, qvtest::randomBytes(size, 77)};
    fs::create_directories(root + "/sub");
    fs::create_directories(root + "/emptydir");
    qvtest::writeFile(root + "/sub/data.bin", tree.data);
    qvtest::writeFile(root + "/empty", "");
    return tree;
}

// The JSON record of a finished run, read from its status file.
class Record {
public:
    explicit Record(const std::string& path) : mReader(false) {
        mParsed = fs::exists(path) && mReader.parse(qvtest::readFile(path), 0) &&
                  mReader.root().isMapping();
    }
    bool parsed() const { return mParsed; }
    std::string text(const std::string& key) const {
        std::string out;
        (void)mReader.root().get(key, out);
        return out;
    }
    u64 number(const std::string& key) const {
        u64 out = 0;
        (void)mReader.root().get(key, out);
        return out;
    }
    double real(const std::string& key) const {
        double out = -1;
        (void)mReader.root().get(key, out);
        return out;
    }
    u64 senderCounter(const std::string& key) const {
        u64 out = 0;
        (void)mReader.root()["sender"].get(key, out);
        return out;
    }

private:
    w4::JsonReader mReader;
    bool mParsed = false;
};

// The text after "public key: " in a run's output, up to the end of its line.
std::string printedPublicKey(const std::string& out) {
    const std::string marker = "public key: ";
    const size_t at = out.find(marker);
    if (at == std::string::npos)
        return "";
    const size_t begin = at + marker.size();
    return out.substr(begin, out.find('\n', begin) - begin);
}

// A UDP socket on 127.0.0.1 that nobody answers from; counts what arrives, by first bytes.
struct SilentPort {
    Socket socket;
    NetAddress address;
    std::atomic<bool> stop{false};
    std::atomic<u64> datagrams{0};
    std::atomic<u64> manifestPackets{0};
    std::thread reader;

    SilentPort() {
        EXPECT_TRUE(socket.createDatagram());
        EXPECT_TRUE(socket.bind(loopback(0)));
        EXPECT_TRUE(socket.localAddress(&address));
        EXPECT_TRUE(socket.setNonBlocking(true));
        reader = std::thread([this] {
            u8 buffer[Socket::kMaxDatagramSize];
            while (!stop.load()) {
                if ((socket.poll(Socket::WaitFor_Read, 20) & Socket::WaitResult_Readable) == 0)
                    continue;
                NetAddress from;
                const i64 n = socket.recvFrom(buffer, &from);
                if (n <= 0)
                    continue;
                ++datagrams;
                if (n >= 2 && buffer[0] == ProtocolVersion &&
                    (buffer[1] & PacketTypeMask) == Packet_Manifest)
                    ++manifestPackets;
            }
        });
    }
    ~SilentPort() {
        stop = true;
        reader.join();
    }
};

// A relay between a sender and its receiver, counting the first byte of every datagram the
// sender's side sends, and apart those of the full-sized ones, which carry file blocks (pings
// and acks are far smaller): what the packets really were on the wire.
class Tap {
public:
    explicit Tap(const NetAddress& upstream)
        : mRelay(upstream, [this](const u8* data, i64 n) {
              std::lock_guard<std::mutex> lock(mMutex);
              ++mFirstBytes[data[0]];
              if (n >= kFullSize)
                  ++mFullFirstBytes[data[0]];
          }, nullptr) {}

    NetAddress address() const { return mRelay.address(); }
    static constexpr i64 kFullSize = 1000;

    std::map<u8, u64> firstBytes() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mFirstBytes;
    }
    std::map<u8, u64> fullFirstBytes() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mFullFirstBytes;
    }

private:
    mutable std::mutex mMutex;
    std::map<u8, u64> mFirstBytes;
    std::map<u8, u64> mFullFirstBytes;
    testtransfer::UdpRelay mRelay;  // last: its thread stops before the counts go
};

class QvSendTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return tmp.file(name); }

    qvtest::TempDir tmp;
};

// Each refused command line exits 2 with its one line, before anything is set up (no key is
// printed, nothing is sent).
TEST_F(QvSendTest, RefusesBadCommandLinesWithOneLine) {
    const std::string src = path("src");
    fs::create_directories(src);
    const std::string to = "127.0.0.1:9";
    ::unsetenv("QV_SEND_TEST_UNSET");
    const Identity receiver = makeIdentity();
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Row> rows = {
        {{}, "--to is required"},
        {{"--to", to, "--dest", "/d"}, "--source is required"},
        {{"--to", to, "--source", src}, "--dest is required"},
        {{"--to", "127.0.0.1", "--source", src, "--dest", "/d"}, "--to: not HOST:PORT"},
        {{"--to", "localhost:9", "--source", src, "--dest", "/d"}, "--to: not an IPv4 address"},
        {{"--to", "127.0.0.1:0", "--source", src, "--dest", "/d"}, "--to: port 0"},
        {{"--to", "127.0.0.1:65536", "--source", src, "--dest", "/d"}, "--to port: out of range"},
        {{"--to", "127.0.0.1:+9", "--source", src, "--dest", "/d"}, "--to port: not a number"},
        {{"--to", to, "--source", path("absent"), "--dest", "/d"}, "--source: not a directory"},
        {{"--to", to, "--source", src, "--dest", "/d", "--cipher", "rot13"}, "unknown cipher"},
        {{"--to", to, "--source", src, "--dest", "/d", "--part-files", "2"}, "0 or 1"},
        {{"--to", to, "--source", src, "--dest", "/d", "--split-size", "1000"},
         "a positive multiple of 256"},
        {{"--to", to, "--source", src, "--dest", "/d", "--split-size", "0"},
         "a positive multiple of 256"},
        {{"--to", to, "--source", src, "--dest", "/d", "--transfer-id", "0123456789ABCDEF"},
         "--transfer-id: not 32 lowercase hexadecimal digits"},
        {{"--to", to, "--source", src, "--dest", "/d", "--timeout-seconds", "0"},
         "must be at least 1"},
        {{"--to", to, "--source", src, "--dest", "/d", "--timeout-seconds", "-5"},
         "--timeout-seconds: not a number"},
        {{"--to", to, "--source", src, "--dest", "/d", "--checkpoint-seconds", "4294967296"},
         "--checkpoint-seconds: out of range"},
        {{"--to", to, "--source", src, "--dest", "/d", "--max-rate-kbps", "0"},
         "--max-rate-kbps: not a positive number"},
        {{"--to", to, "--source", src, "--dest", "/d", "--start-rate-kbps", "1e3"},
         "--start-rate-kbps: not a positive number"},
        {{"--to", to, "--source", src, "--dest", "/d", "--max-rate-kbps", "99999999999"},
         "--max-rate-kbps: above"},
        {{"--to", to, "--source", src, "--dest", "/d", "--log-level", "10"},
         "--log-level: out of range"},
        {{"--to", to, "--source", src, "--dest", "/d", "--bind", "0.0.0.0"},
         "--bind: not HOST:PORT"},
        {{"--to", to, "--source", src, "--dest", "/d", "--password-env", "QV_SEND_TEST_UNSET"},
         "environment variable \"QV_SEND_TEST_UNSET\" is not set"},
        {{"--to", to, "--source", src, "--dest", "/d", "--cipher", "aes128gcm", "--receiver-key",
          "not a key"},
         "--receiver-key: not a public key text"},
        {{"--to", to, "--source", src, "--dest", "/d", "--receiver-key", receiver.publicText},
         "--receiver-key needs a secure --cipher"},
        {{"--to", to, "--source", src, "--dest", "/d", "--frobnicate"},
         "unknown option --frobnicate"},
        {{"--to", to, "--source", src, "--dest", "/d", "--user"}, "missing value of --user"},
        {{"--to", to, "--to", to, "--source", src, "--source", src, "--source", src, "--dest",
          "/d"},
         "--source: given 3 times for 2 --to"},
        {{"--to", to, "--to", to, "--source", src, "--dest", "/d", "--transfer-id",
          "0123456789abcdef0123456789abcdef"},
         "--transfer-id needs a single --to"},
        {{"--to", to, "--source", src, "--dest", "/d", "--user", "a", "--user", "b"},
         "--user given twice"},
        {{"--to", to, "--source", src, "--dest", "/d", "stray"}, "unexpected argument \"stray\""},
        {{"--print-key"}, "--print-key needs --key-dir"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> argv = {qvSend()};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        const RunResult r = qvtest::runProgram(argv, "", 30);
        EXPECT_EQ(2, r.exitCode) << row.message << "\n" << r.out;
        EXPECT_EQ(0u, r.out.rfind("qv_send: ", 0)) << r.out;
        EXPECT_NE(std::string::npos, r.out.find(row.message)) << r.out;
        EXPECT_EQ(1, std::count(r.out.begin(), r.out.end(), '\n')) << r.out;
    }
}

// Nobody answers: the manifest still goes out, the run ends at its time-out with
// exit 3 and a "timeout" record, and the progress file showed it running.
TEST_F(QvSendTest, TimesOutAgainstASilentPortAfterSendingTheManifest) {
    makeTree(path("src"), 100000);
    const std::string transferId = "0123456789abcdef20000000000000a7";
    SilentPort silent;
    const RunResult r = qvtest::runProgram(
        {qvSend(), "--to", addressText(silent.address), "--source", path("src"), "--dest",
         path("dst"), "--transfer-id", transferId, "--timeout-seconds", "2", "--status-file",
         path("status.json"), "--progress-file", path("progress.json")},
        "", 60);
    EXPECT_EQ(3, r.exitCode) << r.out;
    const Record record(path("status.json"));
    ASSERT_TRUE(record.parsed()) << r.out;
    EXPECT_EQ("timeout", record.text("result"));
    EXPECT_FALSE(record.text("errorMessage").empty());
    EXPECT_EQ(transferId, record.text("transferId"));
    EXPECT_GE(record.real("elapsedSeconds"), 2.0);
    EXPECT_EQ("none", record.text("cipher"));
    EXPECT_EQ(0u, record.number("blocksAcked"));
    EXPECT_EQ(0u, record.number("packetsRecv"));
    EXPECT_GT(record.senderCounter("bytesSent"), 0u);
    EXPECT_GE(silent.manifestPackets.load(), 1u);
    // Standard output carried the same record and nothing else.
    EXPECT_NE(std::string::npos, r.out.find(qvtest::readFile(path("status.json")))) << r.out;
    EXPECT_FALSE(fs::exists(path("status.json.tmp")));

    const Record progress(path("progress.json"));
    ASSERT_TRUE(progress.parsed());
    EXPECT_EQ("running", progress.text("result"));
    EXPECT_EQ(transferId, progress.text("transferId"));
}

// The password rides in the manifest, and the engine refuses to send it over a plain socket:
// the run fails with the engine's text instead of sending it.
TEST_F(QvSendTest, PasswordOverAPlainSocketFailsTheTransfer) {
    makeTree(path("src"), 1000);
    SilentPort silent;
    ASSERT_EQ(0, ::setenv("QV_SEND_TEST_PASSWORD", "secret word", 1));
    const RunResult r = qvtest::runProgram(
        {qvSend(), "--to", addressText(silent.address), "--source", path("src"), "--dest",
         path("dst"), "--user", "someone", "--password-env", "QV_SEND_TEST_PASSWORD",
         "--timeout-seconds", "30", "--status-file", path("status.json")},
        "", 60);
    ::unsetenv("QV_SEND_TEST_PASSWORD");
    EXPECT_EQ(1, r.exitCode) << r.out;
    const Record record(path("status.json"));
    ASSERT_TRUE(record.parsed()) << r.out;
    EXPECT_EQ("error", record.text("result"));
    EXPECT_NE(std::string::npos,
              record.text("errorMessage").find("Credentials can only be sent over an encrypted "
                                               "connection."))
        << record.text("errorMessage");
    EXPECT_EQ(0u, silent.manifestPackets.load());
}

// The identity pair is made once in the key directory, owner-only, and used again: the key
// printed ahead of time is the one a run then presents.
TEST_F(QvSendTest, KeepsItsIdentityInTheKeyDirectory) {
    makeTree(path("src"), 1000);
    const RunResult printed =
        qvtest::runProgram({qvSend(), "--print-key", "--key-dir", path("keys")}, "", 60);
    EXPECT_EQ(0, printed.exitCode) << printed.out;
    const std::string key = printedPublicKey(printed.out);
    EXPECT_EQ(kPublicKeyTextLength, key.size()) << printed.out;

    SilentPort silent;
    const RunResult r = qvtest::runProgram(
        {qvSend(), "--to", addressText(silent.address), "--source", path("src"), "--dest",
         path("dst"), "--cipher", "aes128gcm", "--key-dir", path("keys"), "--timeout-seconds",
         "1"},
        "", 60);
    EXPECT_EQ(3, r.exitCode) << r.out;
    EXPECT_EQ(key, printedPublicKey(r.out));
    // The handshake went out (to nobody): the secure channel was in use.
    EXPECT_GT(silent.datagrams.load(), 0u);
    EXPECT_EQ(0u, silent.manifestPackets.load());
    EXPECT_EQ(key + "\n", qvtest::readFile(path("keys/qv_send.pub")));
    struct stat st {};
    ASSERT_EQ(0, ::stat(path("keys/qv_send.key").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
}

struct CipherCase {
    const char* option;
    bool secure;
    u8 dataType;  // first byte of every packet of file blocks
};

// Test names and failure lines show the option, not the record's bytes.
void PrintTo(const CipherCase& c, std::ostream* out) { *out << c.option; }

class QvSendCipherTest : public QvSendTest, public ::testing::WithParamInterface<CipherCase> {};

INSTANTIATE_TEST_SUITE_P(
    Channel, QvSendCipherTest,
    ::testing::Values(CipherCase{"none", false, ProtocolVersion},
                      CipherCase{"aes128gcm", true, DatagramSecureDataFirst + 0},
                      CipherCase{"aes256gcm", true, DatagramSecureDataFirst + 1},
                      CipherCase{"unencrypted", true, DatagramSecureDataFirst + 2}),
    [](const auto& info) { return std::string(info.param.option); });

// A whole transfer to a scripted receiver through a relay: it completes, the file's bytes
// arrive, the receiver saw this run's key, and every file block on the wire travels under the
// cipher the option names, which is also what the record says.
TEST_P(QvSendCipherTest, DataPacketsCarryTheNamedCipher) {
    const CipherCase& c = GetParam();
    const Tree tree = makeTree(path("src"), 300000);
    const Identity server = makeIdentity();
    UdpReceiver::Options o;
    o.secure = c.secure;
    o.privateKeyText = server.privateText;
    o.publicKeyText = server.publicText;
    UdpReceiver receiver(o);
    receiver.setSessionSetup([](ScriptedReceiver& r) { r.setAckInterval(20000); });
    ASSERT_TRUE(receiver.start()) << receiver.error();
    Tap tap(receiver.address());

    std::vector<std::string> argv = {qvSend(), "--to", addressText(tap.address()), "--source",
                                     tree.root, "--dest", path("dst"), "--cipher", c.option,
                                     "--timeout-seconds", "60", "--status-file",
                                     path("status.json")};
    if (c.secure)
        argv.insert(argv.end(), {"--receiver-key", server.publicText});
    const RunResult r = qvtest::runProgram(argv, "", 120);
    receiver.stop();
    ASSERT_EQ(0, r.exitCode) << r.out;
    const Record record(path("status.json"));
    ASSERT_TRUE(record.parsed()) << r.out;
    EXPECT_EQ("complete", record.text("result"));
    EXPECT_EQ(c.option, record.text("cipher"));
    EXPECT_EQ(tree.data.size(), record.number("sourceBytes"));
    EXPECT_EQ(record.number("totalBlocks"), record.number("blocksAcked"));
    EXPECT_EQ(0u, record.senderCounter("sendErrors"));

    std::vector<std::string> delivered;
    for (const u16 session : receiver.sessionIds())
        ASSERT_TRUE(receiver.withSession(session, [&](ScriptedReceiver& s) {
            if (s.dataSize() > 0)
                delivered.emplace_back(s.fileData().begin(), s.fileData().end());
        }));
    ASSERT_EQ(1u, delivered.size());
    EXPECT_TRUE(delivered[0] == tree.data);
    if (c.secure) {
        EXPECT_EQ(printedPublicKey(r.out), receiver.lastPeerKeyText());
    }

    // Nothing travels beside the channel, and every file block goes under the named cipher.
    for (const auto& [first, count] : tap.firstBytes())
        EXPECT_EQ(c.secure, hasSecureMark(first)) << int(first) << " x" << count;
    u64 dataPackets = 0;
    for (const auto& [first, count] : tap.fullFirstBytes()) {
        EXPECT_EQ(c.dataType, first) << count;
        dataPackets += count;
    }
    // 300,000 bytes take more than 250 packets of at most 1,200 bytes.
    EXPECT_GT(dataPackets, 250u);
}

} // namespace
} // namespace vq
