/*
 * Runs one API sub-command from its table entry: the entry's option specs become a parser, the
 * parsed words become the call's input, and a client connects, authenticates, makes the call and
 * closes. One APIResult is passed through authentication, the call and the fetch of an
 * asynchronous result, so its last state decides both the printed output and the return value. Bad
 * words and failed connections leave as exceptions, while a failed login or call is reported
 * through that result.
 */
#include "commands/apisubcommand.h"

#include <cstdio>
#include <iostream>

#include "arch/jsonnode.h"
#include "arch/jsonwriter.h"
#include "commands/clientapicommand.h"
#include "commands/optionvalues.h"

namespace vq {

namespace {

using quorvelle::APIClient;
using quorvelle::APIError;
using quorvelle::APIResult;

constexpr const char* kFrameTag = "QS";
constexpr const char* kCompressedFrameTag = "QZ";
constexpr const char* kAsyncHelp =
    "A switch that enables asynchronous mode. If enabled, a command will return a RequestId. "
    "Use getRequestStatus() and getRequestResult() to monitor the status of a request.";
constexpr const char* kCertificateRefused = "Certificate verification failed";

// Setting required() has no effect during parsing; po::notify() in parseWords does the check.
template <class Value>
const po::value_semantic* requiredIf(bool required, Value* value) {
    if (required)
        value->required();
    return value;
}

// The kind fixes the C++ type held in the variables map, so a reader must ask for that same type:
// Boost's as<T>() throws on a mismatch.
const po::value_semantic* valueOf(const ApiOptionSpec& spec) {
    switch (spec.kind) {
    case ApiOptionKind::Text:
        return requiredIf(spec.required, po::value<std::string>());
    case ApiOptionKind::TextList:
        return requiredIf(spec.required,
                          po::value<std::vector<std::string>>()->multitoken()->composing());
    case ApiOptionKind::U16:
        return requiredIf(spec.required, numberValue<u16>(nullptr));
    case ApiOptionKind::U32:
        return requiredIf(spec.required, numberValue<u32>(nullptr));
    case ApiOptionKind::U64:
        return requiredIf(spec.required, numberValue<u64>(nullptr));
    case ApiOptionKind::I32:
        return requiredIf(spec.required, numberValue<int>(nullptr));
    case ApiOptionKind::Float:
        return requiredIf(spec.required, numberValue<float>(nullptr));
    case ApiOptionKind::Bool:
        return requiredIf(spec.required, po::value<bool>());
    // A switch ignores spec.required: bool_switch defaults to false, so a value is present even
    // when the user leaves it out.
    case ApiOptionKind::Switch:
        break;
    }
    return po::bool_switch();
}

// Unix style with abbreviations; words that are not options are ignored, options the
// sub-command does not declare are refused with the library's own error.
void parseWords(const po::options_description& description,
                const std::vector<std::string>& words, po::variables_map& values) {
    // allow_unregistered() makes the parser hand unknown options back instead of throwing, so the
    // loop below can tell them from stray words. In "foo --bogus", foo gets position 0 and is
    // ignored, while --bogus keeps -1 and is refused.
    const po::parsed_options parsed =
        po::command_line_parser(words).options(description).allow_unregistered().run();
    for (const po::option& option : parsed.options) {
        if (option.unregistered && option.position_key == -1)
            throw po::unknown_option(option.original_tokens.empty() ? option.string_key
                                                                    : option.original_tokens[0]);
    }
    // store() must come before notify(), which throws when a required option is absent from the
    // map.
    po::store(parsed, values);
    po::notify(values);
}

void connectClient(const ApiClientCommand& command, APIClient& client) {
    client.setAllowUnverified(command.insecure());
    if (command.insecure())
        std::fputs("Warning: the server's certificate is not verified.\n", stderr);
    try {
        client.connect(command.host(), command.port(), command.trustedCerts());
    } catch (const APIError& error) {
        // rfind with position 0 is a prefix test, so the hint appears only for messages that begin
        // with this text. The error is rethrown either way.
        if (!command.insecure() && std::string(error.what()).rfind(kCertificateRefused, 0) == 0)
            std::fputs("The server's certificate was not accepted: give its certificate with "
                       "--trusted-certs FILE, or accept any with --insecure.\n",
                       stderr);
        throw;
    }
}

} // namespace

po::options_description describeApiSubcommand(const ApiSubcommand& sub) {
    po::options_description description(sub.description, 80, 40);
    // Each call of add appends to description itself, which keeps the specs' order in the help.
    auto add = description.add_options();
    for (const ApiOptionSpec& spec : sub.options)
        add(spec.name, valueOf(spec), spec.help);
    if (sub.asyncSwitch)
        add("async", po::bool_switch(), kAsyncHelp);
    return description;
}

bool executeApiSubcommand(const ApiClientCommand& command, const ApiSubcommand& sub,
                          const std::vector<std::string>& words) {
    po::variables_map values;
    if (sub.parsesWords) {
        const po::options_description description = describeApiSubcommand(sub);
        parseWords(description, words, values);
        command.hideSecretValues(description, sub.options);
    }
    ApiCallInput input(values);
    if (sub.prepare != nullptr)
        sub.prepare(command, input);

    APIClient client(kFrameTag, kCompressedFrameTag, false);
    APIResult result;
    connectClient(command, client);
    // When authentication fails the call is skipped, but the client is still closed and the
    // refusal printed from result.
    if (authenticateApiClient(command, client, result)) {
        u64 requestId = 0;
        const bool called = sub.call(client, input, requestId, result);
        const bool* async = input.optional<bool>("async");
        // An asynchronous call yields only a request id, so its outcome is fetched here and
        // replaces result. With --async the fetch is skipped and the call's own answer is printed.
        if (sub.asynchronous && called && !(async != nullptr && *async))
            client.getRequestResult(requestId, &result);
    }
    client.close();
    printCommandResult(sub.name, result);
    return result.success;
}

// A token takes precedence over a user name, and with neither the call goes ahead unauthenticated.
// False means that result holds the failure.
bool authenticateApiClient(const ApiClientCommand& command, APIClient& client,
                           APIResult& result) {
    if (command.noAuth())
        return true;
    if (!command.authToken().empty())
        client.authenticateWithToken(command.authToken(), command.password(),
                                     command.authTokenSession(), &result);
    else if (!command.user().empty())
        client.authenticate(command.user(), command.password(), &result);
    else
        return true;
    if (!result.success)
        return false;

    bool superuserRefused = false;
    // The superuser answer overwrites the login's result and so decides the return value.
    // wrangler() gets no result to fill, and is tried only if superuser was not requested or was
    // refused.
    if (command.superuser())
        superuserRefused = !client.superuser(&result);
    // A refused wrangler request is not noticed: the call runs with the user's own rights.
    if (command.wrangler() && (!command.superuser() || superuserRefused))
        client.wrangler();
    return result.success;
}

// Keeps a message on one line by escaping quotes, backslashes and control characters: can't is
// written as "can\'t". An empty message writes nothing, not even the quotes.
void printQuotedMessage(std::ostream& out, const std::string& message) {
    if (message.empty())
        return;
    out << '"';
    for (const char c : message) {
        // Where char is signed, UTF-8 bytes such as 0xC3 would be negative and pass the < 0x20
        // test; as unsigned they are written unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"' || c == '\'') {
            out << '\\' << c;
        } else if (c == '\n') {
            out << "\\n";
        } else if (c == '\r') {
            out << "\\r";
        } else if (c == '\t') {
            out << "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            // The escape takes four characters and a terminator, for example \x1B for byte 0x1B.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out << hex;
        } else {
            out << c;
        }
    }
    out << '"';
}

// Failures go to stderr and JSON to stdout, so redirected output holds only results. A success
// without a result value prints nothing.
void printCommandResult(const std::string& name, const APIResult& result) {
    if (!result.success) {
        std::cerr << name << " failed: ";
        printQuotedMessage(std::cerr, result.message);
        std::cerr << std::endl;
        return;
    }
    if (result.result.type() == w4::JsonNode::Undefined || result.result.isNull())
        return;
    w4::json::Writer writer;
    writer << w4::json::SingleLineArrays;
    w4::json::writeNode(writer, result.result);
    // Checked before anything is written, so a partial document never reaches stdout.
    if (!writer.IsComplete()) {
        std::cerr << "unable to process command output" << std::endl;
        return;
    }
    std::cout << writer.getString() << std::endl;
}

} // namespace vq
