// vq::testreceiver::PipeSender: the sending engine of the end-to-end receiver tests, reduced to
// the sub-transfers of one transfer (its sets, then its completion manifest when it has one)
// on end A of an in-memory link, one after the other: each step sends within a budget, then
// takes the answers of its session; a session the transfer must close is restarted under the
// next session id, and so is the next sub-transfer, as the engine does. It counts the file
// blocks it puts on the link.
//
// Does not own the link or the file mapper; one thread.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "arch/types.h"
#include "server/files/filemapper.h"
#include "server/manifests/manifestpair.h"
#include "server/sender/sendertransfer.h"
#include "server/users/user.h"
#include "support/datagrampair.h"
#include "support/transfer/pairdatagramsender.h"

namespace vq::testreceiver {

class PipeSender {
public:
    struct Counters {
        u64 steps = 0;
        u64 fileBlocksSent = 0;     // block records of file data packets, repeats included
        u64 manifestPackets = 0;
        u64 answersTaken = 0;
        u64 staleAnswers = 0;       // for a session the sender has closed
        u64 closedSessions = 0;
        u64 busyAcks = 0;
        u64 failedSends = 0;
    };

    // flags: SenderTransfer's transfer flags; checkpointSeconds 0 asks for none. An empty
    // completion pair is left out.
    PipeSender(qvtest::DatagramPair& link, FileMapper& mapper, const std::vector<ManifestPair>& sets,
               const ManifestPair& completion, const User::Ptr& user, u32 flags,
               u32 checkpointSeconds);
    PipeSender(const PipeSender&) = delete;
    PipeSender& operator=(const PipeSender&) = delete;

    // Starts the current sub-transfer (or starts it again, keeping what the receiver
    // acknowledged) under a new session id.
    void begin();
    // One engine step at the clock's present time.
    void step();

    // The sub-transfer under way (the last one once all are done).
    SenderTransfer& transfer() { return *mTransfers[mCurrent]; }
    const SenderTransfer& transfer() const { return *mTransfers[mCurrent]; }
    SenderTransfer& subTransfer(size_t i) { return *mTransfers[i]; }
    size_t subTransferCount() const { return mTransfers.size(); }
    size_t currentIndex() const { return mCurrent; }
    // Every sub-transfer complete, or one failed.
    bool finished() const;
    bool failed() const;
    u16 sessionId() const { return mSession; }
    const Counters& counters() const { return mCounters; }
    // The distinct file blocks sent since the last begin() (sessions the sender closed and
    // later sub-transfers included).
    const std::set<u32>& fileBlocksSinceBegin() const { return mBlocksSinceBegin; }

    u32 budget = 64 * 1024;
    // The round trip each step is given: 1000 ms makes the waits a second long, as in senders
    // that check once a second whatever the path.
    float roundTripMs = 20.0f;

private:
    void startSession();
    void noteSent(const u8* data, u32 length);

    qvtest::DatagramPair& mLink;
    testtransfer::PairDatagramSender mSocket;
    std::vector<std::unique_ptr<SenderTransfer>> mTransfers;
    size_t mCurrent = 0;
    u16 mSession = 0;
    Counters mCounters;
    std::set<u32> mBlocksSinceBegin;
    std::vector<u8> mPacket;
};

} // namespace vq::testreceiver
