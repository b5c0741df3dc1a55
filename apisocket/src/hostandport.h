// "host:port" texts of the API (api-connect values and the like).
#pragma once

#include <string>

#include "arch/types.h"

namespace vq {

struct HostAndPort {
    std::string host;
    u16 port = 0;
};

// Splits the text at its last ":". The host is what stands before it (may be empty); the port
// is the decimal number after it. False, with out untouched, when there is no ":" or the part
// after it is not a number from 0 to 65535 made of digits only.
[[nodiscard]] bool parseHostAndPort(const std::string& text, HostAndPort& out);

} // namespace vq
