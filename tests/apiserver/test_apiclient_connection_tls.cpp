// APIClient server-identity checks against real TLS servers, with certificates of a test CA
// made for this run (root, two intermediates, leaves for an IP address and for host names) and
// of a foreign CA. qv_apiecho keeps peers at 127.0.0.1 plain, so its connections are dialled
// from 127.0.0.2 by the test and handed to APIClient::secure; `openssl s_server` speaks TLS to
// any peer and serves APIClient::connect.
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apiserver/src/apiclient.h"
#include "apisocket/src/apisecuritycontext.h"
#include "support/childprocess.h"
#include "support/testsupport.h"
#include "test_apiclients_support.h"

namespace {

using vq::quorvelle::APIClient;
using vq::quorvelle::APIError;

const char kMakeCertificates[] = R"SH(
set -e
cd "$1"
key() {
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1.key" 2>/dev/null
}
ca() {  # name
  key "$1"
  openssl req -x509 -new -key "$1.key" -out "$1.crt" -days 2 -subj "/CN=Test $1" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}
sign() {  # name issuer extensions
  key "$1"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=Test $1"
  printf '%b' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.crt" -CAkey "$2.key" -CAcreateserial -days 2 \
    -extfile "$1.ext" -out "$1.crt" 2>/dev/null
}
intermediate='basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n'
leaf='basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n'
ca root
sign int1 root "$intermediate"
sign int2 int1 "$intermediate"
for l in ip:IP:127.0.0.2 localhost:DNS:localhost other:DNS:other.example; do
  name=${l%%:*}
  sign "$name" int2 "${leaf}subjectAltName=${l#*:}\n"
  cat "$name.crt" int2.crt int1.crt > "$name.chain"
done
cat int2.crt int1.crt > intermediates.crt
ca foreign
mkdir empty
)SH";

// Sets an environment variable for one scope, putting the old value back afterwards.
class ScopedEnv {
public:
    // Only the pointer to the name is kept, so the name must outlive this object; the callers here
    // pass literals. The old value is copied before setenv, which may invalidate what getenv
    // returned.
    ScopedEnv(const char* name, const std::string& value) : mName(name) {
        if (const char* old = std::getenv(name))
            mOld = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (mOld)
            ::setenv(mName, mOld->c_str(), 1);
        else
            ::unsetenv(mName);
    }

private:
    const char* mName;
    // No value means the variable was unset before, which the destructor restores with unsetenv; a
    // variable that was set but empty is put back as empty.
    std::optional<std::string> mOld;
};

// Makes the certificates once for the suite, since generating keys for each test would be slow,
// and shares their directory through static members.
class APIClientConnectionTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!vq::APISecurityContext::isInitialized())
            vq::APISecurityContext::initialize(vq::APISecurityContext::MinVersion_TLS1_2);
        sDir = new qvtest::TempDir();
        // With sh -c, the word after the script becomes $0 and the next one $1, so "make" is only
        // a name and the directory is what the script changes into.
        const auto made = apiclients::shell("/bin/sh -c " + apiclients::quote(kMakeCertificates) +
                                            " make " + apiclients::quote(sDir->path()));
        // The outcome is stored rather than asserted here, so that SetUp can first tell a missing
        // openssl, which skips, from a script that failed.
        sMade = made.exitCode == 0;
        if (!sMade)
            std::fprintf(stderr, "making certificates failed:\n%s\n", made.out.c_str());
    }
    static void TearDownTestSuite() {
        delete sDir;
        sDir = nullptr;
    }
    // The order matters: without openssl the script fails too, so testing sMade first would report
    // a failure where a skip is wanted.
    void SetUp() override {
        if (!apiclients::haveProgram(apiclients::OPENSSL))
            GTEST_SKIP() << "openssl is missing";
        ASSERT_TRUE(sMade);
    }

    // Dereferences sDir, so it works only between SetUpTestSuite and TearDownTestSuite.
    static std::string file(const std::string& name) { return sDir->file(name); }
    static std::string pem(const std::string& name) { return qvtest::readFile(file(name)); }

    // qv_apiecho on 127.0.0.2 serving the leaf's chain.
    static std::unique_ptr<apiclients::EchoServer> echoServer(const std::string& leaf) {
        auto server = std::make_unique<apiclients::EchoServer>();
        // Port 0 lets the system pick a free port, which the tests read back through port(). A
        // server that does not start gives null, and the callers assert on that before using it.
        if (!server->start({"--listen", "127.0.0.2:0", "--cert", file(leaf + ".chain"), "--key",
                            file(leaf + ".key")}))
            return nullptr;
        return server;
    }

    // The system store of the process, for the connects of one scope: exactly the CA file.
    struct SystemStore {
        // OpenSSL reads these two variables in place of its built-in default locations. The
        // directory must be redirected as well, or CAs installed on the machine could still be
        // found. Inside this struct the name file means the member, which is why sDir->file is
        // called directly.
        explicit SystemStore(const std::string& caFile)
            : file("SSL_CERT_FILE", caFile), dir("SSL_CERT_DIR", sDir->file("empty")) {}
        ScopedEnv file;
        ScopedEnv dir;
    };

    static qvtest::TempDir* sDir;
    static bool sMade;
};

