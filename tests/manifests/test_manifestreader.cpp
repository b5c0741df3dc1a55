// The manifest reader: one table with a row per message (each a small change of one good
// manifest), the accepted edge cases, logon and staging, and path resolution on POSIX paths
// with real sandboxed users whose roots are directories of a temporary tree.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "server/manifests/manifest.h"
#include "server/users/superusers.h"
#include "support/testsupport.h"
#include "support/users/testusers.h"

namespace fs = boost::filesystem;

namespace vq {
namespace {

// Thirty-two lower-case hex digits. The table shows the limits: the same digits in capitals, a
// value starting with "../" and this id with one more "0" are each answered with "Invalid transfer
// id."
const std::string kId = "0123456789abcdef20000000000000a7";
// 44 characters: 26 capitals, 16 small letters, "_" and "+". The row with a bad character drops
// the first one and appends "/", which keeps the length at 44, so the character alone is what gets
// refused there.
const std::string kCleanupToken = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop_+";
// Shared by the rows where "s" ends outside the last file, where positions run past 64 bits and
// where there is data but no file to hold it. Their labels tell them apart in a failed run.
const std::string kSizeMismatch =
    "Invalid manifest: file sizes do not match the total manifest size.";
// The reader appends the path at which it stopped. With a missing registry root that is the user's
// directory, <root>/<user>, while an area already in use is named in full and followed by ":
// already in use."
const std::string kStagingFailed = "Failed to create receiver staging directory: ";

// Adds the quotes only and escapes nothing, so text with a quote, backslash or control character
// must already be written as JSON escapes.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// A manifest as member texts (raw JSON values); a row replaces or removes members.
using Members = std::map<std::string, std::string>;
using Edits = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Two files (10 and 20 bytes), an empty file and an empty directory under "/out": 4 entries.
Members goodManifest() {
    // The numbers depend on each other. "fs" puts a.bin at 0 and b.bin at 10, so "s" must be 30 to
    // reach the end, and "ff" and "fi" need an element for each of the 4 entries. A row that
    // changes the number of entries has to adjust these lists too, or a different check answers
    // first.
    return {
        {"v", "3"},          {"g", "40"},
        {"id", quoted(kId)}, {"u", quoted("someone")},
        {"p", quoted("proc-pw")}, {"k", quoted("")},
        {"t", "0"},          {"i", "0"},
        {"ss", "1"},         {"s", "30"},
        {"o", "0"},          {"fs", "[10, 20]"},
        {"mt", "[1, 2]"},    {"ff", "[0, 0, 0, 0]"},
        {"fi", "[0, 1, 2, 3]"}, {"ud", "{}"},
        {"ct", quoted(kCleanupToken)}, {"fp", "[\"a.bin\", \"b.bin\"]"},
        {"r", quoted("/out")}, {"ef", "[\"e\"]"},
        {"eft", "[5]"},      {"ed", "[\"d\"]"},
        {"ow", "3"},         {"fr", "0"},
        {"pf", "0"},
    };
}

// Builds the JSON text from a copy of the members, so one row's edits cannot reach the next. A set
// value replaces or adds a member and nullopt removes it. Values go in raw, which lets a row break
// the syntax: {"v", "3, \"v\": 3"} writes the key "v" twice.
std::string compose(Members members, const Edits& edits) {
    for (const auto& [key, value] : edits) {
        // Tests whether the optional is set, not whether its text is empty.
        if (value)
            members[key] = *value;
        else
            members.erase(key);
    }
    // The text starts as "{", so a size above 1 means that a member has been written and a comma
    // is due. Members come out in key order because the map is sorted, which puts "v" last: the
    // value "3," therefore leaves a trailing comma before the closing brace.
    std::string text = "{";
    for (const auto& [key, value] : members)
        text += (text.size() > 1 ? ", " : "") + quoted(key) + ": " + value;
    return text + "}";
}

// <tmp>/home      the sandbox root of the attached user and of token users
// <tmp>/staging   the staging registry's root
class ManifestReaderTest : public testusers::UserStateTest {
protected:
    // Attached is the fixture's sandboxed user. NoUser leaves the manifest without one, so a user
    // can only come from the logon or the token check. NotLoggedOn is a named user that nobody has
    // authenticated.
    enum Who { Attached, NoUser, NotLoggedOn, S3User };
    // NoRegistry passes a null registry to the reader, and MissingRoot passes a registry whose
    // root directory is never created.
    enum Staging { NoRegistry, Registry, MissingRoot };

    // The defaults describe a sandboxed parse by the attached user that ends in Result_Invalid.
    // The table initialises rows by position, so a new field belongs at the end, otherwise the
    // existing rows shift their values.
    struct Row {
        const char* label;
        Edits edits;
        u32 flags = Manifest::ParseFlags_Sandbox;
        Who who = Attached;
        bool tokenHook = false;
        Staging staging = NoRegistry;
        Manifest::Result code = Manifest::Result_Invalid;
        std::string message;
        // Set for a failure that can only appear when the reader really switches to another
        // account. Such a row is skipped when the server is not elevated.
        bool needsElevation = false;
    };

    // The directories are made before the user and the registry that name them. "missing" is
    // deliberately not created, since the row for a missing staging root depends on its absence.
    void SetUp() override {
        UserStateTest::SetUp();
        // Canonical, because the tests compare whole resolved paths as text. If the temporary
        // directory were reached through a symbolic link, the reader's results could differ from
        // the expected ones in their prefix alone.
        base = fs::canonical(mTmp.path());
        home = base / "home";
        fs::create_directories(home);
        fs::create_directories(base / "staging");
        user = sandboxedUser(home);
        // The staging registry keeps each user's areas under a directory of this name, so expected
        // staging paths and registry keys are built from it.
        processName = user->getUserName();
        registry = std::make_unique<ReceiverStaging>(base / "staging");
        missingRegistry = std::make_unique<ReceiverStaging>(base / "missing");
    }
    // Returns the thread to the server's own account before the base class tears down. The parse
    // helper reverts after its own call, but the path test calls resolveDestination directly and
    // has no revert of its own.
    void TearDown() override {
        (void)revertThreadImpersonation();
        UserStateTest::TearDown();
    }

