#include "support/receiver/pipesender.h"

#include "arch/byteorder.h"
#include "server/net/protocol.h"

namespace vq::testreceiver {

namespace {
constexpr u64 kTimeBase = 999000000000ull;
}

PipeSender::PipeSender(qvtest::DatagramPair& link, FileMapper& mapper,
                       const ManifestPair& manifests, const User::Ptr& user, u32 flags,
                       u32 checkpointSeconds)
    : mLink(link), mSocket(link, qvtest::DatagramPair::A),
      mTransfer(std::make_unique<SenderTransfer>(&mapper, nullptr, manifests, flags,
                                                 checkpointSeconds, 0, user)) {
    mSocket.onSend = [this](const u8* data, u32 length) { noteSent(data, length); };
}

void PipeSender::begin() {
    mTransfer->restart();
    ++mSession;
    mBlocksSinceBegin.clear();
    mTransfer->beginSending(w4::monotonicMicros());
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
    const u64 streamSize = mTransfer->fileStreamData().stream
                               ? mTransfer->fileStreamData().stream->size()
                               : 0;
    BlockEntryReader reader(data + PacketHeaderSize, length - PacketHeaderSize, streamSize);
    while (reader.next() == BlockEntryReader::Status_Ok) {
        ++mCounters.fileBlocksSent;
        mBlocksSinceBegin.insert(reader.blockNumber());
    }
}

void PipeSender::step() {
    ++mCounters.steps;
    if (mTransfer->isFinished())
        return;
    if (mTransfer->state() == SenderTransfer::State_Init)
        mTransfer->beginSending(w4::monotonicMicros());
    const SenderTransfer::SendResult r =
        mTransfer->send(mSocket, "", mSession, kTimeBase, budget, 20.0f, true);
    if (r.sendResult != 0)
        ++mCounters.failedSends;
    while (mLink.receive(qvtest::DatagramPair::A, &mPacket)) {
        if (mPacket.size() < PacketHeaderSize || loadLe16(mPacket.data() + 2) != mSession) {
            ++mCounters.staleAnswers;
            continue;
        }
        ++mCounters.answersTaken;
        const SenderTransfer::AckResult a =
            mTransfer->processAck(mPacket.data(), static_cast<u32>(mPacket.size()));
        if (a.code == SenderTransfer::Ack_Busy)
            ++mCounters.busyAcks;
        if (a.code == SenderTransfer::Ack_CloseSession) {
            ++mCounters.closedSessions;
            begin();
        }
        if (mTransfer->isFinished())
            break;
    }
}

} // namespace vq::testreceiver
