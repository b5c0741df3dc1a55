// The sub-commands about object user data.
#include "commands/apisubcommand.h"
#include "commands/apisubtable.h"

namespace vq {

std::span<const ApiSubcommand> apiUserDataCommands() { return {}; }

} // namespace vq
