// vq::APIServer: the network front of the API. It accepts TCP connections on the API port,
// adopts the pre-established connection handed over by the service program and dials the
// api-connect targets; every connection runs on a detached "api conn" thread (TLS handshake,
// then the request loop), until the server stops.
//
// Request envelope (one JSON object per message, other keys ignored):
//   "request" string (required), "apiVersion" u32 (default 15), "parameters" object,
//   "echoRequest" bool, "compressResponse" bool (a value of another type counts as false).
// Response envelope, keys in this order:
//   "success" bool, "errorType" name, "message" text, "request" (the echoed request, when
//   asked), "return" (the handler's result, when it wrote one complete value).
// While a handler runs, its connection-alive probe sends the heartbeat message
// {"_heartbeat": true} as a message of its own.
//
// Threads: run() serves on the calling thread (the accept loop). Hooks and handlers run on
// the connection's own thread. stop(), onConsoleStop and closeAllConnections may come from any
// thread. The lock guards only the connection list, the final release of a connection's
// socket, the attaching of outgoing sockets and the handshake-error table; it is never held
// while a handler runs or the network is waited for.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "apisocket/src/apikeyfiles.h"
#include "apisocket/src/apisecuritycontext.h"
#include "apisocket/src/apisocket.h"
#include "apisocket/src/hostandport.h"
#include "arch/alarm.h"
#include "arch/crashlog.h"
#include "arch/jsonnode.h"
#include "arch/jsonwriter.h"
#include "arch/netaddress.h"
#include "arch/socket.h"
#include "arch/thread.h"
#include "arch/types.h"
#include "server/framework/response.h"

namespace vq {

class APIServer {
public:
    // The key settings of run(): certificate and key paths, the owner-only check of the key
    // file, and whether to generate a pair when none is given or both files are missing.
    using SecurityConfig = APIKeyFiles::Config;

    enum ConnectionType : u32 {
        ConnectionType_PreEstablished = 0,
        ConnectionType_Outgoing = 1,
        ConnectionType_Incoming = 2,
    };

    // What the connection-open hook attaches to a connection; the connection owns it.
    class ConnectionData {
    public:
        virtual ~ConnectionData() = default;
    };

    // What a handler receives. `parameters` is never null: without "parameters" it is the
    // reader's empty node, which raises on every typed read.
    struct CommandHandlerInputParams {
        ConnectionData* connectionData = nullptr;
        bool localPeer = false;  // the peer is exactly 127.0.0.1
        NetAddress peer;
        u32 apiVersion = 15;
        const w4::JsonNode* parameters = nullptr;
    };

    // What a handler fills; empty before each handler.
    struct CommandHandlerOutputParams {
        std::string message;
        u32 errorType = ErrorType_Success;
        w4::json::Writer result;  // written as "return" when it holds one complete value
    };

    // The probe a handler calls while it waits: false once the client sent something, went
    // away or the server stops. Each true call has sent one heartbeat.
    using AliveProbe = std::function<bool()>;
    // True for success; false after setting the output's message and error type.
    using CommandHandler = std::function<bool(const CommandHandlerInputParams&,
                                              CommandHandlerOutputParams&, const AliveProbe&)>;

    using ReadyHook = std::function<void()>;
    using ConnectionOpenHook =
        std::function<std::unique_ptr<ConnectionData>(ConnectionType, const NetAddress& peer)>;
    using WebSocketOpenHook = std::function<bool(ConnectionData*, const NetAddress& peer,
                                                 const std::string& origin)>;
    using ConnectionCloseHook = std::function<void(ConnectionData*, const NetAddress& peer)>;
    using BeforeRequestHook =
        std::function<void(const CommandHandlerInputParams&, CommandHandlerOutputParams&)>;
    using AfterRequestHook =
        std::function<void(const std::string& method, bool success, const w4::JsonNode& request,
                            const CommandHandlerOutputParams&)>;

    static constexpr u32 kDefaultAPIVersion = 15;
    // The most JSON values (containers and scalars) one request may hold.
    static constexpr u64 kMaxRequestValues = 2097152;
    // A TLS handshake or WebSocket upgrade must finish within this time.
    static constexpr u32 kHandshakeTimeoutMs = 30000;
    static constexpr u32 kRedialDelayMs = 100;
    static constexpr u32 kKeepAliveIdleSeconds = 300;
    static constexpr u32 kKeepAliveIntervalSeconds = 10;
    // Handshake errors of one peer IP are logged once within this many seconds.
    static constexpr u64 kHandshakeQuietSeconds = 3600;
    static constexpr u32 kCertificateCheckPeriodMs = 4 * 3600 * 1000;
    static constexpr u32 kClosePollMs = 100;

    // Counters for tests and status; read with relaxed loads.
    struct Counters {
        std::atomic<u64> accepted{0};           // incoming connections attached
        std::atomic<u64> connectAttempts{0};    // dials of api-connect targets
        std::atomic<u64> connected{0};          // dials that reached their target
        std::atomic<u64> handshakeFailures{0};  // failed TLS handshakes and upgrades
        std::atomic<u64> handshakeLogsSuppressed{0};  // failures not logged (quiet hour)
        std::atomic<u64> requests{0};           // whole messages read and answered
        std::atomic<u64> heartbeats{0};         // heartbeats sent by probes
    };

