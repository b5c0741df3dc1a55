/*
 * Turns one message into one frame and the rest of a frame back into a message. send() packs the
 * message with zlib when that pays off, then writes tag, length and payload. receiveAfterTag()
 * starts once the caller has taken the two tag bytes and tells plain from compressed by comparing
 * them with the codec's own two tags. Both length fields, the one in the header and the one in
 * front of zlib data, go through encodeLength() and decodeLength(). Lengths are checked before
 * memory is sized by them.
 */
#include "apisocket/src/apiframe.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "arch/hex.h"

namespace vq {

namespace {

// The buffer grows with the bytes that arrive, so a peer must send what it announces before
// it costs that much memory.
constexpr u32 kReadStep = 1u << 20;

// For 2.5 MiB the string grows to 1, 2 and then 2.5 MiB, each step filled before the next. On
// failure *out keeps what arrived plus an unfilled tail, so callers must go by the result.
bool readGrowing(APIByteStream& stream, u32 length, std::string* out) {
    out->clear();
    for (u32 done = 0; done < length;) {
        const u32 n = std::min(length - done, kReadStep);
        out->resize(done + n);
        // data() is fetched again in each round because resize() may have moved the buffer.
        if (!stream.recvRaw(out->data() + done, n))
            return false;
        done += n;
    }
    return true;
}

} // namespace

// Eight digits of four bits fill a u32 exactly, so the shift cannot overflow: "0000001f" gives 31.
// *value is written only on success.
bool APIFrameCodec::decodeLength(const char digits[8], u32* value) {
    u32 v = 0;
    for (size_t i = 0; i < API_FRAME_LENGTH_DIGITS; ++i) {
        const int d = w4::hexDigitValue(digits[i]);
        if (d < 0)
            return false;
        v = (v << 4) | static_cast<u32>(d);
    }
    *value = v;
    return true;
}

// The highest digit comes first: i = 0 shifts by 28 bits, i = 7 by 0, so 31 becomes "0000001f".
void APIFrameCodec::encodeLength(u32 value, char digits[8]) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < API_FRAME_LENGTH_DIGITS; ++i)
        digits[i] = kDigits[(value >> (4 * (API_FRAME_LENGTH_DIGITS - 1 - i))) & 0xF];
}

APIFrameCodec::Result APIFrameCodec::send(APIByteStream& stream, const std::string& message,
                                          bool compress) const {
    const u64 n = message.size();
    // The bound is what eight digits can express, not the receiver's MAX_API_PAYLOAD. It also
    // keeps the casts to u32 below from losing bits.
    if (n > API_FRAME_MAX_LENGTH)
        return Result_MaxPayload;
    if (n == 0)
        return Result_EmptyPayload;

    const u8* payload = reinterpret_cast<const u8*>(message.data());
    u64 payloadLength = n;
    const char* tag = mPlainTag;
    // Declared outside the branch because payload may point into it until the last write.
    std::vector<u8> packed;
    if (compress && n >= API_FRAME_COMPRESS_FROM) {
        // compressBound() is zlib's worst case, so the output fits even when the data does not
        // shrink.
        packed.resize(compressBound(static_cast<uLong>(n)) + API_FRAME_UNCOMPRESSED_LENGTH_DIGITS);
        encodeLength(static_cast<u32>(n), reinterpret_cast<char*>(packed.data()));
        uLongf packedLength = packed.size() - API_FRAME_UNCOMPRESSED_LENGTH_DIGITS;
        const int rc = ::compress(packed.data() + API_FRAME_UNCOMPRESSED_LENGTH_DIGITS,
                                  &packedLength, payload, static_cast<uLong>(n));
        const u64 total = packedLength + API_FRAME_UNCOMPRESSED_LENGTH_DIGITS;
        // When zlib fails or gains nothing, payload, length and tag keep their plain values, so
        // compression never makes send() fail.
        if (rc == Z_OK && packedLength < n && total <= API_FRAME_MAX_LENGTH) {
            payload = packed.data();
            payloadLength = total;
            tag = mCompressedTag;
        }
    }

    u8 first[API_FRAME_FIRST_WRITE];
    std::memcpy(first, tag, API_FRAME_TAG_SIZE);
    encodeLength(static_cast<u32>(payloadLength), reinterpret_cast<char*>(first) + API_FRAME_TAG_SIZE);
    // A payload of 10000 bytes leaves as 10 + 4086 bytes and then 5914; one of 100 bytes needs a
    // single write of 110.
    const u64 head = std::min<u64>(payloadLength, API_FRAME_FIRST_WRITE_PAYLOAD);
    std::memcpy(first + API_FRAME_HEADER_SIZE, payload, head);
    if (!stream.sendRaw(first, static_cast<i64>(API_FRAME_HEADER_SIZE + head)))
        return Result_Failed;
    if (head < payloadLength &&
        !stream.sendRaw(payload + head, static_cast<i64>(payloadLength - head)))
        return Result_Failed;
    return Result_Ok;
}

