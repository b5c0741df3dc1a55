// Hashes of local files, for listings that let a client compare a file with a remote one or
// with an S3 object. The texts:
//
//   "md5:" 32 hex digits                  the MD5 of the whole file
//   "s3:"  32 hex digits                  one part: the MD5 of the whole file
//   "s3:"  32 hex digits "-" <count>      several parts: the MD5 of the parts' 16-byte MD5s in
//                                         order, then the decimal part count
//
// Digits are lower-case hex, high nibble first. The parts are those an upload of the file would
// use (s3::computePartLayout), so the "s3" text equals the entity tag S3 reports for an object
// this server uploaded. An empty file gives d41d8cd98f00b204e9800998ecf8427e after either name
// and is not read.
//
// Runs on the caller's thread and writes nothing. The file is read once, sequentially, through
// the caller's buffer of FILE_HASH_BUFFER_SIZE bytes; the abort flag is read after each piece.
// Only regular files are read: the open does not block, so a FIFO or device at the path is
// refused at once instead of holding the request thread.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include <cryptopp/cryptlib.h>

#include "arch/file.h"
#include "arch/types.h"
#include "server/framework/response.h"

namespace vq {

// Bits of a hash-type mask. Clients name them "md5", "sha1" and "s3".
enum HashType : u32 {
    HashType_MD5 = 2,
    HashType_SHA1 = 4,  // accepted; local files give no SHA-1
    HashType_S3 = 8,
};

// One read piece, and the size of the caller's buffer.
constexpr u64 FILE_HASH_BUFFER_SIZE = 0x500000;
constexpr const char* EMPTY_MD5_HEX = "d41d8cd98f00b204e9800998ecf8427e";

// Each name lower-cased (ASCII) and compared with "md5", "sha1" and "s3"; others add nothing.
[[nodiscard]] u32 parseHashTypes(const std::vector<std::string>& names);
// The names of the mask's bits, in the order "md5", "sha1", "s3".
[[nodiscard]] std::vector<std::string> hashTypeNames(u32 mask);
// "md5" or "s3", a colon and the digest; any other type gives an empty name.
[[nodiscard]] std::string formatHash(u32 type, const std::string& digest);

// The MD5 text when the mask has HashType_MD5, else the S3 text when it has HashType_S3, else
// empty. A hash that cannot be computed gives the failure's message instead, so the result
// either starts with a type name and a colon or is a message. abortFlag may be null.
[[nodiscard]] std::string computeFileHash(const std::string& path, u32 mask,
                                          const std::atomic<bool>* abortFlag, u8* buffer);

// The hash texts, or failure with status 10 and "Failed to open file: ", "Failed to read from
// file: " (the size) or "Failed to read file: " followed by the system's error text, or "Failed
// to read file: connection aborted".
[[nodiscard]] Outcome<std::string> computeMd5(const std::string& path,
                                              const std::atomic<bool>* abortFlag, u8* buffer);
[[nodiscard]] Outcome<std::string> computeS3ETag(const std::string& path,
                                                 const std::atomic<bool>* abortFlag, u8* buffer);

// Adds the next `count` bytes of the file, from its current position, to the digest. A file
// that ends early (it shrank) fails like a failed read.
[[nodiscard]] Response hashFileRange(w4::File& file, u64 count,
                                     const std::atomic<bool>* abortFlag, u8* buffer,
                                     CryptoPP::HashTransformation& digest);

} // namespace vq
