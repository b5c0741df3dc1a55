// File access drivers: how transfers read and write file data.
#pragma once

#include <string>

#include "arch/types.h"

namespace vq {

enum FileDriver : u32 {
    FileDriver_MemMap = 0,  // memory-mapped views
    FileDriver_Raw = 1,     // plain reads and writes
};

// "mem_map" or "raw", compared exactly; any other text gives false and leaves *out alone.
[[nodiscard]] bool parseFileDriver(const std::string& name, u32* out);

} // namespace vq
