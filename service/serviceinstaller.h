// Installing and removing the systemd unit of quorvelle-service.
//
// install writes /etc/default/quorvelle (only when absent; root's alone, 0600) and
// /etc/systemd/system/quorvelle.service (never over an existing file or a link), then asks a
// running systemd to reload. The unit is not enabled: `systemctl enable --now quorvelle` is
// the operator's choice. uninstall removes the unit and its multi-user.target.wants link, and
// the environment file while it still holds what install wrote; it stops nothing.
//
// Both print what they did to `out` and return the process exit code: 0, or 1 after any
// failure message.
#pragma once

#include <cstdio>
#include <string>

namespace vq {

constexpr const char kServiceUnitPath[] = "/etc/systemd/system/quorvelle.service";
constexpr const char kServiceWantsPath[] =
    "/etc/systemd/system/multi-user.target.wants/quorvelle.service";
constexpr const char kServiceEnvironmentPath[] = "/etc/default/quorvelle";
constexpr const char kServiceEnvironmentText[] = "QUORVELLE_START_PARAMS=\"\"\n";

// One word in systemd's command-line quoting: in double quotes, with \ and " escaped and %
// and $ doubled, so specifiers and variables are not expanded. False for a word holding a
// control character, which the unit file cannot carry.
[[nodiscard]] bool quoteSystemdWord(const std::string& word, std::string* out);

// The unit file text for the service program at `programPath` (canonical).
[[nodiscard]] bool buildServiceUnit(const std::string& programPath, std::string* out);

int Install(std::FILE* out);
int Uninstall(std::FILE* out);

} // namespace vq