    static User::Ptr sandboxedUser(const fs::path& root) {
        return testusers::processUser(root.string());
    }
    static User::Ptr s3User() { return testusers::s3User(); }

    // Runs one parse from a known state: it clears the manifest, attaches the chosen user, builds
    // the two checks and picks the registry. The order matters, because clearing after setUser
    // would drop the user again. Returns the reader's result, while the message stays in
    // m.error().
    Manifest::Result parse(Manifest& m, const std::string& text, u32 flags, Who who,
                           bool tokenHook, Staging staging) {
        // Needed when a test reuses one manifest: NoUser sets nothing below and relies on this to
        // remove the user of the previous parse. It also releases a staging area that the manifest
        // still holds.
        m.clear();
        if (who == Attached)
            m.setUser(user);
        else if (who == NotLoggedOn)
            m.setUser(User::makeNamedUser("qv-no-such-user"));
        else if (who == S3User)
            m.setUser(s3User());
        // Accepts one password for every user name. It is consulted only when the flags ask for a
        // logon: the credentials test parses an empty password with plain sandbox flags and still
        // gets Result_Ok.
        auto credentials = [](const std::string&, const std::string& password) {
            return password == "proc-pw";
        };
        // Left empty without tokenHook. The reader then does not take a token as a replacement for
        // the user name, so a manifest with "k" but no "u" fails with "Failed to retrieve user
        // name."
        Manifest::TokenCheck tokens;
        if (tokenHook) {
            // Stands in for the server's token check. Any token but the two known ones is refused
            // before data is touched. For a known one it hands over a new user confined to home
            // and the session "sess", the only staging area name that user may then use.
            tokens = [this](const std::string& token, const std::string&,
                            Manifest::TokenData* data) {
                if (token != "TOK" && token != "TOK-ON")
                    return false;
                RootPath confined;
                confined.path = home.string();
                data->user = User::makeProcessUser(confined);
                data->session = "sess";
                // "TOK-ON": the check logs its user on itself, so the reader's logon is refused.
                if (token == "TOK-ON") {
                    // An EXPECT and not an ASSERT, since a fatal assertion returns without a value
                    // and this lambda has to return bool.
                    EXPECT_TRUE(data->user->authenticate(""));
                }
                return true;
            };
        }
        // A null pointer is the case without a staging manager, which the reader reports only when
        // the manifest names an area and the flags allow staging.
        ReceiverStaging* reg = staging == Registry      ? registry.get()
                               : staging == MissingRoot ? missingRegistry.get()
                                                        : nullptr;
        // The result is kept in a variable so that the thread can be reverted before returning.
        // The caller's own checks, such as looking for the staging directory on disk, then run
        // under the server's account.
        Manifest::Result r = m.parse(text, flags, credentials, tokens, reg);
        (void)revertThreadImpersonation();
        return r;
    }

    // The good manifest with `edits`, parsed sandboxed by the attached user with no hooks.
    Manifest::Result parseSandboxed(Manifest& m, const Edits& edits) {
        return parse(m, compose(goodManifest(), edits), Manifest::ParseFlags_Sandbox, Attached,
                     false, NoRegistry);
    }

