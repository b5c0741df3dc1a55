// The API's TLS context against the openssl tools: generated certificates read back by
// `openssl x509`, handshakes with `openssl s_client` on 127.0.0.1, a chain made by the openssl
// CLI, the expiry texts through the clock seam, and the key files on disk.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apisocket/src/apikeyfiles.h"
#include "apisocket/src/apisecuritycontext.h"
#include "arch/clock.h"
#include "arch/netaddress.h"
#include "support/logcapture.h"
#include "support/testsupport.h"

namespace {

using vq::APIKeyFiles;
using vq::APISecurityContext;
using ContextPtr = std::shared_ptr<APISecurityContext>;

const std::string OPENSSL = "/usr/bin/openssl";
// 9999-12-31 23:59:59 UTC, the generated certificate's notAfter.
constexpr u64 NOT_AFTER_SECONDS = 253402300799ull;

std::atomic<u64> sFakeWallMicros{0};
u64 fakeWall() { return sFakeWallMicros.load(); }

// Every test starts the layer with its own minimum version and leaves it shut down.
class TlsLayer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
    void SetUp() override { start(APISecurityContext::MinVersion_TLS1_2); }
    void TearDown() override {
        w4::setClockSourcesForTest(nullptr, nullptr);
        if (APISecurityContext::isInitialized())
            APISecurityContext::shutdown();
    }
    static void start(u32 minVersion) {
        if (APISecurityContext::isInitialized())
            APISecurityContext::shutdown();
        APISecurityContext::initialize(minVersion);
    }
    static void setNow(u64 seconds) {
        sFakeWallMicros = seconds * 1000000ull;
        w4::setClockSourcesForTest(nullptr, &fakeWall);
    }
    static ContextPtr generatedServer() {
        ContextPtr context = APISecurityContext::create(APISecurityContext::Mode_Server);
        EXPECT_TRUE(context);
        if (context) {
            EXPECT_TRUE(context->generateSelfSigned());
        }
        return context;
    }
    static qvtest::RunResult openssl(const std::vector<std::string>& args) {
        std::vector<std::string> argv{OPENSSL};
        argv.insert(argv.end(), args.begin(), args.end());
        return qvtest::runProgram(argv);
    }
};

