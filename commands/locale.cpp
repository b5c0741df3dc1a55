/*
 * Tries the environment's character type first, then C.UTF-8, and finally just queries the current
 * name.
 */
#include "commands/locale.h"

#include <clocale>

namespace vq {

const char* installProcessLocale()
{
    const char* name = std::setlocale(LC_CTYPE, "");
    if (!name)
        name = std::setlocale(LC_CTYPE, "C.UTF-8");
    if (!name)
        name = std::setlocale(LC_CTYPE, nullptr);
    return name;
}

} // namespace vq