    // Declared first and so destroyed last, after the registries whose roots lie inside this
    // directory.
    qvtest::TempDir mTmp;
    fs::path base, home;
    User::Ptr user;
    std::string processName;
    // New for each test, because an area name stays refused within a registry even after its
    // manifest has released it. Tests sharing one registry would depend on the order they run in.
    std::unique_ptr<ReceiverStaging> registry;
    std::unique_ptr<ReceiverStaging> missingRegistry;
};

// Checks the code and the complete message for each row, so a change in wording or in the order of
// the checks shows up here. Where one edit would trip a neighbouring check, the row carries
// further edits to get past it, such as the shortened "ff" and "fi" when the file list is emptied.
TEST_F(ManifestReaderTest, EveryMessageFromOneChange) {
    const u32 sandbox = Manifest::ParseFlags_Sandbox;
    // Adds the password and token checks. Rows with plain sandbox flags get by without a logon,
    // and the user attached beforehand resolves their paths.
    const u32 logon = sandbox | Manifest::ParseFlags_Authenticate |
                      Manifest::ParseFlags_UseCredentials;
    // The reader looks at "st" only with the staging flag, so the rows about staging areas need
    // this set.
    const u32 staging = logon | Manifest::ParseFlags_AllowStaging;
    // The largest 64-bit value, 2^64 - 1, used to push positions over the edge. With sizes
    // [tooBig, tooBig] and offset 1 the second file starts at 2^64 - 2, inside the range, but its
    // end does not fit. With [tooBig, 2] the end would be 2^64 + 1, which is refused even for a
    // completion manifest, whose "s" is otherwise not compared with the files.
    const std::string tooBig = "18446744073709551615";
    // Size rows use files at 0 and 10 that end at 30, and "s" must end inside the last file: 10
    // gives b.bin no byte and 31 runs past it, so both fail. The size 1099511627521 lies within
    // its files, which end at 1099511627531, so the range check alone would accept it. Rows with
    // "g" 56 add 16 to the usual 40 and are the completion cases.
    const std::vector<Row> rows = {
        {"syntax", {{"v", "3,"}}, sandbox, Attached, false, NoRegistry,
         Manifest::Result_Invalid, "Failed to load manifest."},
        {"repeated key", {{"v", "3, \"v\": 3"}}, sandbox, Attached, false, NoRegistry,
         Manifest::Result_Invalid, "Failed to parse manifest: Mapping already contains key \"v\"."},
        {"version as text", {{"v", "\"3\""}}, sandbox, Attached, false, NoRegistry,
         Manifest::Result_Invalid,
         "Failed to parse manifest: Failed to parse key: \"v\": Failed to store value: "
         "unexpected String type."},
        {"negative version", {{"v", "-3"}}, sandbox, Attached, false, NoRegistry,
         Manifest::Result_Invalid, "Failed to parse manifest: Failed to store value: value out of range."},
        {"no version", {{"v", std::nullopt}}, sandbox, Attached, false, NoRegistry,
         Manifest::Result_Invalid, "Failed to retrieve version."},
        {"version 2", {{"v", "2"}}, sandbox, Attached, false, NoRegistry,
         Manifest::Result_UnsupportedVersion, "Unknown manifest version."},
        {"type 2", {{"t", "2"}}, sandbox, Attached, false, NoRegistry, Manifest::Result_Invalid,
         "Unknown manifest type."},
        {"no flags", {{"g", std::nullopt}}, sandbox, Attached, false, NoRegistry,
         Manifest::Result_Invalid, "Failed to retrieve flags."},
        {"no id", {{"id", std::nullopt}}, sandbox, Attached, false, NoRegistry,
         Manifest::Result_Invalid, "Failed to retrieve transfer id."},
        {"id in capitals", {{"id", quoted("0123456789ABCDEF20000000000000A7")}}, sandbox,
         Attached, false, NoRegistry, Manifest::Result_Invalid, "Invalid transfer id."},
        {"id climbing", {{"id", quoted("../456789abcdef20000000000000a7")}}, sandbox, Attached,
         false, NoRegistry, Manifest::Result_Invalid, "Invalid transfer id."},
        {"id too long", {{"id", quoted(kId + "0")}}, sandbox, Attached, false, NoRegistry,
         Manifest::Result_Invalid, "Invalid transfer id."},
        {"no user name", {{"u", std::nullopt}}, sandbox, Attached, false, NoRegistry,
         Manifest::Result_Invalid, "Failed to retrieve user name."},
        {"token without a token check", {{"u", std::nullopt}, {"k", quoted("TOK")}}, sandbox,
         Attached, false, NoRegistry, Manifest::Result_Invalid, "Failed to retrieve user name."},
        {"no password", {{"p", std::nullopt}}, sandbox, Attached, false, NoRegistry,
         Manifest::Result_Invalid, "Failed to retrieve user password."},
        {"RPC with a token", {{"t", "1"}, {"k", quoted("TOK")}}, logon, NoUser, true,
         NoRegistry, Manifest::Result_Invalid, "Transfer does not support auth tokens."},
        {"password refused", {{"p", quoted("wrong")}}, logon, NoUser, false, NoRegistry,
         Manifest::Result_AuthFailed, "Auth failed."},
        {"token refused", {{"k", quoted("BAD")}}, logon, Attached, true, NoRegistry,
         Manifest::Result_AuthFailed, "Auth failed."},
        {"clean-up token short", {{"ct", quoted("abc")}}, sandbox, Attached, false, NoRegistry,
         Manifest::Result_Invalid, "Invalid clean-up token."},
        {"clean-up token character", {{"ct", quoted(kCleanupToken.substr(1) + "/")}}, sandbox,
         Attached, false, NoRegistry, Manifest::Result_Invalid, "Invalid clean-up token."},
        {"staging name climbing", {{"st", quoted("..")}}, staging, NoUser, false, Registry,
         Manifest::Result_PathError, "Invalid staging area name."},
        {"staging name with a slash", {{"st", quoted("a/b")}}, staging, NoUser, false, Registry,
         Manifest::Result_PathError, "Invalid staging area name."},
        {"staging without a registry", {{"st", quoted("area")}}, staging, NoUser, false,
         NoRegistry, Manifest::Result_PathError,
         "Failed to create staging area. No staging manager provided."},
        {"staging of another session", {{"st", quoted("other")}, {"k", quoted("TOK")}}, staging,
         NoUser, true, Registry, Manifest::Result_PathError,
         "Token authenticated user does not have write permissions to staging area."},
        {"another session, user logged on by the check",
         {{"st", quoted("other")}, {"k", quoted("TOK-ON")}}, staging, NoUser, true, Registry,
         Manifest::Result_PathError,
         "Token authenticated user does not have write permissions to staging area."},
        {"staging root missing", {{"st", quoted("area")}}, staging, NoUser, false, MissingRoot,
         Manifest::Result_PathError,
         kStagingFailed + (base / "missing" / processName).string()},
        {"no set index", {{"i", std::nullopt}}, sandbox, Attached, false, NoRegistry,
         Manifest::Result_Invalid, "Failed to retrieve set index."},
        {"no set count", {{"ss", std::nullopt}}, sandbox, Attached, false, NoRegistry,
         Manifest::Result_Invalid, "Failed to retrieve set size."},
        {"no size", {{"s", std::nullopt}}, sandbox, Attached, false, NoRegistry,
         Manifest::Result_Invalid, "Failed to retrieve size."},
        {"completion with data", {{"g", "56"}, {"s", "5"}}, sandbox, Attached, false,
         NoRegistry, Manifest::Result_Invalid, "Invalid manifest size."},
        {"no offset", {{"o", std::nullopt}}, sandbox, Attached, false, NoRegistry,
         Manifest::Result_Invalid, "Failed to retrieve offset."},
        {"file type 2", {{"ft", "2"}}, sandbox, Attached, false, NoRegistry,
         Manifest::Result_Invalid, "Invalid file type."},
        {"overwrite mode 4", {{"ow", "4"}}, sandbox, Attached, false, NoRegistry,
         Manifest::Result_Invalid, "Invalid overwrite mode."},
        {"same size with part files", {{"ow", "1"}, {"pf", "1"}}, sandbox, Attached, false,
         NoRegistry, Manifest::Result_Invalid,
         "Incompatible overwrite mode: cannot use overwrite same size with part files."},
        {"bi alone", {{"bi", "5"}}, sandbox, Attached, false, NoRegistry,
         Manifest::Result_Invalid, "Initial block ranges partially provided."},
        {"bi without bn", {{"bi", "5"}, {"by", "{\"size\": 0}"}}, sandbox, Attached, false,
         NoRegistry, Manifest::Result_Invalid, "Initial block ranges partially provided."},
        {"ranges malformed", {{"bi", "5"}, {"by", "{\"size\": 1}"}, {"bn", "{\"size\": 0}"}},
         sandbox, Attached, false, NoRegistry, Manifest::Result_Invalid,
         "Failed to retreive initial block ranges."},
        // [1, 1]: block 1 of a 30-byte set, which has block 0 only.
        {"ranges beyond the data",
         {{"bi", "5"}, {"by", "{\"size\": 0}"},
          {"bn", "{\"size\": 1, \"list\": \"eJxjZGBgYARiAAAUAAM=\"}"}},
         sandbox, Attached, false, NoRegistry, Manifest::Result_Invalid,
         "Failed to retreive initial block ranges."},
        {"ranges without data",
         {{"s", "0"}, {"fp", "[]"}, {"fs", "[]"}, {"mt", "[]"}, {"ff", "[0, 0]"},
          {"fi", "[0, 0]"}, {"bi", "5"}, {"bn", "{\"size\": 0}"},
          {"by", "{\"size\": 1, \"list\": \"eJxjYIAAAAAIAAE=\"}"}},
         sandbox, Attached, false, NoRegistry, Manifest::Result_Invalid,
         "Failed to retreive initial block ranges."},
        {"not logged on", {}, sandbox, NotLoggedOn, false, NoRegistry,
         Manifest::Result_ImpersonationFailed, "Failed to impersonate user.", true},
        {"empty file times short", {{"ef", "[\"e\", \"f\"]"}}, sandbox, Attached, false,
         NoRegistry, Manifest::Result_Invalid,
         "Number of elements in emptyDirs and emptyDirMtimes are not the same."},
        {"no files", {{"fp", std::nullopt}}, sandbox, Attached, false, NoRegistry,
         Manifest::Result_Invalid, "Failed to retrieve non-empty files."},
        {"no sizes", {{"fs", std::nullopt}}, sandbox, Attached, false, NoRegistry,
         Manifest::Result_Invalid, "Failed to retrieve file sizes."},
        {"times short", {{"mt", "[1]"}}, sandbox, Attached, false, NoRegistry,
         Manifest::Result_Invalid,
         "Number of elements in filePaths, fileSizes and fileMtimes are not the same."},
        {"flags short", {{"ff", "[0, 0, 0]"}}, sandbox, Attached, false, NoRegistry,
         Manifest::Result_Invalid, "Incorrect number of file flags."},
        {"indexes short", {{"fi", "[0, 1, 2]"}}, sandbox, Attached, false, NoRegistry,
         Manifest::Result_Invalid, "Incorrect number of file flags."},
        {"backup of a split file", {{"ow", "2"}, {"ff", "[0, 0, 2, 0]"}}, sandbox, Attached,
         false, NoRegistry, Manifest::Result_Invalid,
         "File backup is not supported with large files unless part files are used."},
        {"first file ends at the offset", {{"o", "10"}}, sandbox, Attached, false, NoRegistry,
         Manifest::Result_Invalid,
         "Invalid manifest: start position of file a.bin is bigger than the file."},
        {"later file empty", {{"fs", "[10, 0]"}}, sandbox, Attached, false, NoRegistry,
         Manifest::Result_Invalid,
         "Invalid manifest: start position of file b.bin is bigger than the file."},
        {"size inside the first file", {{"s", "10"}}, sandbox, Attached, false, NoRegistry,
         Manifest::Result_Invalid, kSizeMismatch},
        {"size beyond the last file", {{"s", "31"}}, sandbox, Attached, false, NoRegistry,
         Manifest::Result_Invalid, kSizeMismatch},
        {"second file at the last position", {{"fs", "[" + tooBig + ", 20]"}, {"s", "30"}},
         sandbox, Attached, false, NoRegistry, Manifest::Result_Invalid, kSizeMismatch},
        // Wrapped, the third file would start at 1 and "s" 2 would end inside it.
        {"start position beyond 64 bits",
         {{"fp", "[\"a\", \"b\", \"c\"]"}, {"fs", "[" + tooBig + ", 2, 1]"},
          {"mt", "[0, 0, 0]"}, {"ff", std::nullopt}, {"fi", std::nullopt}, {"s", "2"}},
         sandbox, Attached, false, NoRegistry, Manifest::Result_Invalid, kSizeMismatch},
        {"last end beyond 64 bits",
         {{"fs", "[" + tooBig + ", " + tooBig + "]"}, {"o", "1"}, {"s", tooBig}}, sandbox,
         Attached, false, NoRegistry, Manifest::Result_Invalid, kSizeMismatch},
        {"completion ending beyond 64 bits",
         {{"g", "56"}, {"s", "0"}, {"fs", "[" + tooBig + ", 2]"}}, sandbox, Attached, false,
         NoRegistry, Manifest::Result_Invalid, kSizeMismatch},
        {"size beyond 32-bit blocks",
         {{"fs", "[10, 1099511627521]"}, {"s", "1099511627521"}}, sandbox, Attached, false,
         NoRegistry, Manifest::Result_Invalid, kSizeMismatch},
        {"data without files",
         {{"fp", "[]"}, {"fs", "[]"}, {"mt", "[]"}, {"ff", "[0, 0]"}, {"fi", "[0, 0]"}},
         sandbox, Attached, false, NoRegistry, Manifest::Result_Invalid, kSizeMismatch},
        {"split file into a bucket", {{"ft", "1"}, {"ff", "[0, 0, 2, 0]"}},
         sandbox | Manifest::ParseFlags_RefuseSplitToCloud, S3User, false, NoRegistry,
         Manifest::Result_Invalid, "File too large to be transfered to its sandbox."},
        {"root name in a path", {{"fp", "[\"//host/x\", \"b.bin\"]"}}, sandbox, Attached, false,
         NoRegistry, Manifest::Result_PathError,
         "Root file names are incompatible with destination path: //host/x."},
        {"relative without a user", {{"r", quoted("")}}, sandbox, NoUser, false, NoRegistry,
         Manifest::Result_PathError, "Resolved path is not absolute: d."},
        {"bucket type for a directory root", {{"ft", "1"}}, sandbox, Attached, false,
         NoRegistry, Manifest::Result_PathError, "Incoming path is not the correct file type."},
        {"file type for a bucket root", {{"ft", "0"}}, sandbox, S3User, false, NoRegistry,
         Manifest::Result_PathError, "Incoming path is not the correct file type."},
        {"outside the sandbox", {{"ed", "[\"../../x\"]"}}, sandbox, Attached, false,
         NoRegistry, Manifest::Result_PathError,
         "Input path /out/../../x is located outside of the root directory."},
        {"RPC without parameters", {{"t", "1"}, {"c", quoted("cmd")}}, sandbox, Attached, false,
         NoRegistry, Manifest::Result_Invalid, "Invalid manifest: bad RPC command parameters."},
    };
    for (const Row& row : rows) {
        if (row.needsElevation && !User::isServerElevated())
            continue;  // impersonation cannot fail where nobody is impersonated
        // A new manifest per row, so that an entry, user or message left by one failure cannot
        // make the next row pass.
        Manifest m;
        const std::string text = compose(goodManifest(), row.edits);
        EXPECT_EQ(row.code, parse(m, text, row.flags, row.who, row.tokenHook, row.staging))
            << row.label;
        // Also shows that the message outlives the failures that clear the manifest, since the
        // size rows read it here after the clearing.
        EXPECT_EQ(row.message, m.error()) << row.label;
    }
    // Non-objects.
    Manifest m;
    // Valid JSON whose root is not an object gets its own message. This goes through load
    // directly, with no user, because compose can only produce objects.
    for (const std::string text : {"[]", "3", "\"text\"", "null"}) {
        EXPECT_EQ(Manifest::Result_Invalid, m.load(text, User::Ptr())) << text;
        EXPECT_EQ("Invalid manifest format - root type should be a map.", m.error()) << text;
    }
    // Empty text is not JSON at all, so it gets the loading message and not the one about the root
    // type.
    EXPECT_EQ(Manifest::Result_Invalid, m.load("", User::Ptr()));
    EXPECT_EQ("Failed to load manifest.", m.error());
}

// Covers the accepted side of the limits that the message table tests from the refused side. Keep
// the two in step when a limit moves.
TEST_F(ManifestReaderTest, GoodManifestAndTheChangesItAccepts) {
    Manifest m;
    ASSERT_EQ(Manifest::Result_Ok,
              parse(m, compose(goodManifest(), {}), Manifest::ParseFlags_Sandbox, Attached,
                    false, NoRegistry))
        << m.error();
    ASSERT_EQ(2u, m.fileList().size());
    // "/out" is a path inside the sandbox, so it lands under home and not at the file system root.
    // The directory does not exist yet, and a destination does not need it to.
    EXPECT_EQ(home / "out/a.bin", m.fileList()[0].resolved);
    EXPECT_EQ("a.bin", m.fileList()[0].input.string());
    // Compares addresses: the entry points at the root held in the user's own map and has no copy
    // of it. The pointer is valid only while that user and map element exist.
    EXPECT_EQ(&user->getRoots().at(""), m.fileList()[0].root);
    EXPECT_EQ(home / "out/e", m.emptyFiles()[0].resolved);
    EXPECT_EQ(home / "out/d", m.emptyDirs()[0].resolved);
    EXPECT_TRUE(m.hasFileSystemEntries());
    EXPECT_FALSE(m.hasS3Entries());
    EXPECT_EQ(40u, m.flags());
    EXPECT_EQ(kId, m.transferId());

    struct Row {
        const char* label;
        Edits edits;
        u32 flags;  // expected manifest flags
    };
    // "f" counts only when "g" is missing, and its 7 comes out as 1. Without "bi" the other range
    // members are not examined, so even a list in place of an object passes. Surplus elements in
    // "ff" and "fi" are ignored, here 5 and 6 for 4 entries, while too few are refused. An "s" of
    // 11 gives b.bin one byte, which is enough.
    const Row rows[] = {
        {"f without g", {{"g", std::nullopt}, {"f", "7"}}, 1},
        {"g wins over f", {{"f", "1"}}, 40},
        {"ranges without bi are ignored",
         {{"by", "{\"size\": 1}"}, {"bn", "[]"}}, 40},
        {"more flags than entries", {{"ff", "[0, 0, 0, 0, 9]"}, {"fi", "[0, 1, 2, 3, 4, 5]"}}, 40},
        {"backup of a split file with part files", {{"ow", "2"}, {"pf", "1"}, {"ff", "[0, 0, 2, 0]"}}, 40},
        {"size at the last byte", {{"s", "30"}}, 40},
        {"size one past the first file", {{"s", "11"}}, 40},
        {"completion: no size check", {{"g", "56"}, {"s", "0"}}, 56},
        {"only empty entries", {{"s", "0"}, {"fp", "[]"}, {"fs", "[]"}, {"mt", "[]"}}, 40},
        {"ranges within the data",
         {{"bi", "5"}, {"by", "{\"size\": 1, \"list\": \"eJxjYIAAAAAIAAE=\"}"},
          {"bn", "{\"size\": 0}"}},
         40},
        {"no times", {{"mt", std::nullopt}, {"eft", std::nullopt}}, 40},
    };
    for (const Row& row : rows) {
        Manifest r;
        // The helper passes no registry and no token check, so these rows depend on the text
        // alone.
        EXPECT_EQ(Manifest::Result_Ok, parseSandboxed(r, row.edits))
            << row.label << ": " << r.error();
        EXPECT_EQ(row.flags, r.flags()) << row.label;
    }

    // Blanks around empty entries are trimmed; around files they are part of the name.
    ASSERT_EQ(Manifest::Result_Ok,
              parseSandboxed(m, {{"ed", "[\" \\td \\r\\n\"]"},
                                 {"ef", "[\"\\u000be\\f\"]"},
                                 {"fp", "[\" a.bin\", \"b.bin \"]"}}))
        << m.error();
    // The C++ literals hold JSON escapes, so the reader sees a real tab, carriage return and line
    // feed around "d", and a vertical tab and form feed around "e".
    EXPECT_EQ(home / "out/d", m.emptyDirs()[0].resolved);
    EXPECT_EQ(home / "out/e", m.emptyFiles()[0].resolved);
    EXPECT_EQ(home / "out/ a.bin", m.fileList()[0].resolved);
    EXPECT_EQ(home / "out/b.bin ", m.fileList()[1].resolved);

    // Sizes 10, 20, 30 from offset 4: entries at 0, 6, 26; "s" from 27 to 56.
    const Edits three = {{"fp", "[\"a\", \"b\", \"c\"]"}, {"fs", "[10, 20, 30]"},
                         {"mt", "[0, 0, 0]"}, {"o", "4"}, {"ff", std::nullopt},
                         {"fi", std::nullopt}};
    // The third file starts at 10 + 20 - 4 = 26 and ends at 26 + 30 = 56. A size of 26 leaves it
    // without a byte, 27 gives it one, 56 fills it and 57 goes beyond it.
    for (const auto& [size, ok] : std::vector<std::pair<u64, bool>>{
             {26, false}, {27, true}, {56, true}, {57, false}}) {
        Edits edits = three;
        // A later edit wins over an earlier one for the same key, and here it replaces the good
        // manifest's 30.
        edits.push_back({"s", std::to_string(size)});
        const Manifest::Result r = parseSandboxed(m, edits);
        EXPECT_EQ(ok ? Manifest::Result_Ok : Manifest::Result_Invalid, r) << size;
        if (ok) {
            // The offset shortens only the first file: 10 - 4 = 6 bytes of it remain, and the
            // second file starts right after them.
            EXPECT_EQ(6u, m.fileList()[1].startPosition);
            EXPECT_EQ(26u, m.fileList()[2].startPosition);
        } else {
            // The sizes are checked after the files have been read, so an empty list shows that
            // the failed parse dropped the entries it had already collected.
            EXPECT_TRUE(m.fileList().empty()) << "cleared";
        }
    }
}

// Whether the text names a password or a token, read from the text itself: a parse that
// neither logs on nor checks tokens still tells, and an empty value names nothing.
TEST_F(ManifestReaderTest, CarriesCredentialsWhenThePasswordOrTheTokenIsSet) {
    // The first row has no edits and gets its password from the good manifest. An empty member and
    // a missing one must give the same answer, which the last two "false" rows check for the
    // token.
    const struct Row {
        const char* label;
        Edits edits;
        bool carries;
    } rows[] = {
        {"password", {}, true},
        {"neither", {{"p", quoted("")}}, false},
        {"token only", {{"p", quoted("")}, {"k", quoted("TOK")}}, true},
        {"no token member", {{"p", quoted("")}, {"k", std::nullopt}}, false},
    };
    for (const Row& row : rows) {
        Manifest m;
        // Succeeds even with an empty password, which the credentials hook would refuse, because
        // these flags ask for no logon. The token likewise passes without anyone to check it.
        ASSERT_EQ(Manifest::Result_Ok, parseSandboxed(m, row.edits))
            << row.label << ": " << m.error();
        EXPECT_EQ(row.carries, m.carriesCredentials()) << row.label;
    }
}

// Tells callers what they may still read after an error. A path failure leaves a partly filled
// manifest, whereas a size failure leaves none of the entries, user data or user.
TEST_F(ManifestReaderTest, FailuresKeepWhatWasReadBeforeThemExceptTheClearingOnes) {
    Manifest m;
    // A path failure after the empty directory: the directory stays, the id does not come.
    EXPECT_EQ(Manifest::Result_PathError,
              parseSandboxed(m, {{"fp", "[\"//h/x\", \"b\"]"}, {"ud", "{\"k\": \"v\"}"}}));
    // The empty directory is resolved before the file list, so it is already stored when "//h/x"
    // fails.
    EXPECT_EQ(1u, m.emptyDirs().size());
    EXPECT_EQ(1u, m.userData().size());
    // The id is valid in the text but is not yet stored at this point, so a caller handling a path
    // failure cannot identify the transfer by it.
    EXPECT_TRUE(m.transferId().empty());
    EXPECT_EQ(user, m.user());
    // The size failure clears the object, user included.
    EXPECT_EQ(Manifest::Result_Invalid, parseSandboxed(m, {{"s", "99"}, {"ud", "{\"k\": \"v\"}"}}));
    EXPECT_TRUE(m.emptyDirs().empty());
    EXPECT_TRUE(m.userData().empty());
    // The caller attached this user before the parse, and it is gone as well. Parsing again with
    // the same manifest needs another setUser.
    EXPECT_EQ(nullptr, m.user());
}

TEST_F(ManifestReaderTest, LogonAndStaging) {
    // Full set of a receiving server: it checks the logon, honours "st" and refuses split files
    // for buckets.
    const u32 receiver = Manifest::ParseFlags_Sandbox | Manifest::ParseFlags_Authenticate |
                         Manifest::ParseFlags_UseCredentials | Manifest::ParseFlags_AllowStaging |
                         Manifest::ParseFlags_RefuseSplitToCloud;
    Manifest m;
    // Accepted credentials: the server's own account, not sandboxed; the attached user is
    // replaced.
    ASSERT_EQ(Manifest::Result_Ok,
              parse(m, compose(goodManifest(), {{"r", quoted((base / "plain").string())}}),
                    receiver, Attached, false, Registry))
        << m.error();
    // Fatal, because the lines below dereference the user.
    ASSERT_TRUE(m.user());
    EXPECT_NE(user, m.user());
    EXPECT_FALSE(m.user()->isSandboxed());
    // The account is not sandboxed, so "r" is taken as a real absolute path and not placed under
    // home.
    EXPECT_EQ(base / "plain/a.bin", m.fileList()[0].resolved);
    // A registry and the staging flag alone register nothing; the manifest has to name an area.
    EXPECT_TRUE(m.stagingArea().empty());

    // A staging area: its directory becomes the only root, and the flags say so.
    ASSERT_EQ(Manifest::Result_Ok,
              parse(m, compose(goodManifest(), {{"st", quoted("area")}}), receiver, NoUser,
                    false, Registry))
        << m.error();
    // Areas are laid out as <root>/<user>/<area>, so the same area name used by two users gives
    // two directories.
    const fs::path area = base / "staging" / processName / "area";
    EXPECT_EQ(area, m.stagingArea().path());
    // The parse itself creates the directory, including the level for the user.
    EXPECT_TRUE(fs::is_directory(area));
    EXPECT_EQ(area / "out/a.bin", m.fileList()[0].resolved);
    EXPECT_EQ(Manifest::ManifestFlags_Indirect,
              m.flags() & Manifest::ManifestFlags_Indirect);
    // Held by the manifest, so a second manifest is refused; still refused once released.
    Manifest second;
    EXPECT_EQ(Manifest::Result_PathError,
              parse(second, compose(goodManifest(), {{"st", quoted("area")}}), receiver, NoUser,
                    false, Registry));
    EXPECT_EQ(kStagingFailed + area.string() + ": already in use.", second.error());
    // Drops the manifest's hold on the area, which brings the reference count to 0.
    m.clear();
    ReceiverStaging::RegistrationState state;
    // The entry remains in the registry after the release. That is why the next parse is refused
    // although nobody holds the area any more.
    ASSERT_TRUE(registry->registrationState({processName, "area"}, &state));
    EXPECT_EQ(0u, state.refCount);
    EXPECT_EQ(Manifest::Result_PathError,
              parse(second, compose(goodManifest(), {{"st", quoted("area")}}), receiver, NoUser,
                    false, Registry));

    // A token user: only its own session's area.
    ASSERT_EQ(Manifest::Result_Ok,
              parse(m, compose(goodManifest(), {{"k", quoted("TOK")}, {"u", std::nullopt},
                                                {"st", quoted("sess")}}),
                    receiver, NoUser, true, Registry))
        << m.error();
    // The token user is made from the server's own process account, so its area lies under the
    // same user directory as before. "u" can be left out because the token check supplies the
    // user.
    EXPECT_EQ(base / "staging" / processName / "sess", m.stagingArea().path());
    // "st" is not read without the staging flag.
    ASSERT_EQ(Manifest::Result_Ok, parseSandboxed(m, {{"st", quoted("elsewhere")}})) << m.error();
    EXPECT_TRUE(m.stagingArea().empty());
}

TEST_F(ManifestReaderTest, BucketEntriesAreIndirect) {
    Manifest m;
    ASSERT_EQ(Manifest::Result_Ok,
              parse(m, compose(goodManifest(), {{"ft", "1"}, {"r", quoted("/dir")}}),
                    Manifest::ParseFlags_Sandbox, S3User, false, NoRegistry))
        << m.error();
    // The bucket root of the test user contributes "/prefix", then come "r" and the file's path.
    // The result is a key path within the bucket and not a local one.
    EXPECT_EQ("/prefix/dir/a.bin", m.fileList()[0].resolved.string());
    EXPECT_TRUE(m.hasS3Entries());
    EXPECT_FALSE(m.hasFileSystemEntries());
    EXPECT_EQ(1, m.fileType());
    EXPECT_EQ(Manifest::ManifestFlags_Indirect, m.flags() & Manifest::ManifestFlags_Indirect);
    // Split files are refused only when asked.
    ASSERT_EQ(Manifest::Result_Ok,
              parse(m, compose(goodManifest(), {{"ff", "[0, 0, 2, 0]"}}),
                    Manifest::ParseFlags_Sandbox, S3User, false, NoRegistry))
        << m.error();
}

// The rows come down to one rule: impersonate when sandboxed, unless nothing is written and the
// paths are not sources. Sources are read even in a NoWrite manifest, so for them NoWrite makes no
// difference.
TEST_F(ManifestReaderTest, ImpersonationRules) {
    using M = Manifest;
    struct Row {
        u32 parseFlags;
        u32 manifestFlags;
        bool expected;
    };
    const Row rows[] = {
        {0, 0, false},
        {M::ParseFlags_Sources, 0, false},
        {M::ParseFlags_Sandbox, 0, true},
        {M::ParseFlags_Sandbox, M::ManifestFlags_NoWrite, false},
        {M::ParseFlags_Sandbox | M::ParseFlags_Sources, M::ManifestFlags_NoWrite, true},
        {M::ParseFlags_Sandbox | M::ParseFlags_Sources, 0, true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.expected, Manifest::shouldImpersonate(row.parseFlags, row.manifestFlags))
            << row.parseFlags << " " << row.manifestFlags;
}

// POSIX paths under a destination root, sandboxed or not, for a user confined to <tmp>/home
// with a second root "data" at <tmp>/data, and for a user who is not sandboxed.
TEST_F(ManifestReaderTest, DestinationResolutionOfPosixPaths) {
    // The second root needs a real directory, and "exists" is there for the source row: sources
    // must be present on disk, destinations need not be.
    fs::create_directories(base / "data");
    qvtest::writeFile((home / "exists").string(), "");
    // Built without a confining root and then given two, one under the empty name and one under
    // "data". A path such as "data:/x" picks the second, and a path without a root name uses the
    // first.
    User::Ptr twoRoots = User::makeProcessUser(RootPath());
    twoRoots->getRoots().emplace("", SandboxRoot(PathSpecification::file(home.string())));
    twoRoots->getRoots().emplace("data", SandboxRoot(PathSpecification::file((base / "data").string())));
    ASSERT_TRUE(twoRoots->authenticate(""));
    // Has no roots at all, so its paths are taken as local ones and have to be absolute.
    User::Ptr plain = User::makeProcessUser(RootPath());
    ASSERT_TRUE(plain->authenticate(""));

    const u32 sandbox = Manifest::ParseFlags_Sandbox;
    // Sources resolve in the sandbox even with NoWrite, as the "exists" row shows. With the
    // sandbox flag alone, NoWrite leaves the path unresolved.
    const u32 sources = Manifest::ParseFlags_Sandbox | Manifest::ParseFlags_Sources;
    const std::string h = home.string();
    const std::string t = base.string();
    struct Row {
        User::Ptr who;
        std::string root;
        std::string path;
        u32 parseFlags;
        u32 manifestFlags;
        std::string expected;  // the resolved path, or "!" and the error
    };
    // "../x" under "/out" climbs to home and is still inside, while "../../x" leaves the root and
    // fails. Without the sandbox the join is textual: "../x" keeps its dots and a relative result
    // is returned as it is. The name with a NUL byte is built with explicit lengths, 5 and 9,
    // because a plain literal would end at the NUL; it shows that "..\0x" passes through whole.
    const Row rows[] = {
        // Sandboxed: joined by the relative part, then resolved inside the root.
        {twoRoots, "/out", "a/b.bin", sandbox, 0, h + "/out/a/b.bin"},
        {twoRoots, "/out", "/abs/x", sandbox, 0, h + "/out/abs/x"},
        {twoRoots, "", "/x", sandbox, 0, h + "/x"},
        {twoRoots, "", "x", sandbox, 0, "!Path x must be absolute."},
        {twoRoots, "data:/sub", "x", sandbox, 0, t + "/data/sub/x"},
        {twoRoots, "", "data:/x", sandbox, 0, t + "/data/x"},
        {twoRoots, "/out", "//host/x", sandbox, 0,
         "!Root file names are incompatible with destination path: //host/x."},
        {twoRoots, "", "//host/x", sandbox, 0,
         "!Input path //host/x cannot contain a root path (e.g. drive letter)."},
        // "D:\x" is one ordinary name here.
        {twoRoots, "/out", "D:\\x", sandbox, 0, h + "/out/D:\\x"},
        // Under no root it reaches the sandbox syntax, where "D:" names a root.
        {twoRoots, "", "D:\\x", sandbox, 0, "!No such root path: D"},
        {twoRoots, "/out", "../x", sandbox, 0, h + "/x"},
        {twoRoots, "/out", "../../x", sandbox, 0,
         "!Input path /out/../../x is located outside of the root directory."},
        {twoRoots, "/out", "x", sources, 0,
         "!Failed to resolve path: (Error code 0x2) No such file or directory: \"/out/x\""},
        {twoRoots, "/", "exists", sources, Manifest::ManifestFlags_NoWrite, h + "/exists"},
        // Not sandboxed: the root joined with the path's relative part, nothing resolved.
        {twoRoots, "/out", "//host/x", sandbox, Manifest::ManifestFlags_NoWrite, "/out/x"},
        {twoRoots, "/out", "D:\\x", 0, 0, "/out/D:\\x"},
        {twoRoots, "/out", "/abs/y", 0, 0, "/out/abs/y"},
        {twoRoots, "/out", "../x", 0, 0, "/out/../x"},
        {twoRoots, "", "x", 0, 0, "x"},
        {twoRoots, "/out", "", 0, 0, "/out"},
        {twoRoots, "/out", std::string("/..\0x", 5), 0, 0, std::string("/out/..\0x", 9)},
        // A user who is not sandboxed names absolute local paths.
        {plain, t + "/out", "x", sandbox, 0, t + "/out/x"},
        {plain, "", "x", sandbox, 0, "!Path x must be absolute."},
        {User::Ptr(), "", "x", sandbox, 0, "!Resolved path is not absolute: x."},
        {User::Ptr(), "/r", "x", sandbox, 0, "/r/x"},
    };
    for (const Row& row : rows) {
        // Manifest and cache are both new for each row, so a canonical path remembered for one
        // user or root cannot answer for another.
        Manifest m;
        m.setUser(row.who);
        ResolvedPath out;
        CanonicalPathCache cache;
        const Manifest::Result r = m.resolveDestination(fs::path(row.root), fs::path(row.path),
                                                        &out, row.parseFlags, row.manifestFlags,
                                                        &cache);
        // Folds the two outcomes into one text, so a row that fails where a path was expected
        // prints its error in the comparison.
        const std::string got = r == Manifest::Result_Ok ? out.resolved.string() : "!" + m.error();
        EXPECT_EQ(row.expected, got) << row.root << " + " << row.path;
        if (r == Manifest::Result_Ok) {
            // The input stays exactly as the manifest gave it, without the root and before any
            // resolving, so messages and replies can quote the sender's own path.
            EXPECT_EQ(row.path, out.input.string());
        } else {
            // The message has matched above; this also pins the code, so no other failure can pass
            // for a path error.
            EXPECT_EQ(Manifest::Result_PathError, r);
        }
    }
}

} // namespace
} // namespace vq
