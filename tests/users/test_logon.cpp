// Logons of real accounts through PAM and NSS: passwords, the logon cache, disabled accounts,
// trusted and token users, superusers and wrangler eligibility, and a server that is not root.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "arch/clock.h"
#include "arch/crypto.h"
#include "arch/log.h"
#include "arch/logwriter.h"
#include "server/users/sandbox.h"
#include "server/users/superusers.h"
#include "server/users/user.h"
#include "support/accounts.h"
#include "support/testsupport.h"

namespace vq {
namespace {

std::atomic<u64> sClockOffset{0};

u64 shiftedMonotonic() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return u64(ts.tv_sec) * 1000000u + u64(ts.tv_nsec) / 1000u + sClockOffset.load();
}

w4::WinSID sidOf(const std::string& name) {
    w4::WinSID sid;
    EXPECT_TRUE(w4::WinSID::fromUserName(name, &sid)) << name;
    return sid;
}

class LogonTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sAccounts = new qvtest::TestAccounts({"alice", "bob", "carol"}, {"alice"});
    }
    static void TearDownTestSuite() {
        delete sAccounts;
        sAccounts = nullptr;
    }

    void SetUp() override {
        if (!sAccounts->available())
            GTEST_SKIP() << "needs root to create test accounts";
        init({}, {});
        sClockOffset = 0;
        w4::setClockSourcesForTest(&shiftedMonotonic, nullptr);
    }
    void TearDown() override {
        w4::setClockSourcesForTest(nullptr, nullptr);
        LogonCache::invalidate("");
        Superusers::resetForTest();
        SandboxMappings::resetForTest();
    }

    static void init(const std::vector<std::string>& superusers,
                     const std::vector<std::string>& supergroups,
                     const std::string& sandboxDir = "") {
        Superusers::resetForTest();
        SandboxMappings::resetForTest();
        LogonCache::invalidate("");
        User::initialize(sandboxDir, superusers, supergroups);
        resetThreadImpersonationName();
    }

    static std::string name(const std::string& who) { return sAccounts->name(who); }
    static std::string pw(const std::string& who) { return qvtest::TestAccounts::password(who); }
    static bool passwordLogon(const std::string& who, const std::string& password) {
        return User::makeNamedUser(name(who))->authenticate(password);
    }
    static bool trustedLogon(const std::string& who) {
        return User::makeTrustedUser(name(who), sidOf(name(who)))->authenticate("");
    }

    static qvtest::TestAccounts* sAccounts;
};

qvtest::TestAccounts* LogonTest::sAccounts = nullptr;

TEST_F(LogonTest, PasswordLogon) {
    User::Ptr alice = User::makeNamedUser(name("alice"));
    EXPECT_FALSE(alice->isAuthed());
    EXPECT_TRUE(alice->getSid().empty());
    ASSERT_TRUE(alice->authenticate(pw("alice")));
    EXPECT_TRUE(alice->isAuthed());
    EXPECT_FALSE(alice->isSandboxed());
    EXPECT_EQ(alice->getSid(), sidOf(name("alice")));
    EXPECT_EQ(alice->getAccountName(), name("alice"));
    struct passwd* p = getpwnam(name("alice").c_str());
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(alice->getToken());
    EXPECT_EQ(alice->getToken()->uid, p->pw_uid);
    EXPECT_EQ(alice->getToken()->gid, p->pw_gid);
    // Her groups: her own and the shared one.
    w4::WinSID shared;
    ASSERT_TRUE(w4::WinSID::fromGroupName(sAccounts->sharedGroup(), &shared));
    EXPECT_EQ(alice->getGroups().count(shared), 1u);
    EXPECT_EQ(alice->getGroups().count(w4::WinSID::forGid(p->pw_gid)), 1u);
    EXPECT_EQ(alice->getPermissions(), Permission_Default);

    // Once authed, always authed: a second authentication is refused and changes nothing.
    TokenHandle token = alice->getToken();
    EXPECT_FALSE(alice->authenticate(pw("alice")));
    EXPECT_EQ(alice->getToken(), token);
    EXPECT_TRUE(alice->isAuthed());

    EXPECT_FALSE(passwordLogon("alice", "wrong"));
    EXPECT_FALSE(passwordLogon("alice", ""));
    EXPECT_FALSE(passwordLogon("alice", pw("alice") + "x"));
    EXPECT_FALSE(User::makeNamedUser("")->authenticate(pw("alice")));
    EXPECT_FALSE(User::makeNamedUser("qvt_no_such_user")->authenticate("x"));
    EXPECT_FALSE(User::makeNamedUser(name("alice") + std::string(1, '\0'))->authenticate(pw("alice")));
}

