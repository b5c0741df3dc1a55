// The API's file operations on paths inside S3 roots: listing a path or one entry, disk usage,
// making a directory, removal and moves.
//
// S3 has no directories. A key that is empty (the top of the bucket) or ends in '/' names a
// directory: every object whose key starts with it. Any other key names the object of exactly
// that key when there is one, otherwise the directory key + "/". A zero-byte object whose key
// ends in '/' is a directory marker (makeDirectory makes one); listings never show markers, and
// a directory exists as long as some key starts with its prefix.
//
// Listings are ListObjectsV2 with Delimiter "/" and EncodingType url, page after page at the
// store's page size. Listed texts are decoded only when the answer says it encoded them: a
// store that ignores EncodingType sends plain keys, and decoding those would turn '+' into a
// blank. Directories come first within a page, then files; pages follow one another.
//
// Entries: a directory has type 2, access 7 and the token-shared / sync-folder feature bits of
// its display path "s3://<bucket>/<key without its trailing '/'>"; a file has type 4, access 6,
// the object's size and time, and with HashType_S3 asked for the hash text "s3:" + its ETag.
//
// Removal deletes DELETE_BATCH_SIZE keys per request, after the whole walk succeeded. A move
// copies each object server-side and deletes its source after its copy: one CopyObject up to
// MAX_SINGLE_COPY_SIZE bytes, UploadPartCopy parts beyond that (copyPartLayout). Moves and
// removals are not atomic: a failure leaves what was handled before it in its new state.
//
// Nothing here keeps state or logs. Each operation takes a client from the cache for its run
// and sends its requests one after the other on the calling thread; any number may run at
// once. The cancel flag (may be null) is read before each listing page and before each object
// of a disk-usage walk. Failures are Responses: code 1 for S3 and path errors, 2 for moves
// that cannot be done, 3 "Invalid sandbox type." when a walk is asked for a path outside an
// S3 root (list and makeDirectory answer objectKeyFor's code 1), 10 "Operation canceled".
#pragma once

#include <atomic>
#include <string>

#include "arch/types.h"
#include "server/cloud/multipartupload.h"
#include "server/cloud/s3client.h"
#include "server/cloud/s3fileiterator.h"
#include "server/files/filesystem.h"
#include "server/framework/response.h"
#include "server/users/pathresolution.h"

namespace vq::s3file {

constexpr u64 MAX_SINGLE_COPY_SIZE = 5368709120;     // 5 GiB: CopyObject's limit
constexpr u64 COPY_PART_SIZE = 104857600;            // 100 MiB
constexpr size_t DELETE_BATCH_SIZE = 1000;           // DeleteObjects' limit

constexpr u32 DIRECTORY_ACCESS = 7;
constexpr u32 FILE_ACCESS = 6;

// statOnly: the path's own entry (its listing path is the parent of the client's path). Else a
// file as the one entry of its parent, or a directory's entries one level deep. On success the
// listing replaces *out (may be null); out's supported hash types and resultAs are kept.
// Failures: "No such file or directory: \"<client path>\"" and objectKeyFor's (code 1), S3
// errors, "Operation canceled" (10, *out unchanged).
Response list(const ResolvedPath& path, bool statOnly, u32 hashTypes,
              const std::atomic<bool>* cancel, FileListing* out);

// The bytes of one object, or of every object below a directory (markers and dot entries left
// out). *total (may be null) is written only on success.
Response diskUsage(const ResolvedPath& path, const std::atomic<bool>* cancel, u64* total);

// Puts the marker "<key>/". "Unable to create directory: directory already exists." (code 1)
// for the top of the bucket or when some key starts with the marker's key.
Response makeDirectory(const ResolvedPath& path);

// Deletes the object the path names, or every key below the directory, markers included.
// Nothing under the path: the iterator's "No such file or directory"; an empty bucket is
// success without a request. The first key the store refuses ends the removal (checkDeleteResult).
Response remove(const ResolvedPath& path);

// Moves an object to the destination key, or every key of a directory below the destination.
// Refused before anything is copied: "Cannot move file from unrelated sandboxes." (2), "Cannot
// change a file into a directory." (1: an object onto a key in directory form), "Cannot move a
// directory into itself." (2: the destination is the directory or lies below it).
Response move(const ResolvedPath& source, const ResolvedPath& destination);

// The ETag without its surrounding double quotes; unchanged unless it both starts and ends
// with one.
std::string stripETagQuotes(const std::string& eTag);

// ".", "..", "./" and "../".
bool isDotName(const std::string& name);

// The entry name of a listed key or common prefix below the answer's prefix, both texts as the
// answer gave them: the part after the prefix's length, one trailing '/' removed, decoded when
// urlEncoded. False (no entry) for an empty text, one shorter than the prefix, an empty rest
// and dot names.
[[nodiscard]] bool relativeName(const std::string& listed, const std::string& prefix,
                                bool urlEncoded, std::string& name);

// The body of list for a key objectKeyFor gave for path.
Response listObjects(const s3::Client& client, const ResolvedPath& path, const std::string& key,
                     bool statOnly, u32 hashTypes, const std::atomic<bool>* cancel,
                     FileListing* out);

// Copies oldKey to newKey in the bucket, then deletes oldKey. A failed copy leaves the source
// untouched (a started multipart copy is aborted); a failed delete leaves both objects.
Response moveObject(const s3::Client& client, const std::string& bucket, const std::string& newKey,
                    const std::string& oldKey, u64 size);

// The parts of a server-side copy of `size` bytes: partCount 0 for one CopyObject (up to
// MAX_SINGLE_COPY_SIZE), else parts of COPY_PART_SIZE, or of size / MAX_PARTS rounded up when
// that is larger; the last part is shorter.
[[nodiscard]] s3::PartLayout copyPartLayout(u64 size);
// "bytes=<first>-<last>" of part index (from 0), both ends included.
[[nodiscard]] std::string copyPartRange(const s3::PartLayout& layout, u64 size, u32 index);

// A DeleteObjects answer with per-key errors fails with its first one: "Failed to delete
// object: <key>: <Code>: <Message>", code 1.
Response checkDeleteResult(const s3::DeleteObjectsResult& result);

} // namespace vq::s3file
