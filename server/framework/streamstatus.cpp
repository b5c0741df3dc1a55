/*
 * Looks up the fixed text of a stream error code in a table indexed by that code.
 */
#include "server/framework/streamstatus.h"

namespace vq {

namespace {

// A surplus text fails to compile, but a lacking one leaves a null entry, which
// StreamStatus::text() would turn into a std::string.
constexpr const char* STREAM_ERROR_TEXTS[STREAM_ERROR_COUNT] = {
    "Success",
    "File offset out of range",
    "Operation was aborted",
    "File creation pending",
    "No valid manifest",
    "Cannot write to read-only stream",
    "Could not acquire user permissions",
    "File changed during a transfer",
    "File I/O error",
    "Failed to allocate sufficient resources",
    "Sandbox error",
    "Cache file full",
    "Processing data not ready yet",
};

} // namespace

const char* streamErrorText(u32 code)
{
    return code < STREAM_ERROR_COUNT ? STREAM_ERROR_TEXTS[code] : "Unknown error";
}

} // namespace vq
