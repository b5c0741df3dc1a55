// The reader and writer of every persistent JSON state file. A file is replaced atomically
// through "<path>.tmp", created owner-only; a file that is not owner-only is refused. Both
// work with the process's own file-system identity, also on a thread that impersonates a
// user, so a state file is never owned by a user. No state is kept between calls; callers
// must not save or load one file from two threads at once.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

#include "arch/types.h"

namespace w4 {
class JsonReader;
namespace json {
class Writer;
}
} // namespace w4

namespace vq {

enum JsonFileResult : u32 {
    JsonFileResult_Success = 0,
    JsonFileResult_NotFound = 1,
    JsonFileResult_IoError = 2,
    JsonFileResult_InvalidPermissions = 3,
    JsonFileResult_Incomplete = 4,
};

// "success", "file does not exist", "file i/o error", "invalid permissions", "data is
// incomplete or cannot be parsed"; "unknown error" for any other value.
const char* jsonFileResultText(u32 code);

// Reads the whole file and parses it into `reader` (its root on success). Returns 0, 1 (no
// such file), 2 (i/o error) or 3 (not owner-only). The reader is switched to throwOnError
// first, so a state file's tree always throws on a missing or ill-typed key, and a syntax
// error is thrown as std::runtime_error after its "rapidjson: " ERROR line.
[[nodiscard]] u32 readJsonFile(const boost::filesystem::path& path, w4::JsonReader& reader);

// Writes the writer's finished text to "<path>.tmp" (owner-only, fsynced), renames it over
// the target and fsyncs the directory. Returns 0; 4 for an unfinished document (nothing on
// disk); 3 when the temporary file cannot be created owner-only or another writer holds a
// leftover one; 2 when writing, syncing or the rename fails (the temporary file removed and the
// target untouched).
[[nodiscard]] u32 writeJsonFile(const boost::filesystem::path& path,
                                const w4::json::Writer& writer);

// A state file that could not be used is moved out of the way, never copied, so that a store
// which starts without it can save again without losing it: renamed without replacing to
// "<path>.damaged-<UTC time>" ("-1", "-2"... when that name is taken) in its own directory and
// made owner-only. Logs one ERROR line naming the file, `why` and the kept name (in *aside).
// True when the file is aside or was not there; false (logged) when it is still in place.
[[nodiscard]] bool keepStateFileAside(const boost::filesystem::path& path, const std::string& why,
                                      std::string* aside = nullptr);

// "<path>.damaged-YYYYMMDDTHHMMSSZ" for the wall-clock time given.
std::string damagedStateFileName(const std::string& path, u64 wallMicros);
// Whether the file's name is one keepStateFileAside gives: such a file is not read as state.
bool isKeptAsideStateFile(const boost::filesystem::path& path);

// Tests only: while error is not 0, the fsync of every temporary file fails with that errno.
void setJsonFileSyncFailureForTest(int error);

} // namespace vq
