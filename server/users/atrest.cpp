/*
 * Seals secrets into base64 texts with AES-128-GCM, opens them again, and manages the two 64-byte
 * keys this depends on. Start-up installs the table key from a key file and the server key from a
 * text or from fresh random bytes; until both are non-zero, sealing and opening refuse. Each seal
 * draws a nonce and a salt, derives its own key from both secrets and that salt, and authenticates
 * the header; opening reads the salt back to derive the same key. The keys sit in static arrays
 * without a lock, so they must be in place before other threads start.
 */
#include "server/users/atrest.h"

#include <cstring>
#include <memory>

#include <boost/filesystem/path.hpp>
#include <openssl/evp.h>

#include "arch/base64.h"
#include "arch/byteorder.h"
#include "arch/crypto.h"
#include "arch/errortext.h"
#include "arch/file.h"

namespace vq {

namespace {

// The two secrets: the key table (its one entry, index 0, from the key file) and the
// per-server key. Written once at start-up, read-only afterwards; wiped at exit.
struct AtRestKeyTable {
    u8 entry0[AT_REST_KEY_SIZE] = {};
};
AtRestKeyTable sAtRestKeyTable;
u8 sAtRestServerKey[AT_REST_KEY_SIZE] = {};

// The destructor runs at normal process exit. The key arrays are statics with nothing to destroy,
// so their storage is still there when it writes to them.
struct WipeKeysAtExit {
    ~WipeKeysAtExit() {
        secureWipe(sAtRestKeyTable.entry0, sizeof sAtRestKeyTable.entry0);
        secureWipe(sAtRestServerKey, sizeof sAtRestServerKey);
    }
} sWipeKeysAtExit;

// ORs all n bytes together with no early exit, so the loop does not depend on where a non-zero
// byte sits. All zero is the mark of a key that is not set, which is why random or loaded bytes
// are tested with this before they become a key.
bool allZero(const u8* p, size_t n) {
    u8 acc = 0;
    for (size_t i = 0; i < n; ++i)
        acc |= p[i];
    return acc == 0;
}

// Lets unique_ptr free the OpenSSL context on every return path; freeing also clears the key state
// held inside it.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Wipes a derived key when it goes out of scope.
struct DerivedKey {
    u8 bytes[AT_REST_DERIVED_KEY_SIZE] = {};
    ~DerivedKey() { secureWipe(bytes, sizeof bytes); }
};

} // namespace

// An array parameter is really a pointer, so sizeof would give the pointer's size instead of 128;
// the length has to be spelled out.
void wipeAtRestKeyMaterial(u8 material[2 * AT_REST_KEY_SIZE]) {
    secureWipe(material, 2 * AT_REST_KEY_SIZE);
}

void wipeAtRestServerKey(u8 key[AT_REST_KEY_SIZE]) { secureWipe(key, AT_REST_KEY_SIZE); }

// Does not check that the keys are set: encryptAtRest and decryptAtRest ask atRestKeysReady()
// first, and another caller must do the same. Of the header only the index and the salt are used;
// length and nonce have no influence on the key.
bool deriveAtRestKey(u8 key[AT_REST_DERIVED_KEY_SIZE], const u8 header[AT_REST_HEADER_SIZE]) {
    if (loadLe32(header) != 0)
        return false;
    u8 material[2 * AT_REST_KEY_SIZE];
    // The order, table key in bytes 0 to 63 and server key in 64 to 127, is part of the stored
    // format: swapping them would make existing blobs impossible to open.
    std::memcpy(material, sAtRestKeyTable.entry0, AT_REST_KEY_SIZE);
    std::memcpy(material + AT_REST_KEY_SIZE, sAtRestServerKey, AT_REST_KEY_SIZE);

    // The label's length is taken without its terminating NUL, 19 - 1 = 18 bytes. The result is
    // kept in ok so that the joined secrets are wiped on failure too.
    const bool ok = hkdfSha512(key, AT_REST_DERIVED_KEY_SIZE, material, sizeof material,
                               header + AT_REST_SALT_OFFSET, AT_REST_SALT_SIZE,
                               reinterpret_cast<const u8*>(AT_REST_INFO_LABEL),
                               sizeof(AT_REST_INFO_LABEL) - 1);
    wipeAtRestKeyMaterial(material);
    return ok;
}

bool encryptAtRest(const std::string& plain, std::string& out) {
    if (plain.size() > kAtRestMaxPlainSize || !atRestKeysReady())
        return false;
    // Allocated at its final size, so b stays valid throughout. A 5-byte plain text gives 73
    // bytes: header 0 to 51, tag 52 to 67, ciphertext 68 to 72.
    std::string blob(AT_REST_BLOB_OVERHEAD + plain.size(), '\0');
    u8* b = reinterpret_cast<u8*>(blob.data());
    storeLe32(b, 0);
    storeLe32(b + 4, static_cast<u32>(plain.size()));
    // The header must be complete from here on: the salt feeds the key derivation and all 52 bytes
    // are authenticated below. Changing one of them later would make the blob fail to open.
    if (!systemRandomBytes(b + AT_REST_NONCE_OFFSET, AT_REST_NONCE_SIZE) ||
        !systemRandomBytes(b + AT_REST_SALT_OFFSET, AT_REST_SALT_SIZE))
        return false;

    DerivedKey key;
    if (!deriveAtRestKey(key.bytes, b))
        return false;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    // The first init only selects the cipher, since the nonce length can be set only once the
    // cipher is known and must be set before the second init reads the nonce. The update without
    // an output buffer feeds the header in as authenticated data.
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, AT_REST_NONCE_SIZE, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, b + AT_REST_NONCE_OFFSET) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, b, AT_REST_HEADER_SIZE) != 1)
        return false;
    // An empty plain text skips this step and yields a blob of exactly 68 bytes whose tag covers
    // the header alone. The cast to int fits because the size was limited to 1048576 above.
    if (!plain.empty() &&
        EVP_EncryptUpdate(ctx.get(), b + AT_REST_BLOB_OVERHEAD, &n,
                          reinterpret_cast<const u8*>(plain.data()),
                          static_cast<int>(plain.size())) != 1)
        return false;
    // GCM does not pad, so the final call writes no ciphertext; it completes the tag, which can be
    // fetched only afterwards.
    if (EVP_EncryptFinal_ex(ctx.get(), b + AT_REST_BLOB_OVERHEAD + plain.size(), &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, AT_REST_TAG_SIZE,
                            b + AT_REST_HEADER_SIZE) != 1)
        return false;
    // The first write to out, so the failures above leave the caller's string as it was.
    w4::base64Encode(blob.data(), blob.size(), &out);
    return true;
}

