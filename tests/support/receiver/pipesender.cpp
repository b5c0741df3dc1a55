/*
 * Runs a list of sub-transfers to completion over one end of an in-memory link. Each step moves to
 * the next sub-transfer if the current one is complete, sends within the budget, then drains the
 * link for answers to the present session id. What goes out is counted separately: the socket's
 * send hook parses each datagram as it leaves. The first failed sub-transfer ends the run, since
 * finished() then holds and step() does nothing more.
 */
#include "support/receiver/pipesender.h"

#include "arch/byteorder.h"
#include "server/net/protocol.h"

namespace vq::testreceiver {

namespace {
constexpr u64 kTimeBase = 999000000000ull;
}

PipeSender::PipeSender(qvtest::DatagramPair& link, FileMapper& mapper,
                       const std::vector<ManifestPair>& sets, const ManifestPair& completion,
                       const User::Ptr& user, u32 flags, u32 checkpointSeconds)
    : mLink(link), mSocket(link, qvtest::DatagramPair::A) {
    for (const ManifestPair& pair : sets)
        mTransfers.push_back(std::make_unique<SenderTransfer>(&mapper, nullptr, pair, flags,
                                                              checkpointSeconds, 0, user));
    if (!completion.read.empty())
        mTransfers.push_back(std::make_unique<SenderTransfer>(&mapper, nullptr, completion,
                                                              flags, checkpointSeconds, 0, user));
    mSocket.onSend = [this](const u8* data, u32 length) { noteSent(data, length); };
}

bool PipeSender::failed() const {
    for (const auto& t : mTransfers)
        if (t->state() == SenderTransfer::State_Error)
            return true;
    return false;
}

bool PipeSender::finished() const {
    if (failed())
        return true;
    for (const auto& t : mTransfers)
        if (t->state() != SenderTransfer::State_Complete)
            return false;
    return true;
}

void PipeSender::begin() {
    mBlocksSinceBegin.clear();
    startSession();
}

void PipeSender::startSession() {
    transfer().restart();
    // The id changes before sending starts, so answers to the earlier session no longer match in
    // step().
    ++mSession;
    transfer().beginSending(w4::monotonicMicros());
}

void PipeSender::noteSent(const u8* data, u32 length) {
    if (length < PacketHeaderSize)
        return;
    const u8 type = data[1] & PacketTypeMask;
    if (type == Packet_Manifest) {
        ++mCounters.manifestPackets;
        return;
    }
    if (type != Packet_FileBlock)
        return;
    const SenderTransfer::StreamData& files = transfer().fileStreamData();
    const u64 streamSize = files.stream ? files.stream->size() : 0;
    BlockEntryReader reader(data + PacketHeaderSize, length - PacketHeaderSize, streamSize);
    // Repeats raise the counter but not the set: block 7 sent twice adds 2 to fileBlocksSent and
    // one entry to mBlocksSinceBegin. Reading stops at the first record that is not Ok.
    while (reader.next() == BlockEntryReader::Status_Ok) {
        ++mCounters.fileBlocksSent;
        mBlocksSinceBegin.insert(reader.blockNumber());
    }
}

void PipeSender::step() {
    ++mCounters.steps;
    if (finished())
        return;
    if (transfer().state() == SenderTransfer::State_Complete) {
        // Stays in range: had the last sub-transfer been complete with none failed, finished()
        // would have returned above.
        ++mCurrent;
        startSession();
    }
    SenderTransfer& t = transfer();
    if (t.state() == SenderTransfer::State_Init)
        t.beginSending(w4::monotonicMicros());
    const SenderTransfer::SendResult r =
        t.send(mSocket, "", mSession, kTimeBase, budget, roundTripMs,
               mCurrent + 1 == mTransfers.size());
    if (r.sendResult != 0)
        ++mCounters.failedSends;
    while (mLink.receive(qvtest::DatagramPair::A, &mPacket)) {
        // The length test comes first because the session id is read from bytes 2 and 3.
        if (mPacket.size() < PacketHeaderSize || loadLe16(mPacket.data() + 2) != mSession) {
            ++mCounters.staleAnswers;
            continue;
        }
        ++mCounters.answersTaken;
        const SenderTransfer::AckResult a =
            t.processAck(mPacket.data(), static_cast<u32>(mPacket.size()));
        if (a.code == SenderTransfer::Ack_Busy)
            ++mCounters.busyAcks;
        if (a.code == SenderTransfer::Ack_CloseSession) {
            ++mCounters.closedSessions;
            // Answers still queued for the closed session now count as stale. The reference t
            // stays right, because the same sub-transfer restarts.
            startSession();
        }
        if (t.isFinished())
            break;
    }
}

} // namespace vq::testreceiver
