// The finished-transfer table and the receiver's persistence of it: restoring a recvtransfers
// directory (refused files, the first record of an id), purging by age, saves that write only
// changes and delete the files of records that left, owner-only files, no state directory, one
// table shared by two receive ports, and what getTransfers lists for which caller.
#include <algorithm>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "arch/clock.h"
#include "arch/jsonfile.h"
#include "arch/jsonwriter.h"
#include "arch/socket.h"
#include "arch/winsid.h"
#include "server/destinations/destinationmanager.h"
#include "server/net/protocol.h"
#include "server/receiver/receiverstaging.h"
#include "server/receiverengine/receiver.h"
#include "server/receiverengine/receiverfinishedtable.h"
#include "server/receiverengine/receivertransferrecord.h"
#include "server/sender/ratebalancer.h"
#include "server/users/permission.h"
#include "support/logcapture.h"
#include "support/testsupport.h"
#include "support/users/testusers.h"

namespace vq {

// Records in failure messages by id and destination.
void PrintTo(const ReceiverTransfer::TransferInfo& info, std::ostream* out) {
    *out << info.transferId << " " << info.destPath;
}

namespace {

namespace fs = boost::filesystem;
using Info = ReceiverTransfer::TransferInfo;
using qvtest::eventuallyWithinMs;

constexpr u32 kLoopback = 0x7F000001;
constexpr u32 kPort = 8886;
constexpr u64 kSecond = 1000000;
// Records are dated relative to this fixed moment, and the table's purge takes the present time as
// an argument, so the ages in the table tests do not depend on the machine's clock.
constexpr u64 kNow = 1800000000ull * kSecond;  // wall-clock microseconds

// The receiver tests build their callers from the same uids, 4001 and 4002, so a caller's SID text
// equals the text stored in a record's userId or receivingUser.
const std::string kSidA = w4::WinSID::forUid(4001).toString();
const std::string kSidB = w4::WinSID::forUid(4002).toString();

// Zero-padded lowercase hex of fixed width: transferId(10) is 31 zeros and an "a". The fixed width
// makes text order follow number order. The buffer holds the 32 digits and the terminator.
std::string transferId(u32 n) {
    char text[40];
    std::snprintf(text, sizeof text, "%032x", n);
    return text;
}

// A finished one-file transfer that ended at endTime after five seconds. The defaults make user A
// both the sending and the receiving side. The source address is the loopback address because
// removeDeleted compares it with the address the announcement came from.
Info record(u32 n, u64 endTime, const std::string& userId = kSidA,
            const std::string& receivingUser = kSidA) {
    Info i;
    i.transferId = transferId(n);
    i.sourceAddr = "127.0.0.1";
    i.sourcePort = 40000;
    i.sessionId = 3;
    i.user = "alice";
    i.userId = userId;
    i.receivingUser = receivingUser;
    i.senderUser = "bob";
    i.startTime = endTime - 5 * kSecond;
    i.endTime = endTime;
    i.destPath = "/in/" + std::to_string(n);
    i.subtransferCount = 1;
    i.size = 10;
    // The four per-file lists run in parallel, one entry each here, and the single size of 10
    // agrees with the total above.
    i.filePaths = {"a"};
    i.fileSizes = {10};
    i.fileErrors = {0};
    i.fileOverallIndexes = {0};
    return i;
}

// The table's files, each by name with its inode: a save replaces a file it writes.
std::map<std::string, ino_t> filesOf(const fs::path& directory) {
    std::map<std::string, ino_t> out;
    boost::system::error_code ec;
    // Tests also ask before the first save has made the directory. The iterator would throw on a
    // missing path, so that case returns an empty map.
    if (!fs::exists(directory, ec))
        return out;
    for (fs::directory_iterator it(directory), end; it != end; ++it) {
        struct stat st {};
        if (::stat(it->path().c_str(), &st) == 0)
            out[it->path().filename().string()] = st.st_ino;
    }
    return out;
}

// The names come out of a map and are therefore sorted, so expected lists are written in sorted
// order whatever order the file system gives.
std::vector<std::string> namesOf(const fs::path& directory) {
    std::vector<std::string> out;
    for (const auto& [name, inode] : filesOf(directory))
        out.push_back(name);
    return out;
}

// File names in the order a directory walk meets them.
std::vector<std::string> walkOrder(const fs::path& directory) {
    // The order is the file system's choice and is unsorted, so tests whose result depends on it
    // compute their expectation from this walk. It has to be taken before a restore, which renames
    // refused files.
    std::vector<std::string> out;
    for (fs::directory_iterator it(directory), end; it != end; ++it)
        out.push_back(it->path().filename().string());
    return out;
}

// Each test gets a fresh fixture and so its own temporary state directory. The helpers plant files
// there as an earlier run would have left them, and the tests then restore a table from them.
class FinishedTableTest : public testusers::UserStateTest {
protected:
    // The fixture does not create this directory. The write helpers do so on demand, which lets a
    // test begin with no directory at all.
    fs::path recvDir() const { return fs::path(dir.path()) / ReceiverFinishedTable::DIRECTORY; }