bool decryptAtRest(const std::string& text, std::string& out) {
    const u64 m = w4::base64DecodedSize(text);
    if (!w4::isBase64Text(text))
        return false;
    // With m = 60 the difference wraps to 2^64 - 8 and is refused. Past this check m lies between
    // 68 and 1048644, which bounds the allocation below and keeps the later m - 68 from wrapping.
    if (m - AT_REST_BLOB_OVERHEAD > kAtRestMaxPlainSize)  // unsigned: m below 68 fails too
        return false;
    if (!atRestKeysReady())
        return false;
    std::string blob(m, '\0');
    if (!w4::base64Decode(text, blob.data(), m))
        return false;
    const u8* b = reinterpret_cast<const u8*>(blob.data());
    const u32 n = loadLe32(b + 4);
    // The length is not authenticated yet, so it is held against the bytes really present before
    // it sizes a buffer: with m = 100, n may be at most 32.
    if (loadLe32(b) != 0 || n > m - AT_REST_BLOB_OVERHEAD)
        return false;

    DerivedKey key;
    if (!deriveAtRestKey(key.bytes, b))
        return false;
    std::string plain(n, '\0');
    u8* p = reinterpret_cast<u8*>(plain.data());
    u8 tag[AT_REST_TAG_SIZE];
    // The control call that sets the tag takes a non-const pointer, while b is const, hence the
    // copy.
    std::memcpy(tag, b + AT_REST_HEADER_SIZE, sizeof tag);
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    bool ok = ctx &&
              EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, AT_REST_NONCE_SIZE,
                                  nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes,
                                 b + AT_REST_NONCE_OFFSET) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, b, AT_REST_HEADER_SIZE) == 1;
    if (ok && n > 0)
        ok = EVP_DecryptUpdate(ctx.get(), p, &len, b + AT_REST_BLOB_OVERHEAD,
                               static_cast<int>(n)) == 1;
    // The final call compares the tag. Until it succeeds, the bytes in plain are unverified and
    // must not reach the caller; a changed index, length, nonce or salt fails here as well.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, AT_REST_TAG_SIZE, tag) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), p + n, &len) == 1;
    if (!ok) {
        secureWipe(plain.data(), plain.size());
        return false;
    }
    // After the swap plain holds the caller's former string, so the wipe clears that old content,
    // not the result.
    out.swap(plain);
    secureWipe(plain.data(), plain.size());
    return true;
}

