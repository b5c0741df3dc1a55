// The sub-commands about shared tokens and API tokens.
#include "commands/apisubcommand.h"
#include "commands/apisubtable.h"

namespace vq {

std::span<const ApiSubcommand> apiTokenCommands() { return {}; }

} // namespace vq
