// The manifest maker's S3 sources: a bucket tree collected from s3rver (objects, directory
// markers that become empty directories, times and sizes, one named object), the collision of
// an object with a directory, the errors; and, against a scripted listing, keys that need
// decoding under a source whose own key does, and dot entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "arch/clock.h"
#include "arch/fnv1a.h"
#include "server/cloud/clientcache.h"
#include "server/manifests/manifestmaker.h"
#include "server/users/superusers.h"
#include "support/s3rver.h"
#include "support/scriptedlisting.h"
#include "support/testsupport.h"
#include "support/users/testusers.h"

namespace fs = boost::filesystem;

namespace vq {
namespace {

using Maker = ManifestMaker;
using Entry = ManifestMaker::SourceEntry;
using qvtest::ScriptedListing;

const std::string BUCKET = "qvtest";

S3Settings storeAt(const std::string& endpoint, const std::string& bucket) {
    S3Settings s;
    s.scheme = "http";
    s.bucketName = bucket;
    s.endpointOverride = endpoint;
    s.useVirtualAdressing = false;
    s.accessKeyId = "S3RVER";
    s.secretKey = "S3RVER";
    return s;
}

// (src, dest, size, emptyDir, flags) in list order.
using Row = std::tuple<std::string, std::string, u64, int, u32>;
std::vector<Row> rows(const std::vector<Entry>& list) {
    std::vector<Row> out;
    for (const Entry& e : list)
        out.emplace_back(e.src.string(), e.dest.string(), e.size, e.emptyDir, e.flags);
    return out;
}

std::vector<Row> sorted(std::vector<Row> r) {
    std::sort(r.begin(), r.end());
    return r;
}

class ManifestMakerS3 : public testusers::UserStateTest {};

class ManifestMakerS3rver : public ManifestMakerS3 {
protected:
    void SetUp() override {
        ManifestMakerS3::SetUp();
        server = std::make_unique<qvtest::S3rver>(dir.path(), BUCKET);
        ASSERT_TRUE(server->ok()) << qvtest::readFile(server->logPath());
        printLog = std::make_unique<qvtest::PrintFileOnFailure>(server->logPath());
        settings = storeAt(server->endpoint(), BUCKET);
        client = s3::ClientCache::get(settings);
    }

    void put(const std::string& key, const std::string& data) {
        std::istringstream body(data);
        const auto r = client->putObject({BUCKET, key, {&body, data.size()}, ""});
        ASSERT_TRUE(r.isSuccess()) << key << ": " << s3::awsErrorText(r.error());
    }

