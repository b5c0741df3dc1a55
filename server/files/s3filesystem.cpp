/*
 * Answers file operations on S3 paths by turning each path into an object key and working through
 * ListObjectsV2 pages. list passes its key to listObjects, which reads one level; when the page's
 * first object is not that exact key, listObjects or statObjects starts again with the key plus
 * "/", and this second run settles it because its key is already in directory form. diskUsage,
 * remove and move go through startWalk and eachObject instead, which step a RecursiveFileIterator
 * and stop at the first failure. Results are built in locals and handed to the caller at the end.
 */
#include "server/files/s3filesystem.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "server/cloud/clientcache.h"
#include "server/manifests/syncfoldermanager.h"
#include "server/users/sharedtokenmanager.h"

namespace vq::s3file {

namespace {

const char* const CANCELED = "Operation canceled";
const char* const DIRECTORY_EXISTS = "Unable to create directory: directory already exists.";

bool canceled(const std::atomic<bool>* cancel) {
    // Relaxed order is enough because the flag only asks for a stop and no other data is read on
    // the strength of it.
    return cancel && cancel->load(std::memory_order_relaxed);
}

bool inDirectoryForm(const std::string& key) {
    // The empty key counts as a directory, so withTrailingSlash leaves the top of the bucket as ""
    // and does not turn it into "/", which would be a different prefix.
    return key.empty() || key.back() == '/';
}

std::string withTrailingSlash(const std::string& key) {
    return inDirectoryForm(key) ? key : key + "/";
}

Response notFound(const ResolvedPath& path) {
    return Response("No such file or directory: \"" + path.input.string() + "\"",
                    ErrorType_FileSystemError);
}

Response failed(const Response& r) {
    // Copies message and code into a plain Response, so the failure of a call that also carries a
    // value can be returned from functions that have none.
    return Response(r.message, r.code);
}

bool isUrlEncoded(const s3::ListObjectsV2Result& page) {
    return page.encodingType == "url";
}

// With a delimiter, a page that holds only sub-directories still names something (some stores
// count only Contents in KeyCount).
bool isEmptyPage(const s3::ListObjectsV2Result& page) {
    return page.contents.empty() && page.commonPrefixes.empty();
}

std::string bucketOf(const ResolvedPath& path) {
    // Dereferences the root, so it runs only after listObjects has checked it or a key or walk was
    // obtained for the path.
    return path.root->spec.s3.bucketName;
}

// The display path of the directory whose key (in directory form) is dirKey.
std::string directoryDisplay(const std::string& bucket, const std::string& dirKey) {
    std::string display = "s3://" + bucket + "/" + dirKey;
    if (display.back() == '/' && !dirKey.empty())
        display.pop_back();
    return display;
}

FileListing::Entry directoryEntry(const std::string& name, const std::string& display) {
    FileListing::Entry e;
    e.name = name;
    e.type = FileListing::Type_Directory;
    if (isTokenSharedPath(display))
        e.feature |= FileListing::Feature_TokenShared;
    if (isSyncFolderPath(display))
        e.feature |= FileListing::Feature_SyncFolder;
    e.access = DIRECTORY_ACCESS;
    return e;
}

FileListing::Entry fileEntry(const std::string& name, const s3::ObjectSummary& object,
                             u32 hashTypes) {
    FileListing::Entry e;
    e.name = name;
    e.type = FileListing::Type_File;
    e.access = FILE_ACCESS;
    e.size = object.size;
    e.mtime = object.lastModifiedMs / 1000;
    // Keeps the milliseconds that mtime drops: 1500 ms gives mtime 1 and mtimeus 1500000.
    e.mtimeus = static_cast<u64>(object.lastModifiedMs) * 1000u;
    if (hashTypes & HashType_S3)
        e.hash = formatHash(HashType_S3, stripETagQuotes(object.eTag));
    return e;
}

// The listing replaces the caller's, which keeps what the caller set for the answer's form.
void deliver(FileListing& listing, FileListing* out) {
    if (!out)
        return;
    // The caller's two settings must be taken over before the assignment below, which overwrites
    // all of *out.
    listing.supportedHashTypes = out->supportedHashTypes;
    listing.resultAs = std::move(out->resultAs);
    *out = std::move(listing);
}

// The same resolved path naming the directory key + "/" (its client text unchanged).
ResolvedPath asDirectory(const ResolvedPath& path) {
    ResolvedPath dir = path;
    dir.resolved = path.resolved.string() + "/";
    return dir;
}

// Whether the page's first object is exactly the key the page was asked for.
bool namesOneObject(const s3::ListObjectsV2Result& page) {
    // Listing the prefix "a/b" also returns "a/bc" and "a/b.txt". S3 lists keys in byte order, so
    // the exact key comes before every longer one and looking at the first object is enough. Both
    // sides go through listedText so that an encoded answer compares correctly.
    return !page.contents.empty() &&
           listedText(page, page.contents[0].key) == listedText(page, page.prefix);
}

Response statObjects(const s3::Client& client, const ResolvedPath& path, const std::string& key,
                     u32 hashTypes, FileListing* out) {
    const std::string bucket = bucketOf(path);
    // One page is enough: the answer depends on whether anything starts with the key and on the
    // first object, not on how much follows.
    const auto answer = client.listObjectsV2({bucket, key, "/", "", true, 0});
    if (!answer.isSuccess())
        return errorResponse(answer.error());
    const s3::ListObjectsV2Result& page = answer.result();
    // An empty bucket still has a top directory, so an empty page is an error only for a named
    // key.
    if (isEmptyPage(page) && !key.empty())
        return notFound(path);

    FileListing listing;
    listing.path = path.input.parent_path();
    const std::string name = path.input.filename().string();
    if (!inDirectoryForm(key)) {
        // The page may be filled by mere neighbours. For "a/b" with only "a/bc" stored, the page
        // is not empty, but the second run asks for "a/b/", finds nothing and answers not found;
        // with "a/b/c" stored it gives a directory entry. The client's text is unchanged, so name
        // and parent stay the same.
        if (!namesOneObject(page))
            return listObjects(client, asDirectory(path), key + "/", true, hashTypes, nullptr, out);
        listing.entries.push_back(fileEntry(name, page.contents[0], hashTypes));
    } else {
        // Tested on the directory's own display path, as local listings do, rather than on
        // parent + name: a name "." would never match.
        listing.entries.push_back(directoryEntry(name, directoryDisplay(bucket, key)));
    }
    deliver(listing, out);
    return Response();
}

// The walk over path, positioned on its first object.
Response startWalk(const ResolvedPath& path, RecursiveFileIterator& it) {
    auto created = RecursiveFileIterator::create(path);
    if (!created.success)
        return failed(created);
    it = std::move(created.value);
    // Fetched after the move, so the page is held by the caller's iterator.
    return it.fetchPage();
}

// Hands each object of the walk to visit; a failed visit or page ends the walk with its answer.
template <typename Visit>
Response eachObject(RecursiveFileIterator& it, Visit visit) {
    while (!it.done()) {
        // The visit runs before the step forward, so an object is fully handled before the walk
        // goes on to the next, and a failure in between leaves the later ones unvisited.
        const Response visited = visit(it);
        if (!visited.success)
            return visited;
        const Response next = it.increment();
        if (!next.success)
            return next;
    }
    return Response();
}

} // namespace

std::string stripETagQuotes(const std::string& eTag) {
    // The length test keeps a lone quote, which is both first and last character, from being cut
    // as a pair.
    if (eTag.size() >= 2 && eTag.front() == '"' && eTag.back() == '"')
        return eTag.substr(1, eTag.size() - 2);
    return eTag;
}

bool isDotName(const std::string& name) {
    return name == "." || name == ".." || name == "./" || name == "../";
}

bool relativeName(const std::string& listed, const std::string& prefix, bool urlEncoded,
                  std::string& name) {
    if (listed.empty() || listed.size() < prefix.size())
        return false;
    // Cuts by length without comparing the texts, so both must be in the same form, encoded or
    // plain; callers therefore pass the answer's own prefix and not the requested key. With prefix
    // "a%20b/", the listed "a%20b/c%20d/" leaves "c%20d", decoded to "c d".
    std::string rest = listed.substr(prefix.size());
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    // A directory's own marker equals the prefix and leaves an empty rest, which is how it stays
    // out of its own listing.
    if (rest.empty() || isDotName(rest))
        return false;
    name = urlEncoded ? urlDecode(rest) : std::move(rest);
    return true;
}

Response list(const ResolvedPath& path, bool statOnly, u32 hashTypes,
              const std::atomic<bool>* cancel, FileListing* out) {
    const auto key = s3::objectKeyFor(path);
    if (!key.success)
        return failed(key);
    // The handle is held here for the whole call because listObjects takes the client only by
    // reference.
    const s3::ClientHandle client = s3::ClientCache::get(path.root->spec.s3);
    return listObjects(*client, path, key.value, statOnly, hashTypes, cancel, out);
}

Response listObjects(const s3::Client& client, const ResolvedPath& path, const std::string& key,
                     bool statOnly, u32 hashTypes, const std::atomic<bool>* cancel,
                     FileListing* out) {
    // Has to come before bucketOf, which reads through the root.
    if (!path.root || path.root->spec.type != PathType_S3)
        return Response("Invalid sandbox type.", ErrorType_InvalidParameter);
    if (statOnly)
        return statObjects(client, path, key, hashTypes, out);

    const std::string bucket = bucketOf(path);
    const std::string dirDisplay = "s3://" + bucket + "/" + key;
    s3::ListObjectsV2Request request{bucket, key, "/", "", true, 0};
    FileListing listing;
    listing.path = path.input;
    for (u64 pages = 0;; ++pages) {
        if (canceled(cancel))
            return Response(CANCELED, ErrorType_OperationFailed);
        const auto answer = client.listObjectsV2(request);
        if (!answer.isSuccess())
            return errorResponse(answer.error());
        const s3::ListObjectsV2Result& page = answer.result();
        // On the first page, nothing at the top means an empty bucket, which lists as no entries;
        // nothing under a named key means the path does not exist.
        if (isEmptyPage(page) && (!key.empty() || pages > 0))
            return notFound(path);

        // A key without a trailing slash is settled on the first page: both ways out of this block
        // return, so the paging below runs for directories only.
        if (!inDirectoryForm(key)) {
            if (!namesOneObject(page))
                return listObjects(client, asDirectory(path), key + "/", false, hashTypes, cancel,
                                   out);
            const std::string decoded = listedText(page, page.contents[0].key);
            // The name comes from the stored key here, "b.txt" for "a/b.txt", whereas statObjects
            // takes it from the client's path.
            const size_t slash = decoded.rfind('/');
            const std::string name = slash == std::string::npos ? decoded : decoded.substr(slash + 1);
            if (isDotName(name))
                return notFound(path);
            listing.path = path.input.parent_path();
            listing.entries.push_back(fileEntry(name, page.contents[0], hashTypes));
            deliver(listing, out);
            return Response();
        }

        const bool encoded = isUrlEncoded(page);
        std::string name;
        for (const std::string& prefix : page.commonPrefixes)
            if (relativeName(prefix, page.prefix, encoded, name))
                listing.entries.push_back(directoryEntry(name, dirDisplay + name));
        // Keys ending in "/" are markers and must not show up as files.
        for (const s3::ObjectSummary& object : page.contents)
            if (!object.key.empty() && object.key.back() != '/' &&
                relativeName(object.key, page.prefix, encoded, name))
                listing.entries.push_back(fileEntry(name, object, hashTypes));

        if (!page.isTruncated)
            break;
        // The rest of the request stays as it was, so the next page continues the same listing;
        // entries gathered so far wait in the local listing.
        request.continuationToken = page.nextContinuationToken;
    }
    deliver(listing, out);
    return Response();
}

Response diskUsage(const ResolvedPath& path, const std::atomic<bool>* cancel, u64* total) {
    RecursiveFileIterator it;
    const Response first = startWalk(path, it);
    if (!first.success)
        return first;

    u64 sum = 0;
    // A single object needs no walk: startWalk has already fetched its page, and the cancel flag
    // is not read for it.
    if (!it.isDirectory()) {
        sum = it.size();
    } else {
        // A failure returned by the visitor comes back out of eachObject, so a cancel ends the
        // walk and the partial sum is dropped.
        const Response walked = eachObject(it, [&](const RecursiveFileIterator& at) {
            if (canceled(cancel))
                return Response(CANCELED, ErrorType_OperationFailed);
            const std::string& key = at.key();
            if (!key.empty() && key.back() != '/' && !at.isDotEntry())
                sum += at.size();
            return Response();
        });
        if (!walked.success)
            return walked;
    }
    if (total)
        *total = sum;
    return Response();
}

Response makeDirectory(const ResolvedPath& path) {
    const auto key = s3::objectKeyFor(path);
    if (!key.success)
        return failed(key);
    const s3::ClientHandle client = s3::ClientCache::get(path.root->spec.s3);
    // The top of the bucket has the empty key, which would stay empty; it is mapped to "/" so that
    // the next test catches it.
    const std::string dirKey = key.value.empty() ? "/" : withTrailingSlash(key.value);
    if (dirKey == "/")
        return Response(DIRECTORY_EXISTS, ErrorType_FileSystemError);
    // Only a listing that finds something stops the put: "not found" and S3 errors alike let
    // the put speak for itself.
    if (listObjects(*client, asDirectory(path), dirKey, true, 0, nullptr, nullptr).success)
        return Response(DIRECTORY_EXISTS, ErrorType_FileSystemError);
    const auto put = client->putObject({bucketOf(path), dirKey, {}, ""});
    if (!put.isSuccess())
        return errorResponse(put.error());
    return Response();
}

Response checkDeleteResult(const s3::DeleteObjectsResult& result) {
    // DeleteObjects can succeed as a request and still refuse single keys, so its callers need
    // this check besides isSuccess.
    if (result.errors.empty())
        return Response();
    const s3::DeleteError& e = result.errors.front();
    return Response("Failed to delete object: " + e.key + ": " + e.code + ": " + e.message,
                    ErrorType_FileSystemError);
}

Response remove(const ResolvedPath& path) {
    RecursiveFileIterator it;
    const Response first = startWalk(path, it);
    if (!first.success)
        return first;

    // The whole walk first: a listing that fails deletes nothing.
    std::vector<std::string> keys;
    const Response walked = eachObject(it, [&](const RecursiveFileIterator& at) {
        // Keeps every key in memory until the walk ends, so the memory needed grows with the
        // number of objects below the path.
        keys.push_back(at.key());
        return Response();
    });
    if (!walked.success)
        return walked;
    if (keys.empty())
        return Response();

    const s3::ClientHandle client = s3::ClientCache::get(path.root->spec.s3);
    const std::string bucket = bucketOf(path);
    std::vector<std::string> batch;
    for (size_t at = 0; at < keys.size(); at += DELETE_BATCH_SIZE) {
        // 2500 keys go out as 0 to 999, 1000 to 1999 and 2000 to 2499; the minimum keeps the last
        // batch inside the vector.
        const size_t end = std::min(keys.size(), at + DELETE_BATCH_SIZE);
        // Moves the strings out of keys, which is fine because the batches do not overlap and no
        // key is read again.
        batch.assign(std::make_move_iterator(keys.begin() + at),
                     std::make_move_iterator(keys.begin() + end));
        const auto answer = client->deleteObjects(bucket, batch);
        if (!answer.isSuccess())
            return errorResponse(answer.error());
        const Response refused = checkDeleteResult(answer.result());
        if (!refused.success)
            return refused;
    }
    return Response();
}

s3::PartLayout copyPartLayout(u64 size) {
    if (size <= MAX_SINGLE_COPY_SIZE)
        return {};
    u64 partSize = COPY_PART_SIZE;
    // The part size is rounded up, since rounding down would leave a remainder that needs one part
    // more than MAX_PARTS. The cast makes the product 64-bit.
    if (size > u64(s3::MAX_PARTS) * COPY_PART_SIZE)
        partSize = size / s3::MAX_PARTS + (size % s3::MAX_PARTS != 0);
    // Rounds up by testing the remainder, which avoids a sum that could overflow. One byte over
    // the single-copy limit, 5368709121, gives 51 full parts of 104857600 and a last one of
    // 20971521, so 52.
    const u64 count = size / partSize + (size % partSize != 0);
    return {partSize, static_cast<u32>(count)};
}

std::string copyPartRange(const s3::PartLayout& layout, u64 size, u32 index) {
    const u64 first = u64(index) * layout.partSize;
    // The index must be below partCount, or the subtraction wraps. Comparing what is left avoids
    // adding past the end: part 51 of 5368709121 bytes starts at 5347737600 and ends at the size,
    // giving "bytes=5347737600-5368709120", while part 0 is "bytes=0-104857599".
    const u64 end = size - first < layout.partSize ? size : first + layout.partSize;
    char text[64];
    std::snprintf(text, sizeof text, "bytes=%llu-%llu", static_cast<unsigned long long>(first),
                  static_cast<unsigned long long>(end - 1));
    return text;
}

Response moveObject(const s3::Client& client, const std::string& bucket, const std::string& newKey,
                    const std::string& oldKey, u64 size) {
    const s3::PartLayout layout = copyPartLayout(size);
    if (layout.partCount == 0) {
        const auto copied = client.copyObject({bucket, newKey, bucket, oldKey});
        if (!copied.isSuccess())
            return errorResponse(copied.error());
    } else {
        const auto created = client.createMultipartUpload({bucket, newKey, ""});
        if (!created.isSuccess())
            return errorResponse(created.error());
        const s3::MultipartUploadId upload{bucket, newKey, created.result().uploadId};
        std::vector<s3::CompletedPart> parts;
        parts.reserve(layout.partCount);
        for (u32 i = 0; i < layout.partCount; ++i) {
            // S3 numbers parts from 1 while copyPartRange counts from 0. Copying in order also
            // leaves the parts list ascending, as completing the upload requires.
            const auto part = client.uploadPartCopy({bucket, newKey, upload.uploadId, i + 1, bucket,
                                                     oldKey, copyPartRange(layout, size, i)});
            // The abort's own result is ignored so that the caller sees why the copy failed;
            // without the abort, the parts already copied would stay stored.
            if (!part.isSuccess()) {
                (void)client.abortMultipartUpload(upload);
                return errorResponse(part.error());
            }
            parts.push_back({i + 1, part.result().eTag});
        }
        const auto completed =
            client.completeMultipartUpload({bucket, newKey, upload.uploadId, std::move(parts)});
        if (!completed.isSuccess()) {
            (void)client.abortMultipartUpload(upload);
            return errorResponse(completed.error());
        }
    }
    const auto deleted = client.deleteObject(bucket, oldKey);
    if (!deleted.isSuccess())
        return errorResponse(deleted.error());
    return Response();
}

Response move(const ResolvedPath& source, const ResolvedPath& destination) {
    // Both keys are used with the source's bucket and client below, so the two paths have to share
    // a root.
    if (source.root != destination.root)
        return Response("Cannot move file from unrelated sandboxes.",
                        ErrorType_FileSystemOperationNotSupported);
    const auto dstKey = s3::objectKeyFor(destination);
    if (!dstKey.success)
        return failed(dstKey);
    RecursiveFileIterator it;
    const Response first = startWalk(source, it);
    if (!first.success)
        return first;
    const s3::ClientHandle client = s3::ClientCache::get(source.root->spec.s3);
    const std::string bucket = bucketOf(source);

    if (!it.isDirectory()) {
        if (inDirectoryForm(dstKey.value))
            return Response("Cannot change a file into a directory.", ErrorType_FileSystemError);
        return moveObject(*client, bucket, dstKey.value, it.key(), it.size());
    }

    const std::string dstDir = withTrailingSlash(dstKey.value);
    // Cut from the plain key: the decoded prefix differs from it for keys with '+' or '%'.
    const std::string srcDir = withTrailingSlash(it.plainKey());
    // Copies below the source would be walked again, and one onto itself deleted.
    if (dstDir.compare(0, srcDir.size(), srcDir) == 0)
        return Response("Cannot move a directory into itself.",
                        ErrorType_FileSystemOperationNotSupported);
    return eachObject(it, [&](const RecursiveFileIterator& at) {
        const std::string& key = at.key();
        // The new key is cut by srcDir's length, so a key that does not start with it would be
        // given a wrong name.
        if (key.compare(0, srcDir.size(), srcDir) != 0)
            return Response("No such file or directory: " + key, ErrorType_FileSystemError);
        // Moving "a/" to "x/" turns "a/b/c.txt" into "x/b/c.txt", and the marker "a/" itself into
        // "x/". Each object is copied and deleted during the walk, not gathered first as remove
        // does.
        const std::string newKey = key == srcDir ? dstDir : dstDir + key.substr(srcDir.size());
        return moveObject(*client, bucket, newKey, key, at.size());
    });
}

} // namespace vq::s3file
