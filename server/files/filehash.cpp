/*
 * Computes text digests of local files with Crypto++'s MD5 and converts between hash names and
 * mask bits. A request enters at computeFileHash, which picks one routine; that routine opens the
 * file through openForHashing and feeds it to hashFileRange piece by piece. The size taken at open
 * fixes how many bytes are hashed, so data appended later is ignored and a file that shrinks
 * fails. The open file's position is the state shared between successive hashFileRange calls, so
 * ranges must be hashed in file order. Failures travel up as a Response or Outcome until
 * computeFileHash flattens them into the returned string.
 */
#include "server/files/filehash.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>

// Must come before the md5.h include: Crypto++ declares the Weak namespace used below only when
// this is set.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include "arch/errortext.h"
#include "arch/hex.h"
#include "server/cloud/multipartupload.h"

namespace vq {

namespace {

using Md5 = CryptoPP::Weak::MD5;

constexpr size_t MD5_SIZE = Md5::DIGESTSIZE;

Response failure(const char* prefix, int err) {
    return Response(prefix + w4::systemErrorText(err), ErrorType_OperationFailed);
}

// Opens a regular file for hashing and takes its size.
Response openForHashing(const std::string& path, w4::File* file, u64* size) {
    if (!file->open(path, w4::File::Access_Read, w4::File::Disposition_OpenExisting,
                    w4::File::FileFlag_NonBlocking))
        return failure("Failed to open file: ", file->lastError());
    struct stat st;
    if (!file->stat(&st))
        return failure("Failed to read from file: ", errno);
    // A directory cannot be opened as a file; anything else but a regular file has no stable
    // content to hash.
    if (S_ISDIR(st.st_mode))
        return failure("Failed to open file: ", EISDIR);
    if (!S_ISREG(st.st_mode))
        return failure("Failed to open file: ", EINVAL);
    *size = static_cast<u64>(st.st_size);
    return Response();
}

} // namespace

// Works on a copy of each name, so the caller's list keeps its case. Repeats set the same bit
// again: {"S3", "MD5", "md5"} gives 8 | 2 = 10.
u32 parseHashTypes(const std::vector<std::string>& names) {
    u32 mask = 0;
    for (std::string name : names) {
        for (char& c : name)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        if (name == "md5")
            mask |= HashType_MD5;
        else if (name == "sha1")
            mask |= HashType_SHA1;
        else if (name == "s3")
            mask |= HashType_S3;
    }
    return mask;
}

std::vector<std::string> hashTypeNames(u32 mask) {
    std::vector<std::string> names;
    if (mask & HashType_MD5)
        names.emplace_back("md5");
    if (mask & HashType_SHA1)
        names.emplace_back("sha1");
    if (mask & HashType_S3)
        names.emplace_back("s3");
    return names;
}

std::string formatHash(u32 type, const std::string& digest) {
    const char* name = type == HashType_MD5 ? "md5" : type == HashType_S3 ? "s3" : "";
    return std::string(name) + ":" + digest;
}

// Reads exactly `count` bytes or fails; a count of 0 succeeds without touching the buffer. With 5
// MiB pieces, a count of 12 MiB is read as 5, 5 and 2 MiB.
Response hashFileRange(w4::File& file, u64 count, const std::atomic<bool>* abortFlag,
                       u8* buffer, CryptoPP::HashTransformation& digest) {
    u64 remaining = count;
    while (remaining > 0) {
        const u64 piece = std::min(remaining, FILE_HASH_BUFFER_SIZE);
        u64 got = 0;
        if (!file.read(buffer, piece, &got))
            return failure("Failed to read file: ", file.lastError());
        // A short read sets no system error, so EIO stands in for one.
        if (got != piece)
            return failure("Failed to read file: ", EIO);
        digest.Update(buffer, static_cast<size_t>(piece));
        remaining -= piece;
        // Checked after the last piece too, so an abort seen there discards a digest that was
        // already complete.
        if (abortFlag && abortFlag->load(std::memory_order_relaxed))
            return Response("Failed to read file: connection aborted", ErrorType_OperationFailed);
    }
    return Response();
}

Outcome<std::string> computeMd5(const std::string& path, const std::atomic<bool>* abortFlag,
                                u8* buffer) {
    w4::File file;
    u64 size = 0;
    Response opened = openForHashing(path, &file, &size);
    if (!opened.success)
        return {opened.message, opened.code};
    if (size == 0)
        return formatHash(HashType_MD5, EMPTY_MD5_HEX);
    Md5 md5;
    Response read = hashFileRange(file, size, abortFlag, buffer, md5);
    if (!read.success)
        return {read.message, read.code};
    u8 digest[MD5_SIZE];
    md5.Final(digest);
    return formatHash(HashType_MD5, w4::hexLower(digest, MD5_SIZE));
}

Outcome<std::string> computeS3ETag(const std::string& path, const std::atomic<bool>* abortFlag,
                                   u8* buffer) {
    w4::File file;
    u64 size = 0;
    Response opened = openForHashing(path, &file, &size);
    if (!opened.success)
        return {opened.message, opened.code};
    if (size == 0)
        return formatHash(HashType_S3, EMPTY_MD5_HEX);
    const s3::PartLayout layout = s3::computePartLayout(size);
    u8 digest[MD5_SIZE];
    // A single part gives the plain MD5 without a count suffix; going through the outer digest
    // would hash the hash and give another value.
    if (layout.partCount == 1) {
        Md5 md5;
        Response read = hashFileRange(file, size, abortFlag, buffer, md5);
        if (!read.success)
            return {read.message, read.code};
        md5.Final(digest);
        return formatHash(HashType_S3, w4::hexLower(digest, MD5_SIZE));
    }
    Md5 outer;
    for (u32 part = 0; part < layout.partCount; ++part) {
        // The last part takes what is left: 20 MiB in three parts of 8 MiB gives 8, 8 and 4 MiB.
        const u64 bytes = part + 1 < layout.partCount
                              ? layout.partSize
                              : size - u64(layout.partCount - 1) * layout.partSize;
        Md5 inner;
        Response read = hashFileRange(file, bytes, abortFlag, buffer, inner);
        if (!read.success)
            return {read.message, read.code};
        inner.Final(digest);
        // The outer digest takes the 16 raw bytes, not their hex text.
        outer.Update(digest, MD5_SIZE);
    }
    outer.Final(digest);
    return formatHash(HashType_S3,
                      w4::hexLower(digest, MD5_SIZE) + "-" + std::to_string(layout.partCount));
}

std::string computeFileHash(const std::string& path, u32 mask,
                            const std::atomic<bool>* abortFlag, u8* buffer) {
    // MD5 wins when both bits are set, and its failure is returned without trying S3.
    if (mask & HashType_MD5) {
        Outcome<std::string> md5 = computeMd5(path, abortFlag, buffer);
        return md5.success ? md5.value : md5.message;
    }
    if (mask & HashType_S3) {
        Outcome<std::string> tag = computeS3ETag(path, abortFlag, buffer);
        return tag.success ? tag.value : tag.message;
    }
    return {};
}

} // namespace vq
