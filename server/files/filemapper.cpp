#include "server/files/filemapper.h"

namespace vq {

bool parseFileDriver(const std::string& name, u32* out)
{
    u32 driver;
    if (name == "mem_map")
        driver = FileDriver_MemMap;
    else if (name == "raw")
        driver = FileDriver_Raw;
    else
        return false;
    if (out)
        *out = driver;
    return true;
}

} // namespace vq
