// The sub-commands about connections.
#include "commands/apisubcommand.h"
#include "commands/apisubtable.h"

namespace vq {

std::span<const ApiSubcommand> apiConnectionCommands() { return {}; }

} // namespace vq
