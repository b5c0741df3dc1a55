#include "commands/responsefile.h"

#include <sys/stat.h>

#include <algorithm>

#include "arch/file.h"
#include "commands/commandlineerror.h"

namespace vq {

namespace {

// The largest single read (the most a 32-bit signed count can ask for).
constexpr unsigned long long kMaxReadChunk = 2147483647ull;

std::string readWholeFile(const std::string& path)
{
    w4::File file;
    if (!file.open(path, w4::File::Access_Read, w4::File::Disposition_OpenExisting))
        throw CommandLineError("Failed to open response file " + path, ExitCode_ResponseFileOpen);
    const std::string readError = "Failed to read response file " + path;
    struct stat st;
    // A directory opens on Linux but holds no text to read.
    if (!file.stat(&st) || S_ISDIR(st.st_mode))
        throw CommandLineError(readError, ExitCode_ResponseFileRead);
    u64 size = 0;
    if (!file.size(&size))
        throw CommandLineError(readError, ExitCode_ResponseFileRead);
    std::string content(size, '\0');
    u64 done = 0;
    while (done < size) {
        const u64 want = std::min<u64>(size - done, kMaxReadChunk);
        u64 got = 0;
        if (!file.read(content.data() + done, want, &got) || got == 0)
            throw CommandLineError(readError, ExitCode_ResponseFileRead);
        done += got;
    }
    // Everything is read: a failed close of a read-only descriptor loses nothing.
    (void)file.close();
    return content;
}

} // namespace

std::pair<std::string, std::string> responseFileParser(const std::string& word)
{
    if (!word.empty() && word[0] == '@')
        return {kResponseFileOption, word.substr(1)};
    return {};
}

std::vector<std::string> splitResponseFileText(std::string content)
{
    if (content.size() >= 3 && static_cast<unsigned char>(content[0]) == 0xEF &&
        static_cast<unsigned char>(content[1]) == 0xBB &&
        static_cast<unsigned char>(content[2]) == 0xBF)
        content.erase(0, 3);
    // No escape character: backslashes in paths stay as they are.
    return po::split_unix(content, " \t\r\n", "'\"", "");
}

po::parsed_options parseCommandWords(const std::vector<std::string>& words,
                                     const po::options_description& options,
                                     const po::positional_options_description& positional,
                                     bool withResponseFiles)
{
    po::command_line_parser parser(words);
    parser.options(options).positional(positional).style(po::command_line_style::default_style);
    if (withResponseFiles)
        parser.extra_parser(responseFileParser);
    return parser.run();
}

std::vector<std::string> readResponseFile(po::variables_map& variables,
                                          const po::positional_options_description& positional,
                                          const po::options_description& options,
                                          const po::parsed_options& commandLine)
{
    const std::string path = variables[kResponseFileOption].as<std::string>();
    std::vector<std::string> words = splitResponseFileText(readWholeFile(path));

    // The option library keeps the first value stored for an option, so storing the file's
    // options first makes them win over the command line's.
    variables.clear();
    po::store(parseCommandWords(words, options, positional, false), variables);
    po::store(commandLine, variables);
    return words;
}

} // namespace vq
