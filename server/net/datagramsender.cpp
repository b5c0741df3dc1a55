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

} // namespace vq
