// Sandbox mappings: validation, the launch default, personalisation, and the JSON forms with
// their masked and sealed credentials.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "server/users/atrest.h"
#include "server/users/sandbox.h"

namespace vq {
namespace {

// The mapping table and the at-rest keys are process-wide, so each test starts from an empty table
// and known keys and leaves neither behind for the next one. Tests that seal credentials and read
// them back depend on the keys set here.
class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        SandboxMappings::resetForTest();
        u8 table[AT_REST_KEY_SIZE];
        u8 server[AT_REST_KEY_SIZE];
        std::memset(table, 0x11, sizeof table);
        std::memset(server, 0x22, sizeof server);
        setAtRestTableKey(table);
        setAtRestServerKey(server);
    }
    void TearDown() override {
        SandboxMappings::resetForTest();
        wipeAtRestKeys();
    }
};

PathSpecification s3Spec(const std::string& prefix) {
    PathSpecification spec;
    spec.type = PathType_S3;
    spec.path = prefix;
    spec.s3.bucketName = "bucket";
    spec.s3.accessKeyId = "AKID";
    spec.s3.secretKey = "s3-secret";
    return spec;
}

SandboxMapping mappingOf(const std::string& user, const std::string& rootName,
                         const PathSpecification& spec) {
    SandboxMapping m;
    m.name = user;
    m.roots[rootName] = spec;
    return m;
}

