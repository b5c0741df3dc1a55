/*
 * Lists the objects below an S3 path page by page and hands them out one key at a time. create
 * turns the resolved path into a listing request, fetchPage decides from the first listed key
 * whether the path names one object or a directory, and increment moves on, asking for another
 * page when the current one is used up. They share one State, whose last response backs the
 * accessors: the current key is kept decoded, while size and time are read from the page at index.
 * A failed request sets done, which also makes valid() false.
 */
#include "server/cloud/s3fileiterator.h"

#include <utility>

#include "server/cloud/s3signer.h"

namespace vq::s3file {

namespace {

// Returned by reference when there is no key to give, so it has to outlive the iterators.
const std::string EMPTY;

bool startsWith(const std::string& text, const std::string& prefix) {
    // A text shorter than the prefix compares unequal, and an empty prefix matches every text;
    // fetchPage relies on the latter when the listing prefix alone already marks the directory.
    return text.compare(0, prefix.size(), prefix) == 0;
}

Response noSuchPath(const std::string& pathText) {
    return Response("No such file or directory: \"" + pathText + "\"", ErrorType_FileSystemError);
}

} // namespace

std::string urlDecode(const std::string& encoded) { return s3::urlDecode(encoded); }

std::string listedText(const s3::ListObjectsV2Result& page, const std::string& text) {
    return page.encodingType == "url" ? urlDecode(text) : text;
}

Response errorResponse(const s3::Error& error) {
    return Response(s3::awsErrorText(error), ErrorType_FileSystemError);
}

struct RecursiveFileIterator::State {
    s3::ClientHandle client;
    std::string bucket;
    std::string key;
    std::string pathText;
    s3::ListObjectsV2Request request;
    // Starts as a successful empty page, so that valid() answers false before fetchPage.
    s3::Outcome<s3::ListObjectsV2Result> lastResponse{s3::ListObjectsV2Result{}};
    std::string prefix;
    std::string directoryPrefix;
    u64 index = 0;
    std::string currentKey;
    bool done = false;
    bool isDirectory = false;

    // The reference points into lastResponse, which each send() replaces: do not keep it across a
    // request.
    const std::vector<s3::ObjectSummary>& contents() const { return lastResponse.result().contents; }

    // Sends the request as it stands; on an S3 error the iterator is done.
    Response send() {
        lastResponse = client->listObjectsV2(request);
        if (!lastResponse.isSuccess()) {
            done = true;
            return errorResponse(lastResponse.error());
        }
        return {};
    }

