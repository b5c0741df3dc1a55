// The number texts of the commands' options, checked by our own code before the option library
// converts them: its conversion wraps "-1" to an unsigned type's largest value and, on some
// malformed texts (a byte above 0x7F among the digits), computes with overflowing signed
// arithmetic.
//
// Functions only; no state.
#pragma once

#include <string>

#include "arch/types.h"

namespace vq {

// True when the text is a decimal number that T holds exactly as written:
// - integers: ASCII digits, preceded by one '-' or '+' only when T is signed, within T's range;
// - float: an optional sign, digits with an optional '.' and fraction (at least one digit in
//   all), an optional exponent ("e" or "E", an optional sign, digits), and a value float can
//   represent (nothing beyond its largest value, nothing non-zero that would round to zero).
// Blanks, hexadecimal, "inf" and "nan" are never numbers here.
template <class T>
[[nodiscard]] bool isNumberText(const std::string& text);

extern template bool isNumberText<u16>(const std::string& text);
extern template bool isNumberText<u32>(const std::string& text);
extern template bool isNumberText<u64>(const std::string& text);
extern template bool isNumberText<int>(const std::string& text);
extern template bool isNumberText<float>(const std::string& text);

} // namespace vq
