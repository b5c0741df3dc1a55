/*
 * Checks a destination in steps that depend on each other: connect, read the server info, then log
 * in. run() chains them so that the first failure stops the rest. Each check writes its outcome
 * into its own row of mTests, while mReport collects the running text; writeResult turns both into
 * JSON. The steps share the client's connection and mRemote, which the server info fills and the
 * login step reads, so their order matters. Destination and credentials have to be set before
 * run().
 */
#include "server/destinations/connectiontest.h"

#include <charconv>
#include <cstdio>
#include <exception>

#include "arch/crashlog.h"
#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "arch/log.h"

namespace vq {

namespace {

constexpr const char* kSuccess = "success!";

// Once a first non-blank is found, a last one must exist too. " a b\n" has them at 1 and 3, so
// three characters are kept: "a b".
std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::string lowerHex(u64 value) {
    // A u64 needs at most 16 hex digits. to_chars writes no terminator, so the string is built up
    // to the returned end: 255 gives "ff".
    char digits[17];
    auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    return std::string(digits, end);
}

} // namespace

ConnectionTest::ConnectionTest(std::unique_ptr<Client> client, std::string serverCertificate)
    : mClient(std::move(client)), mServerCertificate(std::move(serverCertificate)) {
    // Every row exists from the start, so writeResult also lists the tests that did not run.
    for (const char* name : {"connectivity", "serverInfo", "credentials", "ping", "upload",
                             "download"})
        mTests.emplace(name, TestRecord());
}

void ConnectionTest::setDestination(const DestinationManager::DestinationInfo& destination) {
    mDestination = destination;
}

// An empty token selects the login by user name; with a token, the user name is not sent.
void ConnectionTest::setCredentials(std::string userName, std::string password,
                                    std::string token) {
    mUserName = std::move(userName);
    mPassword = std::move(password);
    mToken = std::move(token);
}

// A failed connect leaves the later rows as they were constructed. testCredentials catches nothing
// itself, so an exception from it ends up here in the log, and its row keeps what was written
// before the throw.
void ConnectionTest::run() {
    try {
        (void)(writeSystemOverview() && testConnectivity() && testServerInfo() &&
               testCredentials());
    } catch (const std::exception& e) {
        QV_LOG_INFO("Error %s", e.what());
    }
}

bool ConnectionTest::writeSystemOverview() {
    std::string info;
    w4::getSystemInfo(&info);
    mReport += "System Overview\n";
    mReport += trimmed(info);
    mReport += "\n";
    // This heading is completed by testConnectivity, which adds its success line below it.
    mReport += "Client App\n";
    return true;
}

bool ConnectionTest::testConnectivity() {
    TestRecord& row = mTests["connectivity"];
    const NetAddress& address = mDestination.destinationAddress;
    row.log = "Establish connection to " + address.toString();
    // An invalid address is still handed to connect, as "<unknown>" with port 0, so that an
    // exception it throws is recorded in the row like any other connection error.
    std::string host = address.isValid() ? address.ipString() : "<unknown>";
    u16 port = address.isValid() ? address.port() : 0;
    try {
        // The destination's secure-channel key is no TLS certificate: only the pinned
        // certificate can tell the client whom to trust.
        mClient->connect(host, port, mServerCertificate);
    } catch (const std::exception& e) {
        row.message = e.what();
        return false;
    }
    mReport += kSuccess;
    mReport += "\n";
    row.passed = true;
    row.message = kSuccess;
    return true;
}

bool ConnectionTest::testServerInfo() {
    TestRecord& row = mTests["serverInfo"];
    try {
        APIResult reply;
        if (!mClient->getServerInfo(reply)) {
            row.message = "Could not get server info. Message: " + reply.message;
            return false;
        }
        // Has to come before the move into row.result below, which gives the reply's content away.
        parseServerInfo(reply.result, mRemote);
        row.passed = true;
        row.message = kSuccess;
        row.result = std::move(reply.result);
        return true;
    } catch (const std::exception& e) {
        // passed may already be true if the throw came after the parse, and the row must not show
        // a pass beside an error text.
        row.passed = false;
        row.message = e.what();
        return false;
    }
}

// Counts on the order in run(): testConnectivity has handed this certificate to connect, and the
// chain stops there if connect throws.
bool ConnectionTest::credentialsMayBeSent() const {
    // A connection the client verified against the pinned certificate, or one that never
    // leaves this machine.
    return !mServerCertificate.empty() || mDestination.destinationAddress.isLoopback();
}

bool ConnectionTest::testCredentials() {
    TestRecord& row = mTests["credentials"];
    // Tested before the first call that carries a password or token, so a refusal sends neither.
    if (!credentialsMayBeSent()) {
        row.message = kUnverifiedMessage;
        return false;
    }
    APIResult reply;
    u64 requestId = 0;
    if (!mToken.empty()) {
        // A null pointer, not an empty string, stands for a password that was not given.
        const std::string* password = mPassword.empty() ? nullptr : &mPassword;
        // authAsync yields the request id and getRequestResult fetches the outcome for it. Both
        // fill the same reply, so the message below belongs to whichever call failed.
        bool ok = mClient->authAsync(nullptr, password, &mToken, nullptr, requestId, reply) &&
                  mClient->getRequestResult(requestId, reply);
        if (!ok) {
            row.message = "Failed " + reply.message;
            return false;
        }
        row.passed = true;
        row.message = "Successful login with token ";
    } else {
        std::string line = "tryig to login remote server with user " + mUserName + "\n";
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
        bool ok = mClient->authAsync(&mUserName, &mPassword, nullptr, nullptr, requestId,
                                     reply) &&
                  mClient->getRequestResult(requestId, reply);
        if (!ok) {
            row.message = "Failed " + reply.message;
            return false;
        }
        row.passed = true;
        row.message = "Successful login with user: " + mUserName;
    }

    // The outcome is dropped because the login has already passed, and a refusal here must not
    // undo that. The flag reported below is read from the server info fetched afterwards.
    APIResult ignored;
    (void)mClient->superuser(ignored);
    APIResult info;
    // Without the info the login still counts as passed; the row just has no result.
    if (!mClient->getServerInfo(info))
        return true;

    const w4::JsonNode& user = info.result["user"];
    bool superuser = false;
    user.get("superuser", superuser);
    w4::json::Writer writer;
    writer << w4::json::StartObject << "superuser" << (superuser ? "yes" : "no");
    // The version was stored by testServerInfo. 30 leaves the permissions out; 31 adds them as a
    // hex string, so 26 is written as "1a".
    if (mRemote.apiVersion > 30) {
        u64 permissions = 0;
        user.get("permissions", permissions);
        mRemote.permissions = permissions;
        writer << "permissions" << lowerHex(permissions);
    }
    writer << w4::json::EndObject;
    // The text is parsed back because the row holds a JSON node. If parsing fails, the row stays
    // without a result.
    w4::JsonReader reader(false);
    if (reader.parse(writer.getString()))
        row.result = reader.root();
    return true;
}

void ConnectionTest::writeResult(w4::json::Writer& writer) const {
    writer << w4::json::StartObject;
    for (const auto& [name, row] : mTests) {
        writer << name << w4::json::StartObject;
        writer << "sucess" << row.passed;
        writer << "message" << row.message;
        writer << "result";
        // A row without a result gets an explicit null, so all rows have the same keys.
        if (row.result.isUndefined())
            writer << w4::json::Null;
        else
            writer << row.result;
        writer << "log" << row.log;
        writer << w4::json::EndObject;
    }
    // Stands beside the test names in the same object, so no test may be called "log".
    writer << "log" << mReport;
    writer << w4::json::EndObject;
}

void ConnectionTest::parseServerInfo(const w4::JsonNode& node, RemoteServerInfo& out) {
    node.get("apiVersion", out.apiVersion);
    node.get("apiControlPort", out.apiControlPort);
    // Read before the login; testCredentials stores the value again afterwards for API versions
    // above 30.
    node["user"].get("permissions", out.permissions);
    node.get("serverId", out.serverId);
    node.get("serverName", out.serverName);
    node.get("version", out.version);
    node.get("revision", out.revision);
    node.get("serverPlatform", out.serverPlatform);
    node.get("multiplexAvailable", out.multiplexAvailable);
    node.get("sharedTokensAvailable", out.sharedTokensAvailable);
    node.get("APITokensAvailable", out.APITokensAvailable);
    const w4::JsonNode& receiver = node["receiver"];
    receiver.get("receiverPort", out.receiverPort);
    receiver.get("authRequired", out.authRequired);
    receiver.get("encryptionEnabled", out.encryptionEnabled);
    receiver.get("socketSendBufferSize", out.socketSendBufferSize);
    receiver.get("socketRecvBufferSize", out.socketRecvBufferSize);
}

} // namespace vq
