// File hashes: MD5 against md5sum, the S3 entity-tag form against a hashlib reference at the
// part boundaries, empty files, type names and masks, and the failures (missing file,
// directory, FIFO, a file that ends early, abort).
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include "server/files/filehash.h"
#include "support/testsupport.h"

namespace {

using namespace vq;
using qvtest::TempDir;

constexpr u64 MiB = 1048576;


std::string md5sumOf(const std::string& path) {
    const qvtest::RunResult r = qvtest::runProgram({"/usr/bin/md5sum", path});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    return r.out.substr(0, 32);
}

// The entity tags hashlib gives for each named file: 5 MiB parts, MD5 of their digests.
std::map<std::string, std::string> referenceTags(const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> in;
    for (const auto& [name, path] : files)
        in[name] = qvtest::hex(reinterpret_cast<const u8*>(path.data()), path.size());
    const std::string script =
        "C = 5 * 1024 * 1024\n"
        "for name, path in I.items():\n"
        "    data = open(path.decode(), 'rb').read()\n"
        "    parts = [data[i:i + C] for i in range(0, len(data), C)]\n"
        "    tag = hashlib.md5(b''.join(hashlib.md5(p).digest() for p in parts)).hexdigest()\n"
        "    out(name, ('%s-%d' % (tag, len(parts))).encode())\n";
    std::map<std::string, std::string> tags;
    for (const auto& [name, hexText] : qvtest::runPythonOnHexLines("", script, in)) {
        const std::vector<u8> bytes = qvtest::unhex(hexText);
        tags[name] = std::string(bytes.begin(), bytes.end());
    }
    return tags;
}

struct Buffer {
    std::vector<u8> bytes = std::vector<u8>(FILE_HASH_BUFFER_SIZE);
    u8* data() { return bytes.data(); }
};

TEST(FileHash, Md5MatchesMd5sumAndS3TagsMatchHashlibAtPartBoundaries) {
    TempDir dir;
    Buffer buffer;
    struct Case {
        const char* name;
        u64 size;
    };
    const Case cases[] = {
        {"one", 1}, {"small", 1000}, {"fiveMiB", 5 * MiB}, {"fiveMiBPlusOne", 5 * MiB + 1},
        {"twelveMiB", 12 * MiB}, {"fifteenMiB", 15 * MiB},
    };
    std::map<std::string, std::string> files;
    for (const Case& c : cases) {
        files[c.name] = dir.file(c.name);
        qvtest::writeFile(files[c.name], qvtest::randomBytes(c.size, static_cast<u32>(c.size)));
    }
    const std::map<std::string, std::string> tags = referenceTags(files);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& path = files[c.name];
        const std::string md5 = md5sumOf(path);
        EXPECT_EQ(computeFileHash(path, HashType_MD5, nullptr, buffer.data()), "md5:" + md5);
        // One part carries the plain MD5; from 5 MiB + 1 on the tag has the part count.
        const std::string expected = c.size <= 5 * MiB ? md5 : tags.at(c.name);
        EXPECT_EQ(computeFileHash(path, HashType_S3, nullptr, buffer.data()), "s3:" + expected);
    }
    EXPECT_EQ(tags.at("twelveMiB").substr(32), "-3");
    EXPECT_EQ(tags.at("fiveMiBPlusOne").substr(32), "-2");
}

TEST(FileHash, EmptyFileGivesTheEmptyDigestForBothTypes) {
    TempDir dir;
    Buffer buffer;
    qvtest::writeFile(dir.file("empty"), "");
    EXPECT_EQ(computeFileHash(dir.file("empty"), HashType_MD5, nullptr, buffer.data()),
              "md5:d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(computeFileHash(dir.file("empty"), HashType_S3, nullptr, buffer.data()),
              "s3:d41d8cd98f00b204e9800998ecf8427e");
    // Nothing is read: an abort already raised does not matter.
    std::atomic<bool> aborted{true};
    EXPECT_EQ(computeFileHash(dir.file("empty"), HashType_MD5, &aborted, buffer.data()),
              "md5:d41d8cd98f00b204e9800998ecf8427e");
}

