// Sealed secrets: the blob format against an independent implementation (python3-cryptography),
// tampering, limits, the two keys, and the key file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "arch/base64.h"
#include "server/users/atrest.h"
#include "support/testsupport.h"

namespace vq {
namespace {

using qvtest::hex;

// Exercises sealing and opening of secrets under two keys that together feed the key derivation.
// The fixture installs a fixed key pair before a test and wipes it afterwards; the keys sit behind
// free functions, not in the fixture, so they would otherwise carry over into the next test. Tests
// pass secrets through the seal and open helpers, and decode the base64 text when they need to
// alter single bytes. A Python script acts as the second implementation of the format, and the
// last test moves the table key into a file on disk.
class AtRestTest : public ::testing::Test {
protected:
    void SetUp() override { installKeys(0x5a, 0xc3); }
    void TearDown() override { wipeAtRestKeys(); }

    // Fills both keys with repeatable patterns; the casts keep the low byte, so long runs wrap.
    // With seeds 0x5a and 0xc3 the table key starts 5a 5b 5c and the server key c3 c4 cd. Another
    // seed changes the whole key, and neither pattern is all zero, which would count as no key.
    void installKeys(u8 tableSeed, u8 serverSeed) {
        for (size_t i = 0; i < AT_REST_KEY_SIZE; ++i) {
            table[i] = static_cast<u8>(tableSeed + i);
            server[i] = static_cast<u8>(serverSeed ^ (i * 7));
        }
        setAtRestTableKey(table);
        setAtRestServerKey(server);
    }

    std::string seal(const std::string& plain) {
        std::string out;
        EXPECT_TRUE(encryptAtRest(plain, out));
        return out;
    }
    static std::string decode(const std::string& text) {
        std::string blob(w4::base64DecodedSize(text), '\0');
        EXPECT_TRUE(w4::base64Decode(text, blob.data(), blob.size()));
        return blob;
    }
    static std::string encode(const std::string& blob) {
        return w4::base64Encode(blob.data(), blob.size());
    }
    // Presets the output with a marker, so a refusal that wrote partial plaintext would fail the
    // test even where the caller looks at the result alone.
    bool opens(const std::string& text, std::string* plain = nullptr) {
        std::string out = "unchanged";
        bool ok = decryptAtRest(text, out);
        if (!ok) {
            EXPECT_EQ("unchanged", out) << "a refusal leaves out alone";
        }
        if (plain)
            *plain = out;
        return ok;
    }

    // Runs python3 with the cryptography package on a script; its output.
    qvtest::RunResult python(const std::string& script, const std::vector<std::string>& args) {
        // With -c, Python puts "-c" in sys.argv[0], so the first entry of args arrives as
        // sys.argv[1].
        std::vector<std::string> argv = {QV_PYTHON, "-c", script};
        argv.insert(argv.end(), args.begin(), args.end());
        return qvtest::runProgram(argv);
    }

