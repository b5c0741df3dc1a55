// Test support: the ways a state file on disk is found damaged, one row each, applied to a real
// file. A test walks kStateDamages for every state file it covers and checks that the file is
// kept aside (or refused) and that nothing else is lost.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace qvtest {

enum class StateDamage {
    Mode0644,       // readable by others: not owner-only
    OtherOwner,     // owned by another account (needs root)
    Half,           // the first half of the bytes
    ChangedByte,    // the first bracket or quote replaced by a letter
    Empty,          // no bytes at all
    TrailingAfterNul,  // the document, a NUL, then more bytes
    TrailingGarbage,   // the document followed by more text
};

struct StateDamageRow {
    StateDamage kind;
    const char* name;
};

inline constexpr StateDamageRow kStateDamages[] = {
    {StateDamage::Mode0644, "mode 0644"},
    {StateDamage::Half, "half"},
    {StateDamage::ChangedByte, "changed bracket or quote"},
    {StateDamage::Empty, "empty"},
    {StateDamage::TrailingAfterNul, "bytes after a NUL"},
    {StateDamage::TrailingGarbage, "trailing garbage"},
    // Last, so that a test without root skips it (GTEST_SKIP) after every other row ran.
    {StateDamage::OtherOwner, "other owner"},
};

// The row needs what this process cannot do (chown without root): the test skips it.
inline bool stateDamageUnavailable(StateDamage kind) {
    return kind == StateDamage::OtherOwner && ::geteuid() != 0;
}

// Damages the file in place (where the bytes change, rewritten and left owner-only as the
// server writes it); returns the bytes the file holds afterwards.
inline std::string damageStateFile(const std::string& path, StateDamage kind) {
    std::string text = readFile(path);
    switch (kind) {
    case StateDamage::Mode0644:
        EXPECT_EQ(0, ::chmod(path.c_str(), 0644)) << path;
        return text;
    case StateDamage::OtherOwner:
        EXPECT_EQ(0, ::chown(path.c_str(), 65534, 65534)) << path;
        return text;
    case StateDamage::Half:
        text.resize(text.size() / 2);
        break;
    case StateDamage::ChangedByte: {
        const size_t at = text.find_first_of("{[\"");
        EXPECT_NE(std::string::npos, at) << path;
        if (at != std::string::npos)
            text[at] = 'x';
        break;
    }
    case StateDamage::Empty:
        text.clear();
        break;
    case StateDamage::TrailingAfterNul:
        text += std::string(1, '\0') + "{\"more\": 1}";
        break;
    case StateDamage::TrailingGarbage:
        text += " x";
        break;
    }
    writeFile(path, text);
    EXPECT_EQ(0, ::chmod(path.c_str(), 0600)) << path;
    return text;
}

} // namespace qvtest
