/*
 * Adapts the API client to the interface the connection test works against. Each call runs on the
 * one wrapped client, collects the answer in a local result, moves it into the test's own result
 * type and returns the client's verdict unchanged. The answer is copied on failure too, so the
 * test can report the message and error type.
 */
#include "server/api/connectiontestclient.h"

#include <utility>

namespace vq {

namespace {

// Moves the texts and the result, so the source is spent afterwards.
void copyOut(quorvelle::APIResult&& from, ConnectionTest::APIResult& to) {
    to.success = from.success;
    to.message = std::move(from.message);
    to.errorType = std::move(from.errorType);
    to.result = std::move(from.result);
}

} // namespace

ConnectionTestClient::ConnectionTestClient() : mClient("QS", "QZ", false, kMaxAnswerBytes) {}

void ConnectionTestClient::connect(const std::string& host, u16 port,
                                   const std::string& trustedCertificates) {
    // Set on each connect, both ways, so that an earlier connect's choice does not carry over to
    // this one.
    mClient.setAllowUnverified(trustedCertificates.empty());
    mClient.connect(host, port, trustedCertificates);
}

bool ConnectionTestClient::getServerInfo(ConnectionTest::APIResult& out) {
    quorvelle::APIResult result;
    const bool ok = mClient.getServerInfo(&result);
    copyOut(std::move(result), out);
    return ok;
}

// Passes the four pointers on as they are; requestId is filled by reference for a later
// getRequestResult.
bool ConnectionTestClient::authAsync(const std::string* userName, const std::string* password,
                                     const std::string* token, const std::string* tokenSession,
                                     u64& requestId, ConnectionTest::APIResult& out) {
    quorvelle::APIResult result;
    const bool ok = mClient.authAsync(userName, password, token, tokenSession, requestId, &result);
    copyOut(std::move(result), out);
    return ok;
}

bool ConnectionTestClient::getRequestResult(u64 requestId, ConnectionTest::APIResult& out) {
    quorvelle::APIResult result;
    const bool ok = mClient.getRequestResult(requestId, &result);
    copyOut(std::move(result), out);
    return ok;
}

bool ConnectionTestClient::superuser(ConnectionTest::APIResult& out) {
    quorvelle::APIResult result;
    const bool ok = mClient.superuser(&result);
    copyOut(std::move(result), out);
    return ok;
}

} // namespace vq
