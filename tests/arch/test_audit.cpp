/*
 * Checks the text that the audit functions write, the escaping of outside text in it and the
 * conditions under which nothing is written. AuditLog points the log writer at a temporary file
 * for the length of a test. A test makes its audit calls first and then calls records(), which
 * stops the writer so that queued lines are in the file before it is read. The writer and the log
 * configuration are global to the process, so AuditLog also puts the configuration back at the
 * end.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <sstream>

#include "arch/audit.h"
#include "arch/log.h"
#include "arch/logwriter.h"
#include "support/testsupport.h"

namespace {

using namespace w4;

// Runs the log writer on a file; records() stops it and gives the record texts with their
// prefixes checked and removed.
class AuditLog {
public:
    explicit AuditLog(u32 mask = LogLevel_Audit | LogLevel_Info) : mSaved(sLogConfig) {
        mPath = mDir.file("audit.log");
        // Only the mask differs from the saved configuration; the other settings carry over.
        LogConfig config = mSaved;
        config.levelMask = mask;
        setLogConfig(config);
        FILE* out = std::fopen(mPath.c_str(), "w");
        // The stream is handed to the writer and is not closed here.
        LogWriter::start(out);
    }
    // records() may have stopped the writer already, so shutdown() has to bear a second call. It
    // comes before the configuration is restored, so no line is written under mixed settings.
    ~AuditLog() {
        LogWriter::shutdown();
        setLogConfig(mSaved);
    }
    std::vector<std::string> records(const std::string& context = "") {
        LogWriter::shutdown();
        std::vector<std::string> out;
        std::istringstream text(qvtest::readFile(mPath));
        const std::regex prefix(R"(\d\d-\d\d-\d\d \d\d:\d\d:\d\d - AUDIT: )");
        std::string line;
        while (std::getline(text, line)) {
            std::smatch m;
            // The position check demands the prefix at the very start of the line; the search
            // alone would accept it anywhere. Without a match the length is 0 and the whole line
            // is kept, so the comparison in the test shows it.
            EXPECT_TRUE(std::regex_search(line, m, prefix) && m.position(0) == 0) << line;
            std::string rest = line.substr(m.length(0));
            if (!context.empty()) {
                // The thread context stands between the prefix and the record, followed by one
                // space, which is cut off with it.
                EXPECT_EQ(0u, rest.find(context + " ")) << rest;
                rest = rest.substr(context.size() + 1);
            }
            out.push_back(rest);
        }
        return out;
    }
    // The file with its prefixes, for searches over everything. It is complete only once the
    // writer has stopped, so call it after records().
    std::string raw() { return qvtest::readFile(mPath); }

private:
    qvtest::TempDir mDir;
    std::string mPath;
    LogConfig mSaved;
};

// The fixed SID lets the expected texts spell out the whole actor.
AuditUser plainUser(const std::string& name) {
    AuditUser u;
    u.present = true;
    u.name = name;
    u.sid = "S-1-22-1-1000";
    return u;
}

AuditUser tokenUser(const std::string& name, const std::string& token) {
    AuditUser u = plainUser(name);
    u.isToken = true;
    // Only the short identifier is kept, so a formatter that gets this user cannot print the token
    // itself.
    u.tokenId = tokenIdentifier(token);
    return u;
}

// Builds the expected stamp in the local time zone, so that the test holds whatever zone the
// machine is set to.
std::string localStamp(i64 seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[64];
    std::strftime(buf, sizeof buf, "%m-%d-%y %H:%M:%S", &local);
    return buf;
}

TEST(AuditEscape, ControlBytesAndBackslashAsATable) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Bytes below 0x20 and the byte 0x7F become \x and two upper-case hex digits, and a backslash
    // is doubled. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable. The NUL case
    // passes its length, because a plain literal would end at the NUL.
    const Case cases[] = {
        {"plain name", "plain name"},
        {"a\nb", "a\\x0Ab"},
        {"\r\n", "\\x0D\\x0A"},
        {"tab\there", "tab\\x09here"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1f\x7f", "\\x1F\\x7F"},
        {"back\\slash", "back\\\\slash"},
        {"\\x0A", "\\\\x0A"},   // an escape typed by a client stays distinguishable
        {"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"},   // other bytes as they are
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.out, auditEscape(c.in));
    }
}

TEST(AuditFormat, ActorTokenParametersAndFileLists) {
    EXPECT_EQ("[<no user>]", formatAuditActor(AuditUser()));
    EXPECT_EQ("[alice(S-1-22-1-1000)]", formatAuditActor(plainUser("alice")));
    EXPECT_EQ("[ba7816bf8f01 -> bob(S-1-22-1-1000)]", formatAuditActor(tokenUser("bob", "abc")));
    // The actor's name is escaped too, so the one backslash of the domain name appears as two in
    // the record.
    EXPECT_EQ("[DOMAIN\\\\carol(S-1-22-1-1000)]", formatAuditActor(plainUser("DOMAIN\\carol")));

    AuditTokenParameters token;
    token.path = "/share/x";
    EXPECT_EQ("(/share/x)", formatTokenAuditParameters(token));
    token.limit = 5;
    token.hasExpiry = true;
    // One microsecond short of the next second: the stamp must cut the fraction off and not round
    // it up.
    token.expiryMicros = 1700000000999999;
    token.hasPassword = true;
    EXPECT_EQ("(/share/x, limit=5, expiry='" + localStamp(1700000000) + "', password)",
              formatTokenAuditParameters(token));

    AuditFileList list;
    EXPECT_EQ("", formatAuditFileList(list));
    list.present = true;
    list.totalSize = 30;
    list.firstList = {{"/a", 10}, {"/b\n", 15}};
    list.secondList = {{"/c", 5}};
    // Being present is not enough: the list is left out as long as state is 0.
    EXPECT_EQ("", formatAuditFileList(list));   // state word 0
    list.state = 2;
    // Both lists end up in one bracket, the first before the second, with the paths escaped.
    EXPECT_EQ("size: 30 bytes; [['/a',10], ['/b\\x0A',15], ['/c',5]]", formatAuditFileList(list));
}

TEST(TokenIdentifier, FirstTwelveHexDigitsOfSha256) {
    EXPECT_EQ("ba7816bf8f01", tokenIdentifier("abc"));
    EXPECT_EQ("e3b0c44298fc", tokenIdentifier(""));
    EXPECT_EQ(TOKEN_IDENTIFIER_LENGTH, tokenIdentifier("another token").size());
}

// The expected records stand in the order of the calls, so a new call needs its line at the same
// place in the list.
TEST(AuditRecords, EveryFormatterWritesItsRecord) {
    AuditLog log;
    const AuditUser alice = plainUser("alice");
    const AuditUser bob = tokenUser("bob", "shared-token-text");
    const std::string bobId = tokenIdentifier("shared-token-text");

    auditAuthentication(alice);
    auditAuthentication(bob);
    // The flag chooses between "succeeded" and "failed", and the last argument is added as the
    // reason in both cases.
    auditNetworkShareAccess("alice", {"//srv/share", "svc"}, true, "mounted");
    auditNetworkShareAccess("alice", {"//srv/share", "svc"}, false, "no mount");
    auditSetSandboxMapping(alice, {"dave", {{"home", "/home/dave"}, {"s3", "s3://bucket/p"}}});
    auditSetSandboxMapping(alice, {"erin", {}});
    auditDeleteSandboxMapping(alice, "dave");
    // The flag gives the suffix: true is written as [group], false as [user].
    auditAddWrangler(alice, "ops", true);
    auditDeleteWrangler(alice, "frank", false);
    AuditTokenParameters params;
    params.path = "/data";
    AuditFileList files;
    files.present = true;
    files.state = 1;
    files.totalSize = 3;
    files.firstList = {{"/data/a", 1}, {"/data/b", 2}};
    auditCreateSharedToken(alice, params, files);
    // With no file list the record still ends in the space that would come before it, and the
    // expected text keeps that space.
    auditCreateSharedToken(alice, params, AuditFileList());
    params.hasPassword = true;
    auditCreateAPIToken(bob, params);
    // The call takes the full token text but the record shows only its identifier, the same one
    // that stands for bob's token above.
    auditDeleteSharedToken(alice, "shared-token-text");
    auditSendTransferCreated(alice, "T42", files);
    auditSendTransferFailed("peer gone");
    AuditReceivedManifest manifest;
    manifest.user = alice;
    manifest.totalSize = 7;
    manifest.files = {{"/in/f", 7}};
    // Empty files and directories follow the sized files in the same bracket, as bare paths
    // without a size.
    manifest.emptyFiles = {"/in/e"};
    manifest.emptyDirectories = {"/in/d"};
    auditReceiveTransferStarted(manifest);
    auditReceiveTransferFailed("disk full");
    auditSuccess("setSandboxMapping", alice);
    auditFailure("auth token", AuditUser());

    const std::vector<std::string> expected = {
        "[alice(S-1-22-1-1000)] auth",
        "[" + bobId + " -> bob(S-1-22-1-1000)] auth token",
        "[alice] given access to network share [//srv/share] as user [svc] succeeded: mounted",
        "[alice] given access to network share [//srv/share] as user [svc] failed: no mount",
        "[alice(S-1-22-1-1000)] setSandboxMapping ('dave', {'home':'/home/dave', "
        "'s3':'s3://bucket/p'})",
        "[alice(S-1-22-1-1000)] setSandboxMapping ('erin', {})",
        "[alice(S-1-22-1-1000)] deleteSandboxMapping ('dave')",
        "[alice(S-1-22-1-1000)] addWrangler ('ops') [group]",
        "[alice(S-1-22-1-1000)] deleteWrangler ('frank') [user]",
        "[alice(S-1-22-1-1000)] createSharedToken (/data) size: 3 bytes; [['/data/a',1], "
        "['/data/b',2]]",
        "[alice(S-1-22-1-1000)] createSharedToken (/data) ",
        "[" + bobId + " -> bob(S-1-22-1-1000)] createAPIToken (/data, password)",
        "[alice(S-1-22-1-1000)] deleteSharedToken (" + bobId + ")",
        "[alice(S-1-22-1-1000)] send transfer created (T42) size: 3 bytes; [['/data/a',1], "
        "['/data/b',2]]",
        "send transfer failed: peer gone",
        "[alice(S-1-22-1-1000)] recv transfer started; size: 7 bytes; [['/in/f',7], '/in/e', "
        "'/in/d']",
        "recv transfer failed: disk full",
        "[alice(S-1-22-1-1000)] setSandboxMapping successful",
        "[<no user>] auth token fail",
    };
    EXPECT_EQ(expected, log.records());
    // No record may hold the token's own text, whichever call it was passed to.
    EXPECT_EQ(std::string::npos, log.raw().find("shared-token-text"));
}

TEST(AuditRecords, OutsideTextCannotForgeALine) {
    AuditLog log;
    // Written raw, the part after the line break would look like a genuine record of root, prefix
    // included, and even records() would take it for one.
    const std::string forged = "eve\n01-01-24 00:00:00 - AUDIT: [root(S-1-22-1-0)] auth";
    auditAuthentication(plainUser(forged));
    // Every text field carries a control byte; the ESC sequence would clear the screen of a
    // terminal that shows the log.
    auditNetworkShareAccess("x\r", {"p\n", "u\x1b[2J"}, false, "m\nn");
    auditSendTransferCreated(plainUser("a"), "id\n", AuditFileList());
    auditReceiveTransferFailed("from peer: \x7f\\");
    EXPECT_EQ((std::vector<std::string>{
                  "[eve\\x0A01-01-24 00:00:00 - AUDIT: [root(S-1-22-1-0)] auth(S-1-22-1-1000)] "
                  "auth",
                  "[x\\x0D] given access to network share [p\\x0A] as user [u\\x1B[2J] failed: "
                  "m\\x0An",
                  "[a(S-1-22-1-1000)] send transfer created (id\\x0A) ",
                  "recv transfer failed: from peer: \\x7F\\\\",
              }),
              log.records());
}

TEST(AuditRecords, CarryTheThreadContextInThePrefix) {
    AuditLog log;
    {
        ScopedLogContext context(std::string("[3] 127.0.0.1 [alice]"));
        // The scope has closed before records() stops the writer, so the line has to carry the
        // context that held when the call was made.
        auditSuccess("wrangler", plainUser("alice"));
    }
    EXPECT_EQ(std::vector<std::string>{"[alice(S-1-22-1-1000)] wrangler successful"},
              log.records("[3] 127.0.0.1 [alice]"));
}

TEST(AuditRecords, NothingWithoutTheAuditBitOrAWriter) {
    {
        // The block ends this AuditLog, and with it the writer and the changed mask, before the
        // second half begins.
        AuditLog log(LogLevel_Info | LogLevel_Error);   // verbosity 3 and below
        EXPECT_FALSE(isAuditEnabled());
        auditAuthentication(plainUser("alice"));
        auditFailure("auth", AuditUser());
        EXPECT_TRUE(log.records().empty());
    }
    // Now the other way round: the audit bit is set but no writer runs.
    LogWriter::shutdown();
    LogConfig saved = sLogConfig;
    sLogConfig.levelMask = LogLevel_Audit;
    EXPECT_FALSE(isAuditEnabled());
    auditAuthentication(plainUser("alice"));   // goes nowhere, and nothing breaks
    // Put back by hand, since no AuditLog guards this half.
    sLogConfig = saved;
}

} // namespace
