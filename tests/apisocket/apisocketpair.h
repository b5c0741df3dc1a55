// A vq::APISocket attached to the accepted end of a TCP connection on 127.0.0.1, and the raw
// client end, for tests that write exact bytes at the socket and read exactly what it wrote.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <string>

#include "apisocket/src/apisecuritycontext.h"
#include "apisocket/src/apisocket.h"
#include "arch/netaddress.h"
#include "arch/socket.h"

namespace qvtest {

// The process's TLS layer, set up once, and a server context with a self-signed certificate.
inline std::shared_ptr<vq::APISecurityContext> serverContext() {
    static const bool initialized = [] {
        if (!vq::APISecurityContext::isInitialized())
            vq::APISecurityContext::initialize(vq::APISecurityContext::MinVersion_TLS1_2);
        return true;
    }();
    (void)initialized;
    static const std::shared_ptr<vq::APISecurityContext> context = [] {
        auto made = vq::APISecurityContext::create(vq::APISecurityContext::Mode_Server);
        EXPECT_TRUE(made && made->generateSelfSigned());
        return made;
    }();
    return context;
}

inline std::shared_ptr<vq::APISecurityContext> clientContext() {
    serverContext();
    return vq::APISecurityContext::create(vq::APISecurityContext::Mode_Client);
}

// A connected pair on an ephemeral port; `clientAddress` binds the client end first.
inline void connectTcp(vq::Socket* accepted, vq::Socket* client,
                       u32 clientAddress = 0x7F000001u) {
    vq::Socket listener;
    ASSERT_TRUE(listener.listen(vq::NetAddress(0x7F000001u, 0)));
    vq::NetAddress address;
    ASSERT_TRUE(listener.localAddress(&address));
    ASSERT_TRUE(client->createStream());
    ASSERT_TRUE(client->bind(vq::NetAddress(clientAddress, 0)));
    ASSERT_TRUE(client->connect(address));
    listener.accept(*accepted);
    ASSERT_TRUE(accepted->isValid());
}

struct APISocketPair {
    vq::APISocket api;  // the accepted end, plain, tags QS / QZ
    vq::Socket peer;    // the client end

    void open() {
        vq::Socket accepted;
        connectTcp(&accepted, &peer);
        ASSERT_TRUE(api.attach(accepted, nullptr, false));
        ASSERT_TRUE(api.Establish("QS", "QZ", true, nullptr, false));
    }

    void write(const std::string& bytes) { ASSERT_TRUE(peer.sendAll(bytes.data(), bytes.size())); }

    // Exactly n bytes from the peer end ("" when they do not come).
    std::string read(size_t n) {
        std::string out(n, '\0');
        if (n > 0 && !peer.recvAll(out.data(), n))
            return "";
        return out;
    }

    // Whatever arrives within `ms`, until a pause of that length or the end of the stream.
    std::string readAvailable(int ms = 100) {
        std::string out;
        char buffer[65536];
        for (;;) {
            pollfd p{peer.handle(), POLLIN, 0};
            if (::poll(&p, 1, ms) <= 0)
                break;
            const i64 n = peer.recv(buffer, sizeof buffer);
            if (n <= 0)
                break;
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }

    // True when the peer sees the end of the stream within `ms`, whatever came before.
    bool peerSeesEnd(int ms = 2000) {
        char buffer[4096];
        for (;;) {
            pollfd p{peer.handle(), POLLIN, 0};
            if (::poll(&p, 1, ms) <= 0)
                return false;
            const i64 n = peer.recv(buffer, sizeof buffer);
            if (n == 0)
                return true;
            if (n < 0)
                return false;
        }
    }
};

} // namespace qvtest