bool setAtRestServerKeyText(const std::string& base64Text) {
    // Requiring exactly 64 decoded bytes up front means the decode fills the whole local array,
    // with no part left unset.
    if (!w4::isBase64Text(base64Text) || w4::base64DecodedSize(base64Text) != AT_REST_KEY_SIZE)
        return false;
    u8 key[AT_REST_KEY_SIZE];
    const bool ok = w4::base64Decode(base64Text, key, sizeof key);
    if (ok)
        setAtRestServerKey(key);
    wipeAtRestServerKey(key);
    return ok;
}

bool makeAtRestServerKey(std::string* base64Text) {
    u8 key[AT_REST_KEY_SIZE];
    // An all-zero draw is refused because it would count as no key at all. The text is written
    // only on success, together with the installed key, so the two match.
    bool ok = systemRandomBytes(key, sizeof key) && !allZero(key, sizeof key);
    if (ok) {
        setAtRestServerKey(key);
        w4::base64Encode(key, sizeof key, base64Text);
    }
    wipeAtRestServerKey(key);
    return ok;
}

void setAtRestServerKey(const u8 key[AT_REST_KEY_SIZE]) {
    std::memcpy(sAtRestServerKey, key, AT_REST_KEY_SIZE);
}

void setAtRestTableKey(const u8 key[AT_REST_KEY_SIZE]) {
    std::memcpy(sAtRestKeyTable.entry0, key, AT_REST_KEY_SIZE);
}

// The arrays start as zero and wipeAtRestKeys() returns them to zero, so this is false before both
// keys are installed and again after a wipe.
bool atRestKeysReady() {
    return !allZero(sAtRestKeyTable.entry0, AT_REST_KEY_SIZE) &&
           !allZero(sAtRestServerKey, AT_REST_KEY_SIZE);
}

void wipeAtRestKeys() {
    secureWipe(sAtRestKeyTable.entry0, sizeof sAtRestKeyTable.entry0);
    secureWipe(sAtRestServerKey, sizeof sAtRestServerKey);
}

// The path operator adds a separator only where one is needed: "/srv/state" and "/srv/state/" both
// give "/srv/state/at_rest.key".
std::string defaultAtRestKeyFilePath(const std::string& persistentStateDir) {
    return (boost::filesystem::path(persistentStateDir) / AT_REST_KEY_FILE_NAME).string();
}

