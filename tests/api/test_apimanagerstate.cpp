// The API manager's two state files through their seam: a first start on an empty directory,
// the round trip of a second start, the files that refuse a start, and the garbage-collection
// interval that must never reach the alarm out of range.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>

#include "arch/jsonfile.h"
#include "arch/jsonreader.h"
#include "arch/log.h"
#include "server/api/apimanager.h"
#include "server/api/apimanagerstate.h"
#include "server/users/atrest.h"
#include "server/users/sandbox.h"
#include "server/users/superusers.h"
#include "support/logcapture.h"
#include "support/testsupport.h"

namespace vq {
namespace {

// The API manager's members that make up both files, as one process holds them.
struct Holder {
    std::string dir;
    std::array<u8, ServerUidBytes> uid{};
    u32 interval = 3600;
    u32 timeLimit = 172800;
    w4::Mutex addressMutex;
    std::string address;
    bool addressSet = false;
    // Null in the tests that do not deal with bandwidth: starts, loads and saves run without one.
    RateBalancer* balancer = nullptr;
    w4::Mutex encryptionMutex;
    std::string privateKey;
    std::string publicKey;
    std::string atRestKey;
    std::set<std::string> clients;
    bool onlyAuthorized = false;
    // A fresh holder counts as changed; loading the file clears the flag, and the start-up save
    // then leaves the file alone.
    bool changed = true;

    explicit Holder(std::string d) : dir(std::move(d)) {}
    // The record refers to this holder's members, so a load through the temporary it returns
    // writes straight into the holder, which has to outlive it.
    ServerStateRefs server() {
        return {dir, uid.data(), interval, timeLimit, addressMutex, address, addressSet, balancer};
    }
    EncryptionStateRefs encryption() {
        return {dir,       encryptionMutex, privateKey,     publicKey,
                atRestKey, clients,         onlyAuthorized, changed};
    }
};

// Reads a value with the external jq program, not with the project's own reader, so that a mistake
// shared by writer and reader would still show. With -r a string comes without quotes and a number
// as its text, for example 3600.
std::string jq(const std::string& filter, const std::string& path) {
    qvtest::RunResult r = qvtest::runProgram({"/usr/bin/jq", "-r", filter, path});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    if (!r.out.empty() && r.out.back() == '\n')
        r.out.pop_back();
    return r.out;
}

// The mask drops the file type: a regular file with st_mode 0100600 gives 0600.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Shows whether a path still names the same file as before, which tells a skipped save from one
// that put a new file in its place.
ino_t inodeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// Creates the file anew with exactly the given mode. A failed ASSERT leaves only this helper; the
// calling test is marked as failed but runs on.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
    ::unlink(path.c_str());
    // O_EXCL makes the open fail if the old file is still there, so the text cannot land in a file
    // with an older mode.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    // open() takes the umask off the mode, so 0644 under umask 077 would come out as 0600; chmod
    // sets the mode in full.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Rewrites a state file through a jq filter, owner-only as the server writes it.
void edit(const std::string& path, const std::string& filter) {
    // jq has read the whole file and ended before writeFile unlinks it, so the path can be both
    // input and output.
    qvtest::RunResult r = qvtest::runProgram({"/usr/bin/jq", filter, path});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    writeFile(path, r.out);
}

// Gives each test an empty directory and clears the process-wide keys and tables before and after
// it, so neither files nor tables pass from test to test. A restart is played by newProcess() and
// a new Holder over the same directory.
class StateFiles : public ::testing::Test {
protected:
    void SetUp() override { newProcess(); }
    void TearDown() override { newProcess(); }
    // What a restart forgets: the process-wide keys and tables.
    static void newProcess() {
        wipeAtRestKeys();
        SandboxMappings::resetForTest();
        Superusers::resetForTest();
    }

