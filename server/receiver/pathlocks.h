// The receiver's per-key locks and its directory creation.
//
// FileLockTable hands out one w4::Mutex per key (a transfer id, a destination path), so that
// receiver transfers that create or move the same files do it one at a time. An entry lives
// while somebody uses it: get() counts a user in, release() counts it out and destroys the
// entry with its last user. The table lock is held only while the map and the counts change,
// never together with an entry's lock: get() lets the table lock go before the caller takes
// the entry's lock, and release() is called after the caller has let it go. ScopedPathLock does
// both in that order.
//
// Thread safety: any thread. The receiver owns one table and outlives the transfers that use
// it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>

#include "arch/thread.h"
#include "arch/types.h"
#include "server/framework/streamstatus.h"

namespace vq {

struct PathLock {
    w4::Mutex lock;
    u32 users = 0;
};

class FileLockTable {
public:
    FileLockTable() = default;
    ~FileLockTable();
    FileLockTable(const FileLockTable&) = delete;
    FileLockTable& operator=(const FileLockTable&) = delete;

    // The key's lock, with one more user counted; the entry is made on first use. The caller
    // takes the lock itself and calls release(key) once it has let it go.
    w4::Mutex& get(const std::string& key);
    // Counts one user of the key out; the last one removes the entry and destroys its lock.
    // A key without an entry is a failed check and changes nothing.
    void release(const std::string& key);

    // Entries now, and the users counted on one key (0 without an entry).
    size_t size() const;
    u32 users(const std::string& key) const;

private:
    mutable w4::Mutex mLock;
    std::map<std::string, std::unique_ptr<PathLock>> mLocks;
};

// Holds the key's lock of a table for its scope; a null table holds nothing.
class ScopedPathLock {
public:
    ScopedPathLock(FileLockTable* table, const std::string& key);
    ~ScopedPathLock();
    ScopedPathLock(const ScopedPathLock&) = delete;
    ScopedPathLock& operator=(const ScopedPathLock&) = delete;

private:
    FileLockTable* mTable;
    std::string mKey;
    std::optional<w4::MutexLock> mHeld;
};

// Creates the directory and its missing parents. An empty path, or one that is a directory
// afterwards: code 0. Otherwise code 8 with "Failed to create directory: " and the file
// system's text, or "Failed to create directory" when it gave none.
[[nodiscard]] StreamStatus createDirectoryTree(const boost::filesystem::path& path);

} // namespace vq
