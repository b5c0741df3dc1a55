// The JSON forms in which the server keeps manifests and lanes in its own state files. The
// writers put one value into a caller's writer and the readers take a caller's node; reading
// and writing the files is the caller's business.
//
// Manifest pair (a transfer record's "manifests" items and its "completionManifest"):
//   null                                   either text empty
//   {"readManifest": M, "writeManifest": M}
//     M = "<sealed>"                       a text of at most kManifestSliceSize bytes
//     M = ["<sealed>", "<sealed>", ...]    a longer text, cut into consecutive slices of
//                                          kManifestSliceSize bytes (the last may be shorter),
//                                          each sealed on its own
//   where <sealed> is encryptAtRest's text (server/users/atrest.h). A member whose text could
//   not be sealed is left out, and the pair then reads back empty.
//
// File lists (one file per stored manifest): seven arrays of equal length n, element i of each
// describing entry i; the entries of list 0 first, then those of list 1:
//   "src"        string   source path, UTF-8, separators as held
//   "dest"       string   destination path, UTF-8
//   "size"       u64      bytes
//   "mtime"      u64      microseconds since 1970-01-01 UTC
//   "emptyDir"   0 | 1    1 for an empty directory
//   "flags"      u32      entry flags (0x1 executable)
//   "fileTypes"  0 | 1    the list holding the entry: 0 file system, 1 S3
//   "mtime", "flags" and "fileTypes" may be missing on reading (all zeros).
//
// Priority lanes: {"<lane name>": <weight>, ...}. A weight is a number; integers are taken as
// they are, any other scalar (bool, string, null) drops its lane with an ERROR line, so no lane
// has a weight nobody wrote. Lanes come back in ascending name order.
//
// Reader errors go through the node's error policy (an ERROR line, and an exception on a
// throwing tree). Nothing here keeps state or locks: any thread, on caller-owned objects.
#pragma once

#include <cstddef>
#include <vector>

#include "arch/jsonnode.h"
#include "server/manifests/manifestmaker.h"
#include "server/manifests/manifestpair.h"
#include "server/manifests/prioritylane.h"
#include "server/users/atrest.h"

namespace w4::json {
class Writer;
}

namespace vq {

constexpr size_t kManifestSliceSize = kAtRestMaxPlainSize;

// Writes one pair value. False when a text could not be sealed (the at-rest keys are unset, or
// the library failed): the value written is still well-formed but lacks that member, so the
// caller must not count the save as done.
[[nodiscard]] bool writeManifestPair(w4::json::Writer& writer, const ManifestPair& pair);
// out is emptied first and set only when both members are present, open with the current
// keys and give non-empty texts. A missing member is reported as a missing required key; a
// text that does not open adds no message of its own.
void readManifestPair(const w4::JsonNode& node, ManifestPair& out);

w4::json::Writer& writeFileLists(w4::json::Writer& writer, const ManifestMaker::FileLists& lists);
// Appends the entries to what out holds. Arrays of unequal length ("mismatched sequence
// lengths") or a list index above 1 ("invalid file type") add nothing at all. An entry with
// emptyDir set comes back with size 0 and flags 0. out.destinations is left alone.
void readFileLists(const w4::JsonNode& node, ManifestMaker::FileLists& out);

// out is emptied first; a node that is not a mapping gives no lanes, silently. Members whose
// value is a mapping or a sequence are skipped.
void readPriorityLanes(const w4::JsonNode& node, std::vector<PriorityLane>& out);

} // namespace vq

// Lets node.get("lanes", lanes) read a lane mapping (as readPriorityLanes).
template <>
void w4::JsonNode::store<std::vector<vq::PriorityLane>>(std::vector<vq::PriorityLane>& out) const;
