/*
 * Refuses every remote command while still giving the receiver a worker to start and stop:
 * preparation resets a free slot and reports an error, and dispatch reports one without reading
 * the slot.
 */
#include "server/receiverengine/receiverrpc.h"

#include "arch/log.h"

namespace vq {

ReceiverRPC::ReceiverRPC(ReceiverStaging* staging, DestinationManager* destinationManager)
    : mReceiverStaging(staging), mDestinationManager(destinationManager) {
    QV_CHECK_FATAL(nullptr != mReceiverStaging);
    QV_CHECK_FATAL(nullptr != mDestinationManager);
}

ReceiverRPC::~ReceiverRPC() {
    stop();
}

bool ReceiverRPC::start() {
    // A second call while the worker runs returns true and starts nothing.
    return mProcessor.isStarted() || mProcessor.startSingleThread(PROCESSOR_NAME);
}

void ReceiverRPC::stop() {
    mProcessor.stop();
}

bool ReceiverRPC::prepareCommand(const User::Ptr&, ReceiverTransfer::RpcSlot* pId,
                                 const std::string& command,
                                 const std::map<std::string, std::string>&, std::string* error) {
    QV_CHECK_FATAL(nullptr != pId);
    // Checked before the resets below, so a command already held in the slot survives the refused
    // call.
    if (pId->commandId != 0) {
        *error = "Internal error: invalid RPC id.";
        return false;
    }
    pId->command.clear();
    pId->commandId = 0;
    pId->user.reset();
    pId->requestData.reset();
    pId->staging = ReceiverStaging::Directory();
    *error = "Unknown RPC command: " + command;
    return false;
}

bool ReceiverRPC::dispatch(ReceiverTransfer::RpcSlot*, CommandState*, std::string* error) {
    *error = "Unrecognized RPC command.";
    return false;
}

} // namespace vq
