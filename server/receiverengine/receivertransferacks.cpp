// Acknowledgements and the periodic work of a receiver session.
#include "server/receiverengine/receivertransfer.h"

namespace vq {

// Placeholders until the acknowledgement path lands.

void ReceiverTransfer::sendAck(u64) {}
void ReceiverTransfer::sendRangeAck(u64) {}
void ReceiverTransfer::sendBusyAck(u64, u8, u64, u64, const char*) {}
void ReceiverTransfer::sendCompleteAck(u64) {}
u32 ReceiverTransfer::ackDelayMs(u64) const { return 0; }
bool ReceiverTransfer::tick(u64) { return true; }

} // namespace vq
