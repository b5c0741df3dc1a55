// Block receipt, checkpoints and completion of a receiver session.
#include "server/receiverengine/receivertransfer.h"

namespace vq {

// Placeholders until the block path lands: every packet is taken and nothing is stored.

i32 ReceiverTransfer::receiveBlock(u64, u32, const u8*, u32) { return Result_Handled; }
i32 ReceiverTransfer::endReceiveBlocks() { return Result_Handled; }
i32 ReceiverTransfer::handleStreamStatus(const StreamStatus&) { return Result_Handled; }
void ReceiverTransfer::onIgnoredBlocks(u32) {}
i32 ReceiverTransfer::onManifestPacket(u64) { return Result_Handled; }
i32 ReceiverTransfer::onFileBlockPacket(u64, u32) { return Result_Handled; }
i32 ReceiverTransfer::endFileBlockPacket() { return mPacket.result; }
i32 ReceiverTransfer::endManifestPacket() { return mPacket.result; }
i32 ReceiverTransfer::onFilesCompletePacket(u64) { return Result_Handled; }
i32 ReceiverTransfer::onProgressCheckPacket(u64) { return Result_Handled; }
i32 ReceiverTransfer::onTransferCompletePacket(u64) { return Result_Handled; }
i32 ReceiverTransfer::onReadErrorPacket(u64, const ReadErrorReportView&) { return Result_Ignore; }
i32 ReceiverTransfer::onWriteErrorAckPacket(u64, const WriteErrorAckView&) { return Result_Ignore; }
i32 ReceiverTransfer::checkComplete(u64) { return Result_Handled; }

} // namespace vq
