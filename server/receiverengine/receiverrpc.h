// vq::ReceiverRPC: the receiver's executor for manifests that carry a remote command. A session
// that accepts such a manifest asks it to prepare the command into the session's slot, and its
// tick asks for the command's state. This receiver offers no remote command: preparation
// refuses every command text, so every command manifest fails its session with code 14.
//
// A plain member of the receiver, built and destroyed with it; owns the "recv RPC" processor,
// started and stopped with the receiver. prepareCommand and dispatch run on the receiver thread.
#pragma once

#include <map>
#include <string>

#include "arch/types.h"
#include "server/framework/requestprocessor.h"
#include "server/receiverengine/receivertransfer.h"
#include "server/users/user.h"

namespace vq {

class DestinationManager;
class ReceiverStaging;

class ReceiverRPC {
public:
    static constexpr const char* PROCESSOR_NAME = "recv RPC";

    // A command's state as the session's tick reads it.
    struct CommandState {
        u32 state = 0;
        u32 reason = 0;
        u64 done = 0;
        u64 total = 0;
        u8 errorCode = 0;
        std::string message;
    };

    // Neither is owned; both outlive the receiver.
    ReceiverRPC(ReceiverStaging* staging, DestinationManager* destinationManager);
    ~ReceiverRPC();
    ReceiverRPC(const ReceiverRPC&) = delete;
    ReceiverRPC& operator=(const ReceiverRPC&) = delete;

    [[nodiscard]] bool start();
    void stop();
    bool isStarted() const { return mProcessor.isStarted(); }

    // Prepares `command` into *slot (a null slot is fatal). Every command is refused:
    // "Unknown RPC command: " + the text; a slot that already holds a command:
    // "Internal error: invalid RPC id.", the slot left as it was.
    [[nodiscard]] bool prepareCommand(const User::Ptr& user, ReceiverTransfer::RpcSlot* slot,
                                      const std::string& command,
                                      const std::map<std::string, std::string>& parameters,
                                      std::string* error);
    // The state of the slot's command; with no command prepared: "Unrecognized RPC command.".
    [[nodiscard]] bool dispatch(ReceiverTransfer::RpcSlot* slot, CommandState* state,
                                std::string* error);

private:
    ReceiverStaging* const mReceiverStaging;
    DestinationManager* const mDestinationManager;
    RequestProcessor mProcessor;
};

} // namespace vq
