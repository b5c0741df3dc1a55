#include "server/net/manifeststream.h"

#include <zlib.h>

#include <algorithm>

#include "arch/log.h"
#include "server/net/protocol.h"

namespace vq {

namespace {

bool compressInto(const std::string& text, int level, std::vector<u8>* stream) {
    uLong bound = compressBound(static_cast<uLong>(text.size()));
    stream->resize(ManifestStreamPrefixSize + bound);
    uLongf compressed = bound;
    const int rc = compress2(stream->data() + ManifestStreamPrefixSize, &compressed,
                             reinterpret_cast<const Bytef*>(text.data()),
                             static_cast<uLong>(text.size()), level);
    if (rc != Z_OK) {
        stream->clear();
        return false;
    }
    storeLe32(stream->data(), static_cast<u32>(text.size()));
    stream->resize(ManifestStreamPrefixSize + compressed);
    return true;
}

} // namespace

bool encodeManifestStream(const std::string& text, std::vector<u8>* stream) {
    if (text.size() > MAX_MANIFEST_TEXT_SIZE)
        return false;
    // The fastest level first: at the default level a manifest of many files costs the
    // sender tens of milliseconds before its first packet. A stream it leaves too large for
    // a receiver gets the default level's smaller one.
    if (!compressInto(text, Z_BEST_SPEED, stream))
        return false;
    if (stream->size() <= MAX_MANIFEST_STREAM_SIZE)
        return true;
    return compressInto(text, Z_DEFAULT_COMPRESSION, stream);
}

namespace {

ManifestStreamResult decompressFailed(int rc, int* zlibResult) {
    QV_LOG_ERROR("Session error: Manifest failed to decompress: %d.", rc);
    if (zlibResult != nullptr)
        *zlibResult = rc;
    return ManifestStream_Decompress;
}

} // namespace

ManifestStreamResult decodeManifestStream(const u8* stream, u64 size, std::string* text,
                                          int* zlibResult) {
    text->clear();
    if (size < ManifestStreamPrefixSize || size > MAX_MANIFEST_STREAM_SIZE) {
        QV_LOG_ERROR("Session error: Manifest has an invalid size.");
        return ManifestStream_InvalidSize;
    }
    u64 stated = loadLe32(stream);
    if (stated > MAX_MANIFEST_TEXT_SIZE) {
        QV_LOG_ERROR("Session error: Manifest text of %llu bytes exceeds the limit.",
                     static_cast<unsigned long long>(stated));
        return ManifestStream_TooLarge;
    }

    z_stream z{};
    int rc = inflateInit(&z);
    if (rc != Z_OK)
        return decompressFailed(rc, zlibResult);
    z.next_in = const_cast<Bytef*>(stream + ManifestStreamPrefixSize);
    z.avail_in = static_cast<uInt>(size - ManifestStreamPrefixSize);

    // Grow the output with what really comes out; one byte beyond the stated length tells
    // a longer text apart from an exact one.
    u64 limit = stated + 1;
    u64 produced = 0;
    rc = Z_OK;
    while (rc == Z_OK) {
        if (produced == text->size()) {
            u64 grow = std::max<u64>(text->size(), 64 * 1024);
            text->resize(static_cast<size_t>(std::min(limit, produced + grow)));
        }
        if (produced == text->size())
            break;  // the limit is reached and more output is pending
        z.next_out = reinterpret_cast<Bytef*>(text->data() + produced);
        z.avail_out = static_cast<uInt>(text->size() - produced);
        rc = inflate(&z, Z_NO_FLUSH);
        produced = text->size() - z.avail_out;
        if (rc == Z_BUF_ERROR && z.avail_in == 0)
            break;  // the input ended before the zlib stream did
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) {
        text->clear();
        return decompressFailed(rc == Z_OK ? Z_BUF_ERROR : rc, zlibResult);
    }
    if (produced != stated) {
        // As zlib's uncompress into the stated length would say: no room for a longer text,
        // success for a shorter one.
        text->clear();
        return decompressFailed(produced > stated ? Z_BUF_ERROR : Z_OK, zlibResult);
    }
    text->resize(static_cast<size_t>(produced));
    return ManifestStream_Ok;
}

} // namespace vq
