// Transfers made by the destination manager: ids, the per-transfer log file and the lines that
// open it, "transferCreated", the bytes arriving at a real receiver, and the refusals, which
// leave no log file open and no line in it.
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "managerfixture.h"
#include "support/logcapture.h"

namespace vq::managertest {
namespace {

// Open descriptors of this process that name `path`.
int openDescriptorsOf(const std::string& path) {
    // Each entry of /proc/self/fd is a link to what the descriptor has open, so counting the links
    // that lead to `path` counts its open descriptors. The result is -1 if the directory can't be
    // read, which makes a comparison with 0 fail instead of passing by accident.
    int n = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    while (dirent* e = ::readdir(dir)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
        // readlink doesn't end its result with a zero byte, so the string is built from the
        // length. The entries "." and ".." are not links; for them the call returns -1 and they
        // are passed over.
        if (len > 0 && std::string(target, size_t(len)) == path)
            ++n;
    }
    ::closedir(dir);
    return n;
}

// Local date in the form that names the log directory of a day. strftime returns the number of
// characters written, 10 here, which gives the string its length.
std::string today() {
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char day[16];
    return std::string(day, strftime(day, sizeof day, "%Y-%m-%d", &local));
}

// The directory for transfer logs is a global setting of the whole process. The fixture points it
// below the test's own root and puts the old value back, so that other tests in the same run
// aren't affected.
class TransferCreationTest : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        savedLogDir = w4::sLogConfig.transferLogDir;
        w4::sLogConfig.transferLogDir = root + "/tlogs";
    }
    void TearDown() override {
        w4::sLogConfig.transferLogDir = savedLogDir;
        ManagerTest::TearDown();
    }
    // Repeats the layout that the manager uses below the configured directory: one directory for
    // each day and in it one file for each transfer.
    std::string logPath(const std::string& transferId) const {
        return root + "/tlogs/" + today() + "/transfer_log_" + transferId + ".txt";
    }

    std::string savedLogDir;
};

// Three transfers, of which the first and the last ask for a log of their own. Destinations are
// created in between to show that the two kinds of object don't share a counter.
TEST_F(TransferCreationTest, IdsCountFromZeroAndEachTransferArrivesWithItsLogAndEvent) {
    qvtest::LogCapture log(w4::LogLevel_Info | w4::LogLevel_Error, qvtest::LogCapture::Add);
    startManager(false);
    const std::string destination = createDestination(receiver->localAddress());
    std::vector<Tree> trees;
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        // The manager names it; its manifests must name it already.
        trees.push_back(makeTree("t" + std::to_string(i), {0, 1, 300, 70000},
                                 formatObjectId(ObjectType_Transfer, kServerId, u64(i))));
        TransferRequest r = requestFor(trees.back(), destination);
        // The key being there is what turns the log on. Transfer 1 goes without it, and below its
        // log file must not exist.
        if (i != 1)
            r.userData["transferLog"] = "";  // the value is not looked at
        const Outcome<TransferOutput> made = create(trees.back(), r);
        ASSERT_TRUE(made.success) << made.message;
        EXPECT_EQ(r.transferId, made.value.request.transferId);
        EXPECT_EQ(user->getUserName(), made.value.request.userName);
        ids.push_back(r.transferId);
        // A destination made in between takes its own counter.
        (void)createDestination(SilentPeer().address());
    }
    for (u64 i = 0; i < 3; ++i)
        EXPECT_EQ(formatObjectId(ObjectType_Transfer, kServerId, i), ids[i]);

    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(completes(ids[i]));
        expectSameTree(trees[i]);
    }
    // The engine closes a completed transfer's log after its last line.
    for (size_t i : {size_t(0), size_t(2)}) {
        const std::string path = logPath(ids[i]);
        // Completion can be seen before the log is closed. The file is read once no descriptor has
        // it open, so that its last line is sure to be there.
        ASSERT_TRUE(qvtest::eventuallyWithinMs([&] { return openDescriptorsOf(path) == 0; }, kWaitMs));
        EXPECT_NE(std::string::npos, qvtest::readFile(path).find("Transfer complete")) << path;
        EXPECT_EQ(1, log.count("Creating transfer log file: " + path));
    }
    EXPECT_FALSE(fs::exists(logPath(ids[1])));

    const std::string events = eventsText();
    size_t created = 0;
    // Each search begins one character after the last match, so the loop counts every event and
    // ends when find gives npos.
    for (size_t at = events.find("\"transferCreated\""); at != std::string::npos;
         at = events.find("\"transferCreated\"", at + 1))
        ++created;
    EXPECT_EQ(3u, created) << events;
    for (const std::string& id : ids)
        EXPECT_NE(std::string::npos, events.find(id)) << id;
}

