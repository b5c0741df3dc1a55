/*
 * Asks glibc to return unused heap memory to the system.
 */
#include "arch/memory.h"

#include <malloc.h>

namespace w4 {

void releaseFreeMemory()
{
    (void)::malloc_trim(0);
}

} // namespace w4
