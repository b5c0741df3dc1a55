// vq::ApiClientCommand: the "api" command, the command-line client of the server's API.
//
// This is its least form: it declares no options yet, and every run fails with exit code 8.
// Built on main()'s stack and run on the main thread.
#pragma once

#include <boost/program_options.hpp>

namespace vq {

class ApiClientCommand {
public:
    ApiClientCommand();

    // argv[1] is the command word. The exit code: 0 when the sub-command succeeded or help
    // was printed, 8 when it failed.
    [[nodiscard]] int run(int argc, char** argv);

    const boost::program_options::options_description& options() const { return mOptions; }

private:
    boost::program_options::options_description mOptions;
};

} // namespace vq
