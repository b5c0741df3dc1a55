// The error-packet formats of both directions: an error packet reaching a sender (intake,
// header parse, the action it picks, the failure text) and the per-file error reports and
// acknowledgements a receiver reads (types 6 and 7).
//
// Input: u8 set-up (bit 0: the session runs version 5, else 6; bit 1: per-file error handling
// on), u32 file count of the transfer, then the datagram.
//
// Invariants: nothing read lies outside the datagram; every accepted file index is inside the
// transfer or names the whole transfer; parsed packets write back out to the same bytes.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "server/net/errorpacket.h"
#include "server/net/packetcheck.h"

namespace {

void senderSide(const u8* data, u32 length, u8 sessionVersion, bool perFile, u64 fileCount) {
    const vq::NetAddress destination(0x7F000001u, 8886);
    if (vq::checkSenderDatagram(data, length, destination, destination) !=
            vq::SenderIntake_Accepted ||
        (data[1] & vq::PacketTypeMask) != vq::AckError)
        return;
    vq::ErrorPacketView packet;
    QV_FUZZ_CHECK(vq::parseErrorPacketHeader(data, length, &packet));
    QV_FUZZ_CHECK(packet.message == data + vq::ErrorPacketHeaderSize);

    // The receiver's writer gives back the same bytes for a packet whose size is consistent.
    if (vq::ErrorPacketHeaderSize + packet.messageLength == length) {
        std::unique_ptr<u8[]> again(new u8[length]);
        QV_FUZZ_CHECK(vq::writeErrorPacket(again.get(), length, packet.version, packet.sessionId,
                                           packet.code, packet.flags, packet.fileIndex,
                                           packet.instanceId, packet.message,
                                           packet.messageLength) == length);
        QV_FUZZ_CHECK(std::memcmp(again.get() + 2, data + 2, length - 2) == 0);
        QV_FUZZ_CHECK(again[0] == data[0]);
    }

    const vq::ErrorPacketAction action =
        vq::errorPacketAction(packet, length, sessionVersion, perFile, fileCount);
    switch (action) {
    case vq::ErrorAction_ReadErrorAcks:
        QV_FUZZ_CHECK(perFile && vq::ErrorPacketHeaderSize + packet.messageLength == length);
        for (u32 i = 0; i < packet.fileIndexCount(); ++i)
            QV_FUZZ_CHECK(vq::isValidFileIndex(packet.fileIndexAt(i), fileCount));
        break;
    case vq::ErrorAction_FileFailed: {
        QV_FUZZ_CHECK(perFile && packet.fileIndex < fileCount);
        const std::string path = "dir/file";
        QV_FUZZ_CHECK(!vq::errorPacketFailureText(packet, &path).empty());
        break;
    }
    case vq::ErrorAction_FailTransfer: {
        QV_FUZZ_CHECK(vq::ErrorPacketHeaderSize + packet.messageLength == length);
        QV_FUZZ_CHECK(vq::isValidFileIndex(packet.fileIndex, fileCount));
        const std::string text = vq::errorPacketFailureText(packet, nullptr);
        QV_FUZZ_CHECK(text.size() >= std::strlen(vq::errorCodeText(packet.code)) +
                                         packet.messageLength);
        break;
    }
    default:
        break;
    }
}

void receiverSide(const u8* data, u32 length, u64 fileCount) {
    vq::ReadErrorReportView report;
    if (vq::parseReadErrorReport(data, length, fileCount, &report)) {
        QV_FUZZ_CHECK(vq::isValidFileIndex(report.fileIndex, fileCount));
        QV_FUZZ_CHECK(report.message == data + vq::ReadErrorReportFixedSize);
        QV_FUZZ_CHECK(vq::ReadErrorReportFixedSize + u64{report.messageLength} <= length);
        const u32 size = vq::ReadErrorReportFixedSize + report.messageLength;
        std::unique_ptr<u8[]> again(new u8[size]);
        QV_FUZZ_CHECK(vq::writeReadErrorReport(again.get(), size, data[0], report.sessionId,
                                               vq::loadLe32(data + 4), report.code,
                                               report.fileIndex, report.message,
                                               report.messageLength) == size);
        QV_FUZZ_CHECK(std::memcmp(again.get() + 2, data + 2, size - 2) == 0);
    }

    vq::WriteErrorAckView ack;
    if (vq::parseWriteErrorAck(data, length, fileCount, &ack)) {
        QV_FUZZ_CHECK(ack.indexes == data + vq::WriteErrorAckFixedSize);
        QV_FUZZ_CHECK(vq::WriteErrorAckFixedSize + 8ull * ack.count <= length);
        std::vector<u64> indexes(ack.count);
        for (u32 i = 0; i < ack.count; ++i) {
            indexes[i] = ack.fileIndexAt(i);
            QV_FUZZ_CHECK(vq::isValidFileIndex(indexes[i], fileCount));
        }
        const u32 size = vq::WriteErrorAckFixedSize + 8 * ack.count;
        std::unique_ptr<u8[]> again(new u8[size]);
        u32 taken = 0;
        QV_FUZZ_CHECK(vq::writeWriteErrorAck(again.get(), size, data[0], vq::loadLe16(data + 2),
                                             vq::loadLe32(data + 4), indexes.data(), ack.count,
                                             &taken) == size);
        QV_FUZZ_CHECK(taken == ack.count);
        QV_FUZZ_CHECK(std::memcmp(again.get() + 2, data + 2, size - 2) == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::fuzzInit();
    qvfuzz::InputReader in(data, size);
    const u8 setup = in.u8Field();
    const u64 fileCount = in.u32Field();
    const u32 length = static_cast<u32>(std::min<size_t>(in.remaining(), vq::ReceiveBufferSize));
    std::unique_ptr<u8[]> datagram(new u8[length]);
    if (length > 0)
        std::memcpy(datagram.get(), in.rest(), length);

    senderSide(datagram.get(), length, (setup & 1) ? 5 : 6, (setup & 2) != 0, fileCount);
    receiverSide(datagram.get(), length, fileCount);
    return 0;
}