    // The file name is separate from the record's id so that tests can plant copies and misnamed
    // files. A failed ASSERT in here only leaves this helper; the calling test runs on with the
    // failure recorded.
    void writeRecord(const std::string& name, const Info& info) {
        fs::create_directories(recvDir());
        w4::json::Writer writer;
        writeTransferInfo(writer, info);
        ASSERT_EQ(u32(JsonFileResult_Success), writeJsonFile(recvDir() / name, writer));
    }
    void writeRecord(const Info& info) { writeRecord(info.transferId + ".json", info); }
    // The file is valid JSON written in the normal way, but its top level is an array where a
    // record is an object, so only its shape can cause the refusal.
    void writeSequence(const std::string& name) {
        fs::create_directories(recvDir());
        w4::json::Writer writer;
        writer << w4::json::StartArray << 1 << 2 << w4::json::EndArray;
        ASSERT_EQ(u32(JsonFileResult_Success), writeJsonFile(recvDir() / name, writer));
    }
    // A whole record in a file that is not owner-only.
    void writeGroupReadable(const std::string& name) {
        writeRecord(name, record(3, kNow));
        ASSERT_EQ(0, ::chmod((recvDir() / name).c_str(), 0640));
    }
    // The ids are collected in the order forEach visits them, so comparing this list with an
    // expected one also checks the table's order.
    std::vector<std::string> idsOf(const ReceiverFinishedTable& table) const {
        std::vector<std::string> out;
        table.forEach([&](const Info& i) { out.push_back(i.transferId); });
        return out;
    }