// The caller's opening lines stand first in a transfer's own log: there already when the
// creation returns, so before any line of the engine, which closes the log at completion. A
// transfer without its own log writes them nowhere; the main log is the caller's.
TEST_F(TransferCreationTest, OpeningLinesComeFirstInTheTransfersOwnLog) {
    qvtest::LogCapture log(w4::LogLevel_Info | w4::LogLevel_Error, qvtest::LogCapture::Add);
    startManager(false);
    const std::string destination = createDestination(receiver->localAddress());
    // The middle line already ends with a newline and the others don't. In the expected text each
    // of them ends with exactly one.
    const std::vector<std::string> intro = {"Created transfer T", "File 1: a -> b\n",
                                            "File 2: c -> d"};
    const std::string introText = "Created transfer T\nFile 1: a -> b\nFile 2: c -> d\n";

    std::vector<std::string> ids;
    std::vector<Tree> trees;
    for (u64 i = 0; i < 2; ++i) {
        // The ids are set by the request here, with counters 40 and 41, instead of being left to
        // the manager.
        ids.push_back(formatObjectId(ObjectType_Transfer, kServerId, 40 + i));
        trees.push_back(makeTree("o" + std::to_string(i), {0, 3}, ids.back()));
        TransferRequest r = requestFor(trees.back(), destination);
        r.transferId = ids.back();
        if (i == 0)
            r.userData["transferLog"] = "";
        const Outcome<TransferOutput> made = manager->createTransfer(
            user, r, trees.back().manifests.manifests, trees.back().manifests.completion,
            trees.back().entryCount, intro);
        ASSERT_TRUE(made.success) << made.message;
        if (i == 0) {
            // Checked as soon as the creation returns, without waiting for the transfer. If the
            // file were shorter than the opening lines, substr would give what is there and the
            // comparison would fail.
            EXPECT_EQ(introText, qvtest::readFile(logPath(ids[0])).substr(0, introText.size()));
        }
    }
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(completes(ids[i]));
        expectSameTree(trees[i]);
    }
    const std::string path = logPath(ids[0]);
    ASSERT_TRUE(qvtest::eventuallyWithinMs([&] { return openDescriptorsOf(path) == 0; }, kWaitMs));
    const std::string text = qvtest::readFile(path);
    EXPECT_EQ(introText, text.substr(0, introText.size())) << text;
    const std::string last = "Transfer complete\n";
    // Keeps the subtraction below from wrapping around on a short text, and makes sure that the
    // last line isn't found inside the opening lines.
    ASSERT_GE(text.size(), introText.size() + last.size()) << text;
    EXPECT_EQ(last, text.substr(text.size() - last.size())) << text;
    EXPECT_FALSE(fs::exists(logPath(ids[1])));
    // The opening lines must not reach the main log for either transfer, with or without a log of
    // its own.
    EXPECT_EQ(0, log.count("File 1: a -> b"));
}