TEST_F(LogonTest, EmptyPasswordIsRefusedEvenForAnAccountWithoutOne) {
    // common-auth's nullok would let an account without a password in.
    ASSERT_TRUE(qvtest::TestAccounts::run({"/usr/bin/passwd", "-d", name("carol")}));
    EXPECT_FALSE(passwordLogon("carol", ""));
    ASSERT_TRUE(sAccounts->setPassword("carol", pw("carol")));
    EXPECT_TRUE(passwordLogon("carol", pw("carol")));
}

TEST_F(LogonTest, CacheServesTheSamePasswordFor600Seconds) {
    ASSERT_TRUE(passwordLogon("alice", pw("alice")));
    // PAM no longer accepts the old password; only the cache can.
    ASSERT_TRUE(sAccounts->setPassword("alice", "alice-pw-2"));
    User::Ptr cached = User::makeNamedUser(name("alice"));
    EXPECT_TRUE(cached->authenticate(pw("alice")));
    EXPECT_EQ(cached->getSid(), sidOf(name("alice")));
    EXPECT_FALSE(cached->getGroups().empty());

    // Another password misses and leaves the entry.
    EXPECT_FALSE(passwordLogon("alice", "wrong"));
    sClockOffset = 500u * 1000000u;  // the refused logon above took PAM's failure delay
    EXPECT_TRUE(passwordLogon("alice", pw("alice")));

    // After 600 s the entry is gone and PAM decides.
    sClockOffset = 700u * 1000000u;
    EXPECT_FALSE(passwordLogon("alice", pw("alice")));
    sClockOffset = 0;
    EXPECT_FALSE(passwordLogon("alice", pw("alice")));
    EXPECT_TRUE(passwordLogon("alice", "alice-pw-2"));

    // Invalidation drops the entry at once.
    ASSERT_TRUE(sAccounts->setPassword("alice", pw("alice")));
    EXPECT_TRUE(passwordLogon("alice", "alice-pw-2"));
    LogonCache::invalidate(name("alice"));
    EXPECT_FALSE(passwordLogon("alice", "alice-pw-2"));
    EXPECT_TRUE(passwordLogon("alice", pw("alice")));
}

TEST_F(LogonTest, CacheEntryIsBoundToTheSid) {
    TokenHandle token;
    SandboxRoots roots;
    w4::WinSID alice = sidOf(name("alice"));
    LogonCache::store("someone", alice, "secret", TokenHandle(new w4::UnixIdentity()), roots);
    EXPECT_TRUE(LogonCache::lookup("someone", alice, "secret", &token, &roots));
    EXPECT_FALSE(LogonCache::lookup("someone", sidOf(name("bob")), "secret", &token, &roots));
    EXPECT_FALSE(LogonCache::lookup("someone", w4::WinSID(), "secret", &token, &roots));
    EXPECT_FALSE(LogonCache::lookup("Someone", alice, "secret", &token, &roots));
    EXPECT_FALSE(LogonCache::lookup("someone", alice, "Secret", &token, &roots));
    // The misses kept the entry.
    EXPECT_TRUE(LogonCache::lookup("someone", alice, "secret", &token, &roots));
    LogonCache::invalidate("");
    EXPECT_FALSE(LogonCache::lookup("someone", alice, "secret", &token, &roots));

    // A mapping change names the account; its entries under other name forms go with it.
    LogonCache::store("someone", alice, "secret", TokenHandle(new w4::UnixIdentity()), roots);
    LogonCache::store("other", sidOf(name("bob")), "secret", TokenHandle(new w4::UnixIdentity()),
                      roots);
    LogonCache::invalidate(name("alice"));
    EXPECT_FALSE(LogonCache::lookup("someone", alice, "secret", &token, &roots));
    EXPECT_TRUE(LogonCache::lookup("other", sidOf(name("bob")), "secret", &token, &roots));
    LogonCache::invalidate("");
}

