// The sub-commands of "quorvelle api", described as data, and the one execution they share.
//
// A sub-command is an ApiSubcommand: its name, its description (the caption that help shows),
// its options as a table of ApiOptionSpec (kind, required, help text), an optional prepare step
// that turns option values into call arguments before anything is connected (prompts, text
// parses), and the client call. executeApiSubcommand runs every one the same way:
//   parse -> prepare -> connect -> authenticate and elevate -> call -> wait (asynchronous
//   calls, unless --async) -> close -> print.
// A group of sub-commands is one file with a table of rows (see apisubtable.h).
//
// Output: a success prints its result as pretty JSON on stdout (nothing for an absent or null
// result); a failure prints "<name> failed: <quoted message>" on stderr. Transport failures
// leave as vq::quorvelle::APIError, option errors as Boost.program_options errors.
//
// Plain data and free functions; one run per process on the main thread.
#pragma once

#include <cstddef>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <boost/any.hpp>
#include <boost/program_options.hpp>

#include "apiserver/src/apiclient.h"
#include "arch/types.h"

namespace vq {

class ApiClientCommand;

enum class ApiOptionKind : u32 {
    Text,
    TextList,  // repeatable, and several words after one option name
    U16,
    U32,
    U64,
    I32,
    Float,
    Bool,    // one value word: true/yes/on/1/"" or false/no/off/0
    Switch,  // no value word; off unless given
};

struct ApiOptionSpec {
    const char* name;
    ApiOptionKind kind;
    bool required;
    const char* help;
    // Its value is hidden from the process's command line and the crash report once parsed.
    bool secret = false;
};

// The parsed options of one run and whatever prepare made of them.
class ApiCallInput {
public:
    explicit ApiCallInput(const boost::program_options::variables_map& values)
        : mValues(values) {}

    // A given option's value, or null; a switch always has one.
    template <class T>
    const T* optional(const char* name) const {
        const auto found = mValues.find(name);
        if (found == mValues.end() || found->second.empty())
            return nullptr;
        return &found->second.as<T>();
    }
    // A required option's value (the parse has checked that it is there).
    template <class T>
    const T& value(const char* name) const { return mValues[name].as<T>(); }
    bool isSet(const char* name) const { return mValues.count(name) != 0; }
    // A given Float option widened to double in `storage`, or null.
    const double* widened(const char* name, double& storage) const {
        const float* value = optional<float>(name);
        if (value == nullptr)
            return nullptr;
        storage = static_cast<double>(*value);
        return &storage;
    }

    // Arguments that prepare computed, by a name of the sub-command's choice.
    std::map<std::string, boost::any> prepared;
    // A prepared argument, or null when prepare left it out.
    template <class T>
    const T* preparedValue(const char* name) const {
        const auto found = prepared.find(name);
        return found == prepared.end() ? nullptr : boost::any_cast<T>(&found->second);
    }

private:
    const boost::program_options::variables_map& mValues;
};

// Before any connection: may prompt, parse texts and fill input.prepared; refuses bad values by
// throwing CommandLineError (exit code 1).
using ApiPrepareFn = void (*)(const ApiClientCommand& command, ApiCallInput& input);
// The one client call. An asynchronous call sets requestId when the server accepted it.
using ApiCallFn = bool (*)(quorvelle::APIClient& client, const ApiCallInput& input,
                           u64& requestId, quorvelle::APIResult& result);

struct ApiSubcommand {
    const char* name;
    const char* description;
    std::span<const ApiOptionSpec> options = {};
    ApiCallFn call;
    ApiPrepareFn prepare = nullptr;
    // The call answers with a request id whose outcome is then awaited.
    bool asynchronous = false;
    // Offers the async switch, which prints the request id instead of waiting.
    bool asyncSwitch = false;
    // False for sub-commands without options: every word after the name is ignored unparsed.
    bool parsesWords = true;
};

// The option description help prints: caption, line length 80, description column 40.
boost::program_options::options_description describeApiSubcommand(const ApiSubcommand& sub);

// Runs the common execution; true when the outcome was a success (exit code 0), false when the
// failure line was printed (8).
bool executeApiSubcommand(const ApiClientCommand& command, const ApiSubcommand& sub,
                          const std::vector<std::string>& words);

// Authentication and elevation as the api options ask; the record's success after them (true
// when nothing was to be done).
bool authenticateApiClient(const ApiClientCommand& command, quorvelle::APIClient& client,
                           quorvelle::APIResult& result);

// The message between double quotes with \ " ' escaped by a backslash, \n \r \t as such and
// other control bytes as \xHH; nothing at all for an empty message.
void printQuotedMessage(std::ostream& out, const std::string& message);
void printCommandResult(const std::string& name, const quorvelle::APIResult& result);

} // namespace vq
