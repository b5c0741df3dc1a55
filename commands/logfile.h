// The log file of a command: appended to, never truncated.
#pragma once

#include <cstdio>
#include <string>

namespace vq {

// Opens the file for writing at its end, creating it when missing and keeping what it holds,
// and returns it as a binary write stream; null when it cannot be opened.
[[nodiscard]] FILE* openAppendLogFile(const std::string& path);

} // namespace vq