    qvtest::TempDir dir;
    std::unique_ptr<qvtest::S3rver> server;
    std::unique_ptr<qvtest::PrintFileOnFailure> printLog;
    S3Settings settings;
    s3::ClientHandle client;
};

// t/
//   a.txt  sub/ (marker)  sub/b.bin  sub/deep/c  empty/ (marker)  m2/ (marker)  m2/x/y
//   z.qorpart_1  .hidden  e (empty object)
// The markers of sub/ and m2/x's parent differ: sub/ has an object directly below it, m2/ only
// one two levels down, so m2 is still an empty directory.
TEST_F(ManifestMakerS3rver, CollectsABucketTree) {
    const u64 before = w4::wallClockMicros();
    for (const auto& [key, data] : std::vector<std::pair<std::string, std::string>>{
             {"t/a.txt", "aaa"},
             {"t/sub/", ""},
             {"t/sub/b.bin", "bb"},
             {"t/sub/deep/c", "c"},
             {"t/empty/", ""},
             {"t/m2/", ""},
             {"t/m2/x/y", "yyyy"},
             {"t/z.qorpart_1", "z"},
             {"t/.hidden", "h"},
             {"t/e", ""},
             {"t0", "not below t/"},
         })
        put(key, data);
    const u64 after = w4::wallClockMicros();
    User::Ptr user = testusers::s3User(settings, "");

    Maker::FileLists lists;
    std::string error;
    ASSERT_TRUE(Maker::collectFiles(lists, {{"/t", "/d", {"*.none"}, {"*"}}}, *user, 0, 0, &error))
        << error;
    EXPECT_TRUE(lists.lists[Maker::List_FileSystem].empty());
    const std::vector<Entry>& got = lists.lists[Maker::List_S3];
    // Patterns play no part for S3 sources.
    EXPECT_EQ(sorted(rows(got)), (std::vector<Row>{
                                     {"/t/.hidden", "/d/.hidden", 1, 0, 0},
                                     {"/t/a.txt", "/d/a.txt", 3, 0, 0},
                                     {"/t/e", "/d/e", 0, 0, 0},
                                     {"/t/empty", "/d/empty", 0, 1, 0},
                                     {"/t/m2", "/d/m2", 0, 1, 0},
                                     {"/t/m2/x/y", "/d/m2/x/y", 4, 0, 0},
                                     {"/t/sub/b.bin", "/d/sub/b.bin", 2, 0, 0},
                                     {"/t/sub/deep/c", "/d/sub/deep/c", 1, 0, 0},
                                     {"/t/z.qorpart_1", "/d/z.qorpart_1", 1, 0, 0},
                                 }));
    // Objects as listed, then the empty directories in name order, without times.
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(got[7].dest, fs::path("/d/empty"));
    EXPECT_EQ(got[8].dest, fs::path("/d/m2"));
    for (size_t i = 0; i < 7; ++i) {
        // Store times have milliseconds; the second of slack covers their rounding.
        EXPECT_EQ(got[i].mtime % 1000, 0u) << got[i].src;
        EXPECT_GE(got[i].mtime + 1000000, before) << got[i].src;
        EXPECT_LE(got[i].mtime, after + 1000000) << got[i].src;
    }
    EXPECT_EQ(got[7].mtime, 0u);
    EXPECT_EQ(got[8].mtime, 0u);

    // The top of the bucket: keys are joined whole under the destination.
    Maker::FileLists top;
    ASSERT_TRUE(Maker::collectFiles(top, {{"/", "/all", {}, {}}}, *user, 0, 0, &error)) << error;
    std::vector<std::string> dests;
    for (const Entry& e : top.lists[Maker::List_S3])
        dests.push_back(e.dest.string());
    EXPECT_EQ(dests.size(), 10u);
    EXPECT_NE(std::find(dests.begin(), dests.end(), "/all/t0"), dests.end());
    EXPECT_NE(std::find(dests.begin(), dests.end(), "/all/t/empty"), dests.end());

    // One named object goes to exactly the mapping's destination; a marker named by its key
    // alone is the empty directory at the destination.
    Maker::FileLists one;
    ASSERT_TRUE(Maker::collectFiles(one, {{"/t/sub/b.bin", "/out/file.bin", {}, {}},
                                          {"/t/empty", "/out/e", {}, {}}},
                                    *user, 0, 0, &error))
        << error;
    EXPECT_EQ(rows(one.lists[Maker::List_S3]),
              (std::vector<Row>{{"/t/sub/b.bin", "/out/file.bin", 2, 0, 0},
                                {"/t/empty", "/out/e", 0, 1, 0}}));
}

TEST_F(ManifestMakerS3rver, CollisionsAndErrors) {
    put("t/a.txt", "aaa");
    put("t/b.txt", "b");
    put("t/empty/", "");
    User::Ptr user = testusers::s3User(settings, "");
    std::string error;

    // An object and an empty directory of the same destination text do not collide.
    Maker::FileLists lists;
    ASSERT_TRUE(Maker::collectFiles(lists, {{"/t/a.txt", "/d/x", {}, {}}, {"/t/empty", "/d/x", {}, {}}},
                                    *user, 0, 0, &error))
        << error;
    EXPECT_EQ(lists.lists[Maker::List_S3].size(), 2u);

    // Two objects do, also with SkipErrors.
    for (u32 flags : {0u, u32(Maker::CollectFlags_SkipErrors)}) {
        Maker::FileLists twice;
        EXPECT_FALSE(Maker::collectFiles(
            twice, {{"/t/a.txt", "/d/x", {}, {}}, {"/t/b.txt", "/d/x/", {}, {}}}, *user, 0, flags,
            &error));
        EXPECT_EQ(error, "Manifest collision '/d/x': " + std::to_string(w4::fnv1a64("/d/x")) +
                             "=/d/x");
        EXPECT_EQ(twice.lists[Maker::List_S3].size(), 1u);
    }

    // Nothing under the key: neither t/a.txt nor t/a.txt.gone is a directory a.
    Maker::FileLists none;
    EXPECT_FALSE(Maker::collectFiles(none, {{"/t/a", "/d", {}, {}}}, *user, 0, 0, &error));
    EXPECT_EQ(error, "Failed to access file: No such file or directory: \"/t/a\": \"/t/a\"");

    // A bucket the store does not have.
    User::Ptr lost = testusers::s3User(storeAt(server->endpoint(), "no-such-bucket"), "");
    EXPECT_FALSE(Maker::collectFiles(none, {{"/t", "/d", {}, {}}}, *lost, 0, 0, &error));
    EXPECT_EQ(error, "Failed to access file: NoSuchBucket: The specified bucket does not exist: "
                     "\"/t\"");
    EXPECT_TRUE(none.lists[Maker::List_S3].empty());
}

// A source directory whose key needs decoding itself, "a+b%41", listed as S3 encodes keys: the
// relative path of each key is what follows that key, whatever the decoded listing prefix
// ("a bA", two characters shorter) would cut. Dot entries are skipped and do not count as
// something below a marker.
TEST_F(ManifestMakerS3, EncodedSourceKeyAndDotEntries) {
    ScriptedListing http({ScriptedListing::page(
        {"a%2Bb%2541/f", "a%2Bb%2541/m/", "a%2Bb%2541/m/.", "a%2Bb%2541/n/..", "a%2Bb%2541/o/./",
         "a%2Bb%2541/.x", "a%2Bb%2541/sub+dir/g%2B", "a%2Bb%2541/%C3%BC"},
        "")});
    User::Ptr user = testusers::s3User(storeAt(http.endpoint(), "bk"), "");
    Maker::FileLists lists;
    std::string error;
    ASSERT_TRUE(Maker::collectFiles(lists, {{"/a+b%41", "/d", {}, {}}}, *user, 0, 0, &error))
        << error;
    EXPECT_EQ(rows(lists.lists[Maker::List_S3]),
              (std::vector<Row>{{"/a+b%41/f", "/d/f", 7, 0, 0},
                                {"/a+b%41/.x", "/d/.x", 7, 0, 0},
                                {"/a+b%41/sub dir/g+", "/d/sub dir/g+", 7, 0, 0},
                                {"/a+b%41/\xc3\xbc", "/d/\xc3\xbc", 7, 0, 0},
                                {"/a+b%41/m", "/d/m", 0, 1, 0}}));
    // LastModified 2024-02-17T09:30:15.123Z.
    EXPECT_EQ(lists.lists[Maker::List_S3][0].mtime, 1708162215123000u);
}

// A store that answers keys outside the prefix asked for: they are nothing of the source's.
TEST_F(ManifestMakerS3, KeysOutsideTheSourceAreIgnored) {
    ScriptedListing http({ScriptedListing::page({"dd/a", "d", "zz/b"}, "")});
    User::Ptr user = testusers::s3User(storeAt(http.endpoint(), "bk"), "");
    Maker::FileLists lists;
    std::string error;
    ASSERT_TRUE(Maker::collectFiles(lists, {{"/dd/", "/out", {}, {}}}, *user, 0, 0, &error))
        << error;
    EXPECT_EQ(rows(lists.lists[Maker::List_S3]), (std::vector<Row>{{"/dd/a", "/out/a", 7, 0, 0}}));
}

TEST_F(ManifestMakerS3, AdvancingFails) {
    ScriptedListing http({ScriptedListing::page({"d/a"}, "t1"), "not a listing"});
    User::Ptr user = testusers::s3User(storeAt(http.endpoint(), "bk"), "");
    Maker::FileLists lists;
    std::string error;
    EXPECT_FALSE(Maker::collectFiles(lists, {{"/d", "/out", {}, {}}}, *user, 0,
                                     Maker::CollectFlags_SkipErrors, &error));
    EXPECT_EQ(error, "Failed to iterate over directory: MalformedResponse: The answer to ListObjectsV2 "
                     "could not be read: \"/d\"");
    EXPECT_EQ(rows(lists.lists[Maker::List_S3]), (std::vector<Row>{{"/d/a", "/out/a", 7, 0, 0}}));
}

} // namespace
} // namespace vq
