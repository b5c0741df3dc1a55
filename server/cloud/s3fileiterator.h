// Walks every object under a path inside an S3 root, one ListObjectsV2 page at a time (no
// delimiter, url-encoded keys, the store's page size), plus the helpers the S3 file operations
// share: decoding listed keys and turning an S3 error into a failed Response.
//
// A key that is empty (the top of the bucket) or ends in '/' names a directory: every object
// whose key starts with it. Any other key names the object of exactly that key when there is
// one, otherwise the directory key + "/".
//
// Calling order: create, fetchPage once, then while !done(): read key()/size(), increment().
// After a failed call the iterator is done.
//
// Thread safety: one owner, no lock. It holds its client handle from creation to destruction
// and sends its requests synchronously on the owner's thread.
#pragma once

#include <memory>
#include <string>

#include "arch/types.h"
#include "server/cloud/clientcache.h"
#include "server/cloud/s3client.h"
#include "server/framework/response.h"
#include "server/users/pathresolution.h"

namespace vq::s3file {

// Undoes EncodingType url: '+' becomes a blank, then "%XY" (hex, either case) the byte it
// names; a '%' that starts no such escape stays as it is.
std::string urlDecode(const std::string& encoded);

// A text of a listing page as a key: decoded when the page says it is url-encoded. A store that
// ignores EncodingType answers plain keys, which decoding would change ('+' into a blank).
std::string listedText(const s3::ListObjectsV2Result& page, const std::string& text);

// A failed Response, code 1: "<Code>: <Message>", either alone, or "Failed with error <http>".
Response errorResponse(const s3::Error& error);

class RecursiveFileIterator {
public:
    RecursiveFileIterator();
    RecursiveFileIterator(RecursiveFileIterator&&) noexcept;
    RecursiveFileIterator& operator=(RecursiveFileIterator&&) noexcept;
    RecursiveFileIterator(const RecursiveFileIterator&) = delete;
    RecursiveFileIterator& operator=(const RecursiveFileIterator&) = delete;
    ~RecursiveFileIterator();

    // Sends nothing yet. A path outside an S3 root: "Invalid sandbox type.", code 3.
    static vq::Outcome<RecursiveFileIterator> create(const ResolvedPath& path);

    // Fetches the first page and positions on the first object. Nothing under the key:
    // "No such file or directory: \"<client path>\"", code 1; an empty bucket is an empty
    // directory.
    Response fetchPage();
    // The next object, fetching pages as needed; success and no change once done.
    Response increment();

    bool valid() const;
    // The current key, decoded; empty when not valid.
    const std::string& key() const;
    u64 size() const;
    // Milliseconds since 1970; 0 when not valid.
    u64 lastModified() const;
    // The last component of the key, one trailing '/' ignored, is "." or "..".
    bool isDotEntry() const;
    bool isDirectory() const;
    bool done() const;
    // The listing prefix as sent, decoded like the listed keys.
    const std::string& prefix() const;
    // The key of the path as objectKeyFor gave it: the plain text the prefix was sent from.
    const std::string& plainKey() const;

    struct State;
private:
    std::unique_ptr<State> mState;
};

} // namespace vq::s3file
