// Multipart uploads of received files into S3 roots.
//
// The part layout: a file of fileSize bytes is cut into partCount parts of partSize bytes (the
// last one shorter), numbered from 0 here and from 1 towards S3:
//
//   part i covers [i * partSize, min(fileSize, (i + 1) * partSize))
//   partSize  a whole number of CHUNK_SIZE chunks, so every part is exactly its cache chunks
//   partCount at most MAX_PARTS
//
// Files of 1 to CHUNK_SIZE bytes have one part (one PutObject); larger files need a multipart
// upload. The same layout gives the entity tag that S3 reports for such an object, which the
// file hashing reproduces for local files.
#pragma once

#include "arch/types.h"
#include "server/cloud/cloudcache.h"

namespace vq::s3 {

constexpr u32 MAX_PARTS = 10000;

struct PartLayout {
    u64 partSize = 0;
    u32 partCount = 0;

    bool operator==(const PartLayout&) const = default;
};

// The layout for a file of fileSize bytes: the smallest whole number of chunks per part that
// keeps the count within MAX_PARTS. Exact for every u64 size. An empty file is never laid out
// (it becomes an empty object): 0 gives {0, 0}.
[[nodiscard]] PartLayout computePartLayout(u64 fileSize);

} // namespace vq::s3
