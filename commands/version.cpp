/*
 * Formats the version constants and the build time into two plain texts, one for display and one
 * for crash reports.
 */
#include "commands/version.h"

#include <cstdio>

namespace vq {

// Joined by the preprocessor and compiler into one literal, so the time is when this source was
// last compiled, and callers must not free it.
const char* buildDateText() { return __DATE__ " " __TIME__; }

std::string versionText()
{
    char buffer[512];
    std::snprintf(buffer, sizeof buffer,
                  "Quorvelle version: %d.%d.%d %s\n\nBuild Info:\n"
                  "        API version:   %d\n"
                  "        Revision:      %u\n"
                  "        Configuration: %s\n"
                  "        Architecture:  %s\n"
                  "        Date:          %s\n",
                  kVersionMajor, kVersionMinor, kVersionPatch, "", kApiVersion, kRevision,
                  kConfiguration, kArchitecture, buildDateText());
    // The conversion to std::string copies the text before the local buffer goes away.
    return buffer;
}

std::string crashLogVersionText()
{
    char buffer[256];
    std::snprintf(buffer, sizeof buffer,
                  "Version: %d.%d.%d\nRevision: %u\nBuild date: %s\nConfiguration: %s\nArch: %s",
                  kVersionMajor, kVersionMinor, kVersionPatch, kRevision, buildDateText(),
                  kConfiguration, kArchitecture);
    return buffer;
}

} // namespace vq
