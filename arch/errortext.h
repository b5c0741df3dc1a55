// One-line texts for system errors, always led by the code in lower-case hexadecimal:
// "(Error code 0x2) No such file or directory". Log messages and API answers carry them.
//
// Thread-safe (strerror_r and stack buffers); errno is left as it was.
#pragma once

#include <string>

namespace w4 {

// "(Error code 0x%x) " and the C library's text for the current errno (strerror_r; a code
// without a text gives the library's "Unknown error <n>").
std::string errnoText();

// "(Error code 0x%x) " and the system's text for the errno value `code` (0: the current
// errno), or "(Error code 0x%x) Unknown error" when the system has no text for it.
std::string systemErrorText(int code = 0);

} // namespace w4
