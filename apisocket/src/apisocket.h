// vq::APISocket: one API connection over a connected TCP socket, on the server and in the
// client library. It owns the socket handle, the TLS connection when there is one, the two
// frame tags and the framing mode, and turns one message (a JSON text) into one frame and back:
// native frames (apiframe.h) until the first bytes read are an HTTP upgrade request, WebSocket
// frames (websocketframe.h) from then on.
//
// Calling order: attach, Establish (also for plain connections: it sets the tags), any number
// of sendMessage / receiveMessage, shutdown. Sending or receiving on a socket that has a
// security context but no TLS connection is a fatal check.
//
// Threads: no lock of its own; the owner serialises sends and receives. Only
// shutdownConnection (shutdown's first step) may come from another thread, to make a blocked
// read fail.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "apisocket/src/apiframe.h"
#include "apisocket/src/apisecuritycontext.h"
#include "apisocket/src/websocketframe.h"
#include "arch/event.h"
#include "arch/netaddress.h"
#include "arch/socket.h"
#include "arch/types.h"

namespace vq {

class APISocket : public APIByteStream, public APISocketTypes {
public:
    // A peer that starts an upgrade must finish its request within this time.
    static constexpr u32 kUpgradeTimeoutMs = 30000;

    APISocket() = default;
    ~APISocket() override;
    APISocket(const APISocket&) = delete;
    APISocket& operator=(const APISocket&) = delete;

    // Releases what was held, then takes over the connected IPv4 socket (left invalid) and
    // keeps the context, except for a peer at exactly 127.0.0.1 without secureLoopback: that
    // connection stays plain. A local-domain stream socket (a socketpair) is taken as a peer at
    // 127.0.0.1. False, with `connected` untouched, when it has neither.
    [[nodiscard]] bool attach(Socket& connected, std::shared_ptr<APISecurityContext> context,
                              bool secureLoopback);
    // Closes the held handle and moves the other socket's handle and mode here.
    void takeHandle(Socket& other);
    // Sets the tags (each exactly two characters) and, with a context, makes the TLS
    // connection. *errorText, when given, is set to a failure text or cleared on success.
    [[nodiscard]] bool Establish(const char* plainTag, const char* compressedTag,
                                 bool skipVerification, std::string* errorText,
                                 bool logHandshakeErrors);

    [[nodiscard]] Result sendMessage(const std::string& message, SendOptions options);
    // Without `out` the message is read and dropped.
    [[nodiscard]] Result receiveMessage(std::string* out);
    // The heartbeat message, uncompressed; a pong frame in WebSocket mode.
    [[nodiscard]] Result sendHeartbeat();

    [[nodiscard]] bool sendRaw(const void* data, i64 length) override;
    [[nodiscard]] bool recvRaw(void* buffer, i64 length) override;

    // Waits until a read would not block (bytes buffered by TLS count), the cancel event is
    // set (WaitResult_Cancelled) or the time-out passes.
    [[nodiscard]] Socket::WaitResult waitReadable(const w4::Event* cancel, u32 timeoutMs) const;

    // First step of shutdown, once: TLS close notify, shutdown(SHUT_RDWR), closed flag.
    void shutdownConnection();
    // Ends and releases the connection; the object can be attached again. Mode, tags and
    // origin stay.
    void shutdown();

    bool isValid() const { return mSocket.isValid(); }
    SocketHandle handle() const { return mSocket.handle(); }
    const NetAddress& peer() const { return mPeer; }
    bool isSecure() const { return mContext != nullptr; }
    bool isClosed() const { return mClosed.load(); }
    Mode mode() const { return mMode; }
    const std::string& webSocketOrigin() const { return mWebSocketOrigin; }

    // Calls of sendRaw so far: small messages must leave in one write.
    u64 rawWrites() const { return mRawWrites; }
    const WebSocketCodec& webSocketCodec() const { return mWebSocket; }
    // The longest native message (and uncompressed message) receiveMessage takes, at most
    // MAX_API_PAYLOAD; longer ones give Result_MaxPayload before anything is allocated.
    void setMaxMessageBytes(u64 bytes) {
        mMaxMessage = bytes < MAX_API_PAYLOAD ? bytes : MAX_API_PAYLOAD;
    }
    u64 maxMessageBytes() const { return mMaxMessage; }
    // Whether a native connection may turn into a WebSocket one. Only a server's sockets do:
    // a client that answered a server's "GET" would hand that server its mode.
    void setAcceptsUpgrade(bool accepts) { mAcceptsUpgrade = accepts; }
    bool acceptsUpgrade() const { return mAcceptsUpgrade; }
    // Shortens the upgrade time-out, so tests need not wait 30 s.
    void setUpgradeTimeoutForTest(u32 milliseconds) { mUpgradeTimeoutMs = milliseconds; }

private:
    // SO_RCVTIMEO and SO_SNDTIMEO, 0 clearing them.
    bool setTimeouts(u32 milliseconds);
    Result upgrade();
    // A native frame checked against mMaxMessage before the codec reads it.
    Result receiveBounded(const char tag[API_FRAME_TAG_SIZE], std::string* out);

    Socket mSocket;
    SSL* mSsl = nullptr;
    NetAddress mPeer;
    std::shared_ptr<APISecurityContext> mContext;
    const char* mPlainTag = "QS";
    const char* mCompressedTag = "QZ";
    Mode mMode = Mode_Native;
    std::string mWebSocketOrigin;
    std::atomic<bool> mClosed{false};

    WebSocketCodec mWebSocket;
    u64 mRawWrites = 0;
    u32 mUpgradeTimeoutMs = kUpgradeTimeoutMs;
    bool mAcceptsUpgrade = true;
    u64 mMaxMessage = MAX_API_PAYLOAD;
};

} // namespace vq
