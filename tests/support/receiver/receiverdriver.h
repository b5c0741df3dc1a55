// vq::testreceiver::ReceiverDriver: the receiver engine of the end-to-end tests, reduced to one
// receive port on end B of an in-memory link. It keeps the sources and the sessions the way
// the engine does (sources by address, sessions by session id and source), puts every
// datagram through the real PacketCheck, and answers through a LinkReplySender. It owns the
// file writer with its pool, the lifetime manager, the "recv proc" processor, receiver RPC and
// the path locks the sessions are given.
//
// One pass (pass) is the engine's loop pass without the wait: sessions' time-outs (removing at
// -2 and the sender-deleted ones), the writer's completions, the receive burst (everything
// waiting on the link), the writer's push and completions, the sources' ping responses and
// announced states, then every session's tick and its due error packet. Time comes from the
// caller (a PipeClock in the tests); the driver never sleeps.
//
// What the engine proper takes over, and this driver only plays:
//   - the receive loop: the socket, its wait and burst limits, the request queue, rate shares
//     and limits (hasRecvRateLimit answers false), the secure channel (setSender says how the
//     datagrams came), telemetry;
//   - pre-emption: preemptOthers follows the engine's rules on this table;
//   - persistence: the finished-transfer table lives in memory and is never saved;
//   - the per-file write-error and read-error acknowledgement packets, which it does not send.
//
// One thread, the test's, except what the writer's pool, the lifetime manager and "recv proc"
// run; the destructor stops them before it frees the sessions.
#pragma once

#include <atomic>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "arch/netaddress.h"
#include "arch/types.h"
#include "server/destinations/destinationmanager.h"
#include "server/framework/requestprocessor.h"
#include "server/net/netcounters.h"
#include "server/net/packetcheck.h"
#include "server/receiver/pathlocks.h"
#include "server/receiver/receiverstaging.h"
#include "server/receiverengine/receiverfilewriter.h"
#include "server/receiverengine/receiverlifetimemanager.h"
#include "server/receiverengine/receiverrpc.h"
#include "server/receiverengine/receiversource.h"
#include "server/receiverengine/receivertransfer.h"
#include "support/datagrampair.h"
#include "support/receiver/linkreplysender.h"

