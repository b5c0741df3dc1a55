#include "commands/clientapicommand.h"

#include <cstdio>

#include "commands/commandlineerror.h"

namespace vq {

ApiClientCommand::ApiClientCommand() : mOptions("", 100, 40) {}

int ApiClientCommand::run(int /*argc*/, char** /*argv*/)
{
    std::fprintf(stderr, "The api command is not available in this build.\n");
    return ExitCode_ApiCommandFailed;
}

} // namespace vq
