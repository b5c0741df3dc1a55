// The S3 listing iterator against s3rver on 127.0.0.1 (objects against directories of the same
// name, keys that need decoding, several pages) and against a scripted listener for pages
// s3rver never answers (empty while truncated, truncated without a token, dot-named keys).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include "server/cloud/s3fileiterator.h"
#include "server/users/pathresolution.h"
#include "tests/support/s3rver.h"
#include "tests/support/scriptedlisting.h"
#include "tests/support/testsupport.h"

namespace {

using namespace vq;
using vq::s3file::RecursiveFileIterator;
using qvtest::ScriptedListing;
namespace fs = boost::filesystem;

const std::string BUCKET = "qvtest";

// One S3 root "" over a bucket on a plain-HTTP endpoint; keyPrefix is the root's own path.
struct S3Root {
    // Resolved paths refer to their root by pointer, so this object has to outlive the paths it
    // resolves and the iterators made from them.
    SandboxRoots roots;

    S3Root(const std::string& endpoint, const std::string& bucket, const std::string& keyPrefix = "")
    {
        PathSpecification spec;
        spec.type = PathType_S3;
        spec.path = keyPrefix;
        spec.s3.scheme = "http";
        spec.s3.bucketName = bucket;
        spec.s3.endpointOverride = endpoint;
        spec.s3.useVirtualAdressing = false;
        spec.s3.accessKeyId = "S3RVER";
        spec.s3.secretKey = "S3RVER";
        // The reference is to the element inside the map, so the root that gets resolved is the
        // one resolve() uses later, not a copy.
        SandboxRoot& root = roots.emplace("", SandboxRoot(spec)).first->second;
        // EXPECT rather than ASSERT: gtest's fatal assertions return from the function and do not
        // compile in a constructor or in a function with a result, such as resolve().
        EXPECT_EQ(PathResolution::resolveRoot("", root), PathResolution::Root_Resolved);
    }

    ResolvedPath resolve(const std::string& input)
    {
        ResolvedPath p{fs::path(input)};
        std::string error;
        EXPECT_TRUE(PathResolution::resolvePath(roots, p, &error, nullptr, false, false)) << error;
        return p;
    }
};

// What one complete walk saw. keys and sizes run in parallel, one entry per object; first is the
// answer to the opening fetchPage(), which callers check before they trust the rest.
struct Walked {
    Response first;
    std::vector<std::string> keys;
    std::vector<u64> sizes;
    bool isDirectory = false;
    std::string plainKey;
    std::string prefix;
};

// The calling order every user of the iterator follows.
Walked walk(const ResolvedPath& path)
{
    Walked w;
    auto created = RecursiveFileIterator::create(path);
    EXPECT_TRUE(created.success) << created.message;
    // A reference into the result of create(), which therefore has to stay in scope for the whole
    // walk.
    RecursiveFileIterator& it = created.value;
    // Comes before the questions below, because whether the path is an object or a directory is
    // learned from the listing. After a failed fetch done() is true and the loop is skipped.
    w.first = it.fetchPage();
    w.isDirectory = it.isDirectory();
    w.plainKey = it.plainKey();
    w.prefix = it.prefix();
    while (!it.done()) {
        EXPECT_TRUE(it.valid());
        w.keys.push_back(it.key());
        w.sizes.push_back(it.size());
        // Moving on may have to fetch another page, so it can fail like the first fetch. A failure
        // also ends the walk, so the loop does not spin on an error.
        const Response next = it.increment();
        EXPECT_TRUE(next.success) << next.message;
    }
    EXPECT_FALSE(it.valid());
    // Past the end the accessors give an empty key and size 0, so reading them there is allowed.
    EXPECT_EQ(it.key(), "");
    EXPECT_EQ(it.size(), 0u);
    return w;
}

class S3FileIterator : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = std::make_unique<qvtest::S3rver>(dir.path(), BUCKET);
        ASSERT_TRUE(server->ok()) << qvtest::readFile(server->logPath());
        printLog = std::make_unique<qvtest::PrintFileOnFailure>(server->logPath());
        root = std::make_unique<S3Root>(server->endpoint(), BUCKET);
        // Taken from the cache with the root's own S3 settings, so the puts go to the same
        // endpoint and bucket that the iterator lists. The root must exist first.
        client = s3::ClientCache::get(root->roots.at("").spec.s3);
    }

    void put(const std::string& key, const std::string& data = "x")
    {
        std::istringstream body(data);
        const auto r = client->putObject({BUCKET, key, {&body, data.size()}, ""});
        ASSERT_TRUE(r.isSuccess()) << key << ": " << s3::awsErrorText(r.error());
    }

    qvtest::TempDir dir;
    std::unique_ptr<qvtest::S3rver> server;
    std::unique_ptr<qvtest::PrintFileOnFailure> printLog;
    std::unique_ptr<S3Root> root;
    s3::ClientHandle client;
};