    APIServer();
    virtual ~APIServer();
    APIServer(const APIServer&) = delete;
    APIServer& operator=(const APIServer&) = delete;

    // False when the handler is empty or the name is taken (the first registration stays).
    [[nodiscard]] bool registerCommand(const std::string& name, CommandHandler handler);

    // Listens on the IPv4 address (TCP_NODELAY, close-on-exec, SO_REUSEADDR, SOMAXCONN) and
    // runs on that socket. False when the socket cannot be made or run fails.
    [[nodiscard]] bool listenAndRun(const SecurityConfig& security, const NetAddress& listen,
                                    Socket preEstablished, const std::vector<HostAndPort>& connect);
    // Serves until stopped, on the calling thread. False when start-up fails (keys, wait
    // event, listen address, pre-established connection); true after a stop. The listening
    // socket is closed on the way out.
    [[nodiscard]] bool run(const SecurityConfig& security, Socket& listening,
                           Socket preEstablished, const std::vector<HostAndPort>& connect);

    // Shuts every connection down and waits (polling every 100 ms) until none remains or,
    // with a non-zero limit, more than limitMs passed. Restores the console callback that
    // run() replaced. True when no connection remains.
    [[nodiscard]] bool closeAllConnections(u32 limitMs);

    // The console-control callback that run() installs: stops the server run() is serving.
    static void onConsoleStop(u32 event);

    // Sets the stop flag if it was clear and then wakes the accept loop and connect waits.
    // True for the call that set it.
    bool stop();
    bool isStopping() const { return mStop.load(); }

    // The connection-alive probe of one connection (see AliveProbe).
    [[nodiscard]] bool isConnectionAlive(APISocket& socket);

    // Writes and sends one response envelope. The request node may be null (no echo, no
    // compression). False when it could not be sent (logged).
    static bool sendResponse(APISocket& socket, bool success, const std::string& message,
                             const w4::JsonNode* request, const w4::json::Writer* result,
                             u32 errorType);
    static bool sendSuccess(APISocket& socket, const std::string& message,
                            const w4::JsonNode* request, const w4::json::Writer& result,
                            u32 errorType);
    static bool sendError(APISocket& socket, const std::string& message,
                          const w4::JsonNode* request, u32 errorType);

    // Adopts a descriptor inherited from the service program; an empty socket when it is not
    // a socket.
    static Socket adoptInheritedSocket(SocketHandle handle);

    // The local address of the listening socket, once run() has read it.
    NetAddress listenAddress() const;
    // 0, or the expiry time of the certificate (wall-clock seconds).
    u64 certificateExpiry() const { return mCertificateExpiry.load(); }
    size_t connectionCount() const;
    const Counters& counters() const { return mCounters; }
    const std::shared_ptr<APISecurityContext>& securityContext() const { return mSecurityContext; }

    // Test seams: the wall clock (seconds) of the handshake-error hour, and the time-out of
    // TLS handshakes and upgrades.
    void setClockForTest(std::function<u64()> wallSeconds);
    void setHandshakeTimeoutForTest(u32 milliseconds) { mHandshakeTimeoutMs = milliseconds; }

    // Filled by the API manager before run().
    ReadyHook mReadyHook;
    ConnectionOpenHook mConnectionOpenHook;
    WebSocketOpenHook mWebSocketOpenHook;
    ConnectionCloseHook mConnectionCloseHook;
    BeforeRequestHook mBeforeRequestHook;
    AfterRequestHook mAfterRequestHook;
    std::map<std::string, CommandHandler> mCommands;
    std::set<std::string> mDeprecatedCommands;

private:
    struct Connection;
    struct HandshakeErrors {
        u64 failures = 0;
        u64 since = 0;  // wall-clock seconds
    };

    void startConnection(std::unique_ptr<Connection> connection);
    void connectionThread(Connection* connection);
    [[nodiscard]] bool dial(Connection& connection);
    [[nodiscard]] bool logHandshakeErrorsFor(const std::string& ip);
    void recordHandshakeFailure(const std::string& ip, bool logged);
    [[nodiscard]] bool establish(Connection& connection, bool logErrors);
    void removeConnection(Connection* connection);
    u64 nowSeconds() const;

    // The request loop; returns when the connection is to be closed.
    void processRequests(Connection& connection);
    void handleMessage(Connection& connection, const std::string& text, const AliveProbe& probe);

    std::map<std::string, HandshakeErrors> mHandshakeErrors;
    u32 mDefaultAPIVersion = kDefaultAPIVersion;
    const char* mPlainTag = "QS";
    const char* mCompressedTag = "QZ";
    bool mSecureLoopback = false;
    WaitEvent mWaitEvent;
    std::atomic<bool> mStop{false};
    std::list<std::unique_ptr<Connection>> mConnections;
    mutable w4::Mutex mLock;
    std::shared_ptr<APISecurityContext> mSecurityContext;
    std::atomic<u64> mCertificateExpiry{0};
    NetAddress mListenAddress;
    u32 mCertificateAlarm = w4::INVALID_ALARM_ID;
    w4::ConsoleControlFn mPreviousConsoleHandler = nullptr;
    std::function<u64()> mClock;
    std::atomic<u32> mHandshakeTimeoutMs{kHandshakeTimeoutMs};
    Counters mCounters;
};

} // namespace vq
