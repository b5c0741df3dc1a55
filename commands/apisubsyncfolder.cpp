// The sub-commands about sync folders.
#include "commands/apisubcommand.h"
#include "commands/apisubtable.h"

namespace vq {

std::span<const ApiSubcommand> apiSyncFolderCommands() { return {}; }

} // namespace vq