    // Kept after installation so that tests can hand the raw bytes to Python or install one key
    // again by itself.
    u8 table[AT_REST_KEY_SIZE];
    u8 server[AT_REST_KEY_SIZE];
};

// Blob layout: index (4 bytes, little endian), plaintext length (4), nonce (12), salt (32), tag
// (16), then ciphertext from offset 68. The first 52 bytes are authenticated but not encrypted.
// AESGCM expects the tag after the ciphertext, while the blob stores it in front, so both branches
// move it. The AES key is 16 bytes of HKDF output over the table key followed by the server key;
// swapping the two gives another key.
const char* kPythonAtRest = R"(
import base64, struct, sys, os
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
ikm = bytes.fromhex(sys.argv[2]) + bytes.fromhex(sys.argv[3])
def key(salt):
    return HKDF(algorithm=hashes.SHA512(), length=16, salt=salt,
                info=b"quorvelle-at-rest1").derive(ikm)
if sys.argv[1] == "open":
    blob = base64.b64decode(sys.argv[4])
    index, n = struct.unpack("<II", blob[:8])
    nonce, salt, tag = blob[8:20], blob[20:52], blob[52:68]
    plain = AESGCM(key(salt)).decrypt(nonce, blob[68:68 + n] + tag, blob[:52])
    sys.stdout.write(plain.decode())
else:
    plain = sys.argv[4].encode()
    nonce, salt = os.urandom(12), os.urandom(32)
    header = struct.pack("<II", 0, len(plain)) + nonce + salt
    sealed = AESGCM(key(salt)).encrypt(nonce, plain, header)
    sys.stdout.write(base64.b64encode(header + sealed[-16:] + sealed[:-16]).decode())
)";

// Checks both directions, since a format error made alike in sealing and opening would pass a
// plain round trip. The two-byte UTF-8 character shows that the length field counts bytes: 17
// here, for 16 characters.
TEST_F(AtRestTest, BlobFormatMatchesAnIndependentImplementation) {
    const std::string sealed = seal("share password \xc3\xa9");
    qvtest::RunResult r =
        python(kPythonAtRest, {"open", hex(table, 64), hex(server, 64), sealed});
    ASSERT_EQ(0, r.exitCode) << r.out;
    EXPECT_EQ("share password \xc3\xa9", r.out);

    r = python(kPythonAtRest, {"seal", hex(table, 64), hex(server, 64), "made elsewhere"});
    ASSERT_EQ(0, r.exitCode) << r.out;
    std::string plain;
    ASSERT_TRUE(opens(r.out, &plain)) << r.out;
    EXPECT_EQ("made elsewhere", plain);
}

TEST_F(AtRestTest, SealedTextsHaveTheirSizeAndAreFresh) {
    const std::string empty = seal("");
    // An empty secret is the bare 68-byte header and tag, and base64 turns 68 bytes into 23 groups
    // of 4, hence 92 characters.
    EXPECT_EQ(92u, empty.size());
    EXPECT_EQ(68u, decode(empty).size());
    // Starts non-empty so that opening an empty secret has to overwrite it.
    std::string plain = "x";
    ASSERT_TRUE(opens(empty, &plain));
    EXPECT_EQ("", plain);

    const std::string a = seal("secret");
    const std::string b = seal("secret");
    // Equal secrets must not give equal texts, or stored values would show which accounts share a
    // password.
    EXPECT_NE(a, b);
    ASSERT_TRUE(opens(a, &plain));
    EXPECT_EQ("secret", plain);
    ASSERT_TRUE(opens(b, &plain));
    EXPECT_EQ("secret", plain);
    EXPECT_EQ(0u, static_cast<u8>(decode(a)[0]) | static_cast<u8>(decode(a)[1]));

    // The limit itself is accepted; one byte more is refused and leaves the output alone.
    const std::string largest(kAtRestMaxPlainSize, 'q');
    const std::string sealedLargest = seal(largest);
    ASSERT_TRUE(opens(sealedLargest, &plain));
    EXPECT_EQ(largest, plain);
    std::string out = "unchanged";
    EXPECT_FALSE(encryptAtRest(largest + "q", out));
    EXPECT_EQ("unchanged", out);
}

TEST_F(AtRestTest, AnyChangeToAStoredBlobIsDetected) {
    const std::string blob = decode(seal("hello, world"));
    // The blob is 80 bytes: 68 of header and tag plus 12 of ciphertext. Flipping one bit in each
    // byte covers every field, including the index and length, which are readable but
    // authenticated.
    for (size_t i = 0; i < blob.size(); ++i) {
        std::string changed = blob;
        changed[i] = static_cast<char>(changed[i] ^ 0x01);
        EXPECT_FALSE(opens(encode(changed))) << "byte " << i;
    }
    std::string indexOne = blob;
    indexOne[0] = 1;
    EXPECT_FALSE(opens(encode(indexOne)));
    std::string tooLong = blob;
    // Claims 80 - 68 + 1 = 13 bytes of ciphertext where 12 are present, so the length has to be
    // checked against the blob before reading.
    tooLong[4] = static_cast<char>(blob.size() - 68 + 1);
    EXPECT_FALSE(opens(encode(tooLong)));
    const std::string text = encode(blob);
    // 88 characters are still whole base64 groups but decode to 66 bytes, too few for the fixed
    // part. The next line stops at 67, one short of the minimum.
    EXPECT_FALSE(opens(text.substr(0, 88)));
    EXPECT_FALSE(opens(encode(blob.substr(0, 67))));
    EXPECT_FALSE(opens(""));
    EXPECT_FALSE(opens("plain password"));
    std::string notBase64 = text;
    notBase64[10] = '*';
    EXPECT_FALSE(opens(notBase64));

    // Bytes after the ciphertext are ignored.
    std::string plain;
    ASSERT_TRUE(opens(encode(blob + "trailing"), &plain));
    EXPECT_EQ("hello, world", plain);
}

TEST_F(AtRestTest, BlobsOpenOnlyWithBothKeysTheyWereSealedWith) {
    const std::string sealed = seal("secret");
    installKeys(0x5a, 0xc4);  // another server's "atRestPrivateKey"
    EXPECT_FALSE(opens(sealed));
    installKeys(0x5b, 0xc3);  // another key file
    EXPECT_FALSE(opens(sealed));
    installKeys(0x5a, 0xc3);
    // Opening again under the first pair shows that the refusals came from the keys and not from a
    // damaged blob.
    EXPECT_TRUE(opens(sealed));

    // No key, no sealing: nothing falls back to a key everybody knows.
    u8 zero[AT_REST_KEY_SIZE] = {};
    setAtRestServerKey(zero);
    std::string out = "unchanged";
    EXPECT_FALSE(atRestKeysReady());
    EXPECT_FALSE(encryptAtRest("secret", out));
    EXPECT_FALSE(opens(sealed));
    // Puts the server key back so that the zero table key alone causes the next refusal.
    setAtRestServerKey(server);
    setAtRestTableKey(zero);
    EXPECT_FALSE(encryptAtRest("secret", out));
    EXPECT_EQ("unchanged", out);
}

TEST_F(AtRestTest, ServerKeyTextFromTheEncryptionState) {
    const std::string sealed = seal("secret");
    EXPECT_TRUE(setAtRestServerKeyText(w4::base64Encode(server, sizeof server)));
    EXPECT_TRUE(opens(sealed));
    // Valid base64, but one byte short of a key, so this tests the length check and the next line
    // the decoding.
    EXPECT_FALSE(setAtRestServerKeyText(w4::base64Encode(server, 63)));
    EXPECT_FALSE(setAtRestServerKeyText("not base64 at all"));
    EXPECT_TRUE(opens(sealed)) << "a refused text leaves the key";

    std::string text;
    ASSERT_TRUE(makeAtRestServerKey(&text));
    EXPECT_EQ(88u, text.size());
    // Making a key also installs it, so secrets sealed under the previous server key stop opening
    // at once. The returned text is the 64 bytes in base64, 88 characters, and must be kept to
    // open what is sealed from here on.
    EXPECT_FALSE(opens(sealed));
    const std::string fresh = seal("new");
    ASSERT_TRUE(setAtRestServerKeyText(text));
    EXPECT_TRUE(opens(fresh));
}

TEST_F(AtRestTest, KeyFileIsMadeOnceAndGuarded) {
    qvtest::TempDir dir;
    const std::string path = defaultAtRestKeyFilePath(dir.path());
    EXPECT_EQ(dir.path() + "/at_rest.key", path);
    std::string error;

    // The state holds a key but the file is gone: refuse, never make a new one.
    EXPECT_FALSE(loadAtRestKeyFile(path, true, &error));
    // The second argument says whether a stored server key already exists. If it does, a new file
    // could not open the secrets sealed with the old one.
    EXPECT_NE(std::string::npos, error.find("missing")) << error;
    EXPECT_NE(0, access(path.c_str(), F_OK));

    // A first start makes it: 64 random bytes, owner-only.
    wipeAtRestKeys();
    // The file supplies only the table key; sealing needs the server key as well, so it is set
    // again after the wipe.
    setAtRestServerKey(server);
    ASSERT_TRUE(loadAtRestKeyFile(path, false, &error)) << error;
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(64, st.st_size);
    EXPECT_EQ(0600u, st.st_mode & 0777);
    const std::string sealed = seal("kept across restarts");

    // The next start reads the same key.
    wipeAtRestKeys();
    setAtRestServerKey(server);
    ASSERT_TRUE(loadAtRestKeyFile(path, true, &error)) << error;
    EXPECT_TRUE(opens(sealed));

    // Group read access is enough for a refusal, although the content is still the right key.
    ASSERT_EQ(0, chmod(path.c_str(), 0640));
    EXPECT_FALSE(loadAtRestKeyFile(path, true, &error));
    EXPECT_NE(std::string::npos, error.find("owned by this account")) << error;
    EXPECT_FALSE(loadAtRestKeyFile(path, false, &error)) << "never replaced behind the owner's back";
    // Restores the mode so that the link below points to a good file and is refused for being a
    // link.
    ASSERT_EQ(0, chmod(path.c_str(), 0600));

    const std::string link = dir.file("link.key");
    ASSERT_EQ(0, symlink(path.c_str(), link.c_str()));
    EXPECT_FALSE(loadAtRestKeyFile(link, true, &error));

    const std::string shortFile = dir.file("short.key");
    qvtest::writeFile(shortFile, std::string(63, 'k'));
    // Owner-only mode gets the file past the permission check, so the error is about its size. The
    // zero file below likewise has the right mode and size, leaving its content as the reason.
    ASSERT_EQ(0, chmod(shortFile.c_str(), 0600));
    EXPECT_FALSE(loadAtRestKeyFile(shortFile, false, &error));
    EXPECT_NE(std::string::npos, error.find("64 bytes")) << error;

    const std::string zeroFile = dir.file("zero.key");
    qvtest::writeFile(zeroFile, std::string(64, '\0'));
    ASSERT_EQ(0, chmod(zeroFile.c_str(), 0600));
    EXPECT_FALSE(loadAtRestKeyFile(zeroFile, false, &error));
    EXPECT_NE(std::string::npos, error.find("all zero")) << error;

    // Failed loads left the key that was loaded.
    EXPECT_TRUE(opens(sealed));
}

} // namespace
} // namespace vq
