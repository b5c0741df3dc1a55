// vq::ConnectionTestClient: the connection test's client seam over the server's own API client,
// so that "send.testConnection" reaches a destination's server the way the api command does.
//
// Without a pinned certificate the connection is made without verification (the checks must
// still tell an unreachable server from one that answers); ConnectionTest then keeps the
// credentials to 127.0.0.1. With one, the server must present exactly it. Answers are bounded
// to 1 MiB: a destination's server is a peer someone named, and these answers are small.
//
// Threading: one test, one thread.
#pragma once

#include <string>

#include "apiserver/src/apiclient.h"
#include "server/destinations/connectiontest.h"

namespace vq {

class ConnectionTestClient : public ConnectionTest::Client {
public:
    static constexpr u64 kMaxAnswerBytes = 1048576;

    ConnectionTestClient();

    void connect(const std::string& host, u16 port, const std::string& trustedCertificates) override;
    bool getServerInfo(ConnectionTest::APIResult& out) override;
    bool authAsync(const std::string* userName, const std::string* password,
                   const std::string* token, const std::string* tokenSession, u64& requestId,
                   ConnectionTest::APIResult& out) override;
    bool getRequestResult(u64 requestId, ConnectionTest::APIResult& out) override;
    bool superuser(ConnectionTest::APIResult& out) override;

    const quorvelle::APIClient& client() const { return mClient; }

private:
    quorvelle::APIClient mClient;
};

} // namespace vq
