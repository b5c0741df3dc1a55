// A program, not a benchmark, run by hand: the client library under load against an API
// server in this process. First 200 plain clients, each a thread with its own APIClient
// connected to 127.0.0.1 and making 500 APIClient::echo calls one after the other, all at
// once; then 50 TLS clients the same way, with secure loopback on and the server's
// certificate as the trust text, so every client verifies the server. The server has only the
// "echo" method (it answers its parameters) and a key pair generated in memory. A TLS client
// binds to 127.0.0.2 before it connects, since the server keeps a peer at 127.0.0.1 plain.
//
// The reference, measured in the same run before each phase: the same requests, byte for
// byte, from bare vq::APISocket clients (TLS ones verifying against the same certificate)
// with the answers checked by RapidJSON, so the ratio is what the library's request writing,
// envelope reading and tree copy cost on top of the transport and the server.
//
//   apiclient_load [--plain-clients N] [--tls-clients N] [--calls N]
//
// Every answer must be a success carrying the text its call sent ("<client>.<call>"); a wrong
// or failed answer counts as a mismatch, an APIError as an error (that client stops), and a
// TLS-phase connection that is not verified TLS as the wrong kind. All phases together are
// bounded to 60 s: calls not made by then count as lost. The calls start when every client of
// the phase is connected. Printed per phase: the time to connect them all, then calls,
// seconds, calls/s, p50 and p99 of the call latency, mismatches, errors and lost; then the
// library's calls/s and latencies as ratios to the reference's.
// Exit code 1 on any mismatch, error or loss, 2 when the server cannot start. The figures move
// with the machine's load, printed at the start and the end.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <latch>
#include <memory>
#include <string>

#include "apiloadsupport.h"
#include "apiserver/src/apiclient.h"
#include "apiserver/src/apiserver.h"
#include "apisocket/src/apisecuritycontext.h"
#include "apisocket/src/apisocket.h"
#include "arch/netaddress.h"
#include "arch/socket.h"

namespace {

using qvbench::LoadClock;
using qvbench::LoadTotals;
using qvbench::PhaseResult;
using vq::quorvelle::APIClient;
using vq::quorvelle::APIError;
using vq::quorvelle::APIResult;

constexpr qvbench::LoadNaming kNaming{"calls", "library", true};

std::string certificatePem(X509* certificate) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || certificate == nullptr || PEM_write_bio_X509(bio.get(), certificate) != 1)
        return "";
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

// The request APIClient::echo writes for this text, for the bare clients.
std::string echoRequest(const std::string& text) {
    w4::json::Writer writer;
    APIClient::beginApiRequest(writer, "echo", true);
    writer << "text" << text << w4::json::EndObject << w4::json::EndObject;
    return std::string(writer.getString(), writer.getSize());
}

bool answerCarries(rapidjson::Document& document, const std::string& answer,
                   const std::string& text) {
    const rapidjson::Value* result = qvbench::successReturn(document, answer);
    return result != nullptr && result->HasMember("text") && (*result)["text"].IsString() &&
           text == (*result)["text"].GetString();
}

struct ClientSetup {
    vq::NetAddress server;
    bool tls = false;
    bool reference = false;
    std::string trustPem;
    std::shared_ptr<vq::APISecurityContext> referenceContext;  // verifies against trustPem
    u32 calls = 0;
    LoadClock::time_point deadline;
};

// One library client: connects, waits until every client of its phase has, then calls.
void runLibraryClient(const ClientSetup& setup, u32 client, std::latch* connected,
                      LoadTotals* totals) {
    APIClient api("QS", "QZ", setup.tls);
    bool up = false;
    try {
        if (setup.tls) {
            vq::Socket socket;
            if (qvbench::dial(socket, setup.server, true)) {
                api.secure(socket, setup.trustPem);
                up = true;
            }
        } else {
            api.connect("127.0.0.1", setup.server.port(), "");
            up = true;
        }
    } catch (const APIError& e) {
        std::fprintf(stderr, "client %u: %s\n", client, e.what());
        ++totals->errors;
    }
    if (up && (api.socket().isSecure() != setup.tls || api.isVerified() != setup.tls))
        totals->wrongKind = 1;
    connected->arrive_and_wait();

    u32 made = 0;
    APIResult result;
    const std::string prefix = std::to_string(client) + ".";
    try {
        while (up && made < setup.calls && LoadClock::now() < setup.deadline) {
            const std::string text = prefix + std::to_string(made);
            const auto start = LoadClock::now();
            const bool ok = api.echo(&text, &result);
            const w4::JsonNode* echoed = ok ? result.result.find("text") : nullptr;
            totals->record(start, echoed != nullptr && echoed->string() == text);
            ++made;
        }
    } catch (const APIError& e) {
        std::fprintf(stderr, "client %u, call %u: %s\n", client, made, e.what());
        ++totals->errors;
    }
    totals->lost = setup.calls - made;
    api.close();
}