// Each row is a fresh set of keys in the bucket and one source path. s3rver lists a directory's
// contents before an object of the same name, so the rows that need S3's own order are below,
// against a scripted listing.
TEST_F(S3FileIterator, DirectoriesAndNeighboursOfTheSameName) {
    // objects are put into the bucket, path is what the user would name, and yielded is what the
    // walk must return, in listing order.
    struct Row {
        std::vector<std::string> objects;
        std::string path;
        std::vector<std::string> yielded;
    };
    // The rows share one bucket that is not emptied, so each has its own top folder. In the first,
    // '.' sorts before '/' and '0' after it: b.txt and b0 surround the directory b/, match the
    // bare prefix "r2/a/b", and must both be left out.
    const Row rows[] = {
        {{"r2/a/b.txt", "r2/a/b/c", "r2/a/b/d", "r2/a/b0"}, "/r2/a/b", {"r2/a/b/c", "r2/a/b/d"}},
        {{"r3/a/b.txt", "r3/a/b/c"}, "/r3/a/b/", {"r3/a/b/c"}},
        // A directory marker is listed like any object.
        {{"r4/d/", "r4/d/e/", "r4/d/e/f"}, "/r4/d", {"r4/d/", "r4/d/e/", "r4/d/e/f"}},
        // Blanks and UTF-8 (s3rver answers keys unencoded: '+' and '%' are tested below).
        {{"r5/sp ace/\xc3\xbc \xe2\x82\xac.txt", "r5/sp aceX"}, "/r5/sp ace",
         {"r5/sp ace/\xc3\xbc \xe2\x82\xac.txt"}},
        // A store that does not encode answers plain keys, which must not be decoded.
        {{"r6/p+q%41/x+y%2B"}, "/r6/p+q%41", {"r6/p+q%41/x+y%2B"}},
    };
    for (const Row& row : rows) {
        // Each object holds its own key as data, so its listed size has to equal the key's length,
        // for example 10 for r2/a/b.txt.
        for (const auto& k : row.objects)
            put(k, k);
        const Walked w = walk(root->resolve(row.path));
        ASSERT_TRUE(w.first.success) << row.path << ": " << w.first.message;
        EXPECT_EQ(w.keys, row.yielded) << row.path;
        EXPECT_TRUE(w.isDirectory) << row.path;
        for (size_t i = 0; i < w.keys.size(); ++i)
            EXPECT_EQ(w.sizes[i], w.keys[i].size()) << w.keys[i];
    }

    // The whole bucket.
    const Walked all = walk(root->resolve("/"));
    ASSERT_TRUE(all.first.success) << all.first.message;
    EXPECT_TRUE(all.isDirectory);
    // The objects of the rows above add up: 4 + 2 + 3 + 2 + 1. A row added there changes this
    // number.
    EXPECT_EQ(all.keys.size(), 12u);
    EXPECT_EQ(all.plainKey, "");

    // A path naming one object.
    auto created = RecursiveFileIterator::create(root->resolve("/r2/a/b.txt"));
    ASSERT_TRUE(created.success);
    ASSERT_TRUE(created.value.fetchPage().success);
    EXPECT_FALSE(created.value.isDirectory());
    EXPECT_EQ(created.value.key(), "r2/a/b.txt");
    EXPECT_EQ(created.value.size(), 10u);
    EXPECT_GT(created.value.lastModified(), 1600000000000u);
    // A path that names an object yields that single entry, so one step finishes the walk.
    ASSERT_TRUE(created.value.increment().success);
    EXPECT_TRUE(created.value.done());
}

