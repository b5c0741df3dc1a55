/*
 * Decides whether a whole text is a number that fits the type T. The shape is checked by hand
 * first, then std::from_chars checks the range; it must consume everything, so spaces or trailing
 * letters are refused.
 */
#include "commands/numbertext.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <type_traits>

namespace vq {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Moves past a run of digits; returns how many there were.
size_t skipDigits(const char*& at, const char* end)
{
    const char* start = at;
    while (at != end && isDigit(*at))
        ++at;
    return static_cast<size_t>(at - start);
}

// Accepts "5.", ".5" and "1.5e-3" but not "." or "1e". The words "inf" and "nan" fail here because
// they have no digits.
bool isFloatShape(const char* at, const char* end)
{
    if (at != end && (*at == '-' || *at == '+'))
        ++at;
    size_t digits = skipDigits(at, end);
    if (at != end && *at == '.') {
        ++at;
        digits += skipDigits(at, end);
    }
    if (digits == 0)
        return false;
    if (at != end && (*at == 'e' || *at == 'E')) {
        ++at;
        if (at != end && (*at == '-' || *at == '+'))
            ++at;
        if (skipDigits(at, end) == 0)
            return false;
    }
    return at == end;
}

} // namespace

template <class T>
bool isNumberText(const std::string& text)
{
    const char* at = text.data();
    const char* end = at + text.size();
    if constexpr (std::is_floating_point_v<T>) {
        if (!isFloatShape(at, end))
            return false;
        // from_chars takes no '+'.
        if (*at == '+')
            ++at;
        T value{};
        const std::from_chars_result result = std::from_chars(at, end, value);
        // A well-formed text can still be too large: "1e39" is refused for a float.
        return result.ec == std::errc() && result.ptr == end && std::isfinite(value);
    } else {
        static_assert(std::is_integral_v<T>);
        const char* number = at;
        if (at != end && (*at == '-' || *at == '+')) {
            // An unsigned type takes no sign at all, so even "+5" and "-0" are refused.
            if (!std::is_signed_v<T>)
                return false;
            ++at;
            // from_chars takes a '-' but no '+'.
            if (*number == '+')
                number = at;
        }
        if (at == end)
            return false;
        // Also stops a second sign, as in "+-5", which from_chars would otherwise read as -5.
        for (const char* p = at; p != end; ++p) {
            if (!isDigit(*p))
                return false;
        }
        T value{};
        const std::from_chars_result result = std::from_chars(number, end, value);
        return result.ec == std::errc() && result.ptr == end;
    }
}

// The template body is in this file only, so a further type needs its own line here to link.
template bool isNumberText<u16>(const std::string& text);
template bool isNumberText<u32>(const std::string& text);
template bool isNumberText<u64>(const std::string& text);
template bool isNumberText<int>(const std::string& text);
template bool isNumberText<float>(const std::string& text);

} // namespace vq