// One bare client: the same requests through an APISocket of its own.
void runReferenceClient(const ClientSetup& setup, u32 client, std::latch* connected,
                        LoadTotals* totals) {
    vq::Socket socket;
    vq::APISocket api;
    const bool up = qvbench::dial(socket, setup.server, setup.tls) &&
                    api.attach(socket, setup.tls ? setup.referenceContext : nullptr, setup.tls) &&
                    api.Establish("QS", "QZ", !setup.tls, nullptr, true);
    if (!up)
        ++totals->errors;
    else if (api.isSecure() != setup.tls)
        totals->wrongKind = 1;
    connected->arrive_and_wait();

    u32 made = 0;
    std::string answer;
    rapidjson::Document document;
    const std::string prefix = std::to_string(client) + ".";
    while (up && made < setup.calls && LoadClock::now() < setup.deadline) {
        const std::string text = prefix + std::to_string(made);
        const std::string request = echoRequest(text);
        const auto start = LoadClock::now();
        if (api.sendMessage(request, {}) != vq::APISocket::Result_Ok ||
            api.receiveMessage(&answer) != vq::APISocket::Result_Ok) {
            ++totals->errors;
            break;
        }
        totals->record(start, answerCarries(document, answer, text));
        ++made;
    }
    totals->lost = setup.calls - made;
    api.shutdown();
}

PhaseResult runPhase(const char* name, const ClientSetup& setup, u32 clients) {
    const auto run = setup.reference ? runReferenceClient : runLibraryClient;
    return qvbench::runPhase(kNaming, name, clients, setup.calls,
                             [&](u32 client, std::latch* connected, LoadTotals* totals) {
                                 run(setup, client, connected, totals);
                             });
}

// The reference's phase, then the library's, and the ratios. False when either failed.
bool compare(const char* name, ClientSetup setup, u32 clients) {
    const std::string referenceName = std::string(name) + " reference";
    setup.reference = true;
    const auto reference = runPhase(referenceName.c_str(), setup, clients);
    setup.reference = false;
    const auto measured = runPhase(name, setup, clients);
    return qvbench::compareToReference(kNaming, name, measured, reference);
}

// A client context that verifies the server against exactly this certificate.
std::shared_ptr<vq::APISecurityContext> verifyingContext(X509* certificate) {
    auto context = vq::APISecurityContext::create(vq::APISecurityContext::Mode_Client);
    if (!context || context->sslContext() == nullptr ||
        X509_STORE_add_cert(SSL_CTX_get_cert_store(context->sslContext()), certificate) != 1)
        return nullptr;
    return context;
}

} // namespace

int main(int argc, char** argv) {
    const auto options = qvbench::loadOptions(argc, argv, "--calls");
    return qvbench::runAgainstEchoServer("apiclient_load", [&](vq::APIServer& server) {
        ClientSetup setup;
        setup.server = server.listenAddress();
        setup.calls = options.perClient;
        X509* certificate =
            server.securityContext() ? server.securityContext()->certificate() : nullptr;
        setup.trustPem = certificatePem(certificate);
        setup.referenceContext = certificate ? verifyingContext(certificate) : nullptr;
        if (setup.trustPem.empty() || !setup.referenceContext) {
            std::fputs("apiclient_load: the server did not start\n", stderr);
            return 2;
        }
        setup.deadline = LoadClock::now() + qvbench::kLoadBound;
        const bool plain = compare("plain", setup, options.plainClients);
        setup.tls = true;
        const bool tls = compare("tls", setup, options.tlsClients);
        return plain && tls ? 0 : 1;
    });
}