    // The page after the last one. A truncated page without a token cannot be continued:
    // asking without one would start the listing over, for ever.
    Response sendNext() {
        const s3::ListObjectsV2Result& last = lastResponse.result();
        if (last.nextContinuationToken.empty()) {
            done = true;
            return Response("Failed to continue listing: no continuation token: \"" + pathText + "\"",
                            ErrorType_FileSystemError);
        }
        // Copied before send() overwrites the response that last refers to. Bucket and prefix stay
        // as they were, so the pages continue one listing.
        request.continuationToken = last.nextContinuationToken;
        index = 0;
        return send();
    }
};

// unique_ptr can destroy a State only where that type is complete, hence these are defined here
// and not in the header. A default-made or moved-from iterator has no State: done() is true and
// fetchPage fails.
RecursiveFileIterator::RecursiveFileIterator() = default;
RecursiveFileIterator::RecursiveFileIterator(RecursiveFileIterator&&) noexcept = default;
RecursiveFileIterator& RecursiveFileIterator::operator=(RecursiveFileIterator&&) noexcept = default;
RecursiveFileIterator::~RecursiveFileIterator() = default;

vq::Outcome<RecursiveFileIterator> RecursiveFileIterator::create(const ResolvedPath& path) {
    if (!path.root || path.root->spec.type != PathType_S3)
        return vq::Outcome<RecursiveFileIterator>("Invalid sandbox type.", ErrorType_InvalidParameter);
    vq::Outcome<std::string> key = s3::objectKeyFor(path);
    if (!key.success)
        return vq::Outcome<RecursiveFileIterator>(key.message, key.code);

    auto state = std::make_unique<State>();
    const S3Settings& settings = path.root->spec.s3;
    state->client = s3::ClientCache::get(settings);
    state->bucket = settings.bucketName;
    state->key = std::move(key.value);
    state->pathText = path.input.string();
    state->request.bucket = state->bucket;
    state->request.prefix = state->key;
    // Keys may hold characters that an XML answer cannot carry; listedText undoes the encoding.
    state->request.encodingTypeUrl = true;

    RecursiveFileIterator it;
    it.mState = std::move(state);
    return vq::Outcome<RecursiveFileIterator>(std::move(it));
}

Response RecursiveFileIterator::fetchPage() {
    if (!mState)
        return Response("Invalid sandbox type.", ErrorType_InvalidParameter);
    State& s = *mState;
    // Lets fetchPage be called again: a token left from an earlier walk would resume in the middle
    // of the listing.
    s.request.continuationToken.clear();
    s.index = 0;
    s.done = false;
    s.currentKey.clear();
    if (Response sent = s.send(); !sent.success)
        return sent;
    // An empty page that says more follow is no answer yet: a store may cut a page before it
    // reached a key.
    while (s.contents().empty() && s.lastResponse.result().isTruncated)
        if (Response sent = s.sendNext(); !sent.success)
            return sent;
    // The loop above ended on a page that is not truncated, so the whole listing is empty. With an
    // empty key that is a success, with done already set.
    if (s.contents().empty()) {
        s.done = true;
        if (!s.key.empty())
            return noSuchPath(s.pathText);
        s.isDirectory = true;
        return {};
    }

    std::string first = listedText(s.lastResponse.result(), s.contents()[0].key);
    s.index = 0;
    // The first key is enough to tell, since an exact match is the shortest key with this prefix
    // and sorts ahead of the others. For the key "a/b", a first "a/b" means an object, while
    // "a/b.txt" or "a/b/c" leaves only the directory "a/b/" to look for. A key ending in '/' needs
    // no second filter: the listing prefix already is one.
    if (s.key.empty() || s.key.back() == '/') {
        s.isDirectory = true;
        s.directoryPrefix.clear();
    } else if (first == s.key) {
        s.isDirectory = false;
    } else {
        s.directoryPrefix = s.key + "/";
        s.isDirectory = true;
    }
    s.prefix = urlDecode(s.request.prefix);

    if (s.isDirectory && !startsWith(first, s.directoryPrefix)) {
        // "a/b.txt" sorts before "a/b/...": skip to the first key below the directory.
        if (Response moved = increment(); !moved.success)
            return moved;
        // Only siblings such as "a/b.txt" were listed. Otherwise increment() has already set
        // currentKey, and first is dropped.
        if (s.done)
            return noSuchPath(s.pathText);
        return {};
    }
    s.currentKey = std::move(first);
    return {};
}

Response RecursiveFileIterator::increment() {
    if (!mState || mState->done)
        return {};
    State& s = *mState;
    // An exact object is the sole result, even if the page goes on with siblings such as
    // "a/b.txt".
    if (!s.isDirectory) {
        s.done = true;
        return {};
    }
    for (;;) {
        // Written as index + 1 because size() - 1 would wrap on an empty page. With 3 objects and
        // index 1 this steps to 2; the next call finds 3 < 3 false and needs another page, whose
        // object 0 is tested as it stands, since sendNext() reset index.
        if (s.index + 1 < s.contents().size()) {
            ++s.index;
        } else {
            if (!s.lastResponse.result().isTruncated) {
                s.done = true;
                return {};
            }
            if (Response sent = s.sendNext(); !sent.success)
                return sent;
            if (s.contents().empty())
                continue;
        }
        std::string k = listedText(s.lastResponse.result(), s.contents()[s.index].key);
        if (startsWith(k, s.directoryPrefix)) {
            s.currentKey = std::move(k);
            return {};
        }
    }
}

bool RecursiveFileIterator::valid() const {
    // done is tested first: after a failed request lastResponse holds an error, not a page to look
    // into.
    return mState && !mState->done && mState->index < mState->contents().size();
}

const std::string& RecursiveFileIterator::key() const {
    return valid() ? mState->currentKey : EMPTY;
}

u64 RecursiveFileIterator::size() const {
    return valid() ? mState->contents()[mState->index].size : 0;
}

u64 RecursiveFileIterator::lastModified() const {
    if (!valid())
        return 0;
    const i64 ms = mState->contents()[mState->index].lastModifiedMs;
    // A negative time would turn into a huge unsigned value.
    return ms > 0 ? static_cast<u64>(ms) : 0;
}

bool RecursiveFileIterator::isDotEntry() const {
    const std::string& k = key();
    size_t end = k.size();
    if (end > 0 && k[end - 1] == '/')
        --end;
    // For "a/../" end has dropped to 4, the slash before it is at 1, and the two characters from 2
    // on are "..". A key of just "/" leaves end at 0, where end - 1 would wrap, hence the separate
    // case.
    const size_t slash = end == 0 ? std::string::npos : k.rfind('/', end - 1);
    const size_t begin = slash == std::string::npos ? 0 : slash + 1;
    const size_t length = end - begin;
    return (length == 1 && k[begin] == '.') ||
           (length == 2 && k[begin] == '.' && k[begin + 1] == '.');
}

bool RecursiveFileIterator::isDirectory() const { return mState && mState->isDirectory; }

bool RecursiveFileIterator::done() const { return !mState || mState->done; }

const std::string& RecursiveFileIterator::prefix() const { return mState ? mState->prefix : EMPTY; }

const std::string& RecursiveFileIterator::plainKey() const { return mState ? mState->key : EMPTY; }

} // namespace vq::s3file