    // Both start-up steps on a fresh holder, as the start-up runs them.
    bool start(Holder& h, EncryptionStartup startup = {}) {
        // The encryption step has to come first: the server state may hold secrets sealed with the
        // at-rest keys which that step loads. If it fails, && keeps the server state untouched.
        return startEncryptionState(h.encryption(), startup) && startServerState(h.server());
    }
    // One successful first start, then a restart's empty process.
    void firstStart() {
        qvtest::LogCapture quiet;
        Holder h(dir.path());
        ASSERT_TRUE(start(h));
        newProcess();
    }

    std::string file(const char* name) const { return dir.file(name); }

    qvtest::TempDir dir;
};

// On an empty directory the missing files mean a new start and not a failure, so the key pair, the
// UID and the at-rest key are made and no ERROR line is logged.
TEST_F(StateFiles, FirstStartWritesBothFilesOwnerOnly) {
    qvtest::LogCapture log;
    Holder h(dir.path());
    ASSERT_TRUE(start(h)) << log.text();

    for (const char* name : {kServerStateFileName, kEncryptionStateFileName, AT_REST_KEY_FILE_NAME})
        EXPECT_EQ(modeOf(file(name)), 0600u) << name;
    const std::string uid = jq(".serverUID", file(kServerStateFileName));
    EXPECT_EQ(uid.size(), 24u);
    EXPECT_EQ(uid.find_first_not_of("0123456789abcdef"), std::string::npos) << uid;
    EXPECT_EQ(uid, formatServerUid(h.uid.data()));
    EXPECT_EQ(jq(".garbageCollect.intervalSeconds", file(kServerStateFileName)), "3600");

    EXPECT_EQ(jq(".privateKey", file(kEncryptionStateFileName)), h.privateKey);
    EXPECT_FALSE(h.privateKey.empty());
    EXPECT_EQ(h.publicKey.size(), 180u);
    // 64 bytes take 22 base64 groups of 4 characters, which makes 88. DamagedFilesRefuseTheStart
    // cuts the same key to 63 bytes and is refused.
    EXPECT_EQ(jq(".atRestPrivateKey | length", file(kEncryptionStateFileName)), "88");
    EXPECT_TRUE(atRestKeysReady());
    EXPECT_EQ(log.count("Generating public/private key pair..."), 1);
    EXPECT_EQ(log.count("Generating server UID..."), 1);
    EXPECT_TRUE(log.texts(w4::LogLevel_Error).empty()) << log.text();
}

// Three holders take part: one changes the settings and saves, one reads the files back for
// reference, and one goes through the full start, which may neither make new values nor replace
// the encryption file.
TEST_F(StateFiles, SecondStartKeepsUidKeysAndSettings) {
    std::string sealed;
    {
        qvtest::LogCapture quiet;
        Holder h(dir.path());
        ASSERT_TRUE(start(h));
        // Sealed with the first start's keys and opened at the end, after the process reset, so it
        // proves that the keys themselves came back.
        ASSERT_TRUE(encryptAtRest("a stored secret", sealed));
        h.clients = {"client-b", "client-a"};
        h.onlyAuthorized = true;
        h.interval = 600;
        h.timeLimit = 0;
        h.address = "";
        h.addressSet = true;
        ASSERT_EQ(saveEncryptionStateFile(h.encryption()), JsonFileResult_Success);
        ASSERT_EQ(saveServerStateFile(h.server()), JsonFileResult_Success);
    }
    Holder first(dir.path());
    ASSERT_EQ(loadEncryptionStateFile(first.encryption()), JsonFileResult_Success);
    ASSERT_EQ(loadServerStateFile(first.server()), JsonFileResult_Success);
    // Without this the keys of the first start would still be in memory and the decryption below
    // would prove nothing.
    newProcess();

    qvtest::LogCapture log;
    const ino_t before = inodeOf(file(kEncryptionStateFileName));
    Holder h(dir.path());
    ASSERT_TRUE(start(h)) << log.text();
    EXPECT_EQ(h.uid, first.uid);
    EXPECT_EQ(h.privateKey, first.privateKey);
    EXPECT_EQ(h.publicKey, first.publicKey);
    EXPECT_EQ(h.publicKey.size(), 180u);
    EXPECT_EQ(h.atRestKey, first.atRestKey);
    EXPECT_EQ(h.clients, (std::set<std::string>{"client-a", "client-b"}));
    EXPECT_TRUE(h.onlyAuthorized);
    EXPECT_FALSE(h.changed);
    EXPECT_EQ(h.interval, 600u);
    EXPECT_EQ(h.timeLimit, 0u);
    EXPECT_TRUE(h.addressSet);
    EXPECT_EQ(h.address, "");
    // Loaded unchanged: the start-up save leaves the file alone.
    EXPECT_EQ(inodeOf(file(kEncryptionStateFileName)), before);
    EXPECT_EQ(log.count("Generating"), 0) << log.text();
    // Both at-rest keys came back: what was sealed before opens again.
    std::string plain;
    ASSERT_TRUE(decryptAtRest(sealed, plain));
    EXPECT_EQ(plain, "a stored secret");
}

struct Refusal {
    const char* name;
    const char* file;        // the file the case damages
    const char* jqFilter;    // null: only the mode changes
    mode_t mode;
    const char* errorLine;   // the ERROR line that refuses the start
};

TEST_F(StateFiles, DamagedFilesRefuseTheStart) {
    // The valid UID has 24 hex digits, so the cases take 23, 25, and 24 with a final g. The
    // private key is removed together with the at-rest key because a file that lacks only the
    // private key is accepted: ServerWithoutEncryptionStillKeepsAnAtRestKeyAndNoEmptyPrivateKey
    // starts from one.
    const Refusal cases[] = {
        {"server state 0644", kServerStateFileName, nullptr, 0644,
         "Failed to load server state file: incorrect file permissions."},
        {"uid of 23 digits", kServerStateFileName, ".serverUID = \"0123456789abcdef0123456\"",
         0600, "Failed to load server state file."},
        {"uid of 25 digits", kServerStateFileName, ".serverUID = \"0123456789abcdef012345678\"",
         0600, "Failed to load server state file."},
        {"uid not hex", kServerStateFileName, ".serverUID = \"0123456789abcdef0123456g\"", 0600,
         "Failed to load server state file."},
        {"uid absent", kServerStateFileName, "del(.serverUID)", 0600,
         "Failed to load server state file."},
        {"encryption state 0644", kEncryptionStateFileName, nullptr, 0644,
         "Failed to load encryption state file: incorrect file permissions."},
        {"private key garbage", kEncryptionStateFileName, ".privateKey = \"AAAA\"", 0600,
         "Failed to load encryption state file."},
        {"no private key and no at-rest key", kEncryptionStateFileName,
         "del(.privateKey) | del(.atRestPrivateKey)", 0600,
         "Failed to load encryption state file."},
        {"at-rest key of 63 bytes", kEncryptionStateFileName,
         ".atRestPrivateKey = (.atRestPrivateKey | @base64d | .[0:63] | @base64)", 0600,
         "Failed to load encryption key."},
        {"at-rest key not base64", kEncryptionStateFileName, ".atRestPrivateKey = \"%%%%\"", 0600,
         "Failed to load encryption key."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir caseDir;
        {
            qvtest::LogCapture quiet;
            Holder h(caseDir.path());
            ASSERT_TRUE(start(h));
            newProcess();
        }
        const std::string path = caseDir.file(c.file);
        // With a null filter the content stays valid, so only the mode can be the reason for the
        // refusal.
        if (c.jqFilter)
            edit(path, c.jqFilter);
        // Has to follow edit(), which writes the file with mode 0600.
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);

        qvtest::LogCapture log;
        Holder h(caseDir.path());
        EXPECT_FALSE(start(h));
        const std::vector<std::string> errors = log.texts(w4::LogLevel_Error);
        ASSERT_FALSE(errors.empty()) << log.text();
        EXPECT_EQ(errors.back(), c.errorLine) << log.text();
        // A case that damages the server state fails after the encryption step has succeeded, so
        // the at-rest keys are in memory and have to go.
        newProcess();
    }
}

// On a first start a missing key file is simply made. Here the state already holds an at-rest key,
// and what was sealed needs both, so the start has to refuse.
TEST_F(StateFiles, MissingKeyFileRefusesAStateThatHoldsAnAtRestKey) {
    firstStart();
    ASSERT_EQ(::unlink(file(AT_REST_KEY_FILE_NAME).c_str()), 0);

    qvtest::LogCapture log;
    Holder h(dir.path());
    EXPECT_FALSE(start(h));
    const std::vector<std::string> errors = log.texts(w4::LogLevel_Error);
    ASSERT_EQ(errors.size(), 1u) << log.text();
    EXPECT_EQ(errors[0], "Cannot load the at-rest key file " + file(AT_REST_KEY_FILE_NAME) +
                             ": the file is missing, but the encryption state already holds an "
                             "at-rest key; the secrets sealed with both cannot be opened without "
                             "it. Restore the file.");
    EXPECT_FALSE(atRestKeysReady());
    EXPECT_NE(::access(file(AT_REST_KEY_FILE_NAME).c_str(), F_OK), 0) << "never made anew";
}

// Without encryption the server makes no key pair but still seals its stored secrets, so the
// at-rest key is made and saved. The second start finds a file with only that key, adds a pair and
// keeps the key.
TEST_F(StateFiles, ServerWithoutEncryptionStillKeepsAnAtRestKeyAndNoEmptyPrivateKey) {
    std::string atRestKey;
    std::string sealed;
    {
        qvtest::LogCapture log;
        Holder h(dir.path());
        EncryptionStartup startup;
        startup.encryptionAvailable = false;
        ASSERT_TRUE(start(h, startup)) << log.text();
        EXPECT_EQ(log.count("Generating public/private key pair..."), 0);
        EXPECT_TRUE(h.privateKey.empty());
        EXPECT_TRUE(atRestKeysReady());
        ASSERT_TRUE(encryptAtRest("secret", sealed));
        EXPECT_EQ(jq("has(\"privateKey\")", file(kEncryptionStateFileName)), "false");
        atRestKey = h.atRestKey;
        EXPECT_EQ(jq(".atRestPrivateKey", file(kEncryptionStateFileName)), atRestKey);
        newProcess();
    }
    // With encryption again: a new pair, the same at-rest keys.
    qvtest::LogCapture log;
    Holder h(dir.path());
    ASSERT_TRUE(start(h)) << log.text();
    EXPECT_EQ(log.count("Generating public/private key pair..."), 1);
    EXPECT_EQ(h.atRestKey, atRestKey);
    EXPECT_EQ(jq(".privateKey", file(kEncryptionStateFileName)), h.privateKey);
    std::string plain;
    ASSERT_TRUE(decryptAtRest(sealed, plain));
    EXPECT_EQ(plain, "secret");
}

// The saves return NotFound, yet the start succeeds: with nowhere to write, the keys and the UID
// live only in memory.
TEST_F(StateFiles, NoStateDirectoryWritesNothingButStillHasKeys) {
    Holder h("");
    qvtest::LogCapture log;
    ASSERT_TRUE(start(h)) << log.text();
    EXPECT_TRUE(atRestKeysReady());
    EXPECT_FALSE(h.privateKey.empty());
    EXPECT_EQ(log.count("Generating server UID..."), 1);
    // The holder's uid begins as zero bytes, so 24 zeros would mean that it was never filled.
    EXPECT_NE(formatServerUid(h.uid.data()), std::string(24, '0'));
    EXPECT_EQ(saveServerStateFile(h.server()), JsonFileResult_NotFound);
    EXPECT_EQ(saveEncryptionStateFile(h.encryption()), JsonFileResult_NotFound);
}

// Out-of-range values in the file are moved to the nearest bound with one warning, and the load
// goes on: 59 becomes 60 and 4294968 becomes 4294967.
TEST_F(StateFiles, GarbageCollectIntervalIsBoundedBeforeTheAlarm) {
    struct Case {
        const char* value;
        u32 interval;
        bool warned;
    };
    // Each bound is tried on both sides. 4294967 is the largest count of whole seconds whose
    // milliseconds fit in a u32: 4294967000 is below 4294967295, while 4294968000 is above it.
    const Case cases[] = {
        {"0", 60, true},      {"59", 60, true},           {"60", 60, false},
        {"600", 600, false},  {"4294967", 4294967, false}, {"4294968", 4294967, true},
        {"4294967295", 4294967, true},
    };
    firstStart();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        edit(file(kServerStateFileName),
             std::string(".garbageCollect = {\"intervalSeconds\": ") + c.value +
                 ", \"timeLimitSeconds\": 0}");
        qvtest::LogCapture log;
        Holder h(dir.path());
        ASSERT_EQ(loadServerStateFile(h.server()), JsonFileResult_Success) << log.text();
        EXPECT_EQ(h.interval, c.interval);
        // The lower bound is for the interval alone: a time limit of 0 passes without a warning.
        EXPECT_EQ(h.timeLimit, 0u);
        EXPECT_EQ(log.texts(w4::LogLevel_Warning).size(), c.warned ? 1u : 0u) << log.text();
        EXPECT_TRUE(log.texts(w4::LogLevel_Error).empty()) << log.text();
        newProcess();
    }
}

TEST_F(StateFiles, AbsentGarbageCollectMembersKeepTheirValues) {
    firstStart();
    edit(file(kServerStateFileName), ".garbageCollect = {\"timeLimitSeconds\": 5}");
    Holder h(dir.path());
    // Neither the default 3600 nor a value in the file, so 900 afterwards can only mean that the
    // load left the member alone.
    h.interval = 900;
    ASSERT_EQ(loadServerStateFile(h.server()), JsonFileResult_Success);
    EXPECT_EQ(h.interval, 900u);
    EXPECT_EQ(h.timeLimit, 5u);
}

// The API's reader keeps the declared bounds: there an interval below a minute is refused.
TEST(GarbageCollectSettings, ApiReaderRaisesBelowAMinute) {
    w4::JsonReader reader(true);
    ASSERT_TRUE(reader.parse("{\"intervalSeconds\": 0}"));
    APIManager::GarbageCollectSettings settings;
    qvtest::LogCapture log;
    // The file load raises the same 0 to 60 and warns; a caller of the API gets an error instead.
    EXPECT_THROW(readGarbageCollectSettings(reader.root(), settings), w4::JsonOutOfBoundsError);

    w4::JsonReader ok(true);
    ASSERT_TRUE(ok.parse("{\"intervalSeconds\": 60, \"timeLimitSeconds\": 7}"));
    readGarbageCollectSettings(ok.root(), settings);
    EXPECT_EQ(settings.intervalSeconds, 60u);
    EXPECT_EQ(settings.timeLimitSeconds, 7u);
    EXPECT_EQ(serverStateFileName(), boost::filesystem::path("server_state.json"));
    EXPECT_EQ(encryptionStateFileName(), boost::filesystem::path("encryption_state.json"));
}

// A secret put into the file by hand is accepted as it is; the save at the end of the start then
// writes it sealed.
TEST_F(StateFiles, SandboxSecretInPlainTextIsSealedByTheNextSave) {
    firstStart();
    edit(file(kServerStateFileName),
         ".sandboxMappings = {\"\": {\"cloud\": {\"type\": \"S3\", \"bucketName\": \"b\", "
         "\"region\": \"r\", \"accessKeyId\": \"id\", \"secretKey\": \"plain-secret\"}}}");
    Holder h(dir.path());
    ASSERT_TRUE(start(h));
    SandboxMappings::Table table;
    SandboxMappings::copy(table, true);
    ASSERT_EQ(table.count(""), 1u);
    ASSERT_EQ(table[""].roots.count("cloud"), 1u);
    EXPECT_EQ(table[""].roots["cloud"].s3.secretKey, "plain-secret");
    const std::string stored =
        jq(".sandboxMappings[\"\"].cloud.secretKey", file(kServerStateFileName));
    EXPECT_NE(stored, "plain-secret");
    std::string plain;
    ASSERT_TRUE(decryptAtRest(stored, plain));
    EXPECT_EQ(plain, "plain-secret");

    newProcess();
    Holder again(dir.path());
    ASSERT_TRUE(start(again));
    table.clear();
    SandboxMappings::copy(table, true);
    EXPECT_EQ(table[""].roots["cloud"].s3.secretKey, "plain-secret");
}

// The first balancer saves, the second loads that record as a restarted server would, and the
// third has locked limits and has to ignore the record and then drop it.
TEST_F(StateFiles, BandwidthLimitsOnlyWhenChangedAndNotFixed) {
    firstStart();
    w4::Mutex senderMutex;
    w4::Mutex receiverMutex;
    // The balancers are given pointers to the two mutexes, which are declared first so that they
    // are destroyed last.
    RateBalancer balancer({}, &senderMutex, &receiverMutex);
    std::string message;
    ASSERT_TRUE(balancer.setLimits(BandwidthLimits{}, {}, &message)) << message;

    Holder h(dir.path());
    h.balancer = &balancer;
    ASSERT_EQ(saveServerStateFile(h.server()), JsonFileResult_Success);
    EXPECT_EQ(jq("has(\"bandwidthLimits\")", file(kServerStateFileName)), "false");

    BandwidthLimits limits;
    limits.outgoingRateLimited = true;
    limits.outgoingRateLimit = 125000.0f;
    limits.borrowOutgoing = true;
    ASSERT_TRUE(balancer.setLimits(limits, {}, &message)) << message;
    ASSERT_EQ(saveServerStateFile(h.server()), JsonFileResult_Success);
    EXPECT_EQ(jq(".bandwidthLimits.outgoingRateLimit", file(kServerStateFileName)), "125000");

    // A restart installs the saved record; the default record goes back in when it is absent.
    RateBalancer restarted({}, &senderMutex, &receiverMutex);
    Holder again(dir.path());
    again.balancer = &restarted;
    ASSERT_EQ(loadServerStateFile(again.server()), JsonFileResult_Success);
    EXPECT_EQ(restarted.installed().limits, limits);

    // Limits fixed by the options: the file's record is ignored and never written.
    RateBalancer fixed({}, &senderMutex, &receiverMutex);
    BandwidthLimits fromOptions;
    fromOptions.incomingRateLimited = {true};
    fromOptions.incomingRateLimit = {250000.0f};
    ASSERT_TRUE(fixed.setLimits(fromOptions, {}, &message)) << message;
    // From here on the limits are fixed. The file still holds the 125000 record of the save above.
    fixed.lock();
    Holder locked(dir.path());
    locked.balancer = &fixed;
    qvtest::LogCapture log;
    ASSERT_EQ(loadServerStateFile(locked.server()), JsonFileResult_Success);
    EXPECT_EQ(fixed.installed().limits, fromOptions);
    EXPECT_TRUE(log.texts(w4::LogLevel_Error).empty()) << "not even tried: " << log.text();
    ASSERT_EQ(saveServerStateFile(locked.server()), JsonFileResult_Success);
    EXPECT_EQ(jq("has(\"bandwidthLimits\")", file(kServerStateFileName)), "false");
}

// A name clash is an ERROR line but not a refusal: the entry of the file is skipped, the rest is
// loaded, and the next save no longer writes it.
TEST_F(StateFiles, LaunchRootWinsOverTheFilesRootOfTheSameName) {
    qvtest::TempDir launch;
    qvtest::TempDir other;
    qvtest::TempDir extra;
    firstStart();
    edit(file(kServerStateFileName), ".sandboxMappings = {\"\": {\"\": \"" + other.path() +
                                         "\", \"extra\": \"" + extra.path() + "\"}}");
    // Has to come after firstStart(), which clears the table, and before start(), so that the name
    // is taken when the file is read.
    SandboxMappings::setDefault(launch.path());
    qvtest::LogCapture log;
    Holder h(dir.path());
    ASSERT_TRUE(start(h)) << log.text();
    EXPECT_EQ(log.texts(w4::LogLevel_Error),
              std::vector<std::string>{"Loading server state: ignoring sandbox mapping \"\" for "
                                       "system user since a mapping already exists."});
    SandboxMappings::Table table;
    SandboxMappings::copy(table, false);
    ASSERT_EQ(table[""].roots.size(), 2u);
    EXPECT_EQ(table[""].roots[""].path, launch.path());
    EXPECT_EQ(table[""].roots["extra"].path, extra.path());
    // The launch root stays out of the file; the added one is kept.
    EXPECT_EQ(jq(".sandboxMappings[\"\"] | keys | join(\",\")", file(kServerStateFileName)),
              "extra");
}

// Unlike a name that is already taken, a name with a space in it fails the load and with it the
// start.
TEST_F(StateFiles, RefusedSandboxRootNameStopsTheLoad) {
    qvtest::TempDir root;
    firstStart();
    edit(file(kServerStateFileName),
         ".sandboxMappings = {\"\": {\"bad name\": \"" + root.path() + "\"}}");
    qvtest::LogCapture log;
    Holder h(dir.path());
    EXPECT_FALSE(start(h));
    const std::vector<std::string> errors = log.texts(w4::LogLevel_Error);
    ASSERT_FALSE(errors.empty()) << log.text();
    EXPECT_EQ(errors.back(), "Failed to load server state file.") << log.text();
}

// The process's own account and group stand in for wranglers: they resolve on every host.
TEST_F(StateFiles, WranglersAreSavedByNameAndAddedBackOnLoad) {
    const passwd* pw = ::getpwuid(::geteuid());
    const group* gr = ::getgrgid(::getegid());
    ASSERT_TRUE(pw && gr);
    // Copied at once, because getpwuid() and getgrgid() return static storage that later calls may
    // overwrite.
    const std::string user = pw->pw_name;
    const std::string groupName = gr->gr_name;
    firstStart();
    Holder h(dir.path());
    ASSERT_EQ(saveServerStateFile(h.server()), JsonFileResult_Success);
    EXPECT_EQ(jq("has(\"wranglerUsers\") or has(\"wranglerGroups\")", file(kServerStateFileName)),
              "false");

    ASSERT_TRUE(Wranglers::addUser(user).success);
    ASSERT_TRUE(Wranglers::addGroup(groupName).success);
    ASSERT_EQ(saveServerStateFile(h.server()), JsonFileResult_Success);
    EXPECT_EQ(jq(".wranglerUsers | join(\",\")", file(kServerStateFileName)), user);
    EXPECT_EQ(jq(".wranglerGroups | join(\",\")", file(kServerStateFileName)), groupName);

    // An account that does not resolve is dropped on load without an ERROR line, and the load
    // still succeeds.
    edit(file(kServerStateFileName), ".wranglerUsers += [\"qv-no-such-account-7\"]");
    // Clears the wranglers added above, so that the lists checked below come from the file.
    newProcess();
    qvtest::LogCapture log;
    Holder again(dir.path());
    ASSERT_EQ(loadServerStateFile(again.server()), JsonFileResult_Success);
    EXPECT_TRUE(log.texts(w4::LogLevel_Error).empty()) << log.text();
    const Wranglers::Lists lists = Wranglers::snapshot();
    ASSERT_EQ(lists.users.size(), 1u);
    EXPECT_EQ(lists.users.begin()->second.names, std::set<std::string>{user});
    ASSERT_EQ(lists.groups.size(), 1u);
    EXPECT_EQ(lists.groups.begin()->second.names, std::set<std::string>{groupName});
}

} // namespace
} // namespace vq
