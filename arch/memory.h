// The process's heap as a whole.
#pragma once

namespace w4 {

// Hands the heap's free pages back to the system. Freed blocks stay resident otherwise, so a
// server that once held a large cache would keep its size for good; cheap enough to call
// after each large release, never per operation.
void releaseFreeMemory();

} // namespace w4
