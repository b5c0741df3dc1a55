// The relay server's side of the hello: vq::RelayServer::openHello, which checks a client's
// 28-byte hello and opens the UDP socket it asks for. The socket steps go to a recording
// opener instead of the system, so no port is bound and no descriptor is opened.
//
// Input: the 28-byte hello (missing bytes read as 0), then one byte saying which socket step
// the system refuses: bit 0 bind, bit 1 the buffer sizes, bit 2 non-blocking, bit 3 connect.
//
// Invariants: no bind below port 1024 (0 = any is allowed); no buffer request above 64 MiB,
// and every request is the hello's size cut to 64 MiB; a refused hello (wrong type, low port)
// makes no socket step at all; the steps run in order and stop at the first refusal; the
// result and the one counter it bumps agree with a plain reading of the hello.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "server/net/relayclient.h"
#include "server/net/relayserver.h"

namespace {

constexpr u32 kCap = vq::RelayServer::kMaxHelloBufferSize;

enum Step : u8 { Step_Bind, Step_Buffers, Step_NonBlocking, Step_Connect };

class RecordingOpener final : public vq::RelayServer::UdpOpener {
public:
    explicit RecordingOpener(u8 refusals) : mRefusals(refusals) {}

    bool bind(const vq::NetAddress& address) override {
        bound = address;
        return record(Step_Bind);
    }
    bool setBufferSizes(u32 receiveBytes, u32 sendBytes) override {
        QV_FUZZ_CHECK(receiveBytes <= kCap && sendBytes <= kCap);
        requestedRecv = receiveBytes;
        requestedSend = sendBytes;
        return record(Step_Buffers);
    }
    bool setNonBlocking() override { return record(Step_NonBlocking); }
    bool connect(const vq::NetAddress& to) override {
        peer = to;
        return record(Step_Connect);
    }

    std::vector<Step> steps;
    vq::NetAddress bound;
    vq::NetAddress peer;
    u32 requestedRecv = 0;
    u32 requestedSend = 0;

private:
    bool record(Step step) {
        steps.push_back(step);
        return (mRefusals & (1u << step)) == 0;
    }
    u8 mRefusals;
};

struct Snapshot {
    u64 badType, lowPort, capped, openFailures;
    explicit Snapshot(const vq::RelayServerCounters& c)
        : badType(c.badHelloType.load()), lowPort(c.lowPortRefused.load()),
          capped(c.buffersCapped.load()), openFailures(c.udpOpenFailures.load()) {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::fuzzInit();
    static vq::RelayServer server;

    u8 frame[vq::RELAY_HELLO_SIZE] = {};
    std::memcpy(frame, data, size < sizeof frame ? size : sizeof frame);
    const u8 refusals = size > sizeof frame ? data[sizeof frame] : 0;
    const vq::RelayHello hello = vq::decodeRelayHello(frame);

    RecordingOpener udp(refusals);
    vq::NetAddress peer(1, 1);
    const Snapshot before(server.counters());
    const vq::RelayHelloResult result = server.openHello(frame, udp, &peer);
    const Snapshot after(server.counters());

    // What a plain reading of the hello says.
    const bool wrongType = frame[0] != vq::RELAY_FRAME_HELLO;
    const bool lowPort = !wrongType && hello.bindPort != 0 && hello.bindPort < 1024;
    const bool capped = hello.recvBufferSize > kCap || hello.sendBufferSize > kCap;
    std::vector<Step> wanted = {Step_Bind, Step_Buffers, Step_NonBlocking};
    if (hello.peerAddress != 0)
        wanted.push_back(Step_Connect);
    // Cut after the first refused step.
    bool allGranted = true;
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (refusals & (1u << wanted[i])) {
            wanted.resize(i + 1);
            allGranted = false;
            break;
        }
    }
    const bool opens = !wrongType && !lowPort;

    QV_FUZZ_CHECK(after.badType - before.badType == (wrongType ? 1u : 0u));
    QV_FUZZ_CHECK(after.lowPort - before.lowPort == (lowPort ? 1u : 0u));
    QV_FUZZ_CHECK(after.capped - before.capped == (opens && capped ? 1u : 0u));
    QV_FUZZ_CHECK(after.openFailures - before.openFailures == (opens && !allGranted ? 1u : 0u));

    if (!opens) {
        QV_FUZZ_CHECK(result == (wrongType ? vq::RelayHello_WrongType : vq::RelayHello_LowPort));
        QV_FUZZ_CHECK(udp.steps.empty());
        QV_FUZZ_CHECK(!peer.isValid());
        return 0;
    }
    QV_FUZZ_CHECK(result == (allGranted ? vq::RelayHello_Opened : vq::RelayHello_OpenFailed));
    QV_FUZZ_CHECK(udp.steps == wanted);
    QV_FUZZ_CHECK(udp.bound.isValid() && udp.bound.ipv4() == hello.bindAddress &&
                  udp.bound.port() == hello.bindPort);
    QV_FUZZ_CHECK(udp.bound.port() == 0 || udp.bound.port() >= 1024);
    if (udp.steps.size() > Step_Buffers) {
        QV_FUZZ_CHECK(udp.requestedRecv == std::min(hello.recvBufferSize, kCap));
        QV_FUZZ_CHECK(udp.requestedSend == std::min(hello.sendBufferSize, kCap));
    }
    if (udp.steps.size() > Step_Connect)
        QV_FUZZ_CHECK(udp.peer.ipv4() == hello.peerAddress && udp.peer.port() == hello.peerPort);
    if (result == vq::RelayHello_Opened) {
        if (hello.peerAddress != 0) {
            QV_FUZZ_CHECK(peer.isValid() && peer.ipv4() == hello.peerAddress &&
                          peer.port() == hello.peerPort);
        } else {
            QV_FUZZ_CHECK(!peer.isValid());
        }
    }
    return 0;
}
