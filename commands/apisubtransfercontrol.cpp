// The sub-commands about transfer control.
#include "commands/apisubcommand.h"
#include "commands/apisubtable.h"

namespace vq {

std::span<const ApiSubcommand> apiTransferControlCommands() { return {}; }

} // namespace vq