qvtest::TempDir* APIClientConnectionTls::sDir = nullptr;
bool APIClientConnectionTls::sMade = false;

// "" when fn throws no APIError, else its text.
template <typename Fn>
std::string apiErrorOf(Fn fn) {
    // Only APIError becomes text; any other exception leaves this function and fails the test that
    // called it.
    try {
        fn();
    } catch (const APIError& e) {
        return e.what();
    }
    return "";
}

std::string connectError(APIClient& client, const std::string& host, int port,
                         const std::string& trust) {
    return apiErrorOf([&] { client.connect(host, static_cast<u16>(port), trust); });
}

// Dials 127.0.0.2:port from 127.0.0.2 and secures the connection with the client.
std::string secureError(APIClient& client, int port, const std::string& trust) {
    // 0x7f000002 is 127.0.0.2. Binding to it before connecting fixes the source address the server
    // sees, and local port 0 leaves the choice of port to the system.
    const vq::NetAddress local(0x7f000002, 0);
    const vq::NetAddress remote(0x7f000002, static_cast<u16>(port));
    vq::Socket socket;
    // This text equals none of the expected errors, so a failed dial cannot pass for the empty
    // string that stands for success.
    if (!socket.createStream() || !socket.bind(local) || !socket.connect(remote))
        return "test could not dial";
    return apiErrorOf([&] { client.secure(socket, trust); });
}

// `openssl s_server` for one connection with the leaf and both intermediates.
class TlsServer {
public:
    // With -naccept 1 the process serves a single connection and ends, so each connect needs a
    // TlsServer of its own. The intermediates go in through -cert_chain because the .crt file
    // holds the leaf alone.
    [[nodiscard]] bool start(const std::string& dir, const std::string& leaf,
                             const std::string& ip) {
        const auto file = [&](const std::string& name) { return dir + "/" + name; };
        if (!mChild.start({apiclients::OPENSSL, "s_server", "-accept", ip + ":0", "-naccept",
                           "1", "-cert", file(leaf + ".crt"), "-key", file(leaf + ".key"),
                           "-cert_chain", file("intermediates.crt"), "-www"},
                          mOut.file("out")))
            return false;
        // The child binds port 0, so the real port is known only from the ACCEPT line it prints.
        mPort = mChild.waitForPort("ACCEPT " + ip + ":", 30);
        return mPort > 0;
    }
    // After its one connection the child may already have ended, so it is signalled only while it
    // still runs.
    ~TlsServer() {
        if (mChild.running())
            mChild.kill(SIGTERM, 10);
    }
    int port() const { return mPort; }
    std::string output() const { return qvtest::readFile(mOut.file("out")); }

private:
    // Declared before mChild and therefore destroyed after it, so the directory that takes the
    // child's output outlives the child object.
    qvtest::TempDir mOut;
    qvtest::ChildProcess mChild;
    int mPort = 0;
};

// The two EndObject marks close the inner object holding "text" and then the request around it.
std::string echoRequest() {
    w4::json::Writer writer;
    APIClient::beginApiRequest(writer, "echo", true);
    writer << "text" << "hi" << w4::json::EndObject << w4::json::EndObject;
    return writer.getString();
}

// This text and the next two differ only in the number at the end, so comparing whole strings
// tells an untrusted chain from a wrong name or a wrong address.
const std::string kUnknownIssuer =
    "Certificate verification failed: server identity not recognized.[Error No: 20]";
const std::string kHostMismatch =
    "Certificate verification failed: server identity not recognized.[Error No: 62]";
const std::string kIpMismatch =
    "Certificate verification failed: server identity not recognized.[Error No: 64]";