TEST_F(S3FileIterator, NothingUnderTheKey) {
    // An empty bucket at the top of the root is an empty directory.
    const Walked empty = walk(root->resolve("/"));
    // Finding nothing is an error below the root, as the loop further down shows, but not at the
    // root itself: a new bucket must be usable as an empty directory.
    EXPECT_TRUE(empty.first.success) << empty.first.message;
    EXPECT_TRUE(empty.isDirectory);
    EXPECT_TRUE(empty.keys.empty());

    put("a/b.txt");
    // "a/b.txt" begins with "a/b" but is neither that object nor something below it, so a match on
    // the bare prefix must not count as found.
    for (const std::string path : {"/a/b", "/a/b/", "/zzz"}) {
        auto created = RecursiveFileIterator::create(root->resolve(path));
        ASSERT_TRUE(created.success);
        const Response r = created.value.fetchPage();
        EXPECT_FALSE(r.success);
        // The message quotes the path as the user wrote it, with its leading and any trailing
        // slash, not the key made from it.
        EXPECT_EQ(r.message, "No such file or directory: \"" + path + "\"");
        EXPECT_EQ(r.code, ErrorType_FileSystemError);
        EXPECT_TRUE(created.value.done());
        // Stepping an iterator that is already done reports success, even after a failed fetch, so
        // the error is seen only in fetchPage()'s answer.
        EXPECT_TRUE(created.value.increment().success);
        EXPECT_EQ(created.value.key(), "");
    }
}

TEST_F(S3FileIterator, WalksSeveralPages) {
    // s3rver answers 1000 keys a page: three pages, the last one partly filled.
    constexpr int COUNT = 2500;
    std::vector<std::string> keys;
    for (int i = 0; i < COUNT; ++i) {
        // Zero padding makes the byte order of the listing the same as the numeric order. Without
        // it k10 would come before k2 and the comparison at the end would fail.
        char name[32];
        std::snprintf(name, sizeof name, "big/k%05d", i);
        keys.emplace_back(name);
    }
    std::vector<std::thread> threads;
    // Failures are counted here and checked after the join, since a fatal assertion inside a
    // thread would return from the lambda only and not stop the test.
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Each thread takes every eighth key from its own offset (0, 8, 16 and so on for the
            // first), so no key is put twice and the vector is only read while the threads run.
            for (size_t i = t; i < keys.size(); i += 8) {
                std::istringstream body("x");
                if (!client->putObject({BUCKET, keys[i], {&body, 1}, ""}).isSuccess())
                    ++failures;
            }
        });
    // The lambdas hold references to local variables, and destroying a thread that was not joined
    // terminates the program, so the join must come before anything that can leave the test.
    for (auto& t : threads)
        t.join();
    ASSERT_EQ(failures, 0);
    // Begins with "big" and sorts before "big/", so it is listed ahead of the directory and must
    // be skipped. "bih" does not match the prefix at all.
    put("big.txt");
    put("bih");

    const Walked w = walk(root->resolve("/big"));
    ASSERT_TRUE(w.first.success) << w.first.message;
    // Comparing the whole vector catches a key lost, repeated or reordered where two pages meet.
    EXPECT_EQ(w.keys, keys);
}

TEST_F(S3FileIterator, RootWithAKeyPrefix) {
    put("pre/in/a");
    put("pre/in/b");
    // Shares the letters "pre" with the root but lies outside it: the root's path has to be joined
    // with a slash, as in "pre/in".
    put("prefix/in/c");
    S3Root prefixed(server->endpoint(), BUCKET, "/pre");
    const Walked w = walk(prefixed.resolve("/in"));
    ASSERT_TRUE(w.first.success) << w.first.message;
    EXPECT_EQ(w.plainKey, "pre/in");
    // Keys come back in full, with the root's prefix, and not relative to the root or to the path
    // walked.
    EXPECT_EQ(w.keys, (std::vector<std::string>{"pre/in/a", "pre/in/b"}));
}

