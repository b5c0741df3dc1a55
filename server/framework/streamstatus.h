// The result of every stream, file-mapper and file-task operation: a code from one fixed table,
// an optional message that stands in for the code's text, and the index of the file concerned.
//
//   code  text
//   0     "Success"
//   1     "File offset out of range"
//   2     "Operation was aborted"
//   3     "File creation pending"                  not yet, not a failure
//   4     "No valid manifest"
//   5     "Cannot write to read-only stream"
//   6     "Could not acquire user permissions"
//   7     "File changed during a transfer"         a skipped file may pass over it
//   8     "File I/O error"                         a skipped file may pass over it
//   9     "Failed to allocate sufficient resources"
//   10    "Sandbox error"
//   11    "Cache file full"
//   12    "Processing data not ready yet"          not yet, not a failure
//
// A plain value; any thread.
#pragma once

#include <string>
#include <utility>

#include "arch/types.h"

namespace vq {

enum StreamError : u32 {
    StreamError_Success = 0,
    StreamError_OffsetOutOfRange = 1,
    StreamError_Aborted = 2,
    StreamError_CreationPending = 3,
    StreamError_NoManifest = 4,
    StreamError_ReadOnly = 5,
    StreamError_UserPermissions = 6,
    StreamError_FileChanged = 7,
    StreamError_IoError = 8,
    StreamError_Resources = 9,
    StreamError_Sandbox = 10,
    StreamError_CacheFull = 11,
    StreamError_NotReady = 12,
};
constexpr u32 STREAM_ERROR_COUNT = 13;

// A file index of all ones: the status concerns no file.
constexpr u64 NO_FILE_INDEX = ~u64(0);

// The code's fixed text; a code outside the table gives "Unknown error" rather than reading
// past it.
const char* streamErrorText(u32 code);

struct StreamStatus {
    u32 code = StreamError_Success;
    std::string message;  // empty: the code's text stands for it
    u64 fileIndex = NO_FILE_INDEX;

    StreamStatus() = default;
    explicit StreamStatus(u32 c, std::string m = {}, u64 index = NO_FILE_INDEX)
        : code(c), message(std::move(m)), fileIndex(index) {}

    bool ok() const { return code == StreamError_Success; }
    // The message, or the code's text when there is none.
    std::string text() const { return message.empty() ? streamErrorText(code) : message; }
};

} // namespace vq
