// The manifest sub-commands: createManifest, getManifest, getManifests, getManifestFiles,
// deleteManifest and waitForManifest, each one synchronous call (waitForManifest's answer comes
// when the manifest is complete).
//
// createManifest builds its mapping table from texts before it connects. A text is
//   <first>:<second>[:<token>...]      or, when it holds "::", the same with "::" between parts
// where --mappings gives target first and --fileMappings source first. A further token of
// digits only is the size, any other one an access set of the letters r, w and x; either makes
// the entry a file entry (flags 4). Targets are one key when equal element by element ("a/b"
// and "a//b"); the first text given for a target keeps it.
#include <string>
#include <string_view>
#include <vector>

#include <boost/any.hpp>
#include <boost/filesystem/path.hpp>

#include "apiserver/src/manifestmapping.h"
#include "commands/apisubcommand.h"
#include "commands/apisubtable.h"
#include "commands/commandlineerror.h"

namespace vq {

namespace {

using quorvelle::APIClient;
using quorvelle::APIResult;

// Describes the manifest requests as rows, most of them a plain unpacking of options into one
// client call. Creating a manifest takes two steps: prepareCreateManifest runs each mapping text
// through parseMapping into one table and stores it in input.prepared, and callCreateManifest then
// sends that table. Malformed texts therefore end the run by an exception before a connection
// exists. The table is local until all texts are parsed, so a half-built one is not handed on.
constexpr const char* kManifestIdHelp =
    "A manifest ID. Manifest IDs are returned from createManifest(), and used in other methods "
    "to refer to a specific manifest.";
// The key under which the prepare step stores the table and the call finds it. It equals the name
// of the --mappings option but belongs to a separate map, and the table also holds what came from
// --fileMappings.
constexpr const char* kMappingsKey = "mappings";

constexpr ApiOptionSpec kCreateManifestOptions[] = {
    {"fileMappings", ApiOptionKind::TextList, false,
     "(Deprecated) A list of source paths, each mapped to its target path at the destination, "
     "specified as <src>:<target> pairs with each pair separated by a colon. Example: "
     "\"/original.txt:/copy.txt\", where \"/original.txt\" is the source path and "
     "\"/copy.txt\" is the target path. Each source path may be a file or directory. Symlinks "
     "are allowed."},
    {"mappings", ApiOptionKind::TextList, false,
     "A list of destination paths, each mapped to its source path, specified as <target>:<src> "
     "pairs with each pair separated by a colon. Example: \"/copy.txt:/original.txt\", where "
     "\"/original.txt\" is the source path and \"/copy.txt\" is the target path. Each source "
     "path may be a file or directory. Symlinks are allowed."},
    {"symlinkOptions", ApiOptionKind::U32, false,
     "A bitflag specifying how and whether to follow and copy links during a transfer. (1<<0) "
     "follows links and copies the referred directory/file. If 0 (zero), links are not copied "
     "nor followed. The default is to follow links and copy the referred directory/file."},
};

// Shared by getManifest, deleteManifest and waitForManifest; an option added here would show up in
// all three.
constexpr ApiOptionSpec kManifestIdOptions[] = {
    {"manifestId", ApiOptionKind::Text, true, kManifestIdHelp},
};

constexpr ApiOptionSpec kGetManifestsOptions[] = {
    {"before", ApiOptionKind::Text, false,
     "Filters the results to include only items before this manifest ID."},
    {"after", ApiOptionKind::Text, false,
     "Filters the results to include only items after this manifest ID."},
    {"limit", ApiOptionKind::U32, false, "The maximum number of results to retrieve."},
};

// This limit is U64, unlike the U32 limit of getManifests, so the two call functions must ask for
// different types.
constexpr ApiOptionSpec kGetManifestFilesOptions[] = {
    {"manifestId", ApiOptionKind::Text, true, kManifestIdHelp},
    {"limit", ApiOptionKind::U64, false, "The maximum number of results to retrieve."},
};

enum class MappingOrder { TargetFirst, SourceFirst };

// Every piece between separators, empty ones included; never fewer than one.
std::vector<std::string> splitString(const std::string& text, std::string_view separator) {
    // The separator must not be empty: find() would then match at the same place each time and the
    // loop would not end. Splitting "a::b" at ":" gives "a", "" and "b".
    std::vector<std::string> tokens;
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(separator, from);
        // The rest of the text is the last piece. After a trailing separator `from` equals the
        // text's length, which substr() accepts, so "a:" gives "a" and an empty string.
        if (at == std::string::npos) {
            tokens.push_back(text.substr(from));
            return tokens;
        }
        tokens.push_back(text.substr(from, at - from));
        from = at + separator.size();
    }
}

// True for an empty token as well, so parseMapping rejects empty tokens before it asks.
bool allDigits(const std::string& token) {
    for (const char c : token) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

u64 sizeOf(const std::string& token) {
    u64 size = 0;
    for (const char c : token) {
        const u64 digit = static_cast<u64>(c - '0');
        // Checked before multiplying, because u64 arithmetic wraps silently. For
        // 18446744073709551615 the last digit is 5 and the bound is 1844674407370955161, equal to
        // the size so far, so it is accepted. With a last digit of 6 the bound drops to
        // 1844674407370955160 and the token is refused.
        if (size > (UINT64_MAX - digit) / 10)
            throw CommandLineError("Size out of range in mapping: " + token,
                                   ExitCode_CommandLine);
        size = size * 10 + digit;
    }
    return size;
}

void parseMapping(const std::string& text, MappingOrder order, ManifestMappings& table) {
    // The double colon is tried first so that paths may hold single colons: "C:/a::/b" splits into
    // "C:/a" and "/b". A text without "::" comes back as one token and is split at ":" instead.
    std::vector<std::string> tokens = splitString(text, "::");
    if (tokens.size() < 2)
        tokens = splitString(text, ":");

    boost::filesystem::path target;
    boost::filesystem::path source;
    if (order == MappingOrder::TargetFirst) {
        // splitString returns at least one token, so tokens[0] exists even for an empty text. A
        // lone target has nothing to copy from and is refused.
        if (tokens.size() < 2)
            throw CommandLineError("No source specified: " + tokens[0], ExitCode_CommandLine);
        target = tokens[0];
        source = tokens[1];
    } else {
        // Here the second part may be left out: "/data/original.txt" alone gets the target
        // "original.txt", the last element of its source.
        source = tokens[0];
        // A source with a trailing '/' names its directory, which arrives as ".".
        target = tokens.size() < 2 ? source.filename() : boost::filesystem::path(tokens[1]);
    }

    ManifestSource fresh;
    fresh.src = source;
    // emplace() leaves an entry that is already there untouched, so a repeated target keeps its
    // first source. The reference is to the element stored in the table, not to `fresh`, so the
    // writes below land in the table.
    ManifestSource& entry = table.emplace(target, fresh).first->second;
    // Further tokens may come in any order. "/copy.txt:/original.txt:100:rw" sets the size to 100,
    // takes the access from "rw" and marks the entry as a file; with only two tokens the loop does
    // not run and the flags stay as they were.
    for (size_t i = 2; i < tokens.size(); ++i) {
        const std::string& token = tokens[i];
        if (token.empty())
            throw CommandLineError("Empty token in mapping", ExitCode_CommandLine);
        if (allDigits(token))
            entry.size = sizeOf(token);
        else
            entry.access = parseAccessLetters(token);
        entry.flags = ManifestSource::FlagFile;
    }
}

// Target-first texts go in before source-first ones, so a target given in both keeps the
// source of --mappings.
void prepareCreateManifest(const ApiClientCommand&, ApiCallInput& input) {
    const auto* mappings = input.optional<std::vector<std::string>>("mappings");
    const auto* fileMappings = input.optional<std::vector<std::string>>("fileMappings");
    // Neither option is marked required in the table, since either one is enough; this check
    // stands in for the parser's. Both may be given together.
    if (mappings == nullptr && fileMappings == nullptr)
        throw CommandLineError("One of '--mappings' or '--fileMappings' must be specified.",
                               ExitCode_CommandLine);
    ManifestMappings table;
    if (mappings != nullptr)
        for (const std::string& text : *mappings)
            parseMapping(text, MappingOrder::TargetFirst, table);
    if (fileMappings != nullptr)
        for (const std::string& text : *fileMappings)
            parseMapping(text, MappingOrder::SourceFirst, table);
    // Moved to avoid copying the whole table. The any then holds exactly a ManifestMappings, the
    // type that callCreateManifest asks for.
    input.prepared[kMappingsKey] = std::move(table);
}

bool callCreateManifest(APIClient& client, const ApiCallInput& input, u64&, APIResult& result) {
    // The input is const, so the entry is read with at(), which throws when the key is absent. The
    // pointer form of any_cast gives null for another type, and the result is used unchecked, so
    // key and type must match what prepareCreateManifest stores.
    const auto* table = boost::any_cast<ManifestMappings>(&input.prepared.at(kMappingsKey));
    return client.createManifest(*table, input.optional<u32>("symlinkOptions"), &result);
}

bool callGetManifest(APIClient& client, const ApiCallInput& input, u64&, APIResult& result) {
    return client.getManifest(input.value<std::string>("manifestId"), &result);
}

bool callGetManifests(APIClient& client, const ApiCallInput& input, u64&, APIResult& result) {
    return client.getManifests(input.optional<std::string>("before"),
                               input.optional<std::string>("after"),
                               input.optional<u32>("limit"), &result);
}

bool callGetManifestFiles(APIClient& client, const ApiCallInput& input, u64&,
                          APIResult& result) {
    return client.getManifestFiles(input.value<std::string>("manifestId"),
                                   input.optional<u64>("limit"), &result);
}

bool callDeleteManifest(APIClient& client, const ApiCallInput& input, u64&, APIResult& result) {
    return client.deleteManifest(input.value<std::string>("manifestId"), &result);
}

bool callWaitForManifest(APIClient& client, const ApiCallInput& input, u64&,
                         APIResult& result) {
    // The waiting takes place inside this one synchronous call, so its row leaves the asynchronous
    // flag unset.
    return client.waitForManifest(input.value<std::string>("manifestId"), &result);
}

// createManifest is the only row with a prepare step, and its call depends on it: without that
// step the lookup of the table would throw.
const ApiSubcommand kRows[] = {
    {.name = "createManifest",
     .description = "Creates a manifest for the provided file mapping. The file mapping is a "
                    "dictionary that pairs a source path with its desired location on the "
                    "destination.",
     .options = kCreateManifestOptions,
     .call = &callCreateManifest,
     .prepare = &prepareCreateManifest},
    {.name = "getManifest",
     .description = "Returns a structure describing the current state of a manifest. A "
                    "manifest is identified by its manifestId.",
     .options = kManifestIdOptions,
     .call = &callGetManifest},
    {.name = "getManifests",
     .description = "Returns a list of structures describing the current state of all "
                    "manifests.",
     .options = kGetManifestsOptions,
     .call = &callGetManifests},
    {.name = "getManifestFiles",
     .description = "Returns the file mappings for a manifest.",
     .options = kGetManifestFilesOptions,
     .call = &callGetManifestFiles},
    {.name = "deleteManifest",
     .description = "Deletes a manifest. A manifest may be deleted at any time, even if it has "
                    "been used to initiate a transfer which is currently active.",
     .options = kManifestIdOptions,
     .call = &callDeleteManifest},
    {.name = "waitForManifest",
     .description = "Waits for the server to finish processing a manifest. This will block "
                    "until the manifest is complete.",
     .options = kManifestIdOptions,
     .call = &callWaitForManifest},
};

} // namespace

std::span<const ApiSubcommand> apiManifestCommands() { return kRows; }

} // namespace vq
