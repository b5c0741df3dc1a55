// Include and exclude patterns: the filter over whole paths, the matcher's edge cases, bracket
// expressions, a differential run against a plain recursive matcher, and the work bound on
// patterns that make a backtracking matcher exponential.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "server/manifests/globmatch.h"
#include "support/allocationcounter.h"

namespace {

using namespace vq;

constexpr int F_NOESC = GlobFlags_NoEscape;
constexpr int F_PATH = GlobFlags_Pathname;
constexpr int F_PERIOD = GlobFlags_Period;
constexpr int F_LEAD = GlobFlags_LeadingDir;
constexpr int F_FOLD = GlobFlags_CaseFold;
// Turns on the pathname rules as well: wherever this flag is tested for '/', it has the effect of
// F_PATH.
constexpr int F_STAR = GlobFlags_Globstar;

// --- The reference: the matching rules written down directly, recursive and unbounded. -------

char refLower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

// Answers for the ASCII classes by plain comparison, so the result does not depend on the locale.
bool refClass(const std::string& name, char t, bool fold) {
    // Without the unsigned step, a byte such as 0xE9 would be negative where char is signed and
    // would pass the c < 32 test of cntrl. As 233 it belongs to no class.
    const int c = static_cast<unsigned char>(t);
    const bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z';
    const bool digit = c >= '0' && c <= '9';
    if (name == "alnum") return upper || lower || digit;
    if (name == "alpha") return upper || lower;
    if (name == "blank") return c == ' ' || c == '\t';
    if (name == "cntrl") return c < 32 || c == 127;
    if (name == "digit") return digit;
    if (name == "graph") return c > 32 && c < 127;
    if (name == "lower") return lower;
    if (name == "print") return c >= 32 && c < 127;
    if (name == "punct") return c > 32 && c < 127 && !(upper || lower || digit);
    if (name == "space") return c == ' ' || (c >= 9 && c <= 13);
    if (name == "xdigit") return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    // Under folding the caller has already lowered the character, so 'X' arrives as 'x'. Accepting
    // lower case here makes upper match letters of either case.
    if (name == "upper") return upper || (fold && lower);
    return false;
}

// Reads a set from just after its '['. Returns 1 when the character is accepted, 0 when it is not
// and -1 when the set never closes. *next is written just when the closing ']' was reached, so
// after an early 0 or a -1 it must not be used.
int refBracket(const char* p, char t, int flags, const char** next) {
    const bool fold = flags & F_FOLD, noesc = flags & F_NOESC;
    const bool path = flags & (F_PATH | F_STAR);
    bool negate = false;
    if (*p == '!' || *p == '^') {
        negate = true;
        ++p;
    }
    if (fold)
        t = refLower(t);
    bool in = false;
    // The test for ']' is at the bottom of the loop, after one member has been read. That is what
    // makes a first ']' a member: in "]a]" the set holds ']' and 'a'.
    for (;;) {
        char c = *p++;
        // An escape takes the next character as it is. If the pattern ends there, the check for 0
        // below reports an unclosed set before anything past the end is read.
        if (c == '\\' && !noesc)
            c = *p++;
        if (c == 0)
            return -1;
        // A '/' cannot be in a set when paths count. The answer is 0 before negation is applied,
        // so "[!/]" matches nothing either.
        if (c == '/' && path)
            return 0;
        if (fold)
            c = refLower(c);
        // A '-' makes a range when something other than ']' follows it. In "a-]" it is an ordinary
        // member, read in the next round.
        if (p[0] == '-' && p[1] != 0 && p[1] != ']') {
            char c2 = p[1];
            p += 2;
            if (c2 == '\\' && !noesc)
                c2 = *p++;
            if (c2 == 0)
                return -1;
            if (fold)
                c2 = refLower(c2);
            // Ends are compared as signed bytes and in either order. So "\x01-\xFF" spans 1 down
            // to -1 and leaves out 'a', which is 97, while "z-a" means the same as "a-z".
            const signed char a = c, b = c2, x = t;
            if (x >= std::min(a, b) && x <= std::max(a, b))
                in = true;
        } else if (c == '[' && p[0] == ':' && p[1] != 0) {
            static const char* names[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                          "lower", "print", "punct", "space", "xdigit", "upper"};
            bool named = false;
            for (const char* n : names) {
                const std::string full = std::string(n) + ":]";
                // p stands on the ':' after '[', so the comparison starts one further on and
                // includes the closing ":]".
                if (std::strncmp(p + 1, full.c_str(), full.size()) == 0) {
                    in = in || refClass(n, t, fold);
                    // Steps over the ':' and the name with its ":]". For "[:alpha:]]" that is 1 +
                    // 7 characters, which leaves p on the ']' that closes the set.
                    p += 1 + full.size();
                    named = true;
                    break;
                }
            }
            // An unknown name makes '[' a plain member. p has not moved, so ':' and the letters
            // follow as members and the first ']' closes the set. The exception is "[::]", where
            // '[' adds nothing.
            if (!named && !(p[1] == ':' && p[2] == ']') && t == '[')
                in = true;
        } else if (t == c) {
            in = true;
        }
        if (*p == ']')
            break;
    }
    *next = p + 1;
    // Negation is applied once at the end, to the result over the whole set.
    return in != negate ? 1 : 0;
}

// Returns 0 for a match and 1 for none. The loop consumes one pattern element at a time and
// recurses where a star leaves a choice. base is the start of the whole pattern, passed on
// unchanged so that "**" can look at what precedes it. start is where this attempt begins in the
// text, a place where the period rule applies.
int refMatch(const char* base, const char* p, const char* s, int flags, const char* start) {
    if (flags & F_STAR)
        flags |= F_PATH;
    const bool path = flags & F_PATH;
    // Tells whether x is a period that wildcards may not take. Comparing with start first keeps
    // x[-1] from reading in front of the text.
    auto leading = [&](const char* x) {
        return *x == '.' && (flags & F_PERIOD) && (x == start || (path && x[-1] == '/'));
    };
    for (;;) {
        const char c = *p;
        // With the pattern used up, the text must be too, unless F_LEAD allows a rest that begins
        // with '/': "data" then matches "data/x".
        if (c == 0)
            return *s == 0 || ((flags & F_LEAD) && *s == '/') ? 0 : 1;
        // The character the text is compared with at the bottom of the loop. An escape replaces
        // it; other ordinary characters stand for themselves.
        char lit = c;
        if (c == '?') {
            if (*s == 0 || (path && *s == '/') || leading(s))
                return 1;
            ++p;
            ++s;
            continue;
        }
        if (c == '[') {
            if (*s == 0 || (path && *s == '/') || leading(s))
                return 1;
            const char* next;
            const int r = refBracket(p + 1, *s, flags, &next);
            if (r == 1) {
                p = next;
                ++s;
                continue;
            }
            // A set that closed without accepting the character ends the attempt. With -1 the '['
            // is ordinary: one character is consumed and lit, still '[', is compared below.
            if (r == 0)
                return 1;
            ++p;
        } else if (c == '\\' && !(flags & F_NOESC)) {
            // A backslash at the very end has nothing to escape, so lit stays a backslash and must
            // be found in the text.
            if (p[1]) {
                lit = p[1];
                p += 2;
            } else {
                ++p;
            }
        } else if (c == '*') {
            const char* q = p;
            while (*q == '*')
                ++q;
            if ((flags & F_STAR) && q - p >= 2) {
                if (*q == '/') {
                    const char* rest = q + 1;
                    for (;;) {
                        const char* t = rest;
                        while (*t == '*')
                            ++t;
                        if (t - rest < 2 || *t != '/')
                            break;
                        rest = t + 1;
                    }
                    for (const char* k = s;;) {
                        if (refMatch(base, rest, k, flags, k) == 0)
                            return 0;
                        k = std::strchr(k, '/');
                        if (!k)
                            return 1;
                        ++k;
                    }
                }
                if (*q == 0) {
                    // A "**" that begins the pattern or a level takes everything, slashes
                    // included. After other text, as in "a**", it stops at '/' like a single star,
                    // so "ab/c" fails without F_LEAD. Comparing with base first keeps p[-1] inside
                    // the pattern.
                    if (p == base || p[-1] == '/')
                        return 0;
                    return (flags & F_LEAD) || !std::strchr(s, '/') ? 0 : 1;
                }
                return 1;
            }
            // The star may not take a leading period, and since all ways of matching here begin
            // with the star, the attempt is over.
            if (leading(s))
                return 1;
            if (*q == 0)
                return path && !(flags & F_LEAD) && std::strchr(s, '/') ? 1 : 0;
            if (*q == '/' && path) {
                const char* slash = std::strchr(s, '/');
                return slash ? refMatch(base, q, slash, flags & ~F_PERIOD, slash) : 1;
            }
            // No try is made at the end of the text, because q stands on an element that needs at
            // least one character.
            for (const char* k = s; *k; ++k) {
                if (refMatch(base, q, k, flags & ~F_PERIOD, k) == 0)
                    return 0;
                // Tested after the attempt, so the rest may begin at the '/' itself, as "*\\/b"
                // needs on "a/b", but the star never passes it.
                if (path && *k == '/')
                    break;
            }
            return 1;
        } else {
            ++p;
        }
        // Folding lowers the ASCII letters alone, so the two bytes of an accented letter have to
        // be equal to match.
        if (*s == 0 || !(*s == lit || ((flags & F_FOLD) && refLower(*s) == refLower(lit))))
            return 1;
        ++s;
    }
}

// The whole pattern and text are also the base and start of the first attempt.
int reference(const std::string& pattern, const std::string& text, int flags) {
    return refMatch(pattern.c_str(), pattern.c_str(), text.c_str(), flags, text.c_str());
}

int match(const std::string& pattern, const std::string& text, int flags) {
    return globMatch(pattern.c_str(), text.c_str(), flags);
}

// --- The filter over whole paths. -----------------------------------------------------------

TEST(PassesFilters, WholePathsAsTheMakerPassesThem) {
    using List = std::vector<std::string>;
    struct Row {
        List include, exclude;
        std::string path;
        bool kept;
    };
    // The rows show three rules together: an empty include list lets everything through, a
    // matching exclude wins over any include, and case is ignored, as "*.TXT" takes "a.txt". The
    // star crosses '/' here, so "*.TXT" reaches files in subdirectories.
    const Row rows[] = {
        {{"*.TXT"}, {}, "C:/data/a.txt", true},
        {{"*.TXT"}, {}, "C:/data/sub/b.txt", true},
        {{"*.TXT"}, {}, "C:/data/a.log", false},
        {{"*/sub/*"}, {}, "C:/data/a.txt", false},
        {{"*/sub/*"}, {}, "C:/data/sub/b.txt", true},
        {{"a.txt"}, {}, "C:/data/a.txt", false},  // a bare name never matches a whole path
        {{}, {}, "C:/data/a.txt", true},
        {{}, {}, "/", true},
        {{}, {"*"}, "C:/data/a.txt", false},
        {{"*"}, {"*"}, "C:/data/a.txt", false},
        {{"*.txt"}, {"*"}, "/srv/x.txt", false},
        {{"*.log", "*.txt"}, {"*/tmp/*"}, "/srv/x.txt", true},  // any include will do
        {{"*.log", "*.txt"}, {"*/tmp/*"}, "/srv/tmp/x.txt", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path + " include " + std::to_string(row.include.size()) + " exclude " +
                     std::to_string(row.exclude.size()));
        EXPECT_EQ(passesFilters(row.path, row.include, row.exclude), row.kept);
    }
}

// The maker tests every file of a walk: the filter and the matcher without "**" allocate
// nothing.
TEST(PassesFilters, AllocatesNothing) {
#if !QV_COUNT_ALLOCATIONS
    GTEST_SKIP() << "allocation counting is unavailable under the sanitizers";
#else
    // Shows first that the counter notices an allocation; otherwise the zero expected at the end
    // would prove nothing.
    ASSERT_EQ(qvtest::countOneProbeAllocation(), 1u);
    const std::vector<std::string> include = {"*.TXT", "*/sub/*", "[a-c]*"};
    const std::vector<std::string> exclude = {"*/tmp/*", "*~"};
    const std::string kept = "/srv/data/sub/a.txt", dropped = "/srv/data/tmp/b.txt";
    // The lists and strings are built before this point and the expectations come after the stop,
    // since both may allocate on their own.
    qvtest::startCountingAllocations();
    const bool first = passesFilters(kept, include, exclude);
    const bool second = passesFilters(dropped, include, exclude);
    // There is no 'b' in the text, so this returns 1; the next call matches and adds 0, which
    // gives the sum of 1 checked below.
    int r = globMatch("*a*a*b", "aaaaaaaaaaaaaaaaaaaa", F_PATH | F_PERIOD | F_LEAD);
    r += globMatch("src/*/x.c", "src/a/x.c", F_STAR);
    const u64 allocations = qvtest::stopCountingAllocations();
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(allocations, 0u);
#endif
}

// --- The matcher's edge cases. --------------------------------------------------------------

struct MatchRow {
    const char* pattern;
    const char* text;
    int flags;
    // 0 means a match and 1 means none, as in the matcher's return value.
    int expected;
};

// Runs each row through the matcher and through the reference. The reference is thereby held to
// hand-written answers as well, before the random comparison relies on it.
void checkRows(const std::vector<MatchRow>& rows) {
    for (const MatchRow& row : rows) {
        SCOPED_TRACE(std::string("pattern '") + row.pattern + "' text '" + row.text +
                     "' flags " + std::to_string(row.flags));
        EXPECT_EQ(match(row.pattern, row.text, row.flags), row.expected);
        EXPECT_EQ(reference(row.pattern, row.text, row.flags), row.expected);
    }
}

// All rows fold case, which matters most for sets: "[[:upper:]]*" takes "x.txt" because both cases
// count as upper.
TEST(GlobMatch, CaseFoldedEdgeCases) {
    checkRows({
        {"[A-C]*", "b.txt", F_FOLD, 0},
        {"[ABC]*", "b.txt", F_FOLD, 0},
        {"[!a-c]*", "d.txt", F_FOLD, 0},
        {"[!a-c]*", "a.txt", F_FOLD, 1},
        {"[[:digit:]]*", "7.log", F_FOLD, 0},
        {"[[:upper:]]*", "x.txt", F_FOLD, 0},
        {"[abc", "[abc", F_FOLD, 0},  // no closing ']': the '[' is ordinary
        {"a\\*", "a*", F_FOLD, 0},
        {"a\\*", "A*", F_FOLD, 0},
        {"a\\*", "ab", F_FOLD, 1},
    });
}

TEST(GlobMatch, EdgeCasesOfTheOtherFlags) {
    checkRows({
        {"a?c", "a/c", 0, 0},
        {"a?c", "a/c", F_PATH, 1},
        {"*", ".hidden", F_PERIOD, 1},
        {".*", ".hidden", F_PERIOD, 0},
        {"data", "data/x", F_LEAD, 0},
        {"src/**/x.c", "src/x.c", F_STAR, 0},
        {"src/**/x.c", "src/a/b/x.c", F_STAR, 0},
        {"src/**", "src/a/b", F_STAR, 0},
        {"p/q**/q*", "p/qa", F_STAR, 1},  // the next level is searched from the current position
    });
}

TEST(GlobMatch, ChoicesLeftOpenAndFurtherRules) {
    checkRows({
        // A trailing backslash stands for itself.
        {"a\\", "a\\", 0, 0},
        {"a\\", "a", 0, 1},
        {"a\\", "a\\/x", F_LEAD, 0},
        {"a\\", "a\\", F_NOESC, 0},
        // "**" from start to end takes everything; elsewhere it ends like a single '*'.
        {"**", "a/b/c", F_STAR, 0},
        {"**", "", F_STAR, 0},
        {"a**", "ab/c", F_STAR, 1},
        {"a**", "abc", F_STAR, 0},
        {"a**", "ab/c", F_STAR | F_LEAD, 0},
        {"a**b", "axb", F_STAR, 1},  // "**" followed by anything but '/' never matches
        {"**/**/x", "x", F_STAR, 0},  // runs of "**/" are one separator
        {"**/***/x", "a/b/x", F_STAR, 0},
        {"a/**/.b", "a/c/.b", F_STAR | F_PERIOD, 0},
        {"a/**/*", "a/c/.b", F_STAR | F_PERIOD, 1},  // the attempts keep the period rule
        {"**", "a/b", 0, 0},  // without the flag "**" is a '*'
        // Stars and '/'.
        {"*", "a/b", F_PATH, 1},
        {"*", "a/b", F_PATH | F_LEAD, 0},
        {"*/b", "a/b", F_PATH, 0},
        {"*/b", "a/c/b", F_PATH, 1},
        {"*\\/b", "a/b", F_PATH, 0},  // an escaped '/' is still a pattern '/'
        {"*a", "b/a", F_PATH, 1},
        // The period rule ends after a star and holds after every '/' until then.
        {"*/*", "a/.b", F_PATH | F_PERIOD, 0},
        {"a/*", "a/.b", F_PATH | F_PERIOD, 1},
        {"a/?b", "a/.b", F_PATH | F_PERIOD, 1},
        {"a/[.]b", "a/.b", F_PATH | F_PERIOD, 1},
        {"a?b", "a.b", F_PERIOD, 0},
        // Folding is ASCII only.
        {"\xC3\x84", "\xC3\xA4", F_FOLD, 1},
        {"ABC", "abc", F_FOLD, 0},
        {"ABC", "abc", 0, 1},
    });
}

// --- Bracket expressions. -------------------------------------------------------------------

TEST(GlobMatchBracket, MembersRangesClassesAndMalformedSets) {
    struct Row {
        const char* set;  // the text after '['
        char c;
        int flags;
        int expected;
        int consumed;  // characters up to and including the ']', when the result is not -1
    };
    const Row rows[] = {
        {"]a]", ']', 0, 1, 3},       // a first ']' is a member
        {"!]a]", ']', 0, 0, 4},
        {"^x]", 'y', 0, 1, 3},
        {"z-a]", 'm', 0, 1, 4},      // a reversed range means a-z
        {"a-]", '-', 0, 1, 3},       // '-' before ']' is a member
        {"a-]", 'b', 0, 0, 3},
        {"\x01-\xFF]", 'a', 0, 0, 4},     // signed: 0x01 down to -1
        {"\x01-\xFF]", '\xFF', 0, 1, 4},
        {"\x80-\x7F]", '\xC3', 0, 1, 4},  // -128 to 127: every byte
        {"\\]]", ']', 0, 1, 3},
        {"\\]]", '\\', F_NOESC, 1, 2},  // no escape: '\' is a member and the first ']' closes
        {"a-\\z]", 'q', 0, 1, 5},
        {"[:alpha:]]", 'Q', 0, 1, 10},
        {"[:alpha:]]", '1', 0, 0, 10},
        {"[:upper:]]", 'x', 0, 0, 10},
        {"[:upper:]]", 'x', F_FOLD, 1, 10},
        {"[:lower:]]", 'X', F_FOLD, 1, 10},
        {"[:xdigit:]]", 'F', 0, 1, 11},
        {"[:punct:]]", '~', 0, 1, 10},
        {"[:space:]]", '\v', 0, 1, 10},
        {"[:alpha:]]", '\xE9', 0, 0, 10},  // no class holds bytes above 0x7F
        {"[:bogus:]]", '[', 0, 1, 9},      // unknown: '[' and the rest are plain members
        {"[:bogus:]]", 'g', 0, 1, 9},
        {"[::]]", '[', 0, 0, 4},           // "[::]": the '[' adds nothing
        {"[::]]", ':', 0, 1, 4},
        {"[a]", '[', 0, 1, 3},             // not a class: '[' then 'a'
        {"A]", 'a', F_FOLD, 1, 2},
        {"/]", '/', F_PATH, 0, 0},
        {"abc", 'a', 0, -1, 0},
        {"a-", 'a', 0, -1, 0},
        {"a-\\", 'a', 0, -1, 0},
        {"\\", 'a', 0, -1, 0},
        {"", 'a', 0, -1, 0},
    };
    for (const Row& row : rows) {
        // The character is shown as a number because several rows use control bytes or bytes above
        // 0x7F.
        SCOPED_TRACE(std::string("set '") + row.set + "' char " + std::to_string(int(row.c)) +
                     " flags " + std::to_string(row.flags));
        const char* next = nullptr;
        EXPECT_EQ(globMatchBracket(row.set, row.c, row.flags, &next), row.expected);
        // A consumed count of 0 marks rows that end before a ']' is reached, where next has no
        // meaning. Such a row can still expect 0, as "/]" does under F_PATH.
        if (row.expected >= 0 && row.consumed > 0) {
            EXPECT_EQ(next - row.set, row.consumed);
        }
        const char* refNext = nullptr;
        EXPECT_EQ(refBracket(row.set, row.c, row.flags, &refNext), row.expected);
    }
}

// --- The matcher against the reference on random patterns. ----------------------------------

std::string randomText(std::mt19937& rng, const std::vector<std::string>& pieces, int maxPieces) {
    std::string out;
    // The count runs from 0 to maxPieces, so empty patterns and empty texts occur too.
    const int n = static_cast<int>(rng() % (maxPieces + 1));
    for (int i = 0; i < n; ++i)
        out += pieces[rng() % pieces.size()];
    return out;
}

TEST(GlobMatch, AgreesWithTheRecursiveReferenceOnRandomPatterns) {
    const std::vector<std::string> patternPieces = {
        "a", "b", "A", ".", "/", "/", "*", "*", "**", "**/", "?", "[ab]", "[!a]", "[a-b]",
        "[", "]", "\\", "\\*", "[[:alpha:]]", "[]a]", "-", ":", "a**/", "/**", ".*", "*/",
        "\\/"};
    const std::vector<std::string> textPieces = {"a", "b", "B", ".", "/", "/", "\\", "[",
                                                 "*", "a/", "/.", "aa"};
    const int flagBits[] = {F_NOESC, F_PATH, F_PERIOD, F_LEAD, F_FOLD, F_STAR};
    // A fixed seed, with plain remainders instead of library distributions, gives the same cases
    // in each run, so a failure can be repeated.
    std::mt19937 rng(20240611);
    int matches = 0;
    u64 worstRatio = 0;
    for (int i = 0; i < 300000; ++i) {
        const std::string pattern = randomText(rng, patternPieces, 7);
        const std::string text = randomText(rng, textPieces, 9);
        int flags = 0;
        // Each flag is set independently in about one case out of three, so combinations are
        // covered as well as single flags.
        for (int bit : flagBits)
            if (rng() % 3 == 0)
                flags |= bit;
        u64 steps = 0;
        const int got = globMatch(pattern.c_str(), text.c_str(), flags, &steps);
        const int want = reference(pattern, text, flags);
        ASSERT_EQ(got, want) << "pattern '" << pattern << "' text '" << text << "' flags "
                             << flags;
        matches += got == 0;
        // The added 1 on each side counts the end position, which also keeps the divisor above
        // zero when both strings are empty.
        const u64 cells = (pattern.size() + 1) * (text.size() + 1);
        // Rounds up, so a slight excess is not lost: 9 steps on 4 cells count as 3, not 2.
        worstRatio = std::max(worstRatio, (steps + cells - 1) / cells);
    }
    // Both outcomes were exercised, and no case took more than a few steps per cell.
    EXPECT_GT(matches, 10000);
    EXPECT_LE(worstRatio, 4u);
}

// --- Work on patterns that would make a backtracking matcher exponential. -------------------

TEST(GlobMatch, PathologicalPatternsStayWithinPatternTimesText) {
    struct Row {
        std::string pattern;
        std::string text;
        int flags;
        int expected;
    };
    // The first rows repeat "*a" and end in a 'b' the text lacks, so a plain backtracking matcher
    // would try every way to place the stars. The first pattern has 16 characters, which gives 17
    // * 20001 = 340017 cells and a limit of 1360068 steps.
    const std::string as(20000, 'a');
    // 300 levels of nine characters each, 2700 in all, for the rows where the search moves from
    // '/' to '/'.
    std::string levels;
    for (int i = 0; i < 300; ++i)
        levels += "aaaaaaaa/";
    std::string globstars;
    for (int i = 0; i < 12; ++i)
        globstars += "*a**/";
    const Row rows[] = {
        {"*a*a*a*a*a*a*a*b", as, 0, 1},
        {"*a*a*a*a*a*a*a*b", as, F_FOLD, 1},
        {"*a*a*a*a*a*a*a*a", as, F_PATH | F_PERIOD, 0},
        {"*a*a*a*a*a*a*a*b", as + "b", F_FOLD, 0},
        {"*a*a*a*a*a*a*a*/b", levels, F_PATH, 1},
        {"**/a*a*a*a*a*b", levels, F_STAR, 1},
        {"*a**/*a*b", as, F_STAR, 1},  // a try of "*a*b" from every 'a' of one long level
        {"**/*a*/**/*a*/**/*a*/**/b", levels, F_STAR, 1},
        {globstars + "b", levels, F_STAR, 1},
        {globstars + "b", levels + "b", F_STAR, 0},
        {"a**/a**/a**/a**/a**/a**/a**/a**/b", levels, F_STAR | F_PERIOD, 1},
    };
    for (const Row& row : rows) {
        // Gives the text's length instead of the text, which can be 20000 characters long.
        SCOPED_TRACE(row.pattern + " on " + std::to_string(row.text.size()) + " characters");
        u64 steps = 0;
        EXPECT_EQ(globMatch(row.pattern.c_str(), row.text.c_str(), row.flags, &steps),
                  row.expected);
        const u64 cells = (row.pattern.size() + 1) * (row.text.size() + 1);
        // The same bound as in the random test, here on inputs long enough for faster growth to
        // break it.
        EXPECT_LE(steps, 4 * cells);
    }
}

// Every "**/" level nests one attempt; they live on the heap, not the call stack.
TEST(GlobMatch, DeeplyNestedGlobstarsNeedNoCallStack) {
    auto nested = [](int levels, char last, std::string* pattern, std::string* text) {
        pattern->clear();
        text->clear();
        for (int i = 0; i < levels; ++i) {
            *pattern += "a**/";
            *text += "a/";
        }
        *pattern += "b";
        *text += last;
    };
    std::string pattern, text;
    // This makes a pattern of 400001 characters. Only the matcher is run on it, because the
    // reference calls itself once per level.
    nested(100000, 'b', &pattern, &text);
    EXPECT_EQ(match(pattern, text, F_STAR), 0);
    // A failure tries every level against every later one: pattern times text.
    nested(300, 'c', &pattern, &text);
    // With 300 levels the pattern has 1201 characters and the text 601, so the limit is 4 * 1202 *
    // 602 = 2894416 steps.
    u64 steps = 0;
    EXPECT_EQ(globMatch(pattern.c_str(), text.c_str(), F_STAR, &steps), 1);
    EXPECT_LE(steps, 4 * (pattern.size() + 1) * (text.size() + 1));
}

} // namespace
