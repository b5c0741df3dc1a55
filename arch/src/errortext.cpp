#include "arch/errortext.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace w4 {

namespace {

// strerror_r comes in two shapes (GNU returns the text, XSI fills the buffer); take either.
[[maybe_unused]] const char* strerrorResult(char* result, const char*) { return result; }
[[maybe_unused]] const char* strerrorResult(int result, const char* buffer) {
    return result == 0 ? buffer : nullptr;
}

std::string prefixed(int code, const char* text) {
    char prefix[32];
    std::snprintf(prefix, sizeof(prefix), "(Error code 0x%x) ", static_cast<unsigned>(code));
    std::string out(prefix);
    out += text;
    return out;
}

} // namespace

std::string errnoText() {
    const int saved = errno;
    char buffer[2048];
    buffer[0] = '\0';
    const char* text = strerrorResult(strerror_r(saved, buffer, sizeof(buffer)), buffer);
    std::string out = prefixed(saved, text ? text : "Unknown error");
    errno = saved;
    return out;
}

std::string systemErrorText(int code) {
    const int saved = errno;
    if (code == 0)
        code = saved;
    std::string out;
    // strerrorname_np knows exactly the codes the library has texts for; strerror_r would
    // make up "Unknown error <n>" for the rest.
    if (code == 0 || strerrorname_np(code) == nullptr) {
        out = prefixed(code, "Unknown error");
    } else {
        char buffer[2048];
        buffer[0] = '\0';
        const char* text = strerrorResult(strerror_r(code, buffer, sizeof(buffer)), buffer);
        out = prefixed(code, text ? text : "Unknown error");
    }
    errno = saved;
    return out;
}

} // namespace w4
