// Whether the receiving side logs a line for every file it creates (the server option
// log-file-creates). Off by default: a transfer of many small files would otherwise write a line
// per file. Set by the server command before any receiver starts; read from any thread.
#pragma once

#include <atomic>

namespace vq {

inline std::atomic<bool> sLogFileCreates{false};
inline void setLogFileCreates(bool on) { sLogFileCreates.store(on, std::memory_order_relaxed); }
inline bool logFileCreates() { return sLogFileCreates.load(std::memory_order_relaxed); }

} // namespace vq
