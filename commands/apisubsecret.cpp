// readSecret: the password from the environment or from the terminal with its echo off;
// readDestinationPassword asks it for a destination account.
//
// While the echo is off, a console-control callback puts the saved terminal mode back and then
// lets the signal end the process as it would have without us (the signal thread acts by
// default once no callback is installed), so a Ctrl-C at the prompt never leaves the terminal
// silent.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "arch/crashlog.h"
#include "arch/textconvert.h"
#include "commands/clientapicommand.h"

namespace vq {

namespace {

termios sSavedMode;
std::atomic<bool> sEchoOff{false};

void restoreMode() {
    if (sEchoOff.exchange(false))
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &sSavedMode);
}

void restoreThenActAsDefault(u32 event) {
    restoreMode();
    w4::setConsoleControlHandler(nullptr);
    const int signal = event == w4::ConsoleEvent_CtrlC       ? SIGINT
                       : event == w4::ConsoleEvent_CtrlBreak ? SIGQUIT
                                                             : SIGHUP;
    ::kill(::getpid(), signal);
}

// Echo off for its lifetime; nothing when standard input is no terminal.
class EchoOff {
public:
    EchoOff() {
        if (::tcgetattr(STDIN_FILENO, &sSavedMode) != 0)
            return;
        termios quiet = sSavedMode;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        mPrevious = w4::setConsoleControlHandler(&restoreThenActAsDefault);
        mInstalled = true;
        sEchoOff = true;
        if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0)
            sEchoOff = false;
    }
    ~EchoOff() {
        restoreMode();
        if (mInstalled)
            w4::setConsoleControlHandler(mPrevious);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    w4::ConsoleControlFn mPrevious = nullptr;
    bool mInstalled = false;
};

} // namespace

bool secretFromEnvironment(const char* variable, std::string* out) {
    const char* value = std::getenv(variable);
    if (value == nullptr)
        return false;
    bool ok = false;
    const std::string text(value);
    w4::utf8ToUtf16(text, &ok);
    if (!ok && !text.empty())
        return false;
    *out = text;
    return true;
}

std::string readSecret(const std::string& prompt, const char* variable) {
    std::string secret;
    if (secretFromEnvironment(variable, &secret))
        return secret;
    std::string line;
    {
        // Echo goes off before the prompt shows: whatever is typed once it is seen stays hidden.
        EchoOff echoOff;
        // The prompt goes to stderr so that a redirected stdout carries the result alone.
        std::fputs(prompt.c_str(), stderr);
        std::fflush(stderr);
        std::getline(std::cin, line);
    }
    std::fputs("\n", stderr);
    std::fflush(stderr);
    return line;
}

std::string readDestinationPassword(const std::string& userName) {
    return readSecret("Enter destination password for \"" + userName + "\": ",
                      "QUORVELLE_TRANSFER_PASSWORD");
}

} // namespace vq
