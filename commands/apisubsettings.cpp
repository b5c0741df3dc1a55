// The sub-commands about bandwidth limits, garbage-collection settings, the event log and echo.
#include "commands/apisubcommand.h"
#include "commands/apisubtable.h"

namespace vq {

std::span<const ApiSubcommand> apiSettingsCommands() { return {}; }

} // namespace vq