// Whether the process's writable private memory (heap, anonymous maps; not the stacks, where
// dead frames may hold anything) holds the bytes of `masked` XOR kMask anywhere. The text
// searched for is itself kept only masked, so the search never finds its own copy.
constexpr u8 kMask = 0x5A;
bool memoryHolds(const std::string& masked) {
    std::ifstream maps("/proc/self/maps");
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(mem, 0);
    const size_t n = masked.size();
    std::vector<u8> chunk(1 << 20);
    bool found = false;
    for (std::string line; !found && std::getline(maps, line);) {
        unsigned long begin = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, perms) != 3 ||
            std::string(perms) != "rw-p" || line.find("[stack") != std::string::npos ||
            end - begin > (256ul << 20))  // sanitizer shadow: no heap is that big here
            continue;
        for (unsigned long at = begin; !found && at < end;) {
            const size_t want = std::min<unsigned long>(chunk.size(), end - at);
            const ssize_t got = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
            if (got <= 0)
                break;
            for (size_t i = 0; !found && i + n <= size_t(got); ++i) {
                size_t k = 0;
                while (k < n && chunk[i + k] == (u8(masked[k]) ^ kMask))
                    ++k;
                found = k == n;
            }
            // Step back so that a text across two chunks is seen whole.
            at += size_t(got) > n ? size_t(got) - n + 1 : size_t(got);
        }
    }
    ::close(mem);
    secureWipe(chunk.data(), chunk.size());  // it may hold a copy; freed memory can stay mapped
    return found;
}

// The cache keeps a keyed digest of the password, never the password itself.
TEST_F(LogonTest, CacheKeepsNoCopyOfThePassword) {
    u8 random[16];
    ASSERT_TRUE(systemRandomBytes(random, sizeof random));
    std::string masked(32, '\0');
    for (size_t i = 0; i < sizeof random; ++i) {
        masked[2 * i] = char("0123456789abcdef"[random[i] >> 4] ^ kMask);
        masked[2 * i + 1] = char("0123456789abcdef"[random[i] & 15] ^ kMask);
    }
    const w4::WinSID alice = sidOf(name("alice"));
    TokenHandle token;
    SandboxRoots roots;
    {
        std::string password(masked.size(), '\0');  // the one clear copy, wiped below
        for (size_t i = 0; i < masked.size(); ++i)
            password[i] = char(masked[i] ^ kMask);
        ASSERT_TRUE(memoryHolds(masked));  // the search sees a copy where there is one
        LogonCache::store("someone", alice, password, TokenHandle(new w4::UnixIdentity()), roots);
        EXPECT_TRUE(LogonCache::lookup("someone", alice, password, &token, &roots));
        secureWipe(password.data(), password.size());
    }
    EXPECT_FALSE(memoryHolds(masked));
    LogonCache::invalidate("");
}

TEST_F(LogonTest, DisabledAccountIsRefusedForBothLogons) {
    ASSERT_TRUE(trustedLogon("bob"));
    ASSERT_TRUE(passwordLogon("bob", pw("bob")));
    ASSERT_TRUE(sAccounts->disable("bob"));
    LogonCache::invalidate(name("bob"));
    EXPECT_FALSE(passwordLogon("bob", pw("bob")));
    EXPECT_FALSE(trustedLogon("bob"));
    ASSERT_TRUE(qvtest::TestAccounts::run({"/usr/sbin/usermod", "-e", "", name("bob")}));
    EXPECT_TRUE(trustedLogon("bob"));
}