TEST_F(S3FileIterator, StoreErrorsEndTheWalk) {
    S3Root missing(server->endpoint(), "no-such-bucket");
    auto created = RecursiveFileIterator::create(missing.resolve("/x"));
    // Creating the iterator succeeds although the bucket does not exist; the store's error first
    // shows in fetchPage().
    ASSERT_TRUE(created.success);
    const Response r = created.value.fetchPage();
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.code, ErrorType_FileSystemError);
    EXPECT_EQ(r.message, "NoSuchBucket: The specified bucket does not exist");
    EXPECT_TRUE(created.value.done());
}

TEST(S3FileIteratorCreate, PathsOutsideAnS3Root) {
    // Not sandboxed, and under a File root.
    ResolvedPath plain{fs::path("/tmp/x")};
    // Set by hand because these paths do not go through resolvePath().
    plain.resolved = "/tmp/x";
    SandboxRoot fileRoot(PathSpecification::file("/tmp"));
    ResolvedPath inFileRoot = plain;
    inFileRoot.root = &fileRoot;
    for (const ResolvedPath* p : {&plain, &inFileRoot}) {
        const auto created = RecursiveFileIterator::create(*p);
        EXPECT_FALSE(created.success);
        EXPECT_EQ(created.message, "Invalid sandbox type.");
        EXPECT_EQ(created.code, ErrorType_InvalidParameter);
        // Even a refused create() hands out an iterator, one that is already done, so a loop over
        // it ends at once.
        EXPECT_TRUE(created.value.done());
    }
}

TEST(S3FileIteratorHelpers, UrlDecode) {
    // Decoding runs once from left to right, and a '%' without two hex digits after it stays as it
    // is. In "%%41" the first '%' is kept and the following %41 becomes 'A'. The %00 row builds
    // its string by length, because the literal "\0" would convert to an empty string.
    const std::pair<std::string, std::string> rows[] = {
        {"a+b%2Bc", "a b+c"},
        {"%2b%2B", "++"},
        {"%C3%BC%e2%82%ac", "\xc3\xbc\xe2\x82\xac"},
        {"%20%2F", " /"},
        {"%", "%"},
        {"%4", "%4"},
        {"%zz", "%zz"},
        {"%%41", "%A"},
        {"a%4", "a%4"},
        {"%41%", "A%"},
        {"%00", std::string(1, '\0')},
        {"", ""},
    };
    for (const auto& [encoded, decoded] : rows)
        EXPECT_EQ(s3file::urlDecode(encoded), decoded) << encoded;
}

TEST(S3FileIteratorHelpers, ErrorResponse) {
    struct Row {
        s3::Error error;
        std::string message;
    };
    // Name and message are joined when both are there, either one stands alone, and the numeric
    // code is the last resort, so the user never sees an empty message.
    const Row rows[] = {
        {{s3::ErrorType::AccessDenied, "AccessDenied", "Access Denied", 403}, "AccessDenied: Access Denied"},
        {{s3::ErrorType::Unknown, "SlowDown", "", 503}, "SlowDown"},
        {{s3::ErrorType::Network, "", "Couldn't connect to server", -1}, "Couldn't connect to server"},
        {{s3::ErrorType::Unknown, "", "", 500}, "Failed with error 500"},
        {{s3::ErrorType::Network, "", "", -1}, "Failed with error -1"},
    };
    for (const Row& row : rows) {
        const Response r = s3file::errorResponse(row.error);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.code, ErrorType_FileSystemError);
        EXPECT_EQ(r.message, row.message);
    }
}