TEST(FileHash, TypeNamesMasksAndTheChoiceOfHash) {
    struct Row {
        std::vector<std::string> names;
        u32 mask;
        std::vector<std::string> back;
    };
    const Row rows[] = {
        {{}, 0, {}},
        {{"md5"}, HashType_MD5, {"md5"}},
        {{"S3", "Md5"}, HashType_MD5 | HashType_S3, {"md5", "s3"}},
        {{"SHA1", "crc", "md5,s3", ""}, HashType_SHA1, {"sha1"}},
        {{"s3", "sha1", "md5", "s3"}, 14, {"md5", "sha1", "s3"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mask);
        EXPECT_EQ(parseHashTypes(row.names), row.mask);
        EXPECT_EQ(hashTypeNames(row.mask), row.back);
    }
    EXPECT_EQ(formatHash(HashType_MD5, "ab"), "md5:ab");
    EXPECT_EQ(formatHash(HashType_S3, "ab-2"), "s3:ab-2");
    EXPECT_EQ(formatHash(HashType_SHA1, "ab"), ":ab");

    TempDir dir;
    Buffer buffer;
    qvtest::writeFile(dir.file("f"), "content");
    const std::string md5 = md5sumOf(dir.file("f"));
    // md5 wins over s3; sha1 alone gives no hash.
    EXPECT_EQ(computeFileHash(dir.file("f"), parseHashTypes({"S3", "MD5"}), nullptr,
                              buffer.data()),
              "md5:" + md5);
    EXPECT_EQ(computeFileHash(dir.file("f"), parseHashTypes({"s3", "other"}), nullptr,
                              buffer.data()),
              "s3:" + md5);
    EXPECT_EQ(computeFileHash(dir.file("f"), parseHashTypes({"sha1"}), nullptr, buffer.data()),
              "");
}

TEST(FileHash, FailuresGiveTheirMessagesInPlaceOfTheHash) {
    TempDir dir;
    Buffer buffer;
    EXPECT_EQ(computeFileHash(dir.file("missing"), HashType_MD5, nullptr, buffer.data()),
              "Failed to open file: (Error code 0x2) No such file or directory");
    EXPECT_EQ(computeFileHash(dir.path(), HashType_S3, nullptr, buffer.data()),
              "Failed to open file: (Error code 0x15) Is a directory");
    const Outcome<std::string> missing =
        computeS3ETag(dir.file("missing"), nullptr, buffer.data());
    EXPECT_FALSE(missing.success);
    EXPECT_EQ(missing.code, ErrorType_OperationFailed);

    // The abort flag is read after each piece: the first one ends the hash.
    qvtest::writeFile(dir.file("big"), qvtest::randomBytes(12 * MiB, 1));
    std::atomic<bool> aborted{true};
    for (u32 type : {HashType_MD5, HashType_S3}) {
        const Outcome<std::string> r = type == HashType_MD5
                                           ? computeMd5(dir.file("big"), &aborted, buffer.data())
                                           : computeS3ETag(dir.file("big"), &aborted, buffer.data());
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.message, "Failed to read file: connection aborted");
        EXPECT_EQ(r.code, ErrorType_OperationFailed);
    }

    // A file that ends before the bytes it was sized with (it shrank) is a read failure, not a
    // hash of what was there.
    w4::File file;
    ASSERT_TRUE(file.open(dir.file("big"), w4::File::Access_Read,
                          w4::File::Disposition_OpenExisting));
    CryptoPP::Weak::MD5 md5;
    const Response shrunk = hashFileRange(file, 12 * MiB + 1, nullptr, buffer.data(), md5);
    EXPECT_FALSE(shrunk.success);
    EXPECT_EQ(shrunk.message.rfind("Failed to read file: (Error code ", 0), 0u) << shrunk.message;
    EXPECT_EQ(shrunk.code, ErrorType_OperationFailed);
    ASSERT_TRUE(file.seek(0));
    EXPECT_TRUE(hashFileRange(file, 0, nullptr, buffer.data(), md5).success);
}

// Opening a FIFO for reading would wait for a writer; the request thread must not.
TEST(FileHash, FifoIsRefusedWithoutWaitingForAWriter) {
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    std::atomic<bool> done{false};
    std::string result;
    std::thread hasher([&] {
        Buffer buffer;
        result = computeFileHash(fifo, HashType_MD5, nullptr, buffer.data());
        done = true;
    });
    // The bound only turns a hang into a failure: a writer then lets a blocked open go on.
    const bool returned = qvtest::eventually([&] { return done.load(); }, 20);
    const int writer = returned ? -1 : ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    hasher.join();
    if (writer >= 0)
        ::close(writer);
    EXPECT_TRUE(returned);
    EXPECT_EQ(result, "Failed to open file: (Error code 0x16) Invalid argument");
}

} // namespace