TEST_F(LogonTest, TrustedLogonChecksTheRecordedSid) {
    User::Ptr bob = User::makeTrustedUser(name("bob"), sidOf(name("bob")));
    ASSERT_TRUE(bob->authenticate(""));
    EXPECT_TRUE(bob->isAuthed());
    EXPECT_EQ(bob->getToken()->uid, getpwnam(name("bob").c_str())->pw_uid);
    // The name now belongs to another SID than the one recorded.
    EXPECT_FALSE(User::makeTrustedUser(name("bob"), sidOf(name("alice")))->authenticate(""));
    EXPECT_FALSE(User::makeTrustedUser(name("bob"), w4::WinSID())->authenticate(""));
    // A trusted user with a password is a password logon.
    EXPECT_FALSE(User::makeTrustedUser(name("bob"), sidOf(name("bob")))->authenticate("wrong"));
    EXPECT_TRUE(User::makeTrustedUser(name("bob"), sidOf(name("bob")))->authenticate(pw("bob")));
}

TEST_F(LogonTest, ServerAccountAndAnonymous) {
    User::Ptr server = User::makeProcessUser(RootPath());
    EXPECT_EQ(server->getUserName(), w4::currentUserName());
    ASSERT_TRUE(server->authenticate(""));
    EXPECT_EQ(server->getToken()->uid, geteuid());
    // Not a superuser until asked, then both standings at once.
    EXPECT_EQ(server->getPermissions() & ~Permission_WranglerEligible, Permission_Default);
    EXPECT_TRUE(server->getPermissions() & Permission_WranglerEligible);
    EXPECT_TRUE(server->isSuperuser());
    EXPECT_TRUE(server->getPermissions() & Permission_Wrangler);
    EXPECT_LT(server->getPermissions(), 0);

    // An elevated server does not act for an anonymous peer.
    ASSERT_TRUE(User::isServerElevated());
    User::Ptr anonymous = User::makeAnonymousUser();
    EXPECT_EQ(anonymous->getFlags(), u32(UserFlag_Trusted | UserFlag_Anonymous));
    EXPECT_FALSE(anonymous->authenticate(""));
}

TEST_F(LogonTest, SupergroupMemberIsASuperuser) {
    init({}, {sAccounts->sharedGroup()});
    User::Ptr alice = User::makeNamedUser(name("alice"));
    EXPECT_FALSE(alice->isSuperuser());  // not authed yet
    ASSERT_TRUE(alice->authenticate(pw("alice")));
    EXPECT_FALSE(alice->getPermissions() & Permission_Superuser);
    EXPECT_TRUE(alice->isSuperuser());
    EXPECT_LT(alice->getPermissions(), 0);
    EXPECT_TRUE(alice->getPermissions() & Permission_Wrangler);
    EXPECT_TRUE(alice->hasPermission(Permission_SuperuserOnly));

    User::Ptr bob = User::makeNamedUser(name("bob"));
    ASSERT_TRUE(bob->authenticate(pw("bob")));
    EXPECT_FALSE(bob->isSuperuser());
    EXPECT_EQ(bob->getPermissions(), Permission_Default);

    // The supergroup also makes its members wrangler-eligible.
    EXPECT_TRUE(alice->getPermissions() & Permission_WranglerEligible);
    EXPECT_FALSE(bob->getPermissions() & Permission_WranglerEligible);
}

TEST_F(LogonTest, SuperuserOptionAndTokenUsers) {
    init({name("bob")}, {});
    User::Ptr bob = User::makeNamedUser(name("bob"));
    ASSERT_TRUE(bob->authenticate(pw("bob")));
    EXPECT_TRUE(bob->isSuperuser());

    // A token of a superuser does not make its user one.
    SharedTokenSessionId session{"ABCDEF.GHIJ.KLMNOP", "s1"};
    User::Ptr token = User::makeTokenUser(name("bob"), sidOf(name("bob")), session, RootPath(),
                                          Permission_Default | Permission_Superuser);
    EXPECT_EQ(token->getFlags(), u32(UserFlag_Trusted | UserFlag_Token));
    EXPECT_FALSE(token->getPermissions() & Permission_Superuser);
    ASSERT_TRUE(token->authenticate(""));
    EXPECT_FALSE(token->isSuperuser());
    EXPECT_EQ(token->getTokenSessionId().token, "ABCDEF.GHIJ.KLMNOP");
    w4::AuditUser actor = token->auditUser();
    EXPECT_TRUE(actor.isToken);
    EXPECT_EQ(actor.tokenId, w4::tokenIdentifier("ABCDEF.GHIJ.KLMNOP"));
    EXPECT_EQ(actor.sid, sidOf(name("bob")).toString());
}

