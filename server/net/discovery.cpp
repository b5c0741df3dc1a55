/*
 * Builds and handles the discovery and hello datagrams. Arriving packets only update two tables
 * under mLock; other threads pick the results up later. lookForId registers an id and waitForId
 * polls it until a source address appears, so a discovery packet that comes before the first look
 * is ignored. Hellos queue up by source until sendPendingHellos takes the whole queue and answers
 * it.
 */
#include "server/net/discovery.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "arch/clock.h"
#include "server/net/protocol.h"
#include "server/net/qorsocket.h"

namespace vq {

// One marker byte, nine letters and six more characters fill the 16 bytes exactly, with no
// terminating zero, so these are compared and copied by size and not as strings.
const u8 HELLO_TEXT[HELLO_TEXT_SIZE] = {DatagramDiscoveryByte, 'Q', 'u', 'o', 'r', 'v', 'e', 'l',
                                        'l', 'e', ' ', 'H', 'e', 'l', 'l', 'o'};
const u8 HELLO_REPLY_TEXT[HELLO_TEXT_SIZE] = {DatagramDiscoveryByte, 'Q', 'u', 'o', 'r', 'v',
                                              'e', 'l', 'l', 'e', ' ', 'H', 'e', 'r', 'e', '!'};

void writeDiscoveryPacket(u8* out, u64 id) {
    storeLe64(out, DISCOVERY_MAGIC);
    storeLe64(out + 8, id);
}

void writeHelloPacket(u8* out, const u8 payload[HELLO_PAYLOAD_SIZE], bool reply) {
    std::memcpy(out, reply ? HELLO_REPLY_TEXT : HELLO_TEXT, HELLO_TEXT_SIZE);
    std::memcpy(out + HELLO_TEXT_SIZE, payload, HELLO_PAYLOAD_SIZE);
}

void DiscoveryManager::onPacket(const NetAddress& source, const u8* data, u64 length, u32 mode) {
    if (length == DISCOVERY_PACKET_SIZE && (mode & Mode_Discovery) &&
        loadLe64(data) == DISCOVERY_MAGIC) {
        const u64 id = loadLe64(data + 8);
        w4::MutexLock lock(mLock);
        auto found = mDiscovered.find(id);
        // Only a registered id is filled in, so unasked packets cannot grow the table. A repeated
        // packet replaces the source.
        if (found != mDiscovered.end())
            found->second = source;
        return;
    }
    // Only the request text matches here. A hello reply is ignored, so two receivers cannot keep
    // answering each other.
    if (length == HELLO_PACKET_SIZE && (mode & Mode_Hello) &&
        std::memcmp(data, HELLO_TEXT, HELLO_TEXT_SIZE) == 0) {
        HelloPayload payload;
        std::memcpy(payload.data(), data + HELLO_TEXT_SIZE, HELLO_PAYLOAD_SIZE);
        w4::MutexLock lock(mLock);
        auto found = mPendingHellos.find(source);
        // A source holds one entry, and its newest payload wins even when the queue is full; at
        // 1024 entries only new sources are dropped.
        if (found != mPendingHellos.end())
            found->second = payload;
        else if (mPendingHellos.size() < kMaxPendingHellos)
            mPendingHellos.emplace(source, payload);
    }
}

Response DiscoveryManager::sendDiscoveryPacket(u64 id, const NetAddress& destination,
                                               QorSocket& socket, bool* sent) {
    u8 packet[DISCOVERY_PACKET_SIZE];
    writeDiscoveryPacket(packet, id);
    // The base class's send: discovery never goes through a secure channel.
    const i64 result = socket.QorSocket::sendTo(packet, sizeof packet, destination);
    // A short count is a failure just like a negative result.
    const bool ok = result == static_cast<i64>(sizeof packet);
    if (sent)
        *sent = ok;
    if (!ok)
        return Response("Failed to send discovery packet", ErrorType_OperationFailed);
    return Response();
}

DiscoveryManager::Look DiscoveryManager::lookForId(u64 id, u64 startMicros, u64 timeoutMicros,
                                                   NetAddress* out) {
    w4::MutexLock lock(mLock);
    auto found = mDiscovered.find(id);
    if (found == mDiscovered.end()) {
        // The unset address marks the id as awaited. This look never times out: with a timeout of
        // 0 the second look is the first that can.
        mDiscovered.emplace(id, NetAddress());
        return Look_Waiting;
    }
    // Tested before the time, so a packet that came late but before this look still counts.
    if (found->second.isValid()) {
        if (out)
            *out = found->second;
        return Look_Found;
    }
    const u64 now = w4::monotonicMicros();
    // A start later than now gives 0; the unsigned difference would wrap to a huge value and time
    // out at once.
    const u64 elapsed = now > startMicros ? now - startMicros : 0;
    if (elapsed <= timeoutMicros)
        return Look_Waiting;
    mDiscovered.erase(found);
    return Look_TimedOut;
}

RequestHandlerResult DiscoveryManager::waitForId(u64 id, u64 startMicros, u64 timeoutMicros,
                                                 NetAddress* out,
                                                 const std::atomic<bool>* terminate) {
    for (;;) {
        // A wait may be hours long and holds its connection's only request thread, which the
        // connection's close joins.
        if (terminate != nullptr && terminate->load()) {
            // Without this the id would stay registered with nobody waiting for it.
            forget(id);
            return RequestHandlerResult("Operation canceled", ErrorType_OperationFailed);
        }
        const Look look = lookForId(id, startMicros, timeoutMicros, out);
        if (look == Look_Found)
            return RequestHandlerResult();
        if (look == Look_TimedOut) {
            char message[96];
            std::snprintf(message, sizeof message, "Discover id not received within %.2f seconds",
                          static_cast<double>(timeoutMicros) / 1e6);
            return RequestHandlerResult(message, ErrorType_OperationFailed);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMs));
    }
}

void DiscoveryManager::forget(u64 id) {
    w4::MutexLock lock(mLock);
    mDiscovered.erase(id);
}

bool DiscoveryManager::isAwaited(u64 id) {
    w4::MutexLock lock(mLock);
    auto found = mDiscovered.find(id);
    return found != mDiscovered.end() && !found->second.isValid();
}

size_t DiscoveryManager::pendingHelloCount() {
    w4::MutexLock lock(mLock);
    return mPendingHellos.size();
}

void DiscoveryManager::sendPendingHellos(QorSocket& socket) {
    std::map<NetAddress, HelloPayload> pending;
    {
        w4::MutexLock lock(mLock);
        const u64 now = w4::monotonicMicros();
        // Zero means no pass has run yet. After a pass at 10 s, hellos stay queued until 12 s; an
        // empty queue does not restart the interval.
        if (mPendingHellos.empty() ||
            (mLastHelloReply != 0 && now - mLastHelloReply < kHelloReplyIntervalMicros))
            return;
        // The swap empties the shared queue, so sending needs no lock and new hellos collect for
        // the next pass.
        pending.swap(mPendingHellos);
        mLastHelloReply = now;
    }
    u8 reply[HELLO_PACKET_SIZE];
    for (const auto& [address, payload] : pending) {
        writeHelloPacket(reply, payload.data(), true);
        // A reply lost on the way is the same as one the system refused: the prober asks again.
        (void)socket.QorSocket::sendTo(reply, sizeof reply, address);
    }
}

} // namespace vq