namespace {

// Returns false in all cases so that callers can refuse and report in one return statement; error
// may be null.
bool refuseKeyFile(std::string* error, const std::string& path, const std::string& why) {
    if (error)
        *error = "Cannot load the at-rest key file " + path + ": " + why;
    return false;
}

// Draws, writes and syncs the key, then syncs the directory, and installs the key last. A failure
// at an earlier step therefore leaves the table key untouched.
[[nodiscard]] bool createKeyFile(const std::string& path, std::string* error) {
    w4::File file;
    const int r = w4::openPrivateFile(&file, path, w4::File::Access_Write,
                                      w4::File::Disposition_CreateNew);
    if (r != w4::PrivateFile_Ok)
        return refuseKeyFile(error, path,
                             "it cannot be created " + w4::systemErrorText(file.lastError()) + ".");
    u8 key[AT_REST_KEY_SIZE];
    bool ok = systemRandomBytes(key, sizeof key) && !allZero(key, sizeof key) &&
              file.write(key, sizeof key) && file.sync();
    // Taken before the close and the delete, which could replace it. EIO stands in when the file
    // reports no error, as when the key was refused before the write.
    const int err = ok ? 0 : (file.lastError() ? file.lastError() : EIO);
    (void)file.close();  // after the sync the key is on disk; on failure it goes anyway
    if (!ok) {
        wipeAtRestServerKey(key);
        // A leftover that cannot be removed is refused by the next load, which says why.
        (void)w4::deleteFile(path);
        return refuseKeyFile(error, path,
                             "it cannot be written " + w4::systemErrorText(err) + ".");
    }
    // Secrets sealed under a key whose file a crash can still take away could never be opened
    // again: the server does not start on such a key. The next start loads the file.
    std::string dir = boost::filesystem::path(path).parent_path().string();
    // A bare file name has an empty parent path, so "at_rest.key" syncs "." while
    // "/srv/state/at_rest.key" syncs "/srv/state".
    if (!w4::syncDirectory(dir.empty() ? "." : dir)) {
        // Saved at once, because the calls that follow may change errno.
        const int syncErr = errno;
        wipeAtRestServerKey(key);
        return refuseKeyFile(error, path,
                             "it cannot be synced " + w4::systemErrorText(syncErr) + ".");
    }
    setAtRestTableKey(key);
    wipeAtRestServerKey(key);
    return true;
}

} // namespace

bool loadAtRestKeyFile(const std::string& path, bool stateHasKey, std::string* error) {
    if (path.empty())
        return refuseKeyFile(error, path, "no path given.");
    w4::File file;
    const int r = w4::openPrivateFile(&file, path, w4::File::Access_Read,
                                      w4::File::Disposition_OpenExisting);
    // Only a file that is not found can lead to a new key. One that exists but cannot be opened
    // falls through to the refusals below and is never replaced.
    if (r == w4::PrivateFile_OpenFailed && file.status() == w4::File::Status_NotFound) {
        if (stateHasKey)
            return refuseKeyFile(error, path,
                                 "the file is missing, but the encryption state already holds an "
                                 "at-rest key; the secrets sealed with both cannot be opened "
                                 "without it. Restore the file.");
        return createKeyFile(path, error);
    }
    if (r == w4::PrivateFile_NotPrivate)
        return refuseKeyFile(error, path,
                             "it must be a regular file owned by this account with no group or "
                             "other permissions (mode 0600).");
    if (r != w4::PrivateFile_Ok) {
        // ELOOP is the system's answer when a link is met where none may be followed; the status
        // alone would read as a plain permission problem.
        if (file.status() == w4::File::Status_AccessDenied && file.lastError() == ELOOP)
            return refuseKeyFile(error, path, "it must not be a symbolic link.");
        return refuseKeyFile(error, path,
                             "it cannot be opened " + w4::systemErrorText(file.lastError()) + ".");
    }
    u64 size = 0;
    if (!file.size(&size))
        return refuseKeyFile(error, path, w4::systemErrorText(file.lastError()));
    // The size must match exactly: 64 key bytes followed by a newline make 65 and are refused. The
    // message spells out the 64, so it has to change along with AT_REST_KEY_SIZE.
    if (size != AT_REST_KEY_SIZE)
        return refuseKeyFile(error, path,
                             "it must hold exactly 64 bytes, not " + std::to_string(size) + ".");
    u8 key[AT_REST_KEY_SIZE];
    if (!file.readFullAt(0, key, sizeof key))
        return refuseKeyFile(error, path,
                             "it cannot be read " + w4::systemErrorText(file.lastError()) + ".");
    if (allZero(key, sizeof key))
        return refuseKeyFile(error, path, "the key is all zero.");
    setAtRestTableKey(key);
    wipeAtRestServerKey(key);
    return true;
}

// Handles empty input before any key is needed. encryptAtRest itself would turn an empty plain
// text into a sealed 68-byte blob, and only if both keys were set.
bool sealOptional(const std::string& plain, std::string* out) {
    if (plain.empty()) {
        out->clear();
        return true;
    }
    return encryptAtRest(plain, *out);
}

// Both an empty text and a sealed empty value open to "", so a caller cannot tell them apart by
// the result.
bool openOptional(const std::string& text, std::string* out) {
    if (text.empty()) {
        out->clear();
        return true;
    }
    return decryptAtRest(text, *out);
}

} // namespace vq
