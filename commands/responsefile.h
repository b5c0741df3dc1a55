// Response files: more command-line words for the server and relay_server commands, read from
// a text file named by the option "response-file" or by a word "@path".
//
// The file's words are split on blanks, tabs and line ends; the apostrophe and the double
// quote share one quoting state (either one opens or closes a quoted stretch), there is no
// escape character, and a leading UTF-8 byte-order mark is skipped. For every option the file
// gives, its value is used and the command line's value of that option is ignored.
//
// Functions only; called on the main thread while a command parses its options.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/program_options.hpp>

namespace vq {

namespace po = boost::program_options;

constexpr const char* kResponseFileOption = "response-file";

// The extra parser both commands hand to the option library: "@path" becomes the option
// response-file with the value path; any other word gives an empty pair.
std::pair<std::string, std::string> responseFileParser(const std::string& word);

// The words of a response file's content (byte-order mark, quoting and separators as above).
std::vector<std::string> splitResponseFileText(std::string content);

// Parses command words in the commands' style: long options with the value as the next word
// or after "=", unique prefixes accepted, no positional words. "@path" words become
// response-file options only when withResponseFiles is set.
po::parsed_options parseCommandWords(const std::vector<std::string>& words,
                                     const po::options_description& options,
                                     const po::positional_options_description& positional,
                                     bool withResponseFiles);

// Reads the file named by the stored response-file value, re-stores every option (the file's
// first, then the command line's again) and returns the file's words. Raises CommandLineError
// with exit code 4 when the file cannot be opened and 5 when it cannot be read; the option
// library's errors (exit code 1) pass through.
std::vector<std::string> readResponseFile(po::variables_map& variables,
                                          const po::positional_options_description& positional,
                                          const po::options_description& options,
                                          const po::parsed_options& commandLine);

} // namespace vq