// S3's own order: an object sorts before the keys below it, and a/b.txt before a/b/.
TEST(S3FileIteratorScripted, ObjectBeforeTheDirectoryOfItsName) {
    {
        // The second argument of page() says how the page ends: an empty string for the last page,
        // a token for a truncated one, and "-" for truncated without a token.
        ScriptedListing http({ScriptedListing::page({"a/b", "a/b/c"}, "")});
        S3Root root(http.endpoint(), "bk");
        const Walked w = walk(root.resolve("/a/b"));
        ASSERT_TRUE(w.first.success) << w.first.message;
        // The first listed key equals the path, so the walk is for that object alone and "a/b/c"
        // is not yielded, though it is on the same page.
        EXPECT_FALSE(w.isDirectory);
        EXPECT_EQ(w.keys, std::vector<std::string>{"a/b"});
        EXPECT_EQ(http.requestLines().size(), 1u);
    }
    {
        ScriptedListing http({ScriptedListing::page({"a/b.txt", "a/b/c"}, "")});
        S3Root root(http.endpoint(), "bk");
        const Walked w = walk(root.resolve("/a/b"));
        ASSERT_TRUE(w.first.success) << w.first.message;
        // With b.txt passed over, the first key that counts lies below "a/b/", which makes the
        // path a directory.
        EXPECT_TRUE(w.isDirectory);
        EXPECT_EQ(w.keys, std::vector<std::string>{"a/b/c"});
    }
    {
        // a/b.txt ends a page: the skip goes on into the next one.
        ScriptedListing http({ScriptedListing::page({"a/b.txt"}, "t1"),
                              ScriptedListing::page({"a/b/c"}, "")});
        S3Root root(http.endpoint(), "bk");
        const Walked w = walk(root.resolve("/a/b"));
        ASSERT_TRUE(w.first.success) << w.first.message;
        EXPECT_EQ(w.keys, std::vector<std::string>{"a/b/c"});
    }
}

// Keys as S3 encodes them with EncodingType url: '+' for a blank, %XX for the rest.
TEST(S3FileIteratorScripted, EncodedKeysAreDecoded) {
    // These keys catch a missing or a second decoding: %252B must end as %2B, not as '+', and
    // "sub+dir" as "sub dir".
    ScriptedListing http({ScriptedListing::page(
        {"a%2Bb%2541/f", "a%2Bb%2541/sub+dir/x%2By%252Bz", "a%2Bb%2541/%C3%BC%E2%82%AC.txt",
         "a%2Bb%2541/100%25", "a%2Bb%2541/a+b%2Bc"},
        "")});
    S3Root root(http.endpoint(), "bk");
    const Walked w = walk(root.resolve("/a+b%41"));
    ASSERT_TRUE(w.first.success) << w.first.message;
    EXPECT_EQ(w.keys, (std::vector<std::string>{"a+b%41/f", "a+b%41/sub dir/x+y%2Bz",
                                                "a+b%41/\xc3\xbc\xe2\x82\xac.txt",
                                                "a+b%41/100%", "a+b%41/a b+c"}));
    // The path without its leading slash, otherwise exactly as typed: the '+' and %41 in it are
    // literal characters.
    EXPECT_EQ(w.plainKey, "a+b%41");
    // The prefix goes through the listed keys' decoding, so it is not the plain key.
    EXPECT_EQ(w.prefix, "a bA");
    const auto lines = http.requestLines();
    ASSERT_EQ(lines.size(), 1u);
    // The prefix is escaped once on its way out, '+' to %2B and '%' to %25, so the store sees the
    // literal key.
    EXPECT_NE(lines[0].find("prefix=a%2Bb%2541"), std::string::npos) << lines[0];
}

