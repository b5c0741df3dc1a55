// vq::ApiClientCommand: the "api" command, the command-line client of the server's API.
//
// One run sends one sub-command to one server: the api options (where the server is, who
// authenticates and how) are parsed first, the words they do not take are the sub-command and
// its words. The password comes from QUORVELLE_API_PASSWORD or a prompt (readSecret), then the
// sub-command is looked up in the table (apisubtable.h) and executed (apisubcommand.h).
//
// Server identity: the two certificate options count only written in full ("--insecure",
// "--trusted-certs FILE", "--trusted-certs=FILE") and are taken out before the option parse, so
// that no abbreviation of a sub-command option can switch verification off.
//
// Secret option values (authToken, authTokenSession and the sub-commands' secret options) are
// overwritten in the process's own argument vector once parsed, and the crash report's command
// line shows "********" in their place.
//
// Built on main()'s stack and run once on the main thread.
#pragma once

#include <span>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "arch/types.h"

namespace vq {

struct ApiCommandEntry;
struct ApiOptionSpec;

class ApiClientCommand {
public:
    static constexpr u16 kDefaultPort = 8886;

    ApiClientCommand();

    // argv[1] is "api". processArgv, when given, is the process's own argument vector (argv
    // holds copies of it) in which secret values are overwritten. The exit code: 0 when the
    // sub-command succeeded or help was printed, 8 when it failed; option errors leave as
    // exceptions.
    [[nodiscard]] int run(int argc, char** argv, char** processArgv = nullptr);

    // The description main's general help and the usage print (ten options).
    const boost::program_options::options_description& options() const { return mShownOptions; }
    void printUsage(std::ostream& out) const;

    const std::string& host() const { return mHost; }
    u16 port() const { return mPort; }
    const std::string& user() const { return mUser; }
    const std::string& authToken() const { return mAuthToken; }
    const std::string& authTokenSession() const { return mAuthTokenSession; }
    const std::string& password() const { return mPassword; }
    bool superuser() const { return mSuperuser; }
    bool wrangler() const { return mWrangler; }
    bool noAuth() const { return mNoAuth; }
    // PEM text of --trusted-certs; empty: the system store and the host name check.
    const std::string& trustedCerts() const { return mTrustedCerts; }
    bool insecure() const { return mInsecure; }

    // Overwrites, in the process's arguments, the values of the options in `specs` marked
    // secret, as `description` matches the command words (abbreviations included).
    void hideSecretValues(const boost::program_options::options_description& description,
                          std::span<const ApiOptionSpec> specs) const;

private:
    // Takes the full-form certificate options out of the words; throws CommandLineError.
    void takeCertificateOptions(std::vector<std::string>& words, std::vector<int>& positions);
    void hideValues(const boost::program_options::options_description& description,
                    const std::vector<std::string>& secretNames,
                    const std::vector<std::string>& words,
                    const std::vector<int>& positions) const;
    void publishCommandLine() const;

    boost::program_options::options_description mOptions;
    boost::program_options::options_description mShownOptions;

    std::string mHost = "localhost";
    u16 mPort = kDefaultPort;
    std::string mUser;
    std::string mAuthToken;
    std::string mAuthTokenSession;
    std::string mPassword;
    bool mSuperuser = false;
    bool mWrangler = false;
    bool mNoAuth = false;
    std::string mTrustedCerts;
    bool mInsecure = false;

    // The command words and, for each, its index in the argument vector.
    std::vector<std::string> mCommandWords;
    std::vector<int> mCommandPositions;
    // The arguments as the crash report shows them, and the process's own vector.
    mutable std::vector<std::string> mShownArguments;
    char** mProcessArgv = nullptr;
};

// A secret from the environment variable `variable` when it is set (also when empty; a value
// that is not UTF-8 counts as unset), else one line read from standard input after `prompt` on
// standard error, with the terminal's echo off for the read and restored on every path
// (Ctrl-C included).
std::string readSecret(const std::string& prompt, const char* variable);
// The variable's value when it is set and UTF-8; false otherwise.
bool secretFromEnvironment(const char* variable, std::string* out);
// The destination password for `userName`, as readSecret gives it from
// QUORVELLE_TRANSFER_PASSWORD or the prompt.
std::string readDestinationPassword(const std::string& userName);

} // namespace vq
