/*
 * Parses the words after "api" in two stages and runs one sub-command. Certificate options are
 * removed first, then the connection options are parsed into members, and what is left over
 * becomes the sub-command and its own words. Each word travels with its index in the argument
 * vector, so that a secret found in either stage can be overwritten at its original place. The
 * password is obtained after that, and the security context lives only around the execution, which
 * reads the settings back through this object.
 */
#include "commands/clientapicommand.h"

#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "apisocket/src/apisecuritycontext.h"
#include "arch/crashlog.h"
#include "arch/log.h"
#include "arch/winsid.h"
#include "commands/apisubcommand.h"
#include "commands/apisubtable.h"
#include "commands/commandlineerror.h"
#include "commands/optionvalues.h"

namespace vq {

namespace {

constexpr const char* kCaption =
    "quorvelle api help [cmd] -- print help\nquorvelle api cmd [options] -- execute API command";
// printUsage spells this name out in its own text, so a change here has to be made there too.
constexpr const char* kPasswordVariable = "QUORVELLE_API_PASSWORD";
constexpr const char* kInsecure = "--insecure";
constexpr const char* kTrustedCerts = "--trusted-certs";
constexpr const char* kHiddenValue = "********";
constexpr u32 kApiLogMask = 63;
constexpr u32 kMinimumTls = APISecurityContext::MinVersion_TLS1_2;

// The eight options; null targets give the same options for display only.
void addApiOptions(po::options_description& description, std::string* host, u16* port,
                   std::string* user, std::string* token, std::string* session,
                   bool* superuser, bool* wrangler, bool* noAuth) {
    // Host and port have defaults, so notify writes them on every parse. The user has none:
    // without --user the target keeps the account name the constructor put there.
    description.add_options()(
        "host", po::value<std::string>(host)->default_value("localhost"),
        "Address of Quorvelle server to control")(
        "api-control-port", numberValue<u16>(port)->default_value(ApiClientCommand::kDefaultPort),
        "Default API port")(
        "user", po::value<std::string>(user),
        "User name for API authentication (cannot be used at the same time as token)")(
        "authToken", po::value<std::string>(token),
        "Token for API authentication (cannot be used at the same time as user)")(
        "authTokenSession", po::value<std::string>(session),
        "Token session for sharing transfers between instances of token authentication")(
        "superuser", po::bool_switch(superuser), "Run the API command as a superuser.")(
        "wrangler", po::bool_switch(wrangler), "Run the API command as a wrangler.")(
        "no-auth", po::bool_switch(noAuth),
        "Skip API authentication. If used, the 'user', 'authToken', 'authTokenSession' and "
        "'superuser' options are ignored.");
}

// An argument as the crash report writes it after a hidden value was put in.
std::string hiddenWord(const std::string& word, size_t keep) {
    // The first keep characters stay and a fixed mask follows, so the length of the value does not
    // show: "--authToken=abc" with keep 12 becomes "--authToken=********", and with keep 0 the
    // whole word is replaced.
    return word.substr(0, keep) + kHiddenValue;
}

} // namespace

ApiClientCommand::ApiClientCommand()
    : mOptions(kCaption, 100, 40), mShownOptions(kCaption, 100, 40), mUser(w4::currentUserName()) {
    // The parser writes through these member addresses, so a copy of this object would still fill
    // the members of the one it was copied from.
    addApiOptions(mOptions, &mHost, &mPort, &mUser, &mAuthToken, &mAuthTokenSession,
                  &mSuperuser, &mWrangler, &mNoAuth);
    // The help shows the certificate options too; they are taken out before the parse.
    addApiOptions(mShownOptions, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                  nullptr);
    mShownOptions.add_options()(
        "trusted-certs", po::value<std::string>(),
        "PEM file of trusted server certificates, such as its api.crt.")(
        "insecure", po::bool_switch(), "Accept any server certificate.");
}

void ApiClientCommand::printUsage(std::ostream& out) const {
    out << mShownOptions << "\n"
        << "An API authentication password can be provided with the \"QUORVELLE_API_PASSWORD\" "
           "environment variable.\nOtherwise an interactive prompt will be provided.\n\n"
        << "For more advanced help: quorvelle api help [command]\n\n"
        << "List of commands:\n";
    for (const ApiCommandEntry& entry : apiCommandTable())
        out << "   " << entry.name << "\n";
    out << "\n";
    out.flush();
}

void ApiClientCommand::takeCertificateOptions(std::vector<std::string>& words,
                                              std::vector<int>& positions) {
    std::string certificateFile;
    bool haveFile = false;
    std::vector<std::string> kept;
    std::vector<int> keptPositions;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // Only the exact word counts. Something like "--insecure=1" stays in the list and goes on
        // to the option parse. Repeating the switch has no further effect, unlike the file option.
        if (word == kInsecure) {
            mInsecure = true;
        } else if (word == kTrustedCerts || word.rfind(std::string(kTrustedCerts) + "=", 0) == 0) {
            if (haveFile)
                throw CommandLineError(
                    "option '--trusted-certs' cannot be specified more than once",
                    ExitCode_CommandLine);
            haveFile = true;
            // The option name has 15 characters, so for "--trusted-certs=a.crt" the path starts at
            // 16. An empty path after the '=' still counts as given and is refused below, when the
            // file cannot be opened.
            if (word.size() > std::strlen(kTrustedCerts)) {
                certificateFile = word.substr(std::strlen(kTrustedCerts) + 1);
            } else if (i + 1 < words.size()) {
                // Takes the following word whatever it looks like and steps over it, so that it is
                // not left behind as a command word.
                certificateFile = words[++i];
            } else {
                throw CommandLineError(
                    "the required argument for option '--trusted-certs' is missing",
                    ExitCode_CommandLine);
            }
        } else {
            kept.push_back(word);
            // Both lists grow together; the rest of the class relies on positions[i] belonging to
            // words[i].
            keptPositions.push_back(positions[i]);
        }
    }
    words.swap(kept);
    positions.swap(keptPositions);
    if (!haveFile)
        return;
    std::ifstream file(certificateFile, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    // A failed open leaves the stream in error, and an empty file leaves no text. Both are
    // refused, so an empty mTrustedCerts can only mean that the option was not given. The content
    // is not checked as PEM here.
    if (!file || text.str().empty())
        throw CommandLineError("Cannot read the trusted certificates file: " + certificateFile,
                               ExitCode_CommandLine);
    mTrustedCerts = text.str();
}

int ApiClientCommand::run(int argc, char** argv, char** processArgv) {
    // Starts from the configuration in force and changes only the level mask, so the sink and the
    // other settings made in main() stay.
    w4::LogConfig config = w4::sLogConfig;
    config.levelMask = kApiLogMask;
    w4::setLogConfig(config);

    mProcessArgv = processArgv;
    mShownArguments.assign(argv, argv + argc);
    std::vector<std::string> words;
    // Index of each word in argv, which is also its index in mShownArguments and in the process's
    // own vector. For "quorvelle api --insecure help" the words end up as "help" alone, with
    // position 3.
    std::vector<int> positions;
    for (int i = 2; i < argc; ++i) {
        words.emplace_back(argv[i]);
        positions.push_back(i);
    }
    takeCertificateOptions(words, positions);

    // Unregistered options are let through because they belong to the sub-command, whose options
    // are not known at this stage.
    const po::parsed_options parsed =
        po::command_line_parser(words).options(mOptions).allow_unregistered().run();
    po::variables_map values;
    po::store(parsed, values);
    po::notify(values);
    // Runs once notify has copied the values into the members, and before the password prompt, so
    // the tokens are already overwritten while the prompt waits. The words are separate strings
    // and keep the real values.
    hideValues(mOptions, {"authToken", "authTokenSession"}, words, positions);

    // The leftovers keep their order; find each one's argument position by walking the words.
    mCommandWords = po::collect_unrecognized(parsed.options, po::include_positional);
    // A word that cannot be found again gets position -1, which hideValues skips.
    mCommandPositions.clear();
    size_t next = 0;
    for (const std::string& word : mCommandWords) {
        while (next < words.size() && words[next] != word)
            ++next;
        mCommandPositions.push_back(next < words.size() ? positions[next++] : -1);
    }

    if (mCommandWords.empty() || (mCommandWords.size() == 1 && mCommandWords[0] == "help")) {
        printUsage(std::cout);
        return ExitCode_Success;
    }

    // "help" with a topic goes on to the table lookup but needs no password. With a user name the
    // password may be prompted for; with only a token it is taken from the environment or left
    // empty, without a prompt.
    if (!mNoAuth && mCommandWords[0] != "help") {
        if (!mUser.empty()) {
            mPassword = readSecret("Enter password for \"" + mUser + "\"@" + mHost + ": ",
                                   kPasswordVariable);
        } else if (!mAuthToken.empty()) {
            secretFromEnvironment(kPasswordVariable, &mPassword);
        }
    }

    const ApiCommandEntry* entry = findApiCommand(mCommandWords[0]);
    if (entry == nullptr)
        throw CommandLineError("Unrecognized API command: " + mCommandWords[0],
                               ExitCode_CommandLine);

    APISecurityContext::initialize(kMinimumTls);
    // The destructor closes the context on every way out, including an exception thrown by the
    // sub-command.
    struct Shutdown {
        ~Shutdown() { APISecurityContext::shutdown(); }
    } shutdown;
    return executeApiCommand(*this, *entry, mCommandWords) ? ExitCode_Success
                                                           : ExitCode_ApiCommandFailed;
}

void ApiClientCommand::hideSecretValues(const po::options_description& description,
                                        std::span<const ApiOptionSpec> specs) const {
    // Second stage of the hiding: these options are known only once the sub-command is, so they
    // are matched against the leftover words and not the full list.
    std::vector<std::string> names;
    for (const ApiOptionSpec& spec : specs) {
        if (spec.secret)
            names.emplace_back(spec.name);
    }
    if (!names.empty())
        hideValues(description, names, mCommandWords, mCommandPositions);
}

void ApiClientCommand::hideValues(const po::options_description& description,
                                  const std::vector<std::string>& secretNames,
                                  const std::vector<std::string>& words,
                                  const std::vector<int>& positions) const {
    bool changed = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word.size() < 3 || word.compare(0, 2, "--") != 0)
            continue;
        // For "--authToken=abc" the '=' is at 11 and the name is the 9 characters from 2 on.
        const size_t equals = word.find('=');
        const std::string name = word.substr(2, equals == std::string::npos ? std::string::npos
                                                                             : equals - 2);
        const po::option_description* option = nullptr;
        try {
            // Abbreviations are resolved as in the parse, and the full name is compared
            // afterwards: "--authTokenS" is found as authTokenSession and so is hidden too.
            option = description.find_nothrow(name, true);
        } catch (const po::error&) {
            continue;  // ambiguous: the parse has refused it already
        }
        if (option == nullptr)
            continue;
        bool secret = false;
        for (const std::string& secretName : secretNames)
            secret = secret || option->long_name() == secretName;
        if (!secret)
            continue;