namespace vq::testreceiver {

class ReceiverDriver final : public ReceiverSessionTable,
                             public PacketSourceLimits,
                             public PacketReplySender,
                             public ProcessedBytesSink {
public:
    struct Settings {
        u16 port = 8886;
        u64 instanceId = 0x5EC0DD0001ull;
        // The lifetime manager's persistent state directory; empty keeps the lists in memory.
        std::string stateDirectory;
        std::string stagingRoot;  // required: the staging registry's root
        u32 writerThreads = 2;
        u64 writerLines = 64;     // 1 MiB cache lines
        bool authenticationRequired = false;
        // False: sessions answer only packets and ticks, as older receivers do.
        bool actsOnEndedWork = true;
        // Manifest jobs wait behind a gate until releaseManifestJobs.
        bool holdManifestJobs = false;
        // The local-token pair the credential check accepts (the server's own account).
        bool localToken = false;
        std::string localUser;
        std::string localPassword;
    };

    struct Counters {
        u64 passes = 0;
        u64 datagrams = 0;
        u64 checkResults[8] = {};  // by PacketCheckResult
        u64 sessionsOpened = 0;
        u64 sessionsReplaced = 0;
        u64 sessionsRemoved = 0;   // by time-out or the sender's "deleted"
        u64 sessionsCompleted = 0;
        u64 sessionsPreempted = 0;
        u64 errorPackets = 0;      // sessions' pending errors sent
    };

    // Sessions ordered as the engine orders them: session id, then IPv4 address, then port.
    struct SessionKey {
        u16 sessionId = 0;
        u32 ipv4 = 0;
        u16 port = 0;
        bool operator<(const SessionKey& o) const {
            if (sessionId != o.sessionId)
                return sessionId < o.sessionId;
            if (ipv4 != o.ipv4)
                return ipv4 < o.ipv4;
            return port < o.port;
        }
    };
    using SessionTable = std::map<SessionKey, std::unique_ptr<ReceiverTransfer>>;

    // Starts the writer, the processors and the lifetime manager; failures are test failures.
    ReceiverDriver(qvtest::DatagramPair& link, const Settings& settings);
    ~ReceiverDriver() override;
    ReceiverDriver(const ReceiverDriver&) = delete;
    ReceiverDriver& operator=(const ReceiverDriver&) = delete;

    // Where the datagrams on the link come from and how they travelled; the link itself
    // carries bytes only. A sender restarting comes back on another port.
    void setSender(const NetAddress& address, const PacketOrigin& origin = {});

    // One pass of the receive loop at `now` (monotonic microseconds).
    void pass(u64 now);
    // With Settings::holdManifestJobs: lets the held manifest jobs (and later ones) run.
    void releaseManifestJobs();
    // Wake-ups the workers asked of the engine (manifest jobs, file creation, flushes); any
    // thread.
    u64 wakes() const { return mWakes.load(); }
    // The shortest wait the last pass's time-outs asked for, in ms; -1 none.
    i32 nextWakeMs() const { return mNextWakeMs; }

    const SessionTable& sessions() const { return mSessions; }
    // A session a newer one of its transfer took over; it fails after its silence and is
    // then left to expire.
    bool wasPreempted(const ReceiverTransfer& session) const {
        return mPreempted.count(&session) != 0;
    }
    // The only session, or null when there is none or more than one.
    ReceiverTransfer* soleSession() const;
    ReceiverSource* source(const NetAddress& address) const;
    const std::map<std::string, ReceiverTransfer::TransferInfo>& finishedTransfers() const {
        return mFinished;
    }
    const Counters& counters() const { return mCounters; }
    NetCounters& netCounters() { return mNetCounters; }
    ReceiverFileWriter& writer() { return mWriter; }
    ReceiverLifetimeManager& lifetime() { return mLifetime; }
    LinkReplySender& replies() { return mReplies; }
    const Settings& settings() const { return mSettings; }

    // --- ReceiverSessionTable, PacketSourceLimits, PacketReplySender. ----------------------
    ReceiverSession* findSession(u16 sessionId, const NetAddress& source) override;
    ReceiverSession* openSession(const PacketHeader& header, const NetAddress& source,
                                 u32 manifestStreamSize) override;
    ReceiverSession* replaceSession(ReceiverSession& old, const PacketHeader& header,
                                    const NetAddress& source, u32 manifestStreamSize) override;
    bool preemptOthers(ReceiverSession& session, const NetAddress& source) override;
    void onErrorDue(ReceiverSession& session, const NetAddress& source) override;
    void onComplete(ReceiverSession& session, const NetAddress& source) override;
    void onPing(const NetAddress& source, const u8* payload, u32 payloadLength,
                const PingListView& body, const PacketOrigin& origin) override;
    bool hasRecvRateLimit(const NetAddress&) const override { return false; }
    void sendErrorPacket(const u8* data, u32 length, const NetAddress& destination) override;
    // --- ProcessedBytesSink: the writer's completions, applied to the sources. -------------
    void onProcessedBytes(u64 sourceKey, u64 bytes, u32 value, u64 startMicros,
                          u64 nowMicros) override;

private:
    static SessionKey keyOf(u16 sessionId, const NetAddress& address);
    ReceiverSource& findOrCreateSource(const NetAddress& address);
    SessionTable::iterator findEntry(const ReceiverSession& session);
    void receiveBurst();
    void takeDatagram(const u8* data, u32 length);
    void applySenderStates(ReceiverSource& source);
    // The session's recorded error as an error packet, when one is pending.
    void sendPendingError(ReceiverTransfer& session);

    const Settings mSettings;
    qvtest::DatagramPair& mLink;
    NetCounters mNetCounters;
    LinkReplySender mReplies;
    ReceiverStaging mStaging;
    DestinationManager mDestinations{0x77, nullptr, nullptr};
    FileLockTable mLocks;
    // Sessions go before these (the file writer, the lifetime manager, their sources).
    std::atomic<u64> mWakes{0};  // before the workers that call it, so it outlives them
    ReceiverFileWriter mWriter;
    ReceiverLifetimeManager mLifetime;
    RequestProcessor mManifestProcessor{true};
    boost::intrusive_ptr<RequestGate> mManifestGate;
    ReceiverRPC mRpc;
    std::map<u64, std::unique_ptr<ReceiverSource>> mSources;  // by NetAddress::rawBits
    SessionTable mSessions;
    std::map<std::string, ReceiverTransfer::TransferInfo> mFinished;
    ReceiverTransferContext mContext;
    PacketCheck mCheck;

    NetAddress mSender;
    std::set<const ReceiverTransfer*> mPreempted;
    PacketOrigin mOrigin;
    std::string mPeerKey;  // what mOrigin.peerKey views
    u64 mNow = 0;
    i32 mNextWakeMs = -1;
    u8 mServerUid[ServerUidBytes] = {0x51, 0x56, 0x54, 0x45, 0x53, 0x54,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
    std::vector<u8> mPacket;
    u8 mError[MaxTransferDatagramSize];
    Counters mCounters;
};

} // namespace vq::testreceiver