TEST_F(LogonTest, WranglerEligibilityIsSettledAtEachLogon) {
    ASSERT_TRUE(Wranglers::addUser(name("alice")).success);
    User::Ptr alice = User::makeNamedUser(name("alice"));
    ASSERT_TRUE(alice->authenticate(pw("alice")));
    EXPECT_TRUE(alice->getPermissions() & Permission_WranglerEligible);

    // The constructor lets bit 60 through; a logon of a user that is not eligible clears it.
    User::Ptr bob(new User(name("bob"), 0, w4::WinSID(), RootPath(), SharedTokenSessionId(),
                           Permission(~0ULL)));
    EXPECT_EQ(bob->getPermissions(), Permission_CreationMask);
    ASSERT_TRUE(bob->authenticate(pw("bob")));
    EXPECT_FALSE(bob->getPermissions() & Permission_WranglerEligible);
    EXPECT_FALSE(bob->getPermissions() & Permission_Superuser);

    // Eligible token users keep bit 60 only as their token's word has it.
    SharedTokenSessionId session{"T", "S"};
    User::Ptr without = User::makeTokenUser(name("alice"), sidOf(name("alice")), session,
                                            RootPath(), Permission_FileRead);
    ASSERT_TRUE(without->authenticate(""));
    EXPECT_EQ(without->getPermissions(), Permission_FileRead);
    User::Ptr with = User::makeTokenUser(name("alice"), sidOf(name("alice")), session, RootPath(),
                                         Permission_FileRead | Permission_WranglerEligible);
    ASSERT_TRUE(with->authenticate(""));
    EXPECT_EQ(with->getPermissions(), Permission_FileRead | Permission_WranglerEligible);

    // Through a wrangler group.
    ASSERT_TRUE(Wranglers::removeUser(sidOf(name("alice"))).success);
    ASSERT_TRUE(Wranglers::addGroup(sAccounts->sharedGroup()).success);
    User::Ptr again = User::makeNamedUser(name("alice"));
    ASSERT_TRUE(again->authenticate(pw("alice")));
    EXPECT_TRUE(again->getPermissions() & Permission_WranglerEligible);
}

TEST_F(LogonTest, EveryAuthenticationLeavesAnAuditRecord) {
    qvtest::TempDir logDir;
    const std::string logPath = logDir.file("audit.log");
    w4::LogConfig saved = w4::sLogConfig;
    w4::LogConfig config = saved;
    config.levelMask = w4::LogLevel_Audit;
    w4::setLogConfig(config);
    w4::LogWriter::start(std::fopen(logPath.c_str(), "w"));

    User::Ptr alice = User::makeNamedUser(name("alice"));
    bool first = alice->authenticate(pw("alice"));
    bool second = alice->authenticate(pw("alice"));
    bool wrong = User::makeNamedUser(name("bob"))->authenticate("wrong");
    SharedTokenSessionId session{"ABCDEF.GHIJ.KLMNOP", "s"};
    bool token = User::makeTokenUser(name("alice"), sidOf(name("alice")), session, RootPath(),
                                     Permission_FileRead)
                     ->authenticate("");
    w4::LogWriter::shutdown();
    w4::setLogConfig(saved);
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_FALSE(wrong);
    EXPECT_TRUE(token);

    std::istringstream text(qvtest::readFile(logPath));
    std::vector<std::string> records;
    for (std::string line; std::getline(text, line);)
        records.push_back(line.substr(line.find("AUDIT: ") + 7));
    const std::string aliceActor = name("alice") + "(" + sidOf(name("alice")).toString() + ")";
    // bob's SID is known from the look-up even though his password was wrong.
    const std::string bobActor = name("bob") + "(" + sidOf(name("bob")).toString() + ")";
    std::vector<std::string> expected = {
        "[" + aliceActor + "] auth",
        "[" + aliceActor + "] auth fail",
        "[" + bobActor + "] auth fail",
        "[" + w4::tokenIdentifier(session.token) + " -> " + aliceActor + "] auth token",
    };
    EXPECT_EQ(records, expected) << qvtest::readFile(logPath);
    // The password is in no record.
    EXPECT_EQ(qvtest::readFile(logPath).find(pw("alice")), std::string::npos);
}