TEST(S3FileIteratorScripted, EmptyTruncatedPagesArePassedOver) {
    // Empty and truncated first, then in the middle, then at the end of the walk.
    ScriptedListing http({ScriptedListing::page({}, "t1"), ScriptedListing::page({"d/a", "d/b"}, "t2"),
                          ScriptedListing::page({}, "t3"), ScriptedListing::page({"d%2Fc"}, "t4"),
                          ScriptedListing::page({}, "")});
    S3Root root(http.endpoint(), "bk");
    const Walked w = walk(root.resolve("/d"));
    ASSERT_TRUE(w.first.success) << w.first.message;
    // "d%2Fc" arrives with its slash encoded and still has to be recognised as lying below "d/",
    // so decoding comes before the comparison.
    EXPECT_EQ(w.keys, (std::vector<std::string>{"d/a", "d/b", "d/c"}));
    EXPECT_EQ(w.sizes, (std::vector<u64>(3, 7)));
    const auto lines = http.requestLines();
    // One request per page: an empty page with a token is not the end, and the last page, empty
    // and not truncated, is.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[0].find("prefix=d"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("encoding-type=url"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("continuation-token"), std::string::npos) << lines[0];
    // Request i must carry the token of the page before it: the second request sends t1, the fifth
    // t4.
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_NE(lines[i].find("continuation-token=t" + std::to_string(i)), std::string::npos)
            << lines[i];
}

TEST(S3FileIteratorScripted, TruncatedWithoutATokenFailsInsteadOfStartingOver) {
    const std::string text =
        "Failed to continue listing: no continuation token: \"/d\"";
    {
        // Asked again without a token, the listing would start over: here with another page.
        ScriptedListing http({ScriptedListing::page({}, "-"), ScriptedListing::page({"d/z"}, "")});
        S3Root root(http.endpoint(), "bk");
        auto created = RecursiveFileIterator::create(root.resolve("/d"));
        // The empty page forces a read of the next one, which is impossible without a token, so
        // the failure comes from the first fetch.
        const Response r = created.value.fetchPage();
        EXPECT_EQ(r.message, text);
        EXPECT_EQ(r.code, ErrorType_FileSystemError);
        EXPECT_TRUE(created.value.done());
        // The page with d/z was never asked for, so the iterator gave up instead of sending a
        // request without a token.
        EXPECT_EQ(http.requestLines().size(), 1u);
    }
    {
        ScriptedListing http({ScriptedListing::page({"d/a"}, "-"), ScriptedListing::page({"d/a"}, "")});
        S3Root root(http.endpoint(), "bk");
        auto created = RecursiveFileIterator::create(root.resolve("/d"));
        // This time the page holds an entry, so the first fetch succeeds and the missing token
        // matters only once that entry is used up.
        ASSERT_TRUE(created.value.fetchPage().success);
        EXPECT_EQ(created.value.key(), "d/a");
        // The error must surface here. Ending quietly would make a partial listing look complete,
        // and starting over would yield d/a for ever.
        const Response r = created.value.increment();
        EXPECT_EQ(r.message, text);
        EXPECT_TRUE(created.value.done());
        EXPECT_EQ(http.requestLines().size(), 1u);
    }
}

TEST(S3FileIteratorScripted, DotEntries) {
    // What counts is the last component, with a trailing slash ignored: "d/./" is a dot entry,
    // while "d/a/./b" is not, because its dot stands in the middle. Names that merely begin or end
    // with dots, such as "..." or ".x", are ordinary.
    const std::pair<std::string, bool> rows[] = {
        {"d/.", true},   {"d/..", true}, {"d/./", true}, {"d/../", true}, {"d/.x", false},
        {"d/x.", false}, {"d/...", false}, {"d/x", false}, {"d/", false},  {"d/a/./b", false},
    };
    std::vector<std::string> keys;
    for (const auto& row : rows)
        keys.push_back(row.first);
    ScriptedListing http({ScriptedListing::page(keys, "")});
    S3Root root(http.endpoint(), "bk");
    auto created = RecursiveFileIterator::create(root.resolve("/d/"));
    ASSERT_TRUE(created.value.fetchPage().success);
    for (const auto& [key, dot] : rows) {
        ASSERT_FALSE(created.value.done());
        EXPECT_EQ(created.value.key(), key);
        EXPECT_EQ(created.value.isDotEntry(), dot) << key;
        // Dot entries are reported and not skipped, so the walk steps through the rows one by one
        // and leaves the decision to its caller.
        ASSERT_TRUE(created.value.increment().success);
    }
    EXPECT_TRUE(created.value.done());
    // At the end the key is empty, which must not be taken for a dot entry.
    EXPECT_FALSE(created.value.isDotEntry());
}

} // namespace