// One client through every row, so each failure also shows the client can be used again.
TEST_F(APIClientConnectionTls, TrustTextAcceptsExactlyItsCertificates) {
    auto server = echoServer("ip");
    ASSERT_NE(server, nullptr);
    // Whatever the system store says must not matter once a trust text is given.
    SystemStore store(file("root.crt"));
    struct Row {
        const char* name;
        std::string trust;
        std::string error;
    };
    // The store holds the right root throughout, so the foreign CA row and the row without a
    // certificate would succeed if the client fell back to it. Malformed PEM is refused with a
    // different text, before any verdict on the server.
    const std::vector<Row> rows = {
        {"right CA through two intermediates", pem("root.crt"), ""},
        {"foreign CA", pem("foreign.crt"), kUnknownIssuer},
        {"right CA among others", pem("foreign.crt") + pem("root.crt"), ""},
        {"no certificate in the text", "nothing to see here\n", kUnknownIssuer},
        {"malformed text", "-----BEGIN CERTIFICATE-----\n%%%%\n-----END CERTIFICATE-----\n",
         "Failed to set trusted certs."},
    };
    APIClient client("QS", "QZ", false);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(secureError(client, server->port(), row.trust), row.error);
        // A refused server must leave no usable socket behind, and there is then nothing to send
        // on.
        if (!row.error.empty()) {
            EXPECT_FALSE(client.socket().isValid());
            continue;
        }
        EXPECT_TRUE(client.socket().isSecure());
        EXPECT_TRUE(client.isVerified());
        vq::quorvelle::APIResult result;
        // A round trip shows that the accepted connection also carries requests, beyond the
        // handshake having succeeded.
        EXPECT_TRUE(client.sendRequest(echoRequest(), &result)) << result.message;
        std::string text;
        EXPECT_TRUE(result.result.get<std::string>("text", text));
        EXPECT_EQ(text, "hi");
    }
}

// Without a trust text: the system store, and the certificate must name the host dialled (as
// an IP address or a DNS name).
TEST_F(APIClientConnectionTls, EmptyTrustTextChecksTheSystemStoreAndTheHost) {
    // listen and host are separate because the localhost rows listen on an address but are dialled
    // by name.
    struct Row {
        const char* leaf;
        const char* listen;
        const char* host;
        const char* store;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"ip", "127.0.0.2", "127.0.0.2", "root.crt", ""},
        {"other", "127.0.0.2", "127.0.0.2", "root.crt", kIpMismatch},
        {"ip", "127.0.0.2", "127.0.0.2", "foreign.crt", kUnknownIssuer},
        {"localhost", "127.0.0.1", "localhost", "root.crt", ""},
        {"other", "127.0.0.1", "localhost", "root.crt", kHostMismatch},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.leaf) + " at " + row.host + " with " + row.store);
        // Made anew for each row, since the server ends after one connection.
        TlsServer server;
        ASSERT_TRUE(server.start(sDir->path(), row.leaf, row.listen)) << server.output();
        SystemStore store(file(row.store));
        APIClient client("QS", "QZ", true);
        EXPECT_EQ(connectError(client, row.host, server.port(), ""), row.error);
        EXPECT_EQ(client.isVerified(), row.error.empty());
    }
}

// secure() without a host checks the peer's address.
TEST_F(APIClientConnectionTls, SecureWithoutHostChecksThePeerAddress) {
    auto ipServer = echoServer("ip");
    auto otherServer = echoServer("other");
    ASSERT_NE(ipServer, nullptr);
    ASSERT_NE(otherServer, nullptr);
    SystemStore store(file("root.crt"));
    APIClient client("QS", "QZ", false);
    EXPECT_EQ(secureError(client, ipServer->port(), ""), "");
    EXPECT_TRUE(client.sendRequest(echoRequest(), nullptr));
    EXPECT_EQ(secureError(client, otherServer->port(), ""), kIpMismatch);
}

// With unverified servers allowed, no row may give an error; isVerified() alone carries the
// verdict, and requests work either way.
TEST_F(APIClientConnectionTls, AllowUnverifiedConnectsAndReportsTheOutcome) {
    auto ipServer = echoServer("ip");
    auto otherServer = echoServer("other");
    ASSERT_NE(ipServer, nullptr);
    ASSERT_NE(otherServer, nullptr);
    struct Row {
        const char* name;
        int port;
        std::string trust;
        const char* store;
        bool verified;
    };
    // In the first two rows the store holds the opposite CA to the trust text, so the expected
    // verdict follows only if the text decides. The last row has a trusted chain but the wrong
    // address, which must also count as unverified.
    const std::vector<Row> rows = {
        {"trusted CA", ipServer->port(), pem("root.crt"), "foreign.crt", true},
        {"foreign CA", ipServer->port(), pem("foreign.crt"), "root.crt", false},
        {"store knows the CA", ipServer->port(), "", "root.crt", true},
        {"store lacks the CA", ipServer->port(), "", "foreign.crt", false},
        {"certificate for another address", otherServer->port(), "", "root.crt", false},
    };
    APIClient client("QS", "QZ", false);
    client.setAllowUnverified(true);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SystemStore store(file(row.store));
        EXPECT_EQ(secureError(client, row.port, row.trust), "");
        EXPECT_EQ(client.isVerified(), row.verified);
        EXPECT_TRUE(client.sendRequest(echoRequest(), nullptr));
    }
    client.close();
    EXPECT_FALSE(client.isVerified());
}

} // namespace
