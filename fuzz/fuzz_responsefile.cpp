// A response file handed to the server or relay_server command ("@path" or --response-file):
// the file's words go through the commands' own option parsing and the checks that follow it.
//
// Input: u8 set-up (bit 0: relay_server, else server; bit 1: --response-file, else "@path"),
// then the file's content. The file is a memfd, named by its /proc/self/fd path.
//
// Invariants: bad content is refused with CommandLineError or the option library's error,
// which main() reports with their exit codes; nothing else escapes.
#include <sys/mman.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "commands/apiservercommand.h"
#include "commands/commandlineerror.h"
#include "commands/locale.h"
#include "commands/relayservercommand.h"
#include "commands/responsefile.h"
#include "fuzz/fuzzsupport.h"
#include "server/net/relayserver.h"

namespace {

namespace po = boost::program_options;

// What RelayServerCommand::run does with its words before it starts serving.
void parseRelayServer(int argc, char** argv) {
    vq::RelayServerCommand relay;
    po::options_description all("All options", 80, 40);
    all.add(relay.options());
    const po::positional_options_description noPositional;
    const std::vector<std::string> words(argv + 2, argv + argc);
    const po::parsed_options commandLine = vq::parseCommandWords(words, all, noPositional, true);
    po::variables_map variables;
    po::store(commandLine, variables);
    if (variables.count(vq::kResponseFileOption))
        vq::readResponseFile(variables, noPositional, all, commandLine);
    po::notify(variables);
    if (variables.count("allow-client")) {
        for (const std::string& text : variables["allow-client"].as<std::vector<std::string>>()) {
            vq::IPv4Network network;
            std::string error;
            if (!vq::parseIPv4Network(text, &network, &error))
                throw vq::CommandLineError(error, vq::ExitCode_CommandLine);
        }
    }
}

void parseServer(int argc, char** argv) {
    vq::ServerCommand server;
    server.parseOptions(argc, argv);
    server.applyTransferOptions();
    server.minimumTlsVersion();
}

class MemoryFile {
public:
    MemoryFile(const uint8_t* data, size_t size) : mFd(memfd_create("fuzz-response", MFD_CLOEXEC)) {
        QV_FUZZ_CHECK(mFd >= 0);
        size_t done = 0;
        while (done < size) {
            ssize_t n = ::write(mFd, data + done, size - done);
            QV_FUZZ_CHECK(n > 0);
            done += static_cast<size_t>(n);
        }
    }
    ~MemoryFile() { ::close(mFd); }
    std::string path() const { return "/proc/self/fd/" + std::to_string(mFd); }

private:
    int mFd;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::fuzzInit();
    static const bool localeReady = (vq::installProcessLocale(), true);
    (void)localeReady;
    if (size == 0)
        return 0;
    const u8 setup = data[0];
    MemoryFile file(data + 1, size - 1);

    std::vector<std::string> arguments = {"quorvelle", (setup & 1) ? "relay_server" : "server"};
    if (setup & 2) {
        arguments.push_back("--response-file");
        arguments.push_back(file.path());
    } else {
        arguments.push_back("@" + file.path());
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(arguments.size());

    try {
        if (setup & 1)
            parseRelayServer(argc, argv.data());
        else
            parseServer(argc, argv.data());
    } catch (const vq::CommandLineError& error) {
        QV_FUZZ_CHECK(error.exitCode() == vq::ExitCode_CommandLine);
    } catch (const po::error&) {
    } catch (const std::exception& error) {
        // main() would report this as an unexpected failure (exit code 255).
        std::fprintf(stderr, "fuzz: unexpected exception: %s\n", error.what());
        std::abort();
    }
    return 0;
}
