// vq::RelayServerCommand: the "relay_server" command, which turns the program into a relay
// that carries transfer servers' UDP traffic over TCP for the clients it allows.
//
// Built on main()'s stack; run() runs on the main thread and returns only by refusal.
#pragma once

#include <string>
#include <vector>

#include <boost/program_options.hpp>

namespace vq {

class RelayServerCommand {
public:
    static constexpr int kDefaultControlPort = 8887;

    RelayServerCommand();
    RelayServerCommand(const RelayServerCommand&) = delete;
    RelayServerCommand& operator=(const RelayServerCommand&) = delete;

    // argv[1] is the command word. Raises CommandLineError on refusal; once the relay runs
    // it serves until the process is ended from outside.
    void run(int argc, char** argv);

    // The group the help prints (caption "quorvelle relay_server [options] -- start relay
    // server").
    const boost::program_options::options_description& options() const { return mOptions; }

private:
    std::string mLog;
    int mControlPort = kDefaultControlPort;
    std::vector<std::string> mAllowClients;
    boost::program_options::options_description mOptions;
};

} // namespace vq
