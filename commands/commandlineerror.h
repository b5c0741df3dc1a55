// The one exception through which a command refuses its command line or fails its start.
// main() prints what() after "Quorvelle command error: " and exits with exitCode().
#pragma once

#include <stdexcept>
#include <string>

namespace vq {

// Exit codes of the quorvelle program (8-bit on Linux: -1 is seen as 255).
enum ExitCode : int {
    ExitCode_Success = 0,
    ExitCode_CommandLine = 1,
    ExitCode_ResponseFileOpen = 4,
    ExitCode_ResponseFileRead = 5,
    ExitCode_LogFile = 6,
    ExitCode_StartFailed = 7,
    ExitCode_ApiCommandFailed = 8,
    ExitCode_Unexpected = -1,
};

class CommandLineError : public std::logic_error {
public:
    CommandLineError(const std::string& message, int exitCode)
        : std::logic_error(message), mExitCode(exitCode) {}
    ~CommandLineError() override = default;

    int exitCode() const { return mExitCode; }

private:
    int mExitCode;
};

} // namespace vq
