// At-rest sealing of secrets kept in state files (manifests, transfer user names, sandbox
// credentials). A sealed text is the base64 of one AtRestBlob:
//
//   offset size field
//   0      4    key index, u32 little-endian (always 0)
//   4      4    plain length n, u32 little-endian
//   8      12   AES-GCM nonce, random
//   20     32   HKDF salt, random
//   52     16   AES-GCM tag
//   68     n    ciphertext (bytes after it are ignored when opening)
//
// The first 52 bytes are the additional authenticated data. The per-blob key is
// HKDF-SHA-512(ikm = table key[index] || server key, salt, info = AT_REST_INFO_LABEL), 16 bytes,
// for AES-128-GCM.
//
// Two secrets: the table key (index 0), read from the owner-only key file the server option
// "at-rest-key-file" names (loadAtRestKeyFile), and the per-server key kept as
// "atRestPrivateKey" in the encryption state (setAtRestServerKey / makeAtRestServerKey). Both
// are set once at start-up before any other thread seals or opens; while either is all zero,
// nothing is sealed or opened.
//
// encryptAtRest / decryptAtRest use only their arguments and the two read-only keys: any thread.
#pragma once

#include <cstddef>
#include <string>

#include "arch/types.h"

namespace vq {

constexpr size_t AT_REST_KEY_SIZE = 64;
constexpr size_t AT_REST_HEADER_SIZE = 52;
constexpr size_t AT_REST_TAG_SIZE = 16;
constexpr size_t AT_REST_BLOB_OVERHEAD = AT_REST_HEADER_SIZE + AT_REST_TAG_SIZE;  // 68
constexpr size_t AT_REST_NONCE_OFFSET = 8;
constexpr size_t AT_REST_NONCE_SIZE = 12;
constexpr size_t AT_REST_SALT_OFFSET = 20;
constexpr size_t AT_REST_SALT_SIZE = 32;
constexpr size_t AT_REST_DERIVED_KEY_SIZE = 16;
constexpr size_t kAtRestMaxPlainSize = 1048576;
// The HKDF info label: 18 bytes, fixed for the life of the stored data.
constexpr const char AT_REST_INFO_LABEL[] = "quorvelle-at-rest1";
static_assert(sizeof(AT_REST_INFO_LABEL) - 1 == 18);

// The default key file name inside the persistent state directory.
constexpr const char* AT_REST_KEY_FILE_NAME = "at_rest.key";

// Seals plain into out (base64). False, out unchanged, for a plain text above
// kAtRestMaxPlainSize, while a key is unset, or on a library error.
[[nodiscard]] bool encryptAtRest(const std::string& plain, std::string& out);
// Opens a sealed text. False, out unchanged, for anything that is not a blob sealed with the
// current keys.
[[nodiscard]] bool decryptAtRest(const std::string& text, std::string& out);
// The same for a value that may be empty: "" stays "" both ways, so that an unset secret needs
// no keys.
[[nodiscard]] bool sealOptional(const std::string& plain, std::string* out);
[[nodiscard]] bool openOptional(const std::string& text, std::string* out);

// The per-blob key from a blob's first 52 bytes (index and salt). False for an unknown index
// or a library error.
[[nodiscard]] bool deriveAtRestKey(u8 key[AT_REST_DERIVED_KEY_SIZE],
                                   const u8 header[AT_REST_HEADER_SIZE]);

void wipeAtRestKeyMaterial(u8 material[2 * AT_REST_KEY_SIZE]);
void wipeAtRestServerKey(u8 key[AT_REST_KEY_SIZE]);

// The per-server key from the encryption state's "atRestPrivateKey" (base64 of 64 bytes).
// False for any other text; the key is then left as it was.
[[nodiscard]] bool setAtRestServerKeyText(const std::string& base64Text);
// Draws a new per-server key, installs it and gives its base64 text for the encryption state.
[[nodiscard]] bool makeAtRestServerKey(std::string* base64Text);
void setAtRestServerKey(const u8 key[AT_REST_KEY_SIZE]);

// "<stateDir>/at_rest.key".
std::string defaultAtRestKeyFilePath(const std::string& persistentStateDir);

// Loads the table key from `path` (64 raw bytes, owner-only). stateHasKey: the encryption state
// already holds an "atRestPrivateKey", so blobs may exist that need this file. A missing file
// is created with 64 random bytes only when stateHasKey is false; when the state holds a key
// and the file is missing, or the file is not owner-only, not 64 bytes or all zero, the load is
// refused with *error (the server must not start). On success the key is installed.
[[nodiscard]] bool loadAtRestKeyFile(const std::string& path, bool stateHasKey, std::string* error);
void setAtRestTableKey(const u8 key[AT_REST_KEY_SIZE]);

// Both keys set (neither all zero).
bool atRestKeysReady();
// Zeroes both keys (process exit; tests).
void wipeAtRestKeys();

} // namespace vq
