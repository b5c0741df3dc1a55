/*
 * Opens without truncating, seeks to the end and hands the stream to the caller; a failed open or
 * seek gives null.
 */
#include "commands/logfile.h"

#include "arch/file.h"

namespace vq {

FILE* openAppendLogFile(const std::string& path)
{
    w4::File file;
    if (!file.open(path, w4::File::Access_Write, w4::File::Disposition_OpenAlways))
        return nullptr;
    if (!file.seekToEnd())
        return nullptr;
    return file.releaseToStdio();
}

} // namespace vq
