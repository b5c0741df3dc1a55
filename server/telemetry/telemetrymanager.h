// vq::RemoteTelemetryManager: the telemetry manager that reports to an endpoint. Producers post
// entries through TelemetryManager::sManager; the "telemetry" thread packs them (telemetrypacket.h)
// into packets, announces itself once per connection with the "startTelemetry" request in an
// "LS" frame and then writes the packets raw on that connection.
//
// Best effort: a packet that cannot be sent is dropped, an entry that does not fit is dropped,
// nothing is stored. While the endpoint is unreachable a connection is tried at most once per
// 5 minutes. The endpoint's certificate is checked like any API server's (the system store,
// which honours SSL_CERT_FILE); one that fails the check never sees the announcement.
//
// Memory is fixed at construction: a ring of 16 packet buffers and one scratch buffer, reused
// for the whole run. Threads: postEntry from any thread; start, stop and destruction from the
// owner's; everything else (buffers, indices, batch state, the connection) belongs to the
// "telemetry" thread alone.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <string>

#include "apiserver/src/apiclient.h"
#include "arch/alarm.h"
#include "arch/messagequeue.h"
#include "arch/thread.h"
#include "arch/types.h"
#include "server/events/telemetry.h"
#include "server/telemetry/telemetrypacket.h"

namespace vq {

class RemoteTelemetryManager final : public TelemetryManager {
public:
    static constexpr u32 kRevision = 118908;
    static constexpr u32 kRingPackets = 16;
    static constexpr u32 kStopEvent = 0x4CB020DF;
    static constexpr u32 kTickEvent = 0x7FA7F973;
    static constexpr u32 kTickPeriodMs = 900000;
    static constexpr u64 kBatchMaxAgeMicros = 1800000000ull;
    static constexpr u64 kRetryMicros = 300000000ull;
    // The endpoint answers one request; anything larger is not an answer we want.
    static constexpr u64 kMaxResponseBytes = 1024 * 1024;

    // What the manager did, for status and tests; read from any thread.
    struct Counters {
        std::atomic<u64> entriesPacked{0};
        std::atomic<u64> entriesDropped{0};     // too big, or every packet still unsent
        std::atomic<u64> connectAttempts{0};
        std::atomic<u64> announcements{0};      // "startTelemetry" answered with success
        std::atomic<u64> packetsSent{0};
        std::atomic<u64> packetsDropped{0};
    };

    // The server's manager: none when disabled or when no endpoint host is named (empty).
    [[nodiscard]] static std::unique_ptr<RemoteTelemetryManager> create(
        bool disabled, const std::string& host, u16 port, bool immediate);

    RemoteTelemetryManager(const std::string& host, u16 port, bool fullServer);
    // Stops the thread when it runs.
    ~RemoteTelemetryManager() override;

    [[nodiscard]] bool start(const u8 serverUid[kServerUidBytes]) override;
    [[nodiscard]] bool stop() override;
    void postEntry(TelemetryEntry&& entry) override { mEntries.push(std::move(entry)); }
    // An entry of the current wall-clock time with this id and no fields.
    void postEvent(u32 eventId);

    const std::string& host() const { return mHost; }
    u16 port() const { return mPort; }
    const Counters& counters() const { return mCounters; }

private:
    int run();
    // False once the stop event was packed.
    bool packEntry(const TelemetryEntry& entry);
    void addToBatch(u64 time, bool batchingAllowed);
    void closeBatch();
    void sendClosedPackets();
    bool ensureConnected();
    bool announce();

    std::string mHost;
    u16 mPort;
    u32 mRevision = kRevision;
    bool mFullServer;
    std::string mServerUidText;
    u64 mStartTime;
    w4::Thread mThread;
    u32 mAlarmId = w4::INVALID_ALARM_ID;
    w4::MessageQueue<TelemetryEntry> mEntries;
    u64 mSendIndex = 0;
    u64 mFillIndex = 0;
    bool mBatchOpen = false;
    u64 mBatchStart = 0;
    i32 mClosedCount = 0;
    std::unique_ptr<TelemetryBuffer[]> mRing;
    TelemetryBuffer mScratch;
    quorvelle::APIClient mClient;
    u64 mLastConnectionTime;
    Counters mCounters;
};

} // namespace vq