        // With "--name=value" the secret sits in the same word, after the '='. Otherwise it is the
        // whole next word, and i moves past it so that a value starting with "--" is not examined
        // as an option.
        int position = positions[i];
        size_t keep = equals + 1;
        if (equals == std::string::npos) {
            if (i + 1 >= words.size())
                continue;
            position = positions[++i];
            keep = 0;
        }
        if (position < 0)
            continue;
        mShownArguments[position] = hiddenWord(mShownArguments[position], keep);
        if (mProcessArgv != nullptr) {
            // The process's own memory cannot grow, so the value is overwritten in place, one star
            // for each byte, up to the terminating null: "--authToken=abc" becomes
            // "--authToken=***".
            char* text = mProcessArgv[position];
            const size_t length = std::strlen(text);
            if (keep < length)
                std::memset(text + keep, '*', length - keep);
        }
        changed = true;
    }
    if (changed)
        publishCommandLine();
}

// Passes the whole line again. mShownArguments keeps the masks of earlier calls, so values hidden
// by run() stay hidden when a sub-command's secrets are added.
void ApiClientCommand::publishCommandLine() const {
    std::vector<const char*> pointers;
    for (const std::string& argument : mShownArguments)
        pointers.push_back(argument.c_str());
    w4::crashLog_setCommandLine(static_cast<int>(pointers.size()), pointers.data());
}

} // namespace vq
