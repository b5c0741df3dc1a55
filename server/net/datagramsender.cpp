/*
 * Sorts send errors and sends a batch by passing its packets in order to the virtual send,
 * stopping at the first failure.
 */
#include "server/net/datagramsender.h"

#include "arch/socket.h"

namespace vq {

bool isQuietSendFailure(i64 result, u32 socketError) {
    if (result != -1)
        return false;
    switch (Socket::errorFromWsa(static_cast<int>(socketError))) {
    case SocketError_WouldBlock:
    case SocketError_ConnectionReset:
    case SocketError_NoBuffers:
    case SocketError_ConnectionRefused:
        return true;
    default:
        return false;
    }
}

i64 DatagramSender::sendBatch(const std::string& keyText, u32 minCipher) {
    SendBatch& batch = mBatch;
    u32 taken = 0;
    for (; taken < batch.count(); ++taken) {
        const i64 r = send(batch.payload(taken), batch.length(taken), keyText, minCipher);
        if (r < 0) {
            // If the third packet fails, the batch records 2 sent plus the error and 2 is
            // returned; if the first fails, its negative result is returned.
            batch.setOutcome(taken, static_cast<int>(socketError()));
            return taken == 0 ? r : static_cast<i64>(taken);
        }
        batch.setSent(taken, static_cast<u32>(r));
    }
    batch.setOutcome(taken, 0);
    return taken;
}

} // namespace vq