    qvtest::TempDir dir;
};

// --- Restore. ---------------------------------------------------------------------------------

TEST_F(FinishedTableTest, RestoreTakesTheGoodFilesAndNamesTheLastFailure) {
    struct Row {
        const char* name;
        std::function<void(const std::string&)> write;
        std::string message;
    };
    const Row rows[] = {
        {"a JSON sequence", [this](const std::string& n) { writeSequence(n); },
         "Receiver transfer could not be restored: invalid file format"},
        {"a group-readable file", [this](const std::string& n) { writeGroupReadable(n); },
         "Receiver transfer could not be restored: invalid permissions"},
    };
    // One case of the test: two good records plus the given bad files. With a single bad file the
    // expected message is that file's own; with both, whichever file the directory walk meets
    // later supplies it, so the expectation is worked out from the walk and not fixed.
    const auto restoreWith = [&](const std::vector<const Row*>& bad, const std::string& last) {
        // The cases share one directory. Without this, files kept aside by the previous case would
        // be counted again below.
        fs::remove_all(recvDir());
        writeRecord(record(1, kNow));
        writeRecord(record(2, kNow));
        for (const Row* row : bad)
            row->write(std::string(row->name) + ".json");
        std::string expected = last;
        for (const std::string& name : walkOrder(recvDir()))
            for (const Row* row : bad)
                if (name == std::string(row->name) + ".json")
                    expected = row->message;  // the later in the walk wins

        // The walk above must come before the restore, since restoring renames the refused files
        // and would change the names being looked for.
        ReceiverFinishedTable table(dir.path());
        qvtest::LogCapture log(w4::LogLevel_Error);
        const Response restored = table.restore(kPort);
        EXPECT_FALSE(restored.success);
        EXPECT_EQ(expected, restored.message);
        EXPECT_EQ(u32(ErrorType_OperationFailed), restored.code);
        EXPECT_EQ((std::vector<std::string>{transferId(1), transferId(2)}), idsOf(table));
        // Refused files do not count as a change to the table, so a save right after this restore
        // has nothing to write.
        EXPECT_FALSE(table.changed());
        const std::vector<std::string> lines = log.texts();
        ASSERT_EQ(1 + bad.size(), lines.size());  // one line per file kept aside, then this
        EXPECT_EQ("[8886] One or more receiver transfers could not be restored: " + expected,
                  lines.back());
        // The refused files are kept aside under their own names.
        const std::map<std::string, ino_t> files = filesOf(recvDir());
        // Nothing is deleted: one bad file leaves three files in the directory, two bad files
        // leave four.
        EXPECT_EQ(2 + bad.size(), files.size());
        for (const Row* row : bad) {
            // Further text follows this prefix, so the check asks only for names that start with
            // it; rfind with position 0 is a starts-with test.
            const std::string kept = std::string(row->name) + ".json.damaged-";
            EXPECT_EQ(1, std::count_if(files.begin(), files.end(), [&](const auto& f) {
                          return f.first.rfind(kept, 0) == 0;
                      }));
        }
        // Kept aside, they are not records at the next start either.
        ReceiverFinishedTable again(dir.path());
        // The second restore reads the same directory with the renamed files still in it. It has
        // to succeed and find just the two good records, or one bad file would fail each later
        // start.
        qvtest::LogCapture quiet(w4::LogLevel_Error);
        EXPECT_TRUE(again.restore(kPort).success);
        EXPECT_EQ(2u, again.size());
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        restoreWith({&row}, row.message);
    }
    SCOPED_TRACE("both");
    restoreWith({&rows[0], &rows[1]}, "");
}

TEST_F(FinishedTableTest, RestoreRefusesRecordsThatAreNotWhole) {
    // The transfer id names the record's file at the next save: only object id texts.
    struct Row {
        const char* name;
        std::string id;
    };
    // transferId(7) itself would be accepted: 32 lowercase hex digits. The rows break that form by
    // one digit too few, one too many, the wrong case, and characters that could lead out of the
    // directory.
    const Row rows[] = {
        {"31 digits", transferId(7).substr(1)},
        {"33 digits", transferId(7) + "0"},
        {"capitals", std::string(32, 'A')},
        {"a path", "../../../../../../../../../escape"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(recvDir());
        Info bad = record(7, kNow);
        bad.transferId = row.id;
        // The file name is harmless, so the refusal can come only from the id inside the file.
        writeRecord("bad.json", bad);
        ReceiverFinishedTable table(dir.path());
        qvtest::LogCapture log(w4::LogLevel_Error);
        const Response restored = table.restore(kPort);
        EXPECT_EQ("Receiver transfer could not be restored: invalid file format", restored.message);
        EXPECT_EQ(0u, table.size());
        // add applies the same check as restore, so a bad id cannot enter the table by either way
        // and reach a file name at a save.
        EXPECT_FALSE(table.add(bad));
    }

    // A key missing: the text of the reader's refusal follows the prefix.
    fs::remove_all(recvDir());
    fs::create_directories(recvDir());
    w4::json::Writer writer;
    writer << w4::json::StartObject << "transferId" << transferId(8) << w4::json::EndObject;
    ASSERT_EQ(u32(JsonFileResult_Success), writeJsonFile(recvDir() / "short.json", writer));
    ReceiverFinishedTable table(dir.path());
    qvtest::LogCapture log(w4::LogLevel_Error);
    const Response restored = table.restore(kPort);
    EXPECT_FALSE(restored.success);
    EXPECT_EQ(0u, restored.message.rfind("Receiver transfer could not be restored: ", 0))
        << restored.message;
    EXPECT_EQ(0u, table.size());
}

TEST_F(FinishedTableTest, OfTwoFilesWithOneTransferIdTheFirstReadStays) {
    Info first = record(5, kNow);
    Info second = record(5, kNow);
    // The two records differ only in this field, which is how the final comparison tells which
    // file was kept.
    second.destPath = "/elsewhere";
    writeRecord("one.json", first);
    writeRecord("two.json", second);
    const std::vector<std::string> order = walkOrder(recvDir());
    ASSERT_EQ(2u, order.size());
    const Info& expected = order.front() == "one.json" ? first : second;

    ReceiverFinishedTable table(dir.path());
    // A second file with a known id is passed over without making the restore fail.
    EXPECT_TRUE(table.restore(kPort).success);
    ASSERT_EQ(1u, table.size());
    table.forEach([&](const Info& i) { EXPECT_EQ(expected, i); });
}

// --- Purge and save. --------------------------------------------------------------------------

TEST_F(FinishedTableTest, PurgeRemovesOnlyRecordsOlderThanTheLimit) {
    writeRecord(record(1, kNow - 10 * kSecond));
    // Its end lies after the present time. Plain unsigned subtraction would wrap to a huge age,
    // and the record would be purged as very old.
    writeRecord(record(2, kNow + 60 * kSecond));               // the clock went back
    writeRecord(record(3, TRANSFER_TIME_UNSET));  // never ended
    ReceiverFinishedTable table(dir.path());
    ASSERT_TRUE(table.restore(kPort).success);

    // The limit is in seconds and the record times in microseconds. Record 1 is 10 seconds old:
    // limits of 60 and 10 keep it, and 5 removes it. The result is true when the table holds
    // unsaved changes, not only when this call removed something.
    EXPECT_FALSE(table.purge(60, kNow));  // nothing old enough, nothing unsaved
    EXPECT_EQ(3u, table.size());
    EXPECT_FALSE(table.purge(10, kNow));  // exactly the limit is not older than it
    EXPECT_EQ(3u, table.size());
    EXPECT_TRUE(table.purge(5, kNow));
    EXPECT_EQ((std::vector<std::string>{transferId(2), transferId(3)}), idsOf(table));
    // Even a limit of zero leaves records 2 and 3, since neither has an age. The true result here
    // comes from the earlier removal, and it turns false once the save below has cleared the flag.
    EXPECT_TRUE(table.purge(0, kNow));  // the changed flag, still unsaved
    EXPECT_EQ(2u, table.size());
    EXPECT_TRUE(table.save(kPort));
    EXPECT_FALSE(table.purge(0, kNow));
}

TEST_F(FinishedTableTest, ASaveWritesOnlyWhenTheTableChangedAndOwnerOnly) {
    writeRecord(record(1, kNow));
    ReceiverFinishedTable table(dir.path());
    ASSERT_TRUE(table.restore(kPort).success);
    const std::map<std::string, ino_t> before = filesOf(recvDir());
    EXPECT_TRUE(table.save(kPort));  // restored, not changed
    // Equal maps mean equal inodes too, so the file was left alone and not replaced by one with
    // the same contents.
    EXPECT_EQ(before, filesOf(recvDir()));

    EXPECT_TRUE(table.add(record(2, kNow)));
    // The refused record has a different end time, so it is not merely an identical repeat: an id
    // already in the table wins over newer data.
    EXPECT_FALSE(table.add(record(2, kNow - kSecond)));  // an id present keeps its record
    EXPECT_TRUE(table.changed());
    EXPECT_TRUE(table.save(kPort));
    EXPECT_FALSE(table.changed());
    const std::map<std::string, ino_t> after = filesOf(recvDir());
    ASSERT_EQ(2u, after.size());
    for (const auto& [name, inode] : after) {
        struct stat st {};
        ASSERT_EQ(0, ::stat((recvDir() / name).c_str(), &st)) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        // The mask drops the file type bits and leaves the permission bits. Restore refuses files
        // open to the group, so a save with a wider mode would write records that the next start
        // rejects.
        EXPECT_EQ(0600u, st.st_mode & 0777u) << name;
        EXPECT_EQ(::geteuid(), st.st_uid) << name;
    }
    const std::map<std::string, ino_t> unchanged = filesOf(recvDir());
    EXPECT_TRUE(table.save(kPort));
    EXPECT_EQ(unchanged, filesOf(recvDir()));

    ReceiverFinishedTable again(dir.path());
    EXPECT_TRUE(again.restore(kPort).success);
    EXPECT_EQ((std::vector<std::string>{transferId(1), transferId(2)}), idsOf(again));
}

TEST_F(FinishedTableTest, RecordsThatLeftHaveTheirFilesDeletedByTheNextSave) {
    writeRecord(record(1, kNow - 100 * kSecond));  // purged
    writeRecord(record(2, kNow));                  // the sender's "deleted"
    // An announcement is honoured only from the address the transfer came from. Otherwise any peer
    // that knew an id could remove another sender's record.
    Info foreign = record(3, kNow);                // the same announcement from elsewhere
    foreign.sourceAddr = "10.9.9.9";
    writeRecord(foreign);
    writeRecord(record(4, kNow));                  // stays
    ReceiverFinishedTable table(dir.path());
    ASSERT_TRUE(table.restore(kPort).success);

    EXPECT_TRUE(table.purge(60, kNow));
    EXPECT_TRUE(table.removeDeleted(transferId(2), "127.0.0.1"));
    EXPECT_FALSE(table.removeDeleted(transferId(3), "127.0.0.1"));
    // An id the table does not hold gives false, the same result as a wrong address.
    EXPECT_FALSE(table.removeDeleted(transferId(9), "127.0.0.1"));
    EXPECT_TRUE(table.save(kPort));
    EXPECT_EQ((std::vector<std::string>{transferId(3) + ".json", transferId(4) + ".json"}),
              namesOf(recvDir()));

    ReceiverFinishedTable next(dir.path());
    EXPECT_TRUE(next.restore(kPort).success);
    EXPECT_EQ((std::vector<std::string>{transferId(3), transferId(4)}), idsOf(next));
}

TEST_F(FinishedTableTest, ARecordThatLeftTakesItsCopiesAndOtherNamesWithIt) {
    writeRecord(record(1, kNow - 100 * kSecond));         // purged, with a copy
    // Both files carry id 1, so the table holds three records from four files. The purge must take
    // both files, or the leftover copy would bring the purged record back at the next start.
    writeRecord("copy.json", record(1, kNow - 100 * kSecond));
    writeRecord("misnamed.json", record(2, kNow));         // the sender's "deleted"
    writeRecord("kept-copy.json", record(4, kNow));        // stays, under its odd name
    ReceiverFinishedTable table(dir.path());
    ASSERT_TRUE(table.restore(kPort).success);
    ASSERT_EQ(3u, table.size());

    EXPECT_TRUE(table.purge(60, kNow));
    EXPECT_TRUE(table.removeDeleted(transferId(2), "127.0.0.1"));
    EXPECT_TRUE(table.save(kPort));
    // The record that stays gains a file under its proper name while the oddly named one remains.
    // The next restore reads both and keeps one record, as they share an id.
    EXPECT_EQ((std::vector<std::string>{transferId(4) + ".json", "kept-copy.json"}),
              namesOf(recvDir()));

    ReceiverFinishedTable next(dir.path());
    EXPECT_TRUE(next.restore(kPort).success);
    EXPECT_EQ((std::vector<std::string>{transferId(4)}), idsOf(next));
}

TEST_F(FinishedTableTest, ARecordAddedAgainAfterItLeftIsKept) {
    writeRecord(record(1, kNow - 100 * kSecond));
    ReceiverFinishedTable table(dir.path());
    ASSERT_TRUE(table.restore(kPort).success);
    EXPECT_TRUE(table.purge(60, kNow));
    // The purge has marked this id's file for removal, and the add comes before any save. The save
    // must end with the new record on disk, not carry out the older deletion; the end time checked
    // below tells the two records apart.
    EXPECT_TRUE(table.add(record(1, kNow)));
    EXPECT_TRUE(table.save(kPort));
    ReceiverFinishedTable next(dir.path());
    EXPECT_TRUE(next.restore(kPort).success);
    ASSERT_EQ(1u, next.size());
    next.forEach([](const Info& i) { EXPECT_EQ(kNow, i.endTime); });
}

TEST_F(FinishedTableTest, AFailedSaveKeepsTheChangesForTheNext) {
    ReceiverFinishedTable table(dir.path());
    ASSERT_TRUE(table.restore(kPort).success);
    EXPECT_TRUE(table.add(record(1, kNow)));
    {
        qvtest::LogCapture log(w4::LogLevel_Error);
        // The next sync reports this error. The result is held in a local so that the switch is
        // set back before anything is checked.
        setJsonFileSyncFailureForTest(EIO);
        const bool saved = table.save(kPort);
        setJsonFileSyncFailureForTest(0);
        EXPECT_FALSE(saved);
        EXPECT_EQ(1, log.count("[8886] One or more receiver transfers could not be serialized: "
                               "file i/o error"));
    }
    // The flag survives the failure and no partial file is left behind, so a plain second save
    // writes the record without its being added again.
    EXPECT_TRUE(table.changed());
    EXPECT_TRUE(namesOf(recvDir()).empty());
    EXPECT_TRUE(table.save(kPort));
    EXPECT_EQ(std::vector<std::string>{transferId(1) + ".json"}, namesOf(recvDir()));
}

TEST_F(FinishedTableTest, ADirectoryThatCannotBeWalkedFailsWithoutALine) {
    // A regular file sits where the directory should be, so it can be neither walked nor written
    // into.
    qvtest::writeFile(recvDir().string(), "not a directory");
    ReceiverFinishedTable table(dir.path());
    qvtest::LogCapture log(w4::LogLevel_Error);
    const Response restored = table.restore(kPort);
    EXPECT_FALSE(restored.success);
    EXPECT_EQ(u32(ErrorType_FileSystemError), restored.code);
    EXPECT_EQ(0u, log.size());

    // The table still works in memory. The save fails and keeps the change pending, and unlike the
    // restore it does log a line.
    EXPECT_TRUE(table.add(record(1, kNow)));
    EXPECT_FALSE(table.save(kPort));
    EXPECT_TRUE(table.changed());
    EXPECT_EQ(1, log.count("[8886] One or more receiver transfers could not be serialized: "));
}

TEST_F(FinishedTableTest, WithoutAStateDirectoryNothingIsReadOrWritten) {
    ReceiverFinishedTable table("");
    EXPECT_TRUE(table.directory().empty());
    EXPECT_TRUE(table.restore(kPort).success);
    EXPECT_TRUE(table.add(record(1, kNow)));
    EXPECT_TRUE(table.save(kPort));
    EXPECT_FALSE(fs::exists(ReceiverFinishedTable::DIRECTORY));  // not under the working directory
}

// --- Through receivers. -----------------------------------------------------------------------

class FinishedReceiverTest : public FinishedTableTest {
protected:
    // Receivers hold plain pointers to the staging and destinations members, so they are destroyed
    // first, and before the base class tears down its user state.
    void TearDown() override {
        receivers.clear();
        FinishedTableTest::TearDown();
    }
    // Starts a receiver on a port the system picks, so several can run at once. Without a table
    // given, the receiver provides its own. The returned reference stays valid when more receivers
    // are added, because the vector owns them through pointers; it dies with receivers.clear().
    Receiver& start(const std::string& stateDirectory,
                    std::shared_ptr<ReceiverFinishedTable> table = nullptr) {
        ReceiverSettings s;
        s.persistentStateDirectory = stateDirectory;
        s.instanceId = 0x77;
        s.bindAddress = NetAddress(kLoopback, 0);
        s.writerThreads = 1;
        s.finishedTable = std::move(table);
        receivers.push_back(std::make_unique<Receiver>(&staging, &destinations));
        receivers.back()->setRateBalancer(balancer);
        EXPECT_TRUE(receivers.back()->start(s));
        return *receivers.back();
    }
    static std::vector<ReceiverTransfer::TransferState> transfers(const Receiver& r,
                                                                  const User& caller,
                                                                  bool withInfo = true) {
        Response response;
        std::vector<ReceiverTransfer::TransferState> out;
        r.getTransfers(&response, caller, withInfo, &out);
        EXPECT_TRUE(response.success);
        return out;
    }
    static std::vector<std::string> listedIds(const Receiver& r, const User& caller) {
        std::vector<std::string> out;
        // A state without info shows as "?", so a missing record fails the comparison instead of
        // dereferencing null.
        for (const auto& state : transfers(r, caller))
            out.push_back(state.info ? state.info->transferId : "?");
        return out;
    }

    ReceiverStaging staging{fs::path(dir.path()) / "staging"};
    // The receivers' RPC executor needs the sending side; it never calls it here.
    DestinationManager destinations{0x77, nullptr, nullptr};
    std::shared_ptr<RateBalancer> balancer =
        std::make_shared<RateBalancer>(std::vector<Receiver*>{}, nullptr, nullptr);
    std::vector<std::unique_ptr<Receiver>> receivers;
};

TEST_F(FinishedReceiverTest, ARestoredRecordIsListedCompleteAndStopEmptiesTheTable) {
    const Info restored = record(1, w4::wallClockMicros());
    writeRecord(restored);
    Receiver& r = start(dir.path());
    User::Ptr wrangler = User::makeTrustedUser("w", w4::WinSID::forUid(4009));
    wrangler->addPermissions(Permission_Wrangler);
    // The flag is only echoed in getTransferInfo: the record is attached to a finished transfer
    // whether or not the caller asked for it.
    for (bool withInfo : {true, false}) {
        const std::vector<ReceiverTransfer::TransferState> listed =
            transfers(r, *wrangler, withInfo);
        ASSERT_EQ(1u, listed.size());
        EXPECT_EQ(u32(ReceiverTransferStatus_Complete), listed[0].status);
        EXPECT_DOUBLE_EQ(1.0, listed[0].progress);
        EXPECT_EQ(withInfo, listed[0].getTransferInfo);
        ASSERT_TRUE(listed[0].info);
        EXPECT_EQ(restored, *listed[0].info);
    }
    EXPECT_FALSE(r.finishedTable()->changed());

    r.stop();
    // Stopping empties the memory but not the directory. The file stays, so the next start can
    // restore the record.
    EXPECT_EQ(0u, r.finishedTable()->size());
    EXPECT_EQ(1u, filesOf(recvDir()).size());
}

TEST_F(FinishedReceiverTest, ACallerSeesOnlyItsOwnRecordsAndAWranglerAll) {
    writeRecord(record(1, kNow, kSidA, kSidB));  // sent by A
    writeRecord(record(2, kNow, kSidB, kSidA));  // received as A
    writeRecord(record(3, kNow, kSidB, kSidB));
    Info token = record(4, kNow, "", kSidB);      // a token user's: no user SID
    token.tokenUser = true;
    writeRecord(token);
    Receiver& r = start(dir.path());

    User::Ptr a = User::makeTrustedUser("a", w4::WinSID::forUid(4001));
    User::Ptr b = User::makeTrustedUser("b", w4::WinSID::forUid(4002));
    User::Ptr other = User::makeTrustedUser("c", w4::WinSID::forUid(4003));
    // Record 4 has no user SID and neither has this caller. Two missing SIDs must not count as a
    // match.
    User::Ptr noSid = User::makeNamedUser("nobody-yet");
    // The same name and SID as the stranger above, so the permission alone accounts for the
    // different listing.
    User::Ptr wrangler = User::makeTrustedUser("c", w4::WinSID::forUid(4003));
    wrangler->addPermissions(Permission_Wrangler);
    struct Row {
        const char* name;
        const User* caller;
        std::vector<std::string> ids;
    };
    // A caller matches a record by either side. A sent 1 and received 2. B received 1, sent 2, did
    // both for 3, and received the token user's 4.
    const Row rows[] = {
        {"A", a.get(), {transferId(1), transferId(2)}},
        {"B", b.get(), {transferId(1), transferId(2), transferId(3), transferId(4)}},
        {"a stranger", other.get(), {}},
        {"a caller without a SID", noSid.get(), {}},
        {"a wrangler", wrangler.get(), {transferId(1), transferId(2), transferId(3), transferId(4)}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.ids, listedIds(r, *row.caller)) << row.name;
}

TEST_F(FinishedReceiverTest, TwoReceiversShareTheFirstOnesTable) {
    writeRecord(record(1, kNow));
    Receiver& first = start(dir.path());
    Receiver& second = start(dir.path(), first.finishedTable());
    ASSERT_EQ(first.finishedTable(), second.finishedTable());
    EXPECT_EQ(1u, first.finishedTable()->size());  // restored once

    User::Ptr wrangler = User::makeTrustedUser("w", w4::WinSID::forUid(4009));
    wrangler->addPermissions(Permission_Wrangler);
    // Added through the second receiver and listed by the first, which shows that both hold the
    // same object and not copies.
    EXPECT_TRUE(second.finishedTable()->add(record(2, kNow)));
    EXPECT_EQ((std::vector<std::string>{transferId(1), transferId(2)}), listedIds(first, *wrangler));
    EXPECT_TRUE(listedIds(second, *wrangler).empty());  // its sessions only: none

    EXPECT_TRUE(first.saveTransfers());
    const std::map<std::string, ino_t> saved = filesOf(recvDir());
    EXPECT_EQ(2u, saved.size());
    // The first receiver's save has already cleared the flag in the shared table, so this one
    // succeeds without touching a file.
    EXPECT_TRUE(second.saveTransfers());  // nothing left to write
    EXPECT_EQ(saved, filesOf(recvDir()));

    // The second port's stop leaves the shared table to its owner.
    second.stop();
    EXPECT_EQ(2u, first.finishedTable()->size());
}

TEST_F(FinishedReceiverTest, WithoutAStateDirectoryAReceiverRestoresAndWritesNothing) {
    // This record lies in a directory the receiver is not told about, so it must be neither read
    // nor replaced.
    writeRecord(record(1, kNow));
    Receiver& r = start("");
    EXPECT_EQ(0u, r.finishedTable()->size());
    EXPECT_TRUE(r.finishedTable()->directory().empty());
    EXPECT_TRUE(r.finishedTable()->add(record(2, kNow)));
    const std::map<std::string, ino_t> before = filesOf(recvDir());
    EXPECT_TRUE(r.saveTransfers());
    EXPECT_EQ(before, filesOf(recvDir()));
}

TEST_F(FinishedReceiverTest, PurgeAndTheSendersDeletedAnnouncementOutliveARestart) {
    // The receiver's purge takes no time argument, so the records need real times. The limits of
    // 60 and 5 leave room on both sides of the 10-second-old record for a slow run.
    const u64 now = w4::wallClockMicros();
    writeRecord(record(1, now - 10 * kSecond));
    writeRecord(record(2, now));
    writeRecord(record(3, now));
    Receiver& r = start(dir.path());
    EXPECT_FALSE(r.purgeFinishedTransfers(60));
    EXPECT_TRUE(r.purgeFinishedTransfers(5));

    // A ping from 127.0.0.1 announcing transfer 2 deleted.
    Socket peer;
    ASSERT_TRUE(peer.createDatagram());
    ASSERT_TRUE(peer.bind(NetAddress(kLoopback, 0)));
    // One entry is the 32 id digits followed by a zero byte, 33 bytes in all. The byte is added as
    // its own string because a zero inside a C string literal would end the text.
    const std::string entries = transferId(2) + std::string(1, '\0');
    u8 ping[PingMaxSize];
    const u32 size = writePing(ping, ProtocolVersion, 1, 4, "dest-1",
                               reinterpret_cast<const u8*>(entries.data()), u32(entries.size()));
    ASSERT_NE(0u, size);
    ASSERT_EQ(i64(size), peer.sendTo(ping, size, r.localAddress()));
    // The receiver handles the datagram on its own time, so the test polls, for up to ten seconds,
    // and does not check at once.
    ASSERT_TRUE(eventuallyWithinMs([&] { return !r.finishedTable()->contains(transferId(2)); },
                                   10000));
    EXPECT_TRUE(r.finishedTable()->contains(transferId(3)));

    // The save has to come before the stop, which empties the table. After the clear, r no longer
    // refers to a live receiver, and the restarted one can learn of the records only from the
    // files.
    EXPECT_TRUE(r.saveTransfers());
    EXPECT_EQ(std::vector<std::string>{transferId(3) + ".json"}, namesOf(recvDir()));
    r.stop();
    receivers.clear();

    Receiver& restarted = start(dir.path());
    std::vector<std::string> ids;
    restarted.finishedTable()->forEach([&](const Info& i) { ids.push_back(i.transferId); });
    EXPECT_EQ(std::vector<std::string>{transferId(3)}, ids);
}

} // namespace
} // namespace vq
