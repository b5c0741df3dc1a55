// Path locks: one lock per key while it has users, mutual exclusion of its holders, entries
// gone with their last user; directory creation on a real temporary tree.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>

#include "server/receiver/pathlocks.h"
#include "support/allocationcounter.h"
#include "support/testsupport.h"

namespace fs = boost::filesystem;

namespace vq {
namespace {

TEST(FileLockTable, OneLockPerKeyWhileItHasUsers) {
    FileLockTable table;
    w4::Mutex& a1 = table.get("t1");
    w4::Mutex& a2 = table.get("t1");
    w4::Mutex& b = table.get("t2");
    EXPECT_EQ(&a1, &a2);
    EXPECT_NE(&a1, &b);
    EXPECT_EQ(2u, table.users("t1"));
    EXPECT_EQ(2u, table.size());

    table.release("t1");
    EXPECT_EQ(1u, table.users("t1"));
    EXPECT_EQ(2u, table.size());
    table.release("t1");
    EXPECT_EQ(0u, table.users("t1"));
    EXPECT_EQ(1u, table.size());
    table.release("t2");
    EXPECT_EQ(0u, table.size());

    // A release without a user is refused and leaves the other entries alone.
    (void)table.get("t3");
    table.release("nobody");
    EXPECT_EQ(1u, table.users("t3"));
    table.release("t3");
}

TEST(FileLockTable, ScopedHoldersOfOneKeyTakeTurns) {
    FileLockTable table;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    auto worker = [&] {
        for (int i = 0; i < 200; ++i) {
            ScopedPathLock lock(&table, "same");
            if (inside.fetch_add(1) != 0)
                overlaps.fetch_add(1);
            std::this_thread::yield();
            inside.fetch_sub(1);
        }
    };
    std::thread t1(worker), t2(worker), t3(worker);
    t1.join();
    t2.join();
    t3.join();
    EXPECT_EQ(0, overlaps.load());
    EXPECT_EQ(0u, table.size()) << "every entry leaves with its last holder";

    // Another key is not held up by a holder of the first.
    ScopedPathLock first(&table, "one");
    std::atomic<bool> done{false};
    std::thread other([&] {
        ScopedPathLock second(&table, "two");
        done = true;
    });
    other.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(1u, table.users("one"));

    // A null table holds nothing.
    ScopedPathLock none(nullptr, "one");
    EXPECT_EQ(1u, table.users("one"));
}

// The create-files task makes one per file, mostly without a table: that one costs nothing.
TEST(FileLockTable, AScopedLockWithoutATableAllocatesNothing) {
#if !QV_COUNT_ALLOCATIONS
    GTEST_SKIP() << "allocation counting is unavailable under the sanitizers";
#endif
    const std::string transferId = "0123456789abcdef20000000000000a7";
    qvtest::startCountingAllocations();
    for (int i = 0; i < 100; ++i)
        ScopedPathLock none(nullptr, transferId);
    EXPECT_EQ(0u, qvtest::stopCountingAllocations());
}

TEST(CreateDirectoryTree, Cases) {
    qvtest::TempDir temp;
    const fs::path base(temp.path());
    qvtest::writeFile(temp.file("plain"), "x");
    fs::create_directories(base / "existing");
    fs::create_symlink(base / "existing", base / "link");

    struct Row {
        const char* label;
        fs::path path;
        u32 code;
        const char* messageStart;
    };
    const Row rows[] = {
        {"empty path", fs::path(), 0, ""},
        {"existing directory", base / "existing", 0, ""},
        {"new chain of parents", base / "a" / "b" / "c", 0, ""},
        {"trailing separator", base / "t" / "u/", 0, ""},
        {"through a link to a directory", base / "link" / "inner", 0, ""},
        {"last element a plain file", base / "plain", 8, "Failed to create directory"},
        {"a parent a plain file", base / "plain" / "below", 8, "Failed to create directory"},
    };
    for (const Row& row : rows) {
        const StreamStatus s = createDirectoryTree(row.path);
        EXPECT_EQ(row.code, s.code) << row.label << ": " << s.message;
        EXPECT_EQ(0u, s.message.rfind(row.messageStart, 0)) << row.label << ": " << s.message;
        if (row.code == 0 && !row.path.empty()) {
            EXPECT_TRUE(fs::is_directory(row.path)) << row.label;
        }
    }
    // The file system's reason follows the fixed text.
    EXPECT_EQ("Failed to create directory: File exists", createDirectoryTree(base / "plain").message);
    EXPECT_EQ("x", qvtest::readFile(temp.file("plain")));
}

} // namespace
} // namespace vq
