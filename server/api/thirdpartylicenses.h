// The licence notices of the open-source components the program links, keyed by component
// name. The texts are the components' Debian copyright files, compiled in by the build
// (cmake/thirdpartylicenses.cmake generates the table).
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace vq {

// One row of the generated table.
struct ThirdPartyNotice {
    const char* component;
    const char* package;  // the Debian package whose copyright file the text is
    const char* text;
};

// The generated table and its length.
extern const ThirdPartyNotice kThirdPartyNotices[];
extern const std::size_t kThirdPartyNoticeCount;

// The notices by component name; built on first use, never changed afterwards. Any thread.
const std::map<std::string, std::string>& thirdPartyNotices();

} // namespace vq
