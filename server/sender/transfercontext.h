// vq::TransferContext: what a sender engine tells the server about its transfers. Called on
// the engine's own thread; an implementation queues its work and returns at once, because the
// engine must not wait on the threads that may in turn wait on it (a state save asks every
// engine for its transfers).
#pragma once

#include <string>

namespace vq {

class TransferContext {
public:
    virtual ~TransferContext() = default;
    // The receiver holds more of the transfer: it confirmed a checkpoint, or a set completed.
    // The transfer's state file should say so soon, before a crash of this server makes a
    // restored transfer send those blocks again (or a whole finished set).
    virtual void receiverStateChanged(const std::string& transferId) = 0;
};

} // namespace vq