// The server started as alice, without root: it acts for its own account only.
TEST_F(LogonTest, ServerThatIsNotRootAcceptsOnlyItsOwnAccount) {
    qvtest::TempDir bin;
    ASSERT_EQ(::chmod(bin.path().c_str(), 0755), 0);
    std::string tool = bin.file("userlogon");
    qvtest::writeFile(tool, qvtest::readFile(qvtest::toolPath("userlogon")));
    ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);

    std::ostringstream input;
    input << "password " << name("alice") << " " << pw("alice") << "\n"
          << "password " << name("alice") << " wrong\n"
          << "password " << name("alice") << " \n"
          << "password " << name("bob") << " " << pw("bob") << "\n"
          << "trusted " << name("bob") << "\n"
          << "trusted " << name("alice") << "\n"
          << "trusted root\n";
    qvtest::RunResult r = qvtest::runProgram(
        {"/usr/bin/setpriv", "--reuid=" + name("alice"), "--regid=" + name("alice"),
         "--init-groups", "--reset-env", tool},
        input.str(), 120);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    auto has = [&](const std::string& line) {
        return r.out.find(line + "\n") != std::string::npos;
    };
    EXPECT_TRUE(has("self " + name("alice") + " elevated 0")) << r.out;
    std::istringstream lines(r.out);
    std::vector<std::string> answers;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(name("alice") + " ", 0) == 0 || line.rfind(name("bob") + " ", 0) == 0 ||
            line.rfind("root ", 0) == 0)
            answers.push_back(line);
    std::vector<std::string> expected = {
        name("alice") + " ok",      name("alice") + " refused", name("alice") + " refused",
        name("bob") + " refused",   name("bob") + " refused",   name("alice") + " ok",
        "root refused",
    };
    EXPECT_EQ(answers, expected) << r.out;
}


// ---- sandboxes at logon ----

