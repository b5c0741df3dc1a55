// The program's version constants and the texts made from them.
#pragma once

#include <string>

#include "arch/types.h"

namespace vq {

constexpr int kVersionMajor = 2;
constexpr int kVersionMinor = 9;
constexpr int kVersionPatch = 3;
constexpr u32 kRevision = 118908;
constexpr int kApiVersion = 41;
constexpr const char* kConfiguration = "Release";
constexpr const char* kArchitecture = "Linux_x64";

// The date and time of the build, "Jan 18 2024 11:45:07".
const char* buildDateText();
// What "--version" prints.
std::string versionText();
// The version block of crash reports.
std::string crashLogVersionText();

} // namespace vq
