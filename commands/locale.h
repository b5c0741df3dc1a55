// The process locale. Only the character classification follows the user's environment
// (multibyte conversions, wide characters); numbers, option values and formatted texts keep
// the classic "C" form, so that a locale with a decimal comma cannot misread "1.5".
#pragma once

namespace vq {

// setlocale(LC_CTYPE, "") only; when the environment names a locale that is not installed,
// C.UTF-8 instead. The C++ global locale stays classic. Returns the LC_CTYPE name in force.
const char* installProcessLocale();

} // namespace vq
