// The sub-commands about the receiver.
#include "commands/apisubcommand.h"
#include "commands/apisubtable.h"

namespace vq {

std::span<const ApiSubcommand> apiReceiverCommands() { return {}; }

} // namespace vq