APIFrameCodec::Result APIFrameCodec::receiveAfterTag(APIByteStream& stream, const char tag[2],
                                                     std::string* out) const {
    bool compressed;
    if (std::memcmp(tag, mCompressedTag, API_FRAME_TAG_SIZE) == 0)
        compressed = true;
    else if (std::memcmp(tag, mPlainTag, API_FRAME_TAG_SIZE) == 0)
        compressed = false;
    else
        return Result_InvalidHeader;

    char digits[API_FRAME_LENGTH_DIGITS];
    if (!stream.recvRaw(digits, sizeof digits))
        return Result_Failed;
    u32 length;
    if (!decodeLength(digits, &length))
        return Result_InvalidHeader;
    // Nothing follows a zero length, so the stream already stands at the next frame.
    if (length == 0)
        return Result_EmptyPayload;
    // The announced payload stays unread, so the next bytes on the stream are not a tag.
    if (length > MAX_API_PAYLOAD)
        return Result_MaxPayload;

    if (!compressed) {
        if (out != nullptr)
            return readGrowing(stream, length, out) ? Result_Ok : Result_Failed;
        // Dropped in pieces, so a large message costs no allocation.
        u8 sink[4096];
        for (u32 left = length; left > 0;) {
            const u32 n = std::min<u32>(left, sizeof sink);
            if (!stream.recvRaw(sink, n))
                return Result_Failed;
            left -= n;
        }
        return Result_Ok;
    }

    // Compressed payloads are read and unpacked even when out is null, so a bad one is reported
    // either way.
    std::string packed;
    if (!readGrowing(stream, length, &packed))
        return Result_Failed;
    // Must come before decodeLength(), which reads eight bytes of packed.
    if (length < API_FRAME_UNCOMPRESSED_LENGTH_DIGITS)
        return Result_InvalidHeader;
    u32 announced;
    if (!decodeLength(packed.data(), &announced))
        return Result_InvalidHeader;
    if (announced == 0)
        return Result_EmptyPayload;
    if (announced > MAX_API_PAYLOAD)
        return Result_MaxPayload;
    std::string local;
    std::string* text = out != nullptr ? out : &local;
    text->resize(announced);
    // Capacity on the way in, bytes written on the way out. Data longer than announced makes
    // uncompress() fail; shorter data, say 4000 bytes for an announced 5000, shows in produced.
    uLongf produced = announced;
    const int rc = ::uncompress(reinterpret_cast<Bytef*>(text->data()), &produced,
                                reinterpret_cast<const Bytef*>(packed.data()) +
                                    API_FRAME_UNCOMPRESSED_LENGTH_DIGITS,
                                length - API_FRAME_UNCOMPRESSED_LENGTH_DIGITS);
    if (rc != Z_OK || produced != announced) {
        text->clear();
        return Result_InvalidHeader;
    }
    return Result_Ok;
}

} // namespace vq
