// The sub-commands about the server's file system.
#include "commands/apisubcommand.h"
#include "commands/apisubtable.h"

namespace vq {

std::span<const ApiSubcommand> apiFileCommands() { return {}; }

} // namespace vq
