// The API server's native frames against real clients: socat from 127.0.0.1 (plain) and
// openssl s_client from 127.0.0.2 (TLS), the frames split by a python zlib decoder and the
// answers read by jq. Every exchange ends with a frame of a foreign tag, which the server
// answers and then closes, so the clients stop on the server's close and not on a timer.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_apiclients_support.h"

namespace {

using namespace apiclients;

// What jq makes of the answers: one line per response.
const std::string kJqLine =
    "[.success, .errorType, .message, .request.request, .return] | @json";
const std::string kEchoRequest =
    "{\"request\": \"echo\", \"echoRequest\": true, \"parameters\": {\"a\": [1, 2], \"s\": \"x\"}}";
const std::string kEchoLine = "[true,\"Success\",\"\",\"echo\",{\"a\":[1,2],\"s\":\"x\"}]";
const std::string kClosingLine =
    "[false,\"ProtocolError\",\"Protocol error: invalid header.\",null,null]";

struct Exchange {
    int exitCode = -1;
    std::vector<std::string> answers;  // jq's lines
    std::vector<std::string> frames;   // the decoder's "TAG length message-length" lines
    std::string out;                   // everything the pipeline printed, for messages
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// Sends the frames through `client` (a shell command reading standard input), decodes the
// answers and reads them with jq.
Exchange exchange(const qvtest::TempDir& dir, const std::string& client,
                  const std::string& frames) {
    const std::string request = dir.file("request.bin");
    const std::string decoded = dir.file("frames.txt");
    const std::string errors = dir.file("client.err");
    qvtest::writeFile(request, frames);
    qvtest::writeFile(decoded, "");
    const auto run = shell(client + " < " + quote(request) + " 2> " + quote(errors) + " | " +
                           quote(PYTHON) + " " + quote(clientScript("native_frames.py")) + " " +
                           quote(decoded) + " | " + JQ + " -r " + quote(kJqLine));
    Exchange e;
    e.exitCode = run.exitCode;
    e.answers = lines(run.out);
    e.frames = lines(qvtest::readFile(decoded));
    e.out = run.out + "\nclient stderr:\n" + qvtest::readFile(errors);
    return e;
}

std::string socatFrom127001(int port) {
    return SOCAT + " -t 20 - TCP:127.0.0.1:" + std::to_string(port);
}

std::string opensslFrom127002(int port, const std::string& extra = "") {
    return OPENSSL + " s_client -quiet -ign_eof -bind 127.0.0.2:0 -connect 127.0.0.1:" +
           std::to_string(port) + " " + extra;
}

TEST(ApiClientsNative, SocatFrom127001GetsPlainAnswersReadByJq) {
    const auto missing = missingProgram({SOCAT, JQ, PYTHON});
    if (!missing.empty())
        GTEST_SKIP() << missing;
    EchoServer server;
    ASSERT_TRUE(server.start({}));

    const auto e = exchange(server.dir(), socatFrom127001(server.port()),
                            nativeFrame(kEchoRequest) + closingFrame());
    ASSERT_EQ(0, e.exitCode) << e.out;
    EXPECT_EQ((std::vector<std::string>{kEchoLine, kClosingLine}), e.answers) << e.out;
    ASSERT_EQ(2u, e.frames.size()) << e.out;
    EXPECT_EQ("QS", e.frames[0].substr(0, 2));
}

// A response of 2047 bytes leaves as QS even when compression is allowed; one of 2048
// repetitive bytes as QZ, which zlib turns back into the same answer.
TEST(ApiClientsNative, ResponsesFrom2048BytesAreCompressedWhenAllowed) {
    const auto missing = missingProgram({SOCAT, JQ, PYTHON});
    if (!missing.empty())
        GTEST_SKIP() << missing;
    EchoServer server;
    ASSERT_TRUE(server.start({}));

    // The envelope around an empty pad: a response grows by one byte per pad byte.
    const auto bare = exchange(server.dir(), socatFrom127001(server.port()),
                               nativeFrame(paddedEcho(0, false)) + closingFrame());
    ASSERT_EQ(2u, bare.frames.size()) << bare.out;
    size_t envelope = 0;
    ASSERT_EQ(1, std::sscanf(bare.frames[0].c_str(), "QS %*u %zu", &envelope)) << bare.out;
    ASSERT_LT(envelope, 2047u);

    const size_t pad = 2047 - envelope;
    const auto e = exchange(server.dir(), socatFrom127001(server.port()),
                            nativeFrame(paddedEcho(pad, true)) +
                                nativeFrame(paddedEcho(pad + 1, true)) +
                                nativeFrame(paddedEcho(pad + 1, false)) + closingFrame());
    ASSERT_EQ(0, e.exitCode) << e.out;
    ASSERT_EQ(4u, e.frames.size()) << e.out;
    EXPECT_EQ("QS 2047 2047", e.frames[0]);
    EXPECT_EQ("QZ", e.frames[1].substr(0, 2)) << e.frames[1];
    EXPECT_NE(std::string::npos, e.frames[1].find(" 2048")) << e.frames[1];
    EXPECT_EQ("QS 2048 2048", e.frames[2]);
    ASSERT_EQ(4u, e.answers.size()) << e.out;
    const std::string padded = "{\"pad\":\"" + std::string(pad + 1, 'x') + "\"}";
    EXPECT_EQ("[true,\"Success\",\"\",null," + padded + "]", e.answers[1]);
    EXPECT_EQ(e.answers[1], e.answers[2]);
}

std::string fingerprint(const std::string& pemSource) {
    const auto r = shell(pemSource + " | " + OPENSSL + " x509 -noout -fingerprint -sha256");
    return r.exitCode == 0 ? r.out : "failed: " + r.out;
}

// A server with a key directory generates its pair there, serves that certificate to a
// client at 127.0.0.2 and answers over TLS; started again it serves the same pair.
TEST(ApiClientsTls, GeneratedPairIsSavedServedAndUsedFrom127002) {
    const auto missing = missingProgram({OPENSSL, JQ, PYTHON, SOCAT});
    if (!missing.empty())
        GTEST_SKIP() << missing;
    qvtest::TempDir keys;
    std::string served;
    for (int round = 0; round < 2; ++round) {
        EchoServer server;
        ASSERT_TRUE(server.start({"--key-dir", keys.path()}));
        const std::string port = std::to_string(server.port());

        const auto e = exchange(server.dir(), opensslFrom127002(server.port()),
                                nativeFrame(kEchoRequest) + closingFrame());
        ASSERT_EQ(0, e.exitCode) << e.out;
        EXPECT_EQ((std::vector<std::string>{kEchoLine, kClosingLine}), e.answers) << e.out;

        const std::string now = fingerprint(OPENSSL + " s_client -bind 127.0.0.2:0 -connect 127.0.0.1:" +
                                            port + " < /dev/null 2>/dev/null");
        EXPECT_EQ(fingerprint("cat " + quote(keys.file("api.crt"))), now);
        if (round == 1) {
            EXPECT_EQ(served, now) << "a second start must load the saved pair";
        }
        served = now;

        // Plain frames from a peer other than 127.0.0.1 meet a TLS handshake, not an answer.
        const auto plain = exchange(server.dir(), SOCAT + " -t 20 - TCP:127.0.0.1:" + port +
                                                      ",bind=127.0.0.2",
                                    nativeFrame(kEchoRequest));
        EXPECT_TRUE(plain.answers.empty()) << plain.out;
    }

    struct stat st {};
    ASSERT_EQ(0, ::stat(keys.file("api.key").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    const auto x509 = qvtest::runProgram({OPENSSL, "x509", "-in", keys.file("api.crt"), "-noout",
                                          "-serial", "-subject", "-enddate",
                                          "-nameopt", "sep_multiline"});
    ASSERT_EQ(0, x509.exitCode) << x509.out;
    EXPECT_NE(std::string::npos, x509.out.find("serial=01\n")) << x509.out;
    EXPECT_NE(std::string::npos, x509.out.find("\n    C=CA\n")) << x509.out;
    EXPECT_NE(std::string::npos, x509.out.find("\n    CN=localhost\n")) << x509.out;
    EXPECT_NE(std::string::npos, x509.out.find("notAfter=Dec 31 23:59:59 9999 GMT\n")) << x509.out;
}

TEST(ApiClientsTls, MinimumTls13ServerRefusesTls12AndAnswersTls13) {
    const auto missing = missingProgram({OPENSSL, JQ, PYTHON});
    if (!missing.empty())
        GTEST_SKIP() << missing;
    EchoServer server;
    ASSERT_TRUE(server.start({"--min-tls", "TLS1.3"}));

    const auto refused = exchange(server.dir(), opensslFrom127002(server.port(), "-tls1_2"),
                                  nativeFrame(kEchoRequest) + closingFrame());
    EXPECT_TRUE(refused.answers.empty()) << refused.out;
    EXPECT_NE(std::string::npos, refused.out.find("alert protocol version")) << refused.out;

    const auto e = exchange(server.dir(), opensslFrom127002(server.port(), "-tls1_3"),
                            nativeFrame(kEchoRequest) + closingFrame());
    ASSERT_EQ(0, e.exitCode) << e.out;
    EXPECT_EQ((std::vector<std::string>{kEchoLine, kClosingLine}), e.answers) << e.out;
}

// A given certificate file with its chain: the server hands a client at 127.0.0.2 the leaf
// and then its issuer, so the client can check the leaf against the root alone.
TEST(ApiClientsTls, GivenChainIsServedAndVerifiesAgainstItsRoot) {
    const auto missing = missingProgram({OPENSSL, JQ, PYTHON});
    if (!missing.empty())
        GTEST_SKIP() << missing;
    qvtest::TempDir pki;
    const auto run = [&](const std::string& args) {
        const auto r = shell("cd " + quote(pki.path()) + " && " + OPENSSL + " " + args);
        EXPECT_EQ(0, r.exitCode) << args << "\n" << r.out;
    };
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("req -x509 " + ec + " -keyout root.key -out root.crt -subj /CN=Test-Root -days 2");
    run("req " + ec + " -keyout leaf.key -out leaf.csr -subj /CN=localhost");
    run("x509 -req -in leaf.csr -CA root.crt -CAkey root.key -set_serial 7 -days 2 -out leaf.crt");
    qvtest::writeFile(pki.file("chain.crt"),
                      qvtest::readFile(pki.file("leaf.crt")) + qvtest::readFile(pki.file("root.crt")));

    EchoServer server;
    ASSERT_TRUE(server.start({"--cert", pki.file("chain.crt"), "--key", pki.file("leaf.key")}));
    const auto shown = shell(OPENSSL + " s_client -showcerts -verify_return_error -CAfile " +
                             quote(pki.file("root.crt")) + " -bind 127.0.0.2:0 -connect 127.0.0.1:" +
                             std::to_string(server.port()) + " < /dev/null");
    EXPECT_NE(std::string::npos, shown.out.find(" 0 s:CN = localhost\n")) << shown.out;
    EXPECT_NE(std::string::npos, shown.out.find(" 1 s:CN = Test-Root\n")) << shown.out;
    EXPECT_NE(std::string::npos, shown.out.find("Verify return code: 0 (ok)")) << shown.out;

    const auto e = exchange(server.dir(), opensslFrom127002(server.port()),
                            nativeFrame(kEchoRequest) + closingFrame());
    EXPECT_EQ((std::vector<std::string>{kEchoLine, kClosingLine}), e.answers) << e.out;
}

} // namespace