// The message a throwing node reports for a text, or "" when it parses.
std::string parseError(const std::string& json) {
    // With true the reader's nodes throw on a bad value, and the catch below turns that into text.
    // The checks use EXPECT because ASSERT needs a function that returns void.
    w4::JsonReader reader(true);
    EXPECT_TRUE(reader.parse(json)) << json;
    PathSpecification spec;
    try {
        if (!PathSpecification::parse(reader.root(), spec))
            return "false without an exception";
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

PathSpecification parseSpec(const std::string& json) {
    w4::JsonReader reader(true);
    EXPECT_TRUE(reader.parse(json)) << json;
    PathSpecification spec;
    EXPECT_TRUE(PathSpecification::parse(reader.root(), spec)) << json;
    return spec;
}

// The seal flag picks the form: false gives the API form with masked credentials, true the
// state-file form with credentials sealed under the at-rest keys.
std::string writeSpec(const PathSpecification& spec, bool seal) {
    w4::json::Writer w;
    PathSpecification::write(w, spec, seal);
    return w.getString();
}

TEST_F(SandboxTest, SetValidatesRootNamesPathsAndS3Settings) {
    struct Case {
        std::string rootName;
        PathSpecification spec;
        const char* error;  // nullptr: accepted
    };
    PathSpecification noBucket = s3Spec("");
    noBucket.s3.bucketName.clear();
    PathSpecification noSecret = s3Spec("");
    noSecret.s3.secretKey.clear();
    const char* nameMessage =
        "Cannot set sandbox mapping: sandbox name can only contain letters, numbers, - or _";
    // Root names are limited to ASCII: the two UTF-8 bytes of an accented letter are refused,
    // while an empty name is accepted. File and S3 roots have different path rules. A file path
    // may be relative but not empty; an S3 prefix may be empty but otherwise has to be absolute,
    // without a leading double slash and without climbing above its root, as /a/../../x does: into
    // /a, back to /, then one step too far.
    const Case cases[] = {
        {"data_2-x", PathSpecification::file("/srv/data"), nullptr},
        {"", PathSpecification::file("/srv/data"), nullptr},
        {"a.b", PathSpecification::file("/srv/data"), nameMessage},
        {"a b", PathSpecification::file("/srv/data"), nameMessage},
        {"a:b", PathSpecification::file("/srv/data"), nameMessage},
        {"d\xc3\xa9", PathSpecification::file("/srv/data"), nameMessage},
        {"data", PathSpecification::file(""),
         "Cannot set sandbox mapping: sandbox path cannot be empty."},
        {"data", PathSpecification::file("relative/dir"), nullptr},
        {"s3", s3Spec(""), nullptr},
        {"s3", s3Spec("/prefix/sub"), nullptr},
        {"s3", s3Spec("prefix"), "Sandbox directory must be an absolute path."},
        {"s3", s3Spec("//host/prefix"), "Sandbox directory must be an absolute path."},
        {"s3", s3Spec("/a/../../x"), "Sandbox directory must be an absolute path."},
        {"s3", noBucket, "Cannot add sandbox mapping: S3 bucket name cannot be empty."},
        {"s3", noSecret, "Cannot add sandbox mapping: S3 credentials required."},
    };
    for (const Case& c : cases) {
        // Accepted cases leave bob in the table, so it is emptied before each case; otherwise a
        // later refusal would find his old entry and the check for an empty table would fail.
        SandboxMappings::resetForTest();
        std::string error;
        const bool ok = SandboxMappings::set(mappingOf("bob", c.rootName, c.spec), &error);
        SandboxMappings::Table table;
        SandboxMappings::copy(table, false);
        if (c.error) {
            EXPECT_FALSE(ok) << c.rootName << " " << c.spec.path;
            EXPECT_EQ(c.error, error);
            EXPECT_TRUE(table.empty()) << "a refusal leaves the table";
        } else {
            EXPECT_TRUE(ok) << c.rootName << " " << c.spec.path << ": " << error;
            EXPECT_EQ(1u, table.count("bob"));
        }
    }
}

TEST_F(SandboxTest, LaunchDefaultCannotBeReplacedAndSurvivesDeletion) {
    const PathSpecification launch = PathSpecification::file("/srv/launch");
    // setDefault() puts the directory in as the root with the empty name in the default mapping,
    // which is stored under the empty user name. A later set() for that user is merged with it:
    // root x is added and the launch root stays, which gives two roots.
    SandboxMappings::setDefault("/srv/launch");
    EXPECT_EQ("/srv/launch", SandboxMappings::launchSandboxDir());

    ASSERT_TRUE(SandboxMappings::set(mappingOf("", "x", PathSpecification::file("/srv/x")), nullptr));
    SandboxMappings::Table table;
    SandboxMappings::copy(table, false);
    ASSERT_EQ(2u, table[""].roots.size());
    EXPECT_EQ(launch, table[""].roots[""]);
    EXPECT_EQ("/srv/x", table[""].roots["x"].path);

    // The state file never holds the launch root.
    SandboxMappings::copy(table, true);
    ASSERT_EQ(1u, table[""].roots.size());
    EXPECT_EQ(1u, table[""].roots.count("x"));

    // Sending the launch root back unchanged is accepted, so a client can return what it read. The
    // call replaces the rest of the mapping as well: root x is not sent, so it is gone, and that
    // is why the state copy further down has no default mapping.
    EXPECT_TRUE(SandboxMappings::set(mappingOf("", "", launch), nullptr));
    std::string error;
    EXPECT_FALSE(SandboxMappings::set(mappingOf("", "", PathSpecification::file("/srv/other")), &error));
    EXPECT_EQ("Cannot set sandbox mapping: default system sandbox cannot be changed since it was "
              "set at launch.",
              error);
    // Named users are not affected by the launch directory.
    ASSERT_TRUE(SandboxMappings::set(mappingOf("bob", "", PathSpecification::file("/home/bob")), nullptr));
    SandboxMappings::copy(table, false);
    EXPECT_EQ("/home/bob", table["bob"].roots[""].path);
    EXPECT_EQ(1u, table["bob"].roots.size());

    // A default mapping with only the launch root is left out of the state entirely.
    SandboxMappings::copy(table, true);
    // Tested with count(), because operator[] would insert the name it looks for. The entry was
    // there after the previous copy, so this also shows that copy() replaces the contents of the
    // table it is given.
    EXPECT_EQ(0u, table.count(""));

    EXPECT_EQ(1u, SandboxMappings::deleteMapping(""));
    SandboxMappings::copy(table, false);
    ASSERT_EQ(1u, table[""].roots.size());
    EXPECT_EQ(launch, table[""].roots[""]);
    SandboxMappings::copy(table, true);
    EXPECT_EQ(0u, table.count("")) << "only the launch root is left: no default in the state";
    EXPECT_EQ(0u, SandboxMappings::deleteMapping("nobody"));
}

TEST_F(SandboxTest, LookupPersonalisesTheDefaultMapping) {
    SandboxMapping def;
    def.name = "";
    def.roots[""] = PathSpecification::file("/home/%u/%d/%f%%%x%");
    def.roots["s3"] = s3Spec("/p/%u");
    ASSERT_TRUE(SandboxMappings::set(def, nullptr));
    ASSERT_TRUE(SandboxMappings::set(SandboxMapping{"plainuser", {}}, nullptr));

    struct Case {
        const char* account;
        const char* path;
    };
    const Case cases[] = {
        {"DOM\\bob", "/home/bob/DOM/DOM\\bob%%x%"},
        {"bob@example.org", "/home/bob/example.org/bob@example.org%%x%"},
        {"bob", "/home/bob/no_domain/bob%%x%"},
    };
    for (const Case& c : cases) {
        SandboxMapping m;
        ASSERT_TRUE(SandboxMappings::lookup(c.account, &m)) << c.account;
        EXPECT_EQ(c.account, m.name);
        EXPECT_EQ(c.path, m.roots[""].path) << c.account;
        EXPECT_EQ("/p/%u", m.roots["s3"].path) << "S3 roots are not personalised";
    }
    // A user with an entry of its own never gets the default, even without roots.
    SandboxMapping own;
    ASSERT_TRUE(SandboxMappings::lookup("plainuser", &own));
    EXPECT_TRUE(own.roots.empty());
    // Without a default mapping a user is not sandboxed.
    SandboxMappings::resetForTest();
    // Success with no roots is the answer for a user who is not sandboxed. In these tests false
    // comes only from a name that cannot be put into a path, so an empty result must not be read
    // as a failure.
    ASSERT_TRUE(SandboxMappings::lookup("bob", &own));
    EXPECT_TRUE(own.roots.empty());
}

TEST_F(SandboxTest, PersonalisingRefusesNamesThatAreNotOnePathElement) {
    ASSERT_TRUE(SandboxMappings::set(mappingOf("", "", PathSpecification::file("/home/%u")), nullptr));
    // Each account would give a %u that is not a single directory name. For ../x@dom the user part
    // is ../x. The account with the NUL is built with its length, because the constructor without
    // one would stop at the NUL and yield plain a.
    for (const std::string& account : {std::string(".."), std::string("."), std::string("a/b"),
                                      std::string("a\0b", 3), std::string("../x@dom")}) {
        SandboxMapping m;
        std::string error;
        EXPECT_FALSE(SandboxMappings::lookup(account, &m, &error)) << account;
        EXPECT_NE(std::string::npos, error.find("cannot be part of a path")) << error;
    }
    // Only substituted values count: %d is not in this path.
    SandboxMapping m;
    EXPECT_TRUE(SandboxMappings::lookup("bob@..", &m));
    EXPECT_EQ("/home/bob", m.roots[""].path);
    // For bob@.. the user part is bob and the domain is .., so the same account that passed with
    // only %u in the path is refused once %d is there too. Dots within a longer name are accepted,
    // as bob.smith shows.
    ASSERT_TRUE(SandboxMappings::set(mappingOf("", "", PathSpecification::file("/home/%d/%u")), nullptr));
    EXPECT_FALSE(SandboxMappings::lookup("bob@..", &m));
    EXPECT_TRUE(SandboxMappings::lookup("bob.smith", &m));
    EXPECT_EQ("/home/no_domain/bob.smith", m.roots[""].path);
}

TEST_F(SandboxTest, ParseReportsEachMalformedSpecification) {
    // A bare JSON string is the short form of a file root. In the object form a key counts even
    // when its value is empty: userName without a shareName is an error although it holds no name.
    // Type names are case-sensitive, so s3 is an unknown type.
    EXPECT_EQ("", parseError("\"/srv/data\""));
    EXPECT_EQ(PathSpecification::file("/srv/data"), parseSpec("\"/srv/data\""));
    EXPECT_EQ("Invalid path specification: path names must be strings.", parseError("12"));
    EXPECT_EQ("Invalid path specification: userName and password only permitted with a share name.",
              parseError(R"({"type": "File", "path": "/x", "userName": ""})"));
    EXPECT_EQ("Invalid path specification: unknown path type.",
              parseError(R"({"type": "s3", "bucketName": "b"})"));
    EXPECT_EQ("Invalid path specification: unknown path format.", parseError("[\"/x\"]"));
    EXPECT_EQ("Required key not found: type", parseError(R"({"path": "/x"})"));
    EXPECT_EQ("Required key not found: secretKey",
              parseError(R"({"type": "S3", "bucketName": "b", "accessKeyId": "a"})"));
    EXPECT_NE("", parseError(R"({"type": "S3", "bucketName": "b", "accessKeyId": "a",
                                 "secretKey": "s", "proxyPort": 70000})"));

    // These four keys are enough. The rest falls back to defaults: verifySSL and virtual
    // addressing on, proxy port 0.
    const PathSpecification s3 =
        parseSpec(R"({"type": "S3", "bucketName": "b", "accessKeyId": "a", "secretKey": "s"})");
    EXPECT_EQ(PathType_S3, s3.type);
    EXPECT_TRUE(s3.s3.verifySSL);
    EXPECT_TRUE(s3.s3.useVirtualAdressing);
    EXPECT_EQ(0, s3.s3.proxyPort);

    // A non-throwing node only logs, and the caller stops.
    w4::JsonReader lenient(false);
    ASSERT_TRUE(lenient.parse("[1]"));
    PathSpecification spec;
    EXPECT_FALSE(PathSpecification::parse(lenient.root(), spec));
}

// Sets each S3 key that the writer test looks for. The two flags are false because parsing
// defaults them to true, so a flag lost in writing or reading shows up when the specifications are
// compared.
PathSpecification fullS3() {
    PathSpecification spec = s3Spec("/prefix");
    S3Settings& s = spec.s3;
    s.scheme = "https";
    s.region = "eu-1";
    s.endpointOverride = "127.0.0.1:9000";
    s.useVirtualAdressing = false;
    s.sessionToken = "session-token";
    s.proxyScheme = "http";
    s.proxyHost = "proxy";
    s.proxyPort = 3128;
    s.proxyUserName = "pu";
    s.proxyPassword = "proxy-pw";
    s.verifySSL = false;
    s.caPath = "/etc/ca";
    s.caFile = "/etc/ca/x.pem";
    return spec;
}

// The share name has to be set for the user name and password to be allowed, and it also makes the
// writer use an object where a plain file root is a bare string.
PathSpecification shareSpec() {
    PathSpecification spec = PathSpecification::file("/mnt/share/data");
    spec.shareName = "//fileserver/share";
    spec.userName = "svc";
    spec.password = "share-pw";
    return spec;
}

TEST_F(SandboxTest, WriteGivesBareStringsObjectsAndKeyOrder) {
    EXPECT_EQ("\"/srv/data\"", writeSpec(PathSpecification::file("/srv/data"), false));
    const std::string share = writeSpec(shareSpec(), false);
    EXPECT_EQ("{\n \"type\": \"File\",\n \"shareName\": \"//fileserver/share\",\n"
              " \"userName\": \"svc\",\n \"password\": \"********\",\n"
              " \"path\": \"/mnt/share/data\"\n}",
              share);
    const std::string s3 = writeSpec(fullS3(), false);
    const char* keys[] = {"type", "scheme", "bucketName", "region", "endpointOverride",
                          "accessKeyId", "secretKey", "sessionToken", "proxyScheme", "proxyHost",
                          "proxyPort", "proxyUserName", "proxyPassword", "verifySSL", "caPath",
                          "caFile", "path", "useVirtualAdressing"};
    size_t at = 0;
    // Each search starts where the previous key was found, so a key that was written too early is
    // not found again and the test stops there.
    for (const char* key : keys) {
        size_t next = s3.find(std::string("\"") + key + "\":", at);
        ASSERT_NE(std::string::npos, next) << key << " in order in " << s3;
        at = next;
    }
    EXPECT_NE(std::string::npos, s3.find("\"proxyPort\": 3128"));
    EXPECT_NE(std::string::npos, s3.find("\"verifySSL\": false"));
}

TEST_F(SandboxTest, ApiFormMasksEveryCredentialAndStateFormSealsThem) {
    for (const PathSpecification& spec : {shareSpec(), fullS3()}) {
        const std::string masked = writeSpec(spec, false);
        for (const char* secret : {"share-pw", "s3-secret", "session-token", "proxy-pw"})
            EXPECT_EQ(std::string::npos, masked.find(secret)) << masked;
        const std::string sealed = writeSpec(spec, true);
        for (const char* secret : {"share-pw", "s3-secret", "session-token", "proxy-pw"})
            EXPECT_EQ(std::string::npos, sealed.find(secret)) << sealed;
        EXPECT_EQ(spec, parseSpec(sealed)) << "the sealed form reads back equal";
        PathSpecification maskedBack = parseSpec(masked);
        // Reading the masked form gives the mask itself as the credential. parse() does not look
        // up a stored secret; that is left to set().
        EXPECT_TRUE(maskedBack.password == MASKED_SECRET || maskedBack.s3.secretKey == MASKED_SECRET);
    }
    // Empty credentials stay empty in both forms.
    PathSpecification bare = shareSpec();
    bare.password.clear();
    EXPECT_NE(std::string::npos, writeSpec(bare, false).find("\"password\": \"\""));
    EXPECT_NE(std::string::npos, writeSpec(bare, true).find("\"password\": \"\""));
    // A plain value in a state file is read as it is.
    EXPECT_EQ("plain",
              parseSpec(R"({"type":"File","shareName":"//s/x","password":"plain","path":"/m"})")
                  .password);

    // Without keys nothing is sealed, and the secret is never written in the clear.
    wipeAtRestKeys();
    EXPECT_EQ(std::string::npos, writeSpec(shareSpec(), true).find("share-pw"));
}

TEST_F(SandboxTest, MaskedCredentialInARequestKeepsTheStoredSecret) {
    SandboxMapping first;
    first.name = "bob";
    first.roots["s3"] = fullS3();
    first.roots["share"] = shareSpec();
    ASSERT_TRUE(SandboxMappings::set(first, nullptr));

    // An API client reads the mapping and sends it back with one change.
    SandboxMappings::Table table;
    SandboxMappings::copy(table, false);
    w4::json::Writer w;
    SandboxMappings::write(w, table, false);
    w4::JsonReader reader(true);
    ASSERT_TRUE(reader.parse(w.getString()));
    SandboxMappings::Table answered;
    ASSERT_TRUE(SandboxMappings::parseAll(reader.root(), answered));
    // The copy that came back has masks where bob's credentials were. set() swaps each mask for
    // the secret stored under the same user, root name and field, while the changed region is
    // taken as sent.
    SandboxMapping again = answered["bob"];
    again.roots["s3"].s3.region = "eu-2";
    ASSERT_TRUE(SandboxMappings::set(again, nullptr));

    SandboxMappings::copy(table, false);
    EXPECT_EQ("eu-2", table["bob"].roots["s3"].s3.region);
    EXPECT_EQ("s3-secret", table["bob"].roots["s3"].s3.secretKey);
    EXPECT_EQ("session-token", table["bob"].roots["s3"].s3.sessionToken);
    EXPECT_EQ("proxy-pw", table["bob"].roots["s3"].s3.proxyPassword);
    EXPECT_EQ("share-pw", table["bob"].roots["share"].password);

    // A masked value with nothing stored behind it is refused, not stored as a password.
    SandboxMapping fresh = mappingOf("carol", "s3", fullS3());
    fresh.roots["s3"].s3.secretKey = MASKED_SECRET;
    std::string error;
    EXPECT_FALSE(SandboxMappings::set(fresh, &error));
    EXPECT_EQ("Cannot set sandbox mapping: no stored secret to keep for sandbox s3.", error);
    // Nor is a stored secret of another kind of root taken.
    SandboxMapping changed = mappingOf("bob", "share", fullS3());
    // Bob does have a root called share, but it is a file share and the new one is S3, so its
    // password is not taken for the secret key.
    changed.roots["share"].s3.secretKey = MASKED_SECRET;
    EXPECT_FALSE(SandboxMappings::set(changed, &error));
}

TEST_F(SandboxTest, TableFormRoundTripsAndReportsBadEntries) {
    SandboxMappings::Table table;
    // A user without roots is written as false, not as an empty object. The sealed form is used so
    // that the credentials of root s3 come back equal; masked ones would not.
    table["alice"] = SandboxMapping{"alice", {}};
    table["bob"] = mappingOf("bob", "data", PathSpecification::file("/srv/data"));
    table["bob"].roots["s3"] = fullS3();
    w4::json::Writer w;
    SandboxMappings::write(w, table, true);
    const std::string text = w.getString();
    EXPECT_NE(std::string::npos, text.find("\"alice\": false"));

    w4::JsonReader reader(true);
    ASSERT_TRUE(reader.parse(text));
    SandboxMappings::Table back;
    ASSERT_TRUE(SandboxMappings::parseAll(reader.root(), back));
    ASSERT_EQ(2u, back.size());
    EXPECT_TRUE(back["alice"].roots.empty());
    EXPECT_EQ(table["bob"].roots, back["bob"].roots);

    // The return type is spelled out because the deduced one would be a plain pointer, and what()
    // would then point into an exception that no longer exists.
    auto allError = [](const std::string& json) -> std::string {
        w4::JsonReader r(true);
        EXPECT_TRUE(r.parse(json)) << json;
        SandboxMappings::Table out;
        try {
            if (!SandboxMappings::parseAll(r.root(), out))
                return "false without an exception";
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ("Sandbox mapping be a mapping or false.", allError(R"({"bob": true})"));
    EXPECT_EQ("Sandbox mapping cannot be empty.", allError(R"({"bob": {}})"));
    EXPECT_EQ("Invalid sandbox mappings specification: must by a mapping.", allError("[]"));

    // Without the throw flag the first error ends the reading; earlier entries stay.
    w4::JsonReader lenient(false);
    ASSERT_TRUE(lenient.parse(R"({"a": false, "b": true, "c": false})"));
    SandboxMappings::Table partial;
    // Entry c is valid but comes after the error in b, so it is not in the table. A caller that
    // gets false holds a partial result.
    EXPECT_FALSE(SandboxMappings::parseAll(lenient.root(), partial));
    EXPECT_EQ(1u, partial.size());
    EXPECT_EQ(1u, partial.count("a"));
}

TEST_F(SandboxTest, RequestFormNeedsUserAndRoots) {
    auto requestError = [](const std::string& json, SandboxMapping* out) -> std::string {
        w4::JsonReader r(true);
        EXPECT_TRUE(r.parse(json)) << json;
        SandboxMapping m;
        try {
            if (!SandboxMappings::parseSandboxRoots(r.root(), m))
                return "false without an exception";
        } catch (const std::exception& e) {
            return e.what();
        }
        if (out)
            *out = m;
        return "";
    };
    SandboxMapping m;
    EXPECT_EQ("", requestError(R"({"userName": "bob", "sandboxRoots": {"d": "/srv/d"}})", &m));
    EXPECT_EQ("bob", m.name);
    EXPECT_EQ("/srv/d", m.roots["d"].path);
    // false stands for no roots here as it does in the table form. The key itself has to be
    // present: leaving it out is an error, not a way to say no roots.
    EXPECT_EQ("", requestError(R"({"userName": "bob", "sandboxRoots": false})", &m));
    EXPECT_TRUE(m.roots.empty());
    EXPECT_EQ("Required key not found: userName", requestError(R"({"sandboxRoots": false})", nullptr));
    EXPECT_EQ("Required key not found: sandboxRoots", requestError(R"({"userName": "bob"})", nullptr));
    EXPECT_EQ("Key must not be an empty mapping: sandboxRoots",
              requestError(R"({"userName": "bob", "sandboxRoots": {}})", nullptr));
    EXPECT_EQ("Key must be a mapping or false: sandboxRoots",
              requestError(R"({"userName": "bob", "sandboxRoots": true})", nullptr));
}

} // namespace
} // namespace vq
