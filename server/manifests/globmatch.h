// Shell-style patterns: the include and exclude lists of a manifest's source mappings.
//
// globMatch uses BSD fnmatch's flag numbering and result convention (0 match, 1 no match) with
// an extra "**" flag; it is our own matcher, not the platform's fnmatch, whose flag values and
// edge behaviour differ. Patterns and strings are NUL-terminated byte texts compared byte by
// byte; case folding lower-cases A to Z only.
//
// Patterns come from API clients, so the work is bounded: a match takes O((pattern length + 1)
// * (string length + 1)) steps whatever the pattern. A single '*' keeps one backtracking point
// (the latest star); "**" attempts run on an explicit stack, not the call stack, and every
// attempt and star position that failed is remembered, so none is tried twice. Only "**" with
// GlobFlags_Globstar allocates.
//
// Stateless and thread-safe.
#pragma once

#include <string>
#include <vector>

#include "arch/types.h"

namespace vq {

enum GlobFlags : int {
    GlobFlags_NoEscape = 1,    // a backslash is an ordinary character
    GlobFlags_Pathname = 2,    // '/' is matched only by a '/' in the pattern
    GlobFlags_Period = 4,      // a leading '.' is matched only by a '.' in the pattern
    GlobFlags_LeadingDir = 8,  // the pattern may match up to a '/' of the string
    GlobFlags_CaseFold = 16,   // A to Z compare as a to z
    GlobFlags_Globstar = 64,   // "**" spans directory levels; implies GlobFlags_Pathname
};

constexpr int GLOB_MATCH = 0;
constexpr int GLOB_NOMATCH = 1;

// 0 when the pattern matches the whole string, else 1. `steps` (may be null) receives the
// number of steps the match took, for tests of the bound.
//
// Choices where the rules leave one: a backslash that ends the pattern stands for itself (it
// matches a backslash); a pattern that begins and ends with "**" (GlobFlags_Globstar) matches
// every string, '/' included.
[[nodiscard]] int globMatch(const char* pattern, const char* string, int flags,
                            u64* steps = nullptr);

// One bracket expression: `pattern` points just after the '['. 1 when c is in the set (*next
// is then the position after the closing ']'), 0 when it is not, -1 when the expression has no
// closing ']'.
[[nodiscard]] int globMatchBracket(const char* pattern, char c, int flags, const char** next);

// Whether the manifest maker keeps a file: no exclude pattern matches its path, and the
// include list is empty or one of its patterns matches (both with GlobFlags_CaseFold only, so
// '*' and '?' also match '/'). Exclusion wins.
[[nodiscard]] bool passesFilters(const std::string& path, const std::vector<std::string>& include,
                                 const std::vector<std::string>& exclude);

} // namespace vq
