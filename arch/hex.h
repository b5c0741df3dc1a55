// Hexadecimal text of bytes, and the value of one digit.
#pragma once

#include <cstddef>
#include <string>

#include "arch/types.h"

namespace w4 {

// Two lower-case digits a byte, in order.
std::string hexLower(const u8* bytes, size_t size);

// 0-15 for a digit of either case, -1 for anything else.
int hexDigitValue(char c);

} // namespace w4