class SandboxLogonTest : public LogonTest {
protected:
    void SetUp() override {
        LogonTest::SetUp();
        if (IsSkipped())
            return;
        base = boost::filesystem::canonical(dir.path()).string();
    }
    static bool setMapping(const std::string& user, const std::map<std::string, std::string>& roots) {
        SandboxMapping mapping;
        mapping.name = user;
        for (const auto& [root, path] : roots)
            mapping.roots[root] = PathSpecification::file(path);
        std::string error;
        bool ok = SandboxMappings::set(mapping, &error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }
    static bool resolve(const User::Ptr& user, const std::string& input, std::string* out,
                        std::string* error, bool allowMissing = true) {
        ResolvedPath path{boost::filesystem::path(input)};
        bool ok = user->resolvePath(path, error, nullptr, allowMissing, false);
        *out = path.resolved.string();
        return ok;
    }

    qvtest::TempDir dir;
    std::string base;
};

TEST_F(SandboxLogonTest, DefaultSandboxIsPersonalisedWithTheAccountName) {
    ASSERT_EQ(::mkdir((base + "/" + name("alice")).c_str(), 0700), 0);
    init({}, {}, base + "/%u");
    User::Ptr alice = User::makeNamedUser(name("alice"));
    ASSERT_TRUE(alice->authenticate(pw("alice")));
    ASSERT_TRUE(alice->isSandboxed());
    ASSERT_EQ(alice->getRoots().size(), 1u);
    const SandboxRoot& root = alice->getRoots().begin()->second;
    EXPECT_TRUE(root.resolved) << root.errorText;
    EXPECT_EQ(root.resolvedPath.string(), base + "/" + name("alice"));
    std::string resolved, error;
    EXPECT_TRUE(resolve(alice, "/a/b", &resolved, &error)) << error;
    EXPECT_EQ(resolved, base + "/" + name("alice") + "/a/b");
    EXPECT_FALSE(resolve(alice, "/../x", &resolved, &error));

    // bob's directory does not exist: his logon succeeds, the root stays unresolved and the
    // logon is not cached (PAM is asked again).
    User::Ptr bob = User::makeNamedUser(name("bob"));
    ASSERT_TRUE(bob->authenticate(pw("bob")));
    const SandboxRoot& missing = bob->getRoots().begin()->second;
    EXPECT_FALSE(missing.resolved);
    EXPECT_EQ(missing.errorText.rfind("Failed to resolve sandbox directory ", 0), 0u)
        << missing.errorText;
    EXPECT_FALSE(resolve(bob, "/a", &resolved, &error));
    EXPECT_EQ(error, missing.errorText);
    ASSERT_TRUE(sAccounts->setPassword("bob", "bob-pw-2"));
    EXPECT_FALSE(passwordLogon("bob", pw("bob")));
    ASSERT_TRUE(sAccounts->setPassword("bob", pw("bob")));
    // alice's logon was cached: the cached roots come with it.
    ASSERT_TRUE(sAccounts->setPassword("alice", "alice-pw-2"));
    User::Ptr cached = User::makeNamedUser(name("alice"));
    ASSERT_TRUE(cached->authenticate(pw("alice")));
    EXPECT_TRUE(cached->getRoots().begin()->second.resolved);
    ASSERT_TRUE(sAccounts->setPassword("alice", pw("alice")));
}

// A logon is cached with its roots: every change of the mapping that applies to the account
// must reach the next logon with the same password, not 600 s later.
TEST_F(SandboxLogonTest, MappingChangeReachesTheNextLogon) {
    for (const std::string& sub : {std::string("a"), std::string("b"), std::string("c"),
                                   "c/" + name("alice")})
        ASSERT_EQ(::mkdir((base + "/" + sub).c_str(), 0700), 0) << sub;
    auto rootOf = [&](const User::Ptr& user) {
        if (!user->isSandboxed())
            return std::string("not sandboxed");
        const SandboxRoot& root = user->getRoots().begin()->second;
        EXPECT_TRUE(root.resolved) << root.errorText;
        return root.resolvedPath.string();
    };
    auto logOn = [&] {
        User::Ptr alice = User::makeNamedUser(name("alice"));
        EXPECT_TRUE(alice->authenticate(pw("alice")));
        return rootOf(alice);
    };
    ASSERT_TRUE(setMapping(name("alice"), {{"", base + "/a"}}));
    EXPECT_EQ(logOn(), base + "/a");  // cached from here on
    ASSERT_TRUE(setMapping(name("alice"), {{"", base + "/b"}}));
    EXPECT_EQ(logOn(), base + "/b");
    EXPECT_EQ(SandboxMappings::deleteMapping(name("alice")), 1u);
    EXPECT_EQ(logOn(), "not sandboxed");

    // The default mapping applies to every account without one of its own.
    ASSERT_TRUE(setMapping("", {{"", base + "/c/%u"}}));
    EXPECT_EQ(logOn(), base + "/c/" + name("alice"));
    ASSERT_TRUE(setMapping("", {{"", base + "/a"}}));
    EXPECT_EQ(logOn(), base + "/a");
    EXPECT_EQ(SandboxMappings::deleteMapping(""), 1u);
    EXPECT_EQ(logOn(), "not sandboxed");
}

TEST_F(SandboxLogonTest, NameThatWouldClimbOutOfTheSandboxIsRefused) {
    // An account whose domain part is "..": "%d" would put ".." into the root path.
    std::string odd = name("d") + "@..";
    ASSERT_TRUE(qvtest::TestAccounts::run(
        {"/usr/sbin/useradd", "-M", "-N", "--badname", "-s", "/usr/sbin/nologin", odd}));
    struct Remove {
        std::string account;
        ~Remove() { qvtest::TestAccounts::run({"/usr/sbin/userdel", account}); }
    } remove{odd};
    ASSERT_TRUE(qvtest::TestAccounts::run({"/usr/sbin/chpasswd"}, odd + ":odd-pw-1\n"));
    init({}, {}, base + "/%d/%u");
    EXPECT_FALSE(User::makeNamedUser(odd)->authenticate("odd-pw-1"));
    // Without a placeholder that would take the part, the same account logs on.
    init({}, {}, base + "/%u");
    EXPECT_TRUE(User::makeNamedUser(odd)->authenticate("odd-pw-1"));
}

TEST_F(SandboxLogonTest, TokenPathsInsideTheOwnersSandbox) {
    const std::string data = base + "/data";
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((data + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((data + "/inside").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((data + "/inside").c_str(), (data + "/link").c_str()), 0);
    ASSERT_TRUE(setMapping(name("alice"), {{"data", data}, {"", base}}));
    const w4::WinSID sid = sidOf(name("alice"));
    const SharedTokenSessionId session{"ABCDEF.GHIJ.KLMNOP", "s"};
    auto token = [&](const std::string& path, bool sandboxed) {
        return User::makeTokenUser(name("alice"), sid, session, RootPath{path, sandboxed},
                                   Permission_FileRead);
    };

    User::Ptr sub = token("data:/sub", true);
    ASSERT_EQ(sub->getRoots().size(), 1u);
    EXPECT_EQ(sub->getRoots().begin()->second.spec.path, data + "/sub");
    ASSERT_TRUE(sub->authenticate(""));
    EXPECT_TRUE(sub->getRoots().begin()->second.resolved);
    EXPECT_EQ(sub->getPermissions(), Permission_FileRead);
    std::string resolved, error;
    EXPECT_TRUE(resolve(sub, "/f", &resolved, &error)) << error;
    EXPECT_EQ(resolved, data + "/sub/f");

    // A root the owner's mapping does not have: no rights, and a root that does not exist.
    User::Ptr nope = token("nope:/x", true);
    EXPECT_EQ(nope->getPermissions(), 0);
    ASSERT_EQ(nope->getRoots().size(), 1u);
    EXPECT_EQ(nope->getRoots().begin()->second.spec.path, User::NO_SUCH_SANDBOX);
    ASSERT_TRUE(nope->authenticate(""));
    EXPECT_FALSE(resolve(nope, "/x", &resolved, &error));

    // A link inside the root gives access while it points inside...
    User::Ptr viaLink = token("data:/link", true);
    ASSERT_TRUE(viaLink->authenticate(""));
    EXPECT_EQ(viaLink->getPermissions(), Permission_FileRead);
    EXPECT_TRUE(resolve(viaLink, "/f", &resolved, &error)) << error;
    EXPECT_EQ(resolved, data + "/inside/f");
    // ...and none once it was turned to point outside.
    ASSERT_EQ(::unlink((data + "/link").c_str()), 0);
    ASSERT_EQ(::symlink("/etc", (data + "/link").c_str()), 0);
    User::Ptr swapped = token("data:/link", true);
    ASSERT_TRUE(swapped->authenticate(""));
    EXPECT_EQ(swapped->getPermissions(), 0);
    EXPECT_FALSE(resolve(swapped, "/passwd", &resolved, &error, false));
    EXPECT_NE(resolved, "/etc/passwd");

    // An empty token path: the owner's mapped roots, at logon.
    User::Ptr whole = token("", false);
    EXPECT_FALSE(whole->isSandboxed());
    ASSERT_TRUE(whole->authenticate(""));
    EXPECT_EQ(whole->getRoots().size(), 2u);
    EXPECT_TRUE(resolve(whole, "data:/sub/f", &resolved, &error)) << error;
    EXPECT_EQ(resolved, data + "/sub/f");
    // A plain directory.
    User::Ptr plain = token(data + "/sub", false);
    ASSERT_TRUE(plain->authenticate(""));
    EXPECT_TRUE(resolve(plain, "/g", &resolved, &error)) << error;
    EXPECT_EQ(resolved, data + "/sub/g");
}

} // namespace
} // namespace vq