// Accepts connections on 127.0.0.1 and runs the context's handshake on each, counting results.
class LoopbackTlsServer {
public:
    explicit LoopbackTlsServer(ContextPtr context) : mContext(std::move(context)) {
        mListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        EXPECT_EQ(0, ::bind(mListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        EXPECT_EQ(0, ::listen(mListen, 8));
        EXPECT_EQ(0, ::getsockname(mListen, reinterpret_cast<sockaddr*>(&addr), &len));
        mPort = ntohs(addr.sin_port);
        mThread = std::thread([this] { loop(); });
    }
    ~LoopbackTlsServer() {
        mStop = true;
        mThread.join();
        ::close(mListen);
    }
    u16 port() const { return mPort; }
    std::string target() const { return "127.0.0.1:" + std::to_string(mPort); }
    int accepted() const { return mAccepted; }
    int refused() const { return mRefused; }

private:
    void loop() {
        while (!mStop) {
            pollfd p{mListen, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            sockaddr_in peer{};
            socklen_t len = sizeof(peer);
            int fd = ::accept4(mListen, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            vq::NetAddress address;
            address.assign(reinterpret_cast<sockaddr*>(&peer), len);
            SSL* ssl = APISecurityContext::createSsl(mContext, fd, address, true);
            if (ssl) {
                ++mAccepted;
                (void)SSL_shutdown(ssl);
                SSL_free(ssl);
            } else {
                ++mRefused;
            }
            ::close(fd);
        }
    }

    ContextPtr mContext;
    int mListen = -1;
    u16 mPort = 0;
    std::atomic<bool> mStop{false};
    std::atomic<int> mAccepted{0};
    std::atomic<int> mRefused{0};
    std::thread mThread;
};

qvtest::RunResult sClient(const std::string& target, const std::vector<std::string>& extra) {
    std::vector<std::string> argv{OPENSSL, "s_client", "-connect", target, "-servername",
                                  "localhost"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return qvtest::runProgram(argv);
}

bool handshook(const qvtest::RunResult& r) {
    return r.exitCode == 0 && r.out.find("\nNew, TLSv") != std::string::npos;
}

mode_t modeOf(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
}

bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string pemOf(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(size));
    BIO_free(bio);
    return out;
}

// ---- generated certificate and the key files ------------------------------------------------

TEST_F(TlsLayer, GeneratedKeysAreSavedReadableByOpensslAndLoadedAgain) {
    qvtest::TempDir dir;
    const std::string key = dir.file("api.key");
    const std::string cert = dir.file("api.crt");
    const APIKeyFiles::Config config{cert, key, true, true};
    const mode_t saved = ::umask(022);
    ContextPtr first = APISecurityContext::create(APISecurityContext::Mode_Server);
    ASSERT_TRUE(first);
    {
        qvtest::LogCapture log;
        ASSERT_TRUE(APIKeyFiles::install(*first, config));
        EXPECT_EQ(log.texts(w4::LogLevel_Error), std::vector<std::string>{});
        EXPECT_EQ(log.texts(w4::LogLevel_Info),
                  (std::vector<std::string>{"Generating API security keys.",
                                            "New API security keys saved to \"" + cert +
                                                "\" and \"" + key + "\"."}));
    }
    ::umask(saved);
    EXPECT_EQ(0600u, modeOf(key));
    EXPECT_EQ(0644u, modeOf(cert));
    EXPECT_FALSE(exists(key + ".tmp"));
    EXPECT_FALSE(exists(cert + ".tmp"));
    EXPECT_EQ(0u, qvtest::readFile(key).rfind("-----BEGIN PRIVATE KEY-----\n", 0));

    auto x509 = openssl({"x509", "-in", cert, "-noout", "-serial", "-subject", "-issuer",
                         "-enddate", "-text"});
    ASSERT_EQ(0, x509.exitCode) << x509.out;
    const std::string subject = "C = CA, O = " + APISecurityContext::organizationName() +
                                ", CN = localhost";
    EXPECT_NE(std::string::npos, x509.out.find("serial=01\n")) << x509.out;
    EXPECT_NE(std::string::npos, x509.out.find("subject=" + subject + "\n")) << x509.out;
    EXPECT_NE(std::string::npos, x509.out.find("issuer=" + subject + "\n")) << x509.out;
    EXPECT_NE(std::string::npos, x509.out.find("notAfter=Dec 31 23:59:59 9999 GMT\n")) << x509.out;
    EXPECT_NE(std::string::npos, x509.out.find("Public-Key: (2048 bit)")) << x509.out;
    EXPECT_NE(std::string::npos, x509.out.find("Exponent: 65537")) << x509.out;
    EXPECT_NE(std::string::npos, x509.out.find("Signature Algorithm: sha256WithRSAEncryption"));
    EXPECT_EQ(std::string::npos, x509.out.find("X509v3 extensions")) << x509.out;
    // The key on disk is the certificate's.
    auto fromKey = openssl({"pkey", "-in", key, "-pubout"});
    auto fromCert = openssl({"x509", "-in", cert, "-noout", "-pubkey"});
    EXPECT_EQ(0, fromKey.exitCode);
    EXPECT_EQ(fromKey.out, fromCert.out);

    ContextPtr second = APISecurityContext::create(APISecurityContext::Mode_Server);
    ASSERT_TRUE(second);
    qvtest::LogCapture log;
    ASSERT_TRUE(APIKeyFiles::install(*second, config));
    EXPECT_EQ(log.texts(w4::LogLevel_Info),
              std::vector<std::string>{"API security keys loaded from \"" + cert + "\" and \"" +
                                       key + "\"."});
    EXPECT_EQ(pemOf(first->certificate()), pemOf(second->certificate()));
    EXPECT_EQ(0600u, modeOf(key));
}

// What start-up does for each configuration and files on disk: result and ERROR lines.
TEST_F(TlsLayer, KeyFileConfigurationsAndTheirErrors) {
    qvtest::TempDir fixtures;
    const std::string goodKey = fixtures.file("good.key");
    const std::string goodCert = fixtures.file("good.crt");
    {
        ContextPtr source = generatedServer();
        std::string failed, error;
        ASSERT_TRUE(APIKeyFiles::save(*source, goodKey, goodCert, &failed, &error)) << error;
    }
    enum File { Missing, Good, OpenToOthers, Garbage, LinkToGood };
    struct Case {
        const char* name;
        bool keyPath, certPath;
        File key, cert;
        bool check, generate;
        bool ok;
        std::vector<std::string> errors;  // "%k" stands for the key path
    };
    const std::vector<Case> cases = {
        {"only key path", true, false, Good, Missing, false, true, false,
         {"Failed to load SSL keys: must specify either both SSL key and certificate."}},
        {"only certificate path", false, true, Missing, Good, false, true, false,
         {"Failed to load SSL keys: must specify either both SSL key and certificate."}},
        {"no paths, no generation", false, false, Missing, Missing, false, false, false,
         {"Failed to load SSL keys: no files specified."}},
        {"no paths, generated in memory", false, false, Missing, Missing, false, true, true, {}},
        {"both missing, no generation", true, true, Missing, Missing, true, false, false,
         {"Failed to load SSL keys: SSL key and certificate files not found."}},
        {"key open to others, checked", true, true, OpenToOthers, Good, true, true, false,
         {"Incorrect permissions on private key file: \"%k\"", "Failed to load SSL keys."}},
        {"key through a link, checked", true, true, LinkToGood, Good, true, true, false,
         {"Incorrect permissions on private key file: \"%k\"", "Failed to load SSL keys."}},
        {"key open to others, unchecked", true, true, OpenToOthers, Good, false, false, true, {}},
        {"certificate missing beside a key", true, true, Good, Missing, true, true, false,
         {"Failed to load SSL certificate file: file not found.", "Failed to load SSL keys."}},
        {"key missing beside a certificate", true, true, Missing, Good, true, true, false,
         {"Failed to load SSL key file: file not found.", "Failed to load SSL keys."}},
        {"key not PEM", true, true, Garbage, Good, true, true, false, {"Failed to set SSL keys."}},
        {"certificate not PEM", true, true, Good, Garbage, true, true, false,
         {"Failed to set SSL keys."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir dir;
        const std::string key = dir.file("api.key");
        const std::string cert = dir.file("api.crt");
        auto place = [&](File kind, const std::string& path, const std::string& good) {
            if (kind == Good || kind == OpenToOthers)
                qvtest::writeFile(path, qvtest::readFile(good));
            if (kind == Garbage)
                qvtest::writeFile(path, "not a PEM text\n");
            if (kind == LinkToGood) {
                ASSERT_EQ(0, ::symlink(good.c_str(), path.c_str()));
            }
            if (kind != Missing && kind != LinkToGood) {
                ASSERT_EQ(0, ::chmod(path.c_str(), kind == OpenToOthers ? 0644 : 0600));
            }
        };
        place(c.key, key, goodKey);
        place(c.cert, cert, goodCert);
        const std::string keyBefore = exists(key) ? qvtest::readFile(key) : "";
        ContextPtr context = APISecurityContext::create(APISecurityContext::Mode_Server);
        ASSERT_TRUE(context);
        qvtest::LogCapture log;
        const APIKeyFiles::Config config{c.certPath ? cert : "", c.keyPath ? key : "", c.check,
                                         c.generate};
        EXPECT_EQ(c.ok, APIKeyFiles::install(*context, config));
        std::vector<std::string> expected;
        for (std::string e : c.errors) {
            if (auto at = e.find("%k"); at != std::string::npos)
                e.replace(at, 2, key);
            expected.push_back(e);
        }
        EXPECT_EQ(expected, log.texts(w4::LogLevel_Error));
        EXPECT_EQ(c.ok, context->certificate() != nullptr);
        EXPECT_EQ(c.ok, context->privateKey() != nullptr);
        // A failed start writes nothing: no file appears and the key stays as it was.
        EXPECT_EQ(c.cert != Missing, exists(cert));
        EXPECT_EQ(c.key != Missing, exists(key));
        if (exists(key)) {
            EXPECT_EQ(keyBefore, qvtest::readFile(key));
        }
    }
}

// Either file unwritable: the keys are used from memory, the ERROR names the file, nothing of
// the pair is left behind, and the next start generates again instead of failing.
TEST_F(TlsLayer, UnwritableKeyFileKeepsKeysInMemoryOnly) {
    for (const bool keyBlocked : {true, false}) {
        SCOPED_TRACE(keyBlocked ? "key unwritable" : "certificate unwritable");
        qvtest::TempDir dir;
        // Under a regular file nothing can be created, also for root.
        qvtest::writeFile(dir.file("plain"), "x");
        const std::string key = keyBlocked ? dir.file("plain/api.key") : dir.file("api.key");
        const std::string cert = keyBlocked ? dir.file("api.crt") : dir.file("plain/api.crt");
        const APIKeyFiles::Config config{cert, key, true, true};
        ContextPtr context = APISecurityContext::create(APISecurityContext::Mode_Server);
        ASSERT_TRUE(context);
        qvtest::LogCapture log;
        ASSERT_TRUE(APIKeyFiles::install(*context, config));
        EXPECT_NE(nullptr, context->certificate());
        const auto errors = log.texts(w4::LogLevel_Error);
        ASSERT_EQ(1u, errors.size());
        const std::string named = "\"" + (keyBlocked ? key : cert) + "\"";
        EXPECT_NE(std::string::npos, errors[0].find(named)) << errors[0];
        EXPECT_NE(std::string::npos, errors[0].find("memory only")) << errors[0];
        EXPECT_EQ(0, log.count("saved"));
        EXPECT_FALSE(exists(dir.file("api.key")));
        EXPECT_FALSE(exists(dir.file("api.crt")));
        EXPECT_FALSE(exists(dir.file("api.key.tmp")));
        EXPECT_FALSE(exists(dir.file("api.crt.tmp")));
    }
}

// A crash mid-save leaves "<path>.tmp" behind, perhaps torn; it must not block the next save,
// and a link in its place must not redirect the write.
TEST_F(TlsLayer, LeftoverTemporaryFilesAreReplacedNotFollowed) {
    qvtest::TempDir dir;
    const std::string key = dir.file("api.key");
    const std::string cert = dir.file("api.crt");
    const std::string victim = dir.file("victim");
    qvtest::writeFile(victim, "untouched");
    qvtest::writeFile(key + ".tmp", "-----BEGIN PRIVATE KEY-----\nMIIE");
    ASSERT_EQ(0, ::chmod((key + ".tmp").c_str(), 0600));
    ASSERT_EQ(0, ::symlink(victim.c_str(), (cert + ".tmp").c_str()));
    ContextPtr context = APISecurityContext::create(APISecurityContext::Mode_Server);
    ASSERT_TRUE(context);
    {
        qvtest::LogCapture log;
        ASSERT_TRUE(APIKeyFiles::install(*context, {cert, key, true, true}));
        EXPECT_EQ(1, log.count("New API security keys saved to"));
    }
    EXPECT_EQ("untouched", qvtest::readFile(victim));
    EXPECT_FALSE(exists(key + ".tmp"));
    EXPECT_FALSE(exists(cert + ".tmp"));
    EXPECT_EQ(0600u, modeOf(key));
    ContextPtr again = APISecurityContext::create(APISecurityContext::Mode_Server);
    ASSERT_TRUE(again);
    ASSERT_TRUE(APIKeyFiles::install(*again, {cert, key, true, true}));
    EXPECT_EQ(pemOf(context->certificate()), pemOf(again->certificate()));
}

// ---- handshakes -------------------------------------------------------------------------------

TEST_F(TlsLayer, ServerMinimumVersionAgainstOpensslClient) {
    const std::vector<std::string> legacy{"-cipher", "DEFAULT:@SECLEVEL=0"};
    struct Case {
        u32 minVersion;
        std::string clientFlag;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {3, "-tls1_2", false}, {3, "-tls1_3", true},  {2, "-tls1_1", false},
        {2, "-tls1_2", true},  {7, "-tls1_2", true},  {7, "-tls1_1", false},
        {1, "-tls1", false},   {1, "-tls1_1", true},  {0, "-tls1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("minimum " + std::to_string(c.minVersion) + " client " + c.clientFlag);
        start(c.minVersion);
        qvtest::LogCapture log;
        ContextPtr context = generatedServer();
        ASSERT_TRUE(context);
        EXPECT_EQ(c.minVersion < 2 ? 1 : 0, log.count("security level 0"));
        EXPECT_NE(0u, SSL_CTX_get_options(context->sslContext()) & SSL_OP_NO_COMPRESSION);
        LoopbackTlsServer server(context);
        std::vector<std::string> args{c.clientFlag};
        if (c.clientFlag == "-tls1" || c.clientFlag == "-tls1_1")
            args.insert(args.end(), legacy.begin(), legacy.end());
        const auto r = sClient(server.target(), args);
        EXPECT_EQ(c.accepted, handshook(r)) << r.out;
        ASSERT_TRUE(qvtest::eventually([&] { return server.accepted() + server.refused() == 1; }));
        EXPECT_EQ(c.accepted ? 1 : 0, server.accepted());
        if (!c.accepted) {
            const std::string prefix = "Failed to initiate SSL handshake with 127.0.0.1:";
            const auto errors = log.texts(w4::LogLevel_Error);
            ASSERT_EQ(1u, errors.size());
            EXPECT_EQ(0u, errors[0].rfind(prefix, 0)) << errors[0];
            const std::string silence =
                "(next handshake errors from 127.0.0.1 will be ignored for 1h)";
            EXPECT_NE(std::string::npos, errors[0].find(silence)) << errors[0];
        }
    }
}

// A client context connects to TLS 1.2 servers and refuses older ones, whatever the server
// minimum setting says.
TEST_F(TlsLayer, ClientContextRequiresTls12) {
    start(APISecurityContext::MinVersion_TLS1_0);
    ContextPtr identity = generatedServer();
    ASSERT_TRUE(identity);
    for (const int serverMax : {TLS1_1_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(serverMax == TLS1_1_VERSION ? "TLS 1.1 server" : "TLS 1.2 server");
        SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
        ASSERT_NE(nullptr, raw);
        SSL_CTX_set_security_level(raw, 0);
        SSL_CTX_set_min_proto_version(raw, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(raw, serverMax);
        ASSERT_EQ(1, SSL_CTX_use_certificate(raw, identity->certificate()));
        ASSERT_EQ(1, SSL_CTX_use_PrivateKey(raw, identity->privateKey()));

        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        ASSERT_EQ(0, ::listen(listener, 1));
        ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len));
        std::thread serverThread([&] {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            SSL* ssl = SSL_new(raw);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1)
                (void)SSL_shutdown(ssl);
            SSL_free(ssl);
            ::close(fd);
        });
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        ContextPtr client = APISecurityContext::create(APISecurityContext::Mode_Client);
        ASSERT_TRUE(client);
        qvtest::LogCapture log;
        const vq::NetAddress peer(0x7f000001, ntohs(addr.sin_port));
        SSL* ssl = APISecurityContext::createSsl(client, fd, peer, true);
        EXPECT_EQ(serverMax == TLS1_2_VERSION, ssl != nullptr);
        if (ssl) {
            EXPECT_EQ(TLS1_2_VERSION, SSL_version(ssl));
            SSL_free(ssl);
        } else {
            EXPECT_EQ(1, log.count("Failed to initiate SSL handshake with 127.0.0.1:"));
        }
        ::close(fd);
        serverThread.join();
        ::close(listener);
        SSL_CTX_free(raw);
    }
}

// A root, two intermediates and a leaf made by the openssl CLI.
class ChainFixture {
public:
    ChainFixture() {
        qvtest::writeFile(mDir.file("ext.cnf"),
                          "[ca]\nbasicConstraints=critical,CA:TRUE\n"
                          "keyUsage=critical,keyCertSign,cRLSign\n"
                          "[leaf]\nbasicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost\n");
        run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", path("root.key"), "-out", path("root.crt"), "-subj",
             "/CN=Test Root", "-days", "30"});
        issue("int1", "Intermediate One", "root", "ca");
        issue("int2", "Intermediate Two", "int1", "ca");
        issue("leaf", "localhost", "int2", "leaf");
    }
    std::string path(const std::string& name) const { return mDir.file(name); }
    std::string text(const std::string& name) const { return qvtest::readFile(path(name)); }
    // Server certificate first, then the chain towards the root.
    std::string served() const { return text("leaf.crt") + text("int2.crt") + text("int1.crt"); }

private:
    void run(const std::vector<std::string>& args) {
        std::vector<std::string> argv{OPENSSL};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = qvtest::runProgram(argv);
        ASSERT_EQ(0, r.exitCode) << r.out;
    }
    void issue(const std::string& name, const std::string& cn, const std::string& issuer,
               const std::string& ext) {
        run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", path(name + ".key"), "-out", path(name + ".csr"), "-subj", "/CN=" + cn});
        run({"x509", "-req", "-in", path(name + ".csr"), "-CA", path(issuer + ".crt"), "-CAkey",
             path(issuer + ".key"), "-set_serial", std::to_string(++mSerial), "-days", "30",
             "-extfile", path("ext.cnf"), "-extensions", ext, "-out", path(name + ".crt")});
    }
    qvtest::TempDir mDir;
    int mSerial = 1;
};

// The subjects s_client saw, in the order the server sent them.
std::vector<std::string> servedSubjects(const std::string& out) {
    std::vector<std::string> subjects;
    size_t at = 0;
    while ((at = out.find(" s:", at)) != std::string::npos) {
        const size_t end = out.find('\n', at);
        subjects.push_back(out.substr(at + 3, end - at - 3));
        at = end;
    }
    return subjects;
}

TEST_F(TlsLayer, ChainIsServedInOrderAndFailedReplacementsChangeNothing) {
    ChainFixture chain;
    ContextPtr context = APISecurityContext::create(APISecurityContext::Mode_Server);
    ASSERT_TRUE(context);
    ASSERT_TRUE(context->setKeyAndCertificate(chain.text("leaf.key"), chain.served()));
    X509* installed = context->certificate();
    ASSERT_NE(nullptr, installed);
    EXPECT_EQ(pemOf(installed), chain.text("leaf.crt"));

    const std::vector<std::string> expected{"CN = localhost", "CN = Intermediate Two",
                                            "CN = Intermediate One"};
    LoopbackTlsServer server(context);
    auto check = [&] {
        const auto r = sClient(server.target(), {"-showcerts", "-CAfile", chain.path("root.crt"),
                                                 "-verify_return_error"});
        EXPECT_TRUE(handshook(r)) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("Verify return code: 0 (ok)")) << r.out;
        EXPECT_EQ(expected, servedSubjects(r.out)) << r.out;
    };
    check();

    std::string damaged = chain.served();
    damaged += "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    struct Case {
        const char* name;
        std::string key, cert;
    };
    const std::vector<Case> bad = {
        {"damaged last certificate", chain.text("leaf.key"), damaged},
        {"key of another certificate", chain.text("root.key"), chain.served()},
        {"certificate of another key", chain.text("leaf.key"), chain.text("int1.crt")},
        {"no certificate", chain.text("leaf.key"), ""},
        {"no key", "", chain.served()},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        qvtest::LogCapture log;
        EXPECT_FALSE(context->setKeyAndCertificate(c.key, c.cert));
        EXPECT_EQ(0u, log.size());
        EXPECT_EQ(installed, context->certificate());
        check();
    }
    // A valid replacement without chain takes the chain away.
    ASSERT_TRUE(context->setKeyAndCertificate(chain.text("leaf.key"), chain.text("leaf.crt")));
    const auto r = sClient(server.target(), {"-showcerts"});
    EXPECT_EQ(std::vector<std::string>{"CN = localhost"}, servedSubjects(r.out)) << r.out;
}

// ---- certificate expiry -----------------------------------------------------------------------

TEST_F(TlsLayer, ExpiryTextsThroughTheClockSeam) {
    ContextPtr generated = generatedServer();
    ASSERT_TRUE(generated);
    const u64 realNow = static_cast<u64>(::time(nullptr));
    const std::string expired = "Server certificate is expired or not yet valid";
    struct Case {
        const char* name;
        u64 now;
        std::string warning;  // the 30-day check's WARNING, "" for none
        std::string always;   // the text with the day limit DAYS_ALWAYS
    };
    const std::vector<Case> cases = {
        {"10 days 5 hours left", NOT_AFTER_SECONDS - (10 * 86400 + 5 * 3600),
         "Server certificate will expire in 10 days", "Server certificate will expire in 10 days"},
        {"31 days left", NOT_AFTER_SECONDS - 31 * 86400, "",
         "Server certificate will expire in 31 days"},
        {"exactly 30 days left", NOT_AFTER_SECONDS - 30 * 86400, "",
         "Server certificate will expire in 30 days"},
        {"a second under 30 days", NOT_AFTER_SECONDS - 30 * 86400 + 1,
         "Server certificate will expire in 29 days", "Server certificate will expire in 29 days"},
        {"not yet valid", realNow - 86400, expired, expired},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setNow(c.now);
        const u64 expiry = generated->certificateExpiryTime();
        EXPECT_EQ(c.warning == expired ? 0u : NOT_AFTER_SECONDS, expiry);
        EXPECT_EQ(c.always, APISecurityContext::certificateExpiryMessage(
                                expiry, APISecurityContext::DAYS_ALWAYS));
        qvtest::LogCapture log;
        APISecurityContext::checkCertificateExpiry(expiry);
        EXPECT_EQ(c.warning.empty() ? std::vector<std::string>{}
                                    : std::vector<std::string>{c.warning},
                  log.texts(w4::LogLevel_Warning));
    }

    // A certificate that has run out, and an expiry time that the clock has passed since.
    qvtest::TempDir dir;
    const auto made = openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt",
                               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                               dir.file("k.pem"), "-out", dir.file("c.pem"), "-subj",
                               "/CN=localhost", "-days", "1"});
    ASSERT_EQ(0, made.exitCode) << made.out;
    ContextPtr shortLived = APISecurityContext::create(APISecurityContext::Mode_Server);
    ASSERT_TRUE(shortLived);
    ASSERT_TRUE(shortLived->setKeyAndCertificate(qvtest::readFile(dir.file("k.pem")),
                                                 qvtest::readFile(dir.file("c.pem"))));
    setNow(realNow + 3600);
    const u64 expiry = shortLived->certificateExpiryTime();
    EXPECT_GT(expiry, realNow + 3600);
    EXPECT_LE(expiry, realNow + 86400 + 60);
    EXPECT_EQ("Server certificate will expire in 0 days",
              APISecurityContext::certificateExpiryMessage(expiry, 30));
    setNow(realNow + 2 * 86400);
    EXPECT_EQ(expired, APISecurityContext::certificateExpiryMessage(expiry, 30));
    EXPECT_EQ(0u, shortLived->certificateExpiryTime());
    qvtest::LogCapture log;
    APISecurityContext::checkCertificateExpiry(0);
    EXPECT_EQ(std::vector<std::string>{expired}, log.texts(w4::LogLevel_Warning));
}

TEST_F(TlsLayer, HandshakeErrorNames) {
    const std::vector<std::pair<int, const char*>> names = {
        {0, "none"},          {1, "non-recoverable error"}, {2, "want read"},
        {5, "syscall"},       {6, "zero return"},           {11, "want hello cb"},
        {12, "unknown"},      {-1, "unknown"},
    };
    for (const auto& [code, name] : names)
        EXPECT_STREQ(name, APISecurityContext::handshakeErrorName(code)) << code;
}

} // namespace
