// vq::ConnectionTest: diagnoses one destination by running a fixed series of checks against
// the API of the server behind it (connect, read its server info, log in) and collects the
// rows and a short text report as one JSON mapping (the answer of "send.testConnection").
//
// The API connection is reached through ConnectionTest::Client, a narrow seam over the five
// client calls used here; the server's own API client sits behind it in production and a
// scripted client in the tests.
//
// Credentials never go to a server whose identity is unchecked: the client verifies the
// server against the pinned PEM certificate given to the constructor; without one, the user
// name, password and token are sent only to a destination at 127.0.0.1. The password and the
// token appear in no row, no report line and no log line.
//
// Ownership: owns its client, which is destroyed (and its connection closed) with the test.
// Threading: one object serves one request on one thread; nothing is shared.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "arch/jsonnode.h"
#include "arch/types.h"
#include "server/destinations/destinationmanager.h"

namespace w4::json {
class Writer;
}

namespace vq {

class ConnectionTest {
public:
    // A reply of the remote API: its "success", "message", "errorType" and "return".
    struct APIResult {
        bool success = false;
        std::string message;
        std::string errorType;
        w4::JsonNode result;
    };

    // The API client calls the checks use. Each may throw a std::exception on a transport
    // failure (as the API client does); ConnectionTest contains them, none leaves it.
    class Client {
    public:
        virtual ~Client() = default;
        // Resolves, connects and secures; verifies the server against trustedCertificates
        // (PEM) when that text is not empty. Throws with the reason on failure.
        virtual void connect(const std::string& host, u16 port,
                             const std::string& trustedCertificates) = 0;
        // True when the reply says success.
        virtual bool getServerInfo(APIResult& out) = 0;
        // A null parameter is left out of the request.
        virtual bool authAsync(const std::string* userName, const std::string* password,
                               const std::string* token, const std::string* tokenSession,
                               u64& requestId, APIResult& out) = 0;
        // Blocks until the asynchronous request has finished.
        virtual bool getRequestResult(u64 requestId, APIResult& out) = 0;
        virtual bool superuser(APIResult& out) = 0;
    };

    struct TestRecord {
        bool passed = false;
        std::string message = "pending";
        std::string log;
        w4::JsonNode result;
    };

    // What the serverInfo check read; only apiVersion steers the run.
    struct RemoteServerInfo {
        i32 apiVersion = 0;
        i32 apiControlPort = 0;
        u64 permissions = 0;
        std::string serverId;
        std::string serverName;
        std::string version;
        u32 revision = 0;
        std::string serverPlatform;
        bool multiplexAvailable = false;
        bool sharedTokensAvailable = false;
        bool APITokensAvailable = false;
        u16 receiverPort = 0;
        bool authRequired = false;
        bool encryptionEnabled = false;
        u64 socketSendBufferSize = 0;
        u64 socketRecvBufferSize = 0;
    };

    static constexpr const char* kUnverifiedMessage =
        "Credentials not sent: the server's certificate was not verified.";

    // serverCertificate: the PEM certificate the destination's server must present; empty
    // when none is pinned. Connects nothing.
    ConnectionTest(std::unique_ptr<Client> client, std::string serverCertificate);
    ConnectionTest(const ConnectionTest&) = delete;
    ConnectionTest& operator=(const ConnectionTest&) = delete;

    void setDestination(const DestinationManager::DestinationInfo& destination);
    void setCredentials(std::string userName, std::string password, std::string token);

    // The whole series: overview, connectivity, serverInfo, credentials, stopping at the
    // first that fails or throws (logged at INFO as "Error <text>").
    void run();

    // The steps; true lets the series go on.
    bool writeSystemOverview();
    bool testConnectivity();
    bool testServerInfo();
    bool testCredentials();

    // One mapping: every row in name order, then "log" with the report.
    void writeResult(w4::json::Writer& writer) const;

    const std::string& report() const { return mReport; }
    const std::map<std::string, TestRecord>& tests() const { return mTests; }
    const RemoteServerInfo& remoteInfo() const { return mRemote; }

    static void parseServerInfo(const w4::JsonNode& node, RemoteServerInfo& out);

private:
    bool credentialsMayBeSent() const;

    std::unique_ptr<Client> mClient;
    std::string mServerCertificate;
    std::string mReport;
    std::map<std::string, TestRecord> mTests;
    DestinationManager::DestinationInfo mDestination;
    RemoteServerInfo mRemote;
    std::string mUserName;
    std::string mPassword;
    std::string mToken;
};

} // namespace vq
