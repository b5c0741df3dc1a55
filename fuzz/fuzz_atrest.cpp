// At-rest sealed texts as state files bring them (manifests, transfer user names, sandbox
// credentials, tokens), through vq::decryptAtRest with fixed keys.
//
// Input: a 1-byte mode, then by mode.
//   0  the rest is the sealed text as stored
//   1  the rest is a blob, which the target encodes as base64 (the opener's layout is reached)
//   2  the target seals a plain text and damages the blob: u8 damage count (at most 8), per
//      damage u16 offset and u8 xor mask; u8 length change (bit 7 cut, else append) with u16
//      byte count; then the plain text
//   3  the same with the plain text sealed twice, the second blob's header spliced into the
//      first from offset u8 (a blob made of two genuine halves)
//
// Invariants: a sealed text opens to its plain text exactly; any change inside the first
// 68 + n bytes (n the stated length) or a cut into them is refused, bytes appended behind them
// are ignored; a text that opens gives at most its stated length, and seals and opens again.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "arch/base64.h"
#include "fuzz/fuzzsupport.h"
#include "server/users/atrest.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;

std::string encode(const std::string& blob) {
    std::string text;
    w4::base64Encode(blob.data(), blob.size(), &text);
    return text;
}

std::string decode(const std::string& text) {
    std::string blob(w4::base64DecodedSize(text), '\0');
    QV_FUZZ_CHECK(w4::base64Decode(text, blob.data(), blob.size()));
    return blob;
}

u32 statedLength(const std::string& blob) {
    u32 n = 0;
    for (int i = 3; i >= 0; --i)
        n = (n << 8) | static_cast<u8>(blob[4 + i]);
    return n;
}

void checkOpened(const std::string& text) {
    std::string plain = "unchanged";
    if (!vq::decryptAtRest(text, plain)) {
        QV_FUZZ_CHECK(plain == "unchanged");
        return;
    }
    const std::string blob = decode(text);
    QV_FUZZ_CHECK(blob.size() >= vq::AT_REST_BLOB_OVERHEAD);
    QV_FUZZ_CHECK(plain.size() == statedLength(blob));
    QV_FUZZ_CHECK(plain.size() <= blob.size() - vq::AT_REST_BLOB_OVERHEAD);
    std::string again;
    std::string back;
    QV_FUZZ_CHECK(vq::encryptAtRest(plain, again));
    QV_FUZZ_CHECK(vq::decryptAtRest(again, back));
    QV_FUZZ_CHECK(back == plain);
}

void checkDamaged(qvfuzz::InputReader& in, bool splice) {
    struct Damage {
        u16 offset;
        u8 mask;
    };
    std::vector<Damage> damage(in.u8Field() % 9);
    for (Damage& d : damage) {
        d.offset = in.u16Field();
        d.mask = in.u8Field();
    }
    const u8 change = in.u8Field();
    const u16 changeCount = in.u16Field();
    const u8 spliceAt = splice ? in.u8Field() : 0;
    const std::string plain(reinterpret_cast<const char*>(in.rest()), in.remaining());

    std::string sealed;
    QV_FUZZ_CHECK(vq::encryptAtRest(plain, sealed));
    std::string blob = decode(sealed);
    QV_FUZZ_CHECK(blob.size() == vq::AT_REST_BLOB_OVERHEAD + plain.size());
    const std::string original = blob;
    std::string second;
    if (splice) {
        std::string other;
        QV_FUZZ_CHECK(vq::encryptAtRest(plain, other));
        second = decode(other);
        const size_t from = spliceAt % (vq::AT_REST_BLOB_OVERHEAD + 1);
        blob.replace(0, from, second.substr(0, from));
    }
    for (const Damage& d : damage)
        if (!blob.empty())
            blob[d.offset % blob.size()] = static_cast<char>(blob[d.offset % blob.size()] ^ d.mask);
    if (change & 0x80)
        blob.resize(blob.size() - std::min<size_t>(changeCount, blob.size()));
    else
        blob.append(changeCount % 512, static_cast<char>(change));

    // The authenticated part, every byte up to the end of the ciphertext, must be one genuine
    // blob whole (a splice of all of it is the second blob).
    const size_t covered = vq::AT_REST_BLOB_OVERHEAD + plain.size();
    const bool intact = blob.size() >= covered && (blob.compare(0, covered, original) == 0 ||
                                                   blob.compare(0, covered, second) == 0);
    std::string opened = "unchanged";
    const bool ok = vq::decryptAtRest(encode(blob), opened);
    QV_FUZZ_CHECK(ok == intact);
    QV_FUZZ_CHECK(ok ? opened == plain : opened == "unchanged");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::fuzzInit();
    static const bool keys = (qvfuzz::setFixedAtRestKeys(), true);
    (void)keys;
    if (size == 0 || size > kMaxInput)
        return 0;
    qvfuzz::InputReader in(data, size);
    const u8 mode = in.u8Field() % 4;
    const std::string rest(reinterpret_cast<const char*>(in.rest()), in.remaining());
    switch (mode) {
    case 0:
        checkOpened(rest);
        break;
    case 1:
        checkOpened(encode(rest));
        break;
    default:
        checkDamaged(in, mode == 3);
        break;
    }
    return 0;
}
