/*
 * Splits a text at its last colon and checks the port digits before it touches the result.
 */
#include "apisocket/src/hostandport.h"

namespace vq {

bool parseHostAndPort(const std::string& text, HostAndPort& out)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    const std::string digits = text.substr(colon + 1);
    // Five digits keep port below 100000, so it cannot overflow before the range test, which then
    // refuses 70000.
    if (digits.empty() || digits.size() > 5)
        return false;
    u32 port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        port = port * 10 + static_cast<u32>(c - '0');
    }
    if (port > 0xFFFF)
        return false;
    out.host = text.substr(0, colon);
    out.port = static_cast<u16>(port);
    return true;
}

} // namespace vq
