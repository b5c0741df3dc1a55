// The sub-commands about sandbox mappings and wranglers.
#include "commands/apisubcommand.h"
#include "commands/apisubtable.h"

namespace vq {

std::span<const ApiSubcommand> apiSandboxCommands() { return {}; }

} // namespace vq