// One transfer is accepted first, to have an id that a later row can repeat. After all the
// refusals it must still be the only one the manager lists.
TEST_F(TransferCreationTest, RefusalsChangeNothingAndCloseTheLogTheyOpened) {
    startManager(false);
    const std::string destination = createDestination(SilentPeer().address());
    const Tree t = makeTree("r", {1000}, formatObjectId(ObjectType_Transfer, 0xABCDEFull, 77));
    TransferRequest first = requestFor(t, destination);
    first.transferId = formatObjectId(ObjectType_Transfer, 0xABCDEFull, 77);
    ASSERT_TRUE(create(t, first).success);  // a request's own well-formed id is kept
    EXPECT_EQ(formatObjectId(ObjectType_Transfer, 0xABCDEFull, 77), first.transferId);

    const std::string unknown = formatObjectId(ObjectType_Destination, kServerId, 99);
    // Two rows use this id. That works because a refusal doesn't register it; if the first did,
    // the second would fail with the duplicate message instead of its own.
    const std::string fresh = formatObjectId(ObjectType_Transfer, kServerId, 500);
    struct Row {
        const char* name;
        std::string transferId;
        std::string destinationId;
        bool noManifests;
        std::string message;
        u32 code;
    };
    const std::vector<Row> rows = {
        {"upper case id", "0000ABCDEF000000000000000000004d", destination, false,
         "Invalid transfer id.", ErrorType_OperationFailed},
        {"short id", "abc", destination, false, "Invalid transfer id.", ErrorType_OperationFailed},
        {"path in id", "../../../../tmp/x", destination, false, "Invalid transfer id.",
         ErrorType_OperationFailed},
        {"duplicate id", first.transferId, destination, false,
         "Internal failure: Duplicate Transfer ID", ErrorType_OperationFailed},
        {"unknown destination", fresh, unknown, false,
         "Could not access destination '" + unknown + "': Destination not found.",
         ErrorType_DestinationNotFound},
        {"nothing to send", fresh, destination, true, "Nothing to transfer.",
         ErrorType_OperationFailed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TransferRequest r = requestFor(t, row.destinationId);
        r.transferId = row.transferId;
        // Every row asks for a log, so that a refusal which comes after the file was opened is
        // covered too.
        r.userData["transferLog"] = "1";
        // A refused transfer's log never claims it was created.
        const std::vector<std::string> intro = {"Created transfer " + row.transferId};
        const Outcome<TransferOutput> made =
            row.noManifests ? manager->createTransfer(user, r, {}, {}, 0, intro)
                            : manager->createTransfer(user, r, t.manifests.manifests,
                                                      t.manifests.completion, t.entryCount, intro);
        EXPECT_FALSE(made.success);
        EXPECT_EQ(row.message, made.message);
        EXPECT_EQ(row.code, made.code);
        // The refusal must not leave a log handle behind in the caller's request.
        EXPECT_EQ(nullptr, r.transferConfiguration.logFile);
        // With a well-formed id the file may have been created before the refusal, so it may
        // exist, but closed and empty. With a malformed id there must be no file at all, as the id
        // would become part of the path.
        if (isObjectIdText(row.transferId)) {
            EXPECT_EQ(0, openDescriptorsOf(logPath(row.transferId)));
            if (fs::exists(logPath(row.transferId))) {
                EXPECT_EQ("", qvtest::readFile(logPath(row.transferId)));
            }
        } else
            EXPECT_FALSE(fs::exists(root + "/tlogs/" + today() + "/transfer_log_" + row.transferId +
                                    ".txt"));
    }
    const Outcome<std::vector<TransferOutput>> all = manager->getTransfers(user, {});
    ASSERT_TRUE(all.success);
    ASSERT_EQ(1u, all.value.size());
    EXPECT_EQ(first.transferId, all.value[0].request.transferId);

    // Without a user the request is refused with its own code, although the destination and the
    // manifests are good.
    TransferRequest anonymous = requestFor(t, destination);
    EXPECT_EQ(u32(ErrorType_NotAuthenticated),
              manager->createTransfer(nullptr, anonymous, t.manifests.manifests,
                                      t.manifests.completion, 1).code);
}

} // namespace
} // namespace vq::managertest
