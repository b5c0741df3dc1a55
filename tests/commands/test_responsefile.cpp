// Response files: splitting, the byte-order mark, read failures and the file's precedence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/commandlineerror.h"
#include "commands/responsefile.h"
#include "support/testsupport.h"

namespace {

namespace po = boost::program_options;
using Words = std::vector<std::string>;

// Both the byte-order mark and the quoting are checked on plain strings, with no file involved.
// The input must come out as finished words, so quotes are already gone before any option parsing
// sees them.
TEST(ResponseFileText, SplitsOnBlanksAndQuotes)
{
    struct Case {
        std::string content;
        Words words;
    };
    // A hex escape runs on for as long as hex digits follow. These literals work because '-' and
    // 'y' come after \xBF; a new case with a mark directly before a letter a to f or a digit must
    // be split into two literals.
    const std::vector<Case> cases = {
        {"", {}},
        {"\xEF\xBB\xBF", {}},
        {"\xEF\xBB\xBF--a 1", {"--a", "1"}},
        {"\xEF\xBB", {"\xEF\xBB"}},                 // too short to be a mark
        {"x\xEF\xBB\xBFy", {"x\xEF\xBB\xBFy"}},     // a mark only counts at the start
        {" \t\r\n--a\r\n\r\n\t1  ", {"--a", "1"}},
        {"--last", {"--last"}},
        {"'one two'", {"one two"}},
        {"\"one 'two\" three'", {"one two three"}},  // either quote closes the other
        {"ab'c d'ef", {"abc def"}},                  // a quoted stretch inside a word
        {"'line\nbreak'", {"line\nbreak"}},
        {"'' \"\" x", {"x"}},                         // empty words are dropped
        {"'unclosed rest\nof file", {"unclosed rest\nof file"}},
        {"C:\\Program\\ 'D:\\with blank\\'", {"C:\\Program\\", "D:\\with blank\\"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(vq::splitResponseFileText(c.content), c.words);
    }
}

// A leading '@' is cut off and the rest is the path unchanged, blanks included; a lone '@' still
// names the option, with an empty value. An empty pair tells program_options that this parser does
// not claim the word, so normal parsing goes on.
TEST(ResponseFileParser, OnlyAtWords)
{
    EXPECT_EQ(vq::responseFileParser("@/tmp/x y"),
              std::make_pair(std::string("response-file"), std::string("/tmp/x y")));
    EXPECT_EQ(vq::responseFileParser("@"),
              std::make_pair(std::string("response-file"), std::string()));
    EXPECT_EQ(vq::responseFileParser("--x"), std::make_pair(std::string(), std::string()));
    EXPECT_EQ(vq::responseFileParser("a@b"), std::make_pair(std::string(), std::string()));
}

// A small option table in the commands' style.
class ResponseFileTest : public ::testing::Test {
protected:
    ResponseFileTest() : mOptions("All options", 100, 40)
    {
        // The value pointers are filled by po::notify, not while parsing. "name" has no default,
        // so mName keeps its old content when nobody gives it, while port and level fall back to
        // 8886 and 3.
        mOptions.add_options()
            ("port", po::value(&mPort)->default_value(8886), "port")
            ("name", po::value(&mName), "name")
            ("level", po::value(&mLevel)->default_value(3), "level")
            ("user", po::value(&mUsers)->multitoken(), "users")
            ("response-file", po::value<std::string>(), "file");
    }

    // Parses the words as a command line and reads the response file the way a command does.
    Words parse(const Words& words)
    {
        // The result is kept rather than stored in passing, because readResponseFile needs the
        // command line again to combine it with the file.
        const po::parsed_options commandLine =
            vq::parseCommandWords(words, mOptions, mPositional, true);
        po::variables_map variables;
        po::store(commandLine, variables);
        Words fileWords;
        if (variables.count("response-file"))
            fileWords = vq::readResponseFile(variables, mPositional, mOptions, commandLine);
        // Notify comes last so that the members receive the merged values. If an earlier step
        // throws, they stay as they were.
        po::notify(variables);
        return fileWords;
    }

    // The counter gives every call its own file, opts0.rsp, opts1.rsp and so on, so one test can
    // hold several files or let one name another.
    std::string rsp(const std::string& content)
    {
        const std::string path = mDir.file("opts" + std::to_string(mCount++) + ".rsp");
        qvtest::writeFile(path, content);
        return path;
    }

    qvtest::TempDir mDir;
    int mCount = 0;
    po::options_description mOptions;
    // Left empty on purpose for the tests: no position is assigned to an option, which is why a
    // stray word is an error.
    po::positional_options_description mPositional;
    int mPort = 0;
    std::string mName;
    int mLevel = 0;
    Words mUsers;
};

TEST_F(ResponseFileTest, FileValuesWinAndCommandLineFillsTheRest)
{
    const std::string path = rsp("--port 9000\n--user a\n");
    // The '@' word ends the list of users, so b and c belong to --user and the path does not. A
    // plain po::store keeps a value that is already set, so storing the file on top of the command
    // line would leave port at 9100.
    EXPECT_EQ(parse({"--port", "9100", "--name", "cli", "--user", "b", "c", "@" + path}),
              (Words{"--port", "9000", "--user", "a"}));
    EXPECT_EQ(mPort, 9000);
    EXPECT_EQ(mUsers, Words{"a"});  // replaced, not extended
    EXPECT_EQ(mName, "cli");
    EXPECT_EQ(mLevel, 3);
}

TEST_F(ResponseFileTest, OptionNameAndEqualsFormsInTheFile)
{
    // The quotes sit inside a word, so the splitter yields --name=two words as one word. --lev is
    // accepted as a shortened --level, and its 7 beats the 1 from the command line.
    const std::string path = rsp("--name=\"two words\" --lev 7");
    parse({"--response-file", path, "--level", "1"});
    EXPECT_EQ(mName, "two words");
    EXPECT_EQ(mLevel, 7);
}

TEST_F(ResponseFileTest, EmptyFileOrMarkOnlyChangesNothing)
{
    for (const std::string& content : {std::string(), std::string("\xEF\xBB\xBF"),
                                       std::string(" \r\n\t")}) {
        const std::string path = rsp(content);
        EXPECT_TRUE(parse({"--port", "9100", "@" + path}).empty());
        EXPECT_EQ(mPort, 9100);
    }
}

TEST_F(ResponseFileTest, ResponseFileInsideIsStoredButNotRead)
{
    const std::string inner = rsp("--port 1\n");
    const std::string outer = rsp("--response-file " + inner + " --name outer");
    parse({"@" + outer});
    EXPECT_EQ(mName, "outer");
    // The default port proves that the inner file, which would have set 1, was not opened for its
    // options.
    EXPECT_EQ(mPort, 8886);
}

TEST_F(ResponseFileTest, RefusedWords)
{
    // The first entry creates its inner file while the list is built, so that file really exists
    // and the refusal cannot come from a missing path.
    const std::vector<std::string> contents = {
        "@" + rsp("--port 1"),    // not a response file inside one
        "stray",                 // no positional words
        "--port 1 --port 2",     // twice in the file
        "--bogus",
        "--port x",
    };
    for (const std::string& content : contents) {
        SCOPED_TRACE(content);
        const std::string path = rsp(content);
        EXPECT_THROW(parse({"@" + path}), po::error);
    }
    const std::string path = rsp("");
    // The file is empty, so the error can only come from the two spellings filling the same
    // single-value option twice.
    EXPECT_THROW(parse({"@" + path, "--response-file", path}), po::multiple_occurrences);
}

TEST_F(ResponseFileTest, OpenAndReadFailuresCarryTheirExitCodes)
{
    struct Case {
        std::string path;
        int exitCode;
        std::string message;
    };
    // A missing file fails on opening, code 4. A directory can be opened for reading on Linux but
    // not read, which reaches the second failure, code 5.
    const std::vector<Case> cases = {
        {mDir.file("missing.rsp"), 4, "Failed to open response file " + mDir.file("missing.rsp")},
        {"/", 5, "Failed to read response file /"},
        {mDir.path(), 5, "Failed to read response file " + mDir.path()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            parse({"@" + c.path});
            // Reached only when parse returns normally. The failure is not fatal, so the remaining
            // cases still run.
            ADD_FAILURE() << "no error";
        } catch (const vq::CommandLineError& error) {
            EXPECT_EQ(error.exitCode(), c.exitCode);
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

} // namespace
