// The request loop of vq::APIServer: one request at a time from a connection, its dispatch to
// the registered handler, and the response envelope.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "apiserver/src/apiserver.h"
#include "apiserver/src/apiserverconnection.h"
#include "arch/jsonreader.h"
#include "arch/log.h"

namespace vq {

namespace {

constexpr u32 kProtocolError = ErrorType_ProtocolError;

// A flag of the request: anything but a JSON true counts as false, and reading it never
// raises, so it is safe inside the error answers.
bool requestFlag(const w4::JsonNode* request, const char* key) {
    // Errors raised before a request could be parsed pass null here, so both flags then read as
    // false.
    if (request == nullptr || !request->isMapping())
        return false;
    auto it = request->keys().find(key);
    if (it == request->keys().end())
        return false;
    const w4::JsonNode* node = it->second;
    // The type and tag are tested before boolValue() is called, so "echoRequest": 1 or
    // "echoRequest": "true" gives false instead of reaching the accessor with the wrong type.
    return node->isScalar() && node->scalarTag() == w4::JsonNode::Bool && node->boolValue();
}

} // namespace

// Builds the envelope that sendSuccess and sendError share. The return value says only whether the
// message was handed to the socket, not whether the request succeeded.
bool APIServer::sendResponse(APISocket& socket, bool success, const std::string& message,
                             const w4::JsonNode* request, const w4::json::Writer* result,
                             u32 errorType) {
    w4::json::Writer writer;
    writer.StartObject();
    writer.Key("success");
    writer.Bool(success);
    writer.Key("errorType");
    writer.String(errorTypeName(errorType));
    writer.Key("message");
    writer << message;
    if (requestFlag(request, "echoRequest")) {
        writer.Key("request");
        writer << *request;
    }
    // The result is spliced in as raw text, so it has to be a finished document: a depth other
    // than 0 means an object or array is still open and would break the envelope around it. An
    // empty or unfinished result just leaves out the "return" key.
    if (result != nullptr && result->getSize() != 0 && result->depth() == 0) {
        writer.Key("return");
        writer.writeRawObject(*result);
    }
    writer.EndObject();

    APISocket::SendOptions options;
    // Errors go out uncompressed even when the client asked for compression.
    options.compress = success && requestFlag(request, "compressResponse");
    options.messageType = APISocket::MessageType_Text;
    if (socket.sendMessage(std::string(writer.getString(), writer.getSize()), options) !=
        APISocket::Result_Ok) {
        QV_LOG_ERROR("Failed to send response packet.");
        return false;
    }
    return true;
}

// The errorType is passed through from the handler's output, so a successful response carries that
// value too.
bool APIServer::sendSuccess(APISocket& socket, const std::string& message,
                            const w4::JsonNode* request, const w4::json::Writer& result,
                            u32 errorType) {
    return sendResponse(socket, true, message, request, &result, errorType);
}

// Passes no result, so an error response never has a "return" key.
bool APIServer::sendError(APISocket& socket, const std::string& message,
                          const w4::JsonNode* request, u32 errorType) {
    return sendResponse(socket, false, message, request, nullptr, errorType);
}

// Backs the probe given to command handlers. It polls without waiting, then sends a heartbeat to
// test the write side, and finally looks at the stop flag.
bool APIServer::isConnectionAlive(APISocket& socket) {
    pollfd entry{};
    entry.fd = socket.handle();
    entry.events = POLLIN;
    int polled;
    // A signal can interrupt poll; that says nothing about the client, so the call is repeated
    // with revents cleared.
    do {
        entry.revents = 0;
        polled = ::poll(&entry, 1, 0);
    } while (polled < 0 && errno == EINTR);
    // A client must not send while its request runs; a closed one is gone.
    if (polled > 0 && (entry.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0)
        return false;
    if (socket.sendHeartbeat() != APISocket::Result_Ok)
        return false;
    mCounters.heartbeats.fetch_add(1, std::memory_order_relaxed);
    // A stopping server reports false even for a healthy client, which lets a handler that uses
    // the probe quit early.
    return !mStop.load();
}

// Serves one connection until serving turns false: open hook, then receive and dispatch one
// message at a time, then close hook.
void APIServer::processRequests(Connection& connection) {
    APISocket& socket = connection.socket;
    QV_CHECK_MSG(socket.isValid(), "connection.apiSocket.isValid()");
    // Used only for the port in the log context, so a failed getsockname is tolerated and leaves
    // the default address.
    NetAddress local;
    {
        sockaddr_storage storage{};
        socklen_t length = sizeof storage;
        if (::getsockname(socket.handle(), reinterpret_cast<sockaddr*>(&storage), &length) == 0)
            local.assign(reinterpret_cast<const sockaddr*>(&storage), length);
    }
    const NetAddress peer = socket.peer();
    w4::ScopedLogContext logContext("[%d] %s [%s]", static_cast<int>(local.port()),
                                    peer.toString().c_str(),
                                    socket.isSecure() ? "secure" : "insecure");

    if (mConnectionOpenHook) {
        // preEstablished is tested first and so wins when outgoing is set as well.
        const ConnectionType type = connection.preEstablished ? ConnectionType_PreEstablished
                                    : connection.outgoing     ? ConnectionType_Outgoing
                                                              : ConnectionType_Incoming;
        // The connection owns what the hook returns; later hooks and the command handlers get only
        // a raw pointer to it.
        connection.data = mConnectionOpenHook(type, peer);
    }
    // Captures the socket by reference, so a handler must not keep the probe beyond the life of
    // the connection.
    const AliveProbe probe = [this, &socket] { return isConnectionAlive(socket); };

    std::string message;
    bool serving = true;
    while (serving) {
        message.clear();
        switch (socket.receiveMessage(&message)) {
        case APISocket::Result_Ok:
            // Returns nothing on purpose of the loop: bad JSON or an unknown method is answered
            // and the connection stays open, unlike the framing errors below, which end it.
            handleMessage(connection, message, probe);
            break;
        case APISocket::Result_InvalidHeader:
            sendError(socket, "Protocol error: invalid header.", nullptr, kProtocolError);
            serving = false;
            break;
        case APISocket::Result_MaxPayload:
            sendError(socket, "Protocol error: max payload.", nullptr, kProtocolError);
            serving = false;
            break;
        case APISocket::Result_EmptyPayload:
            sendError(socket, "Protocol error: empty payload.", nullptr, kProtocolError);
            serving = false;
            break;
        case APISocket::Result_WebSocketHandshake:
            // Without an open hook the WebSocket is turned down and the loop ends; with one, the
            // hook's answer decides.
            serving = mWebSocketOpenHook &&
                      mWebSocketOpenHook(connection.data.get(), peer, socket.webSocketOrigin());
            break;
        case APISocket::Result_WebSocketPing:
            break;
        case APISocket::Result_UpgradeFailed: {
            const std::string ip = peer.ipString();
            // The decision is taken before this failure is recorded, and is then passed on to the
            // recording call.
            const bool log = logHandshakeErrorsFor(ip);
            if (log)
                QV_LOG_ERROR("WebSocket upgrade failed: the request was refused or did not "
                             "arrive in time.");
            recordHandshakeFailure(ip, log);
            serving = false;
            break;
        }
        // Any other result ends the loop without a response.
        default:
            serving = false;
            break;
        }
    }

    if (mConnectionCloseHook)
        mConnectionCloseHook(connection.data.get(), peer);
}

// Takes one message through parsing, shape check, method lookup and execution. Each stage that
// fails sends its own error and returns, so later stages can rely on a mapping with a readable
// "request" name.
void APIServer::handleMessage(Connection& connection, const std::string& text,
                              const AliveProbe& probe) {
    // Counted before parsing, so malformed messages are included.
    mCounters.requests.fetch_add(1, std::memory_order_relaxed);
    APISocket& socket = connection.socket;
    w4::JsonReader reader(true);
    reader.setMaxValues(kMaxRequestValues);
    try {
        // Parsing can fail by returning false or by throwing; both end in a protocol error with no
        // request to echo.
        if (!reader.parse(text, 1)) {
            sendError(socket, "Protocol error: JSON parsing error: ", nullptr, kProtocolError);
            return;
        }
    } catch (const std::exception& e) {
        sendError(socket, std::string("Protocol error: JSON parsing error: ") + e.what(), nullptr,
                  kProtocolError);
        return;
    }

    const w4::JsonNode& root = reader.root();
    if (!root.isMapping()) {
        std::string error =
            "Protocol error: not a valid API request. Payload should be a JSON mapping. You "
            "provided: ";
        error += w4::JsonNode::nodeTypeName(root.type());
        error += ".";
        if (root.isScalar()) {
            error += " Scalar type: ";
            error += w4::JsonNode::scalarTagName(root.scalarTag());
        }
        sendError(socket, error, nullptr, kProtocolError);
        return;
    }

    std::string method;
    CommandHandlerInputParams input;
    // Set before the lookup below, whose return value is ignored, so the field holds a defined
    // version beforehand.
    input.apiVersion = mDefaultAPIVersion;
    try {
        (void)root.getRequired("request", method);
        (void)root.get("apiVersion", input.apiVersion);
    } catch (const std::exception& e) {
        // From here on the root is known to be a mapping and is passed along, so echoRequest works
        // for these errors.
        sendError(socket, std::string("Protocol error: not a valid API request. Error: ") + e.what(),
                  &root, kProtocolError);
        return;
    }

    auto command = mCommands.find(method);
    if (command == mCommands.end()) {
        // Checked only after the active commands, so a name present in both tables is still
        // dispatched.
        if (mDeprecatedCommands.count(method) != 0)
            sendError(socket, "Error: deprecated API method: \"" + method + "\"", &root,
                      ErrorType_APIMethodDeprecated);
        else
            sendError(socket, "Error: unrecognized API method: \"" + method + "\"", &root,
                      ErrorType_APIMethodNotFound);
        return;
    }

    try {
        input.connectionData = connection.data.get();
        input.peer = socket.peer();
        input.localPeer = input.peer.isLoopback();
        // Points into the reader's tree, which dies with this call; a handler that needs
        // parameters later must copy them.
        input.parameters = &root["parameters"];
        CommandHandlerOutputParams output;
        if (mBeforeRequestHook)
            mBeforeRequestHook(input, output);
        // A handler reports failure by returning false with its message and errorType in output,
        // or by throwing. A throw skips the after-request hook and goes to the catch blocks below.
        const bool success = command->second(input, output, probe);
        if (mAfterRequestHook)
            mAfterRequestHook(method, success, root, output);
        if (success)
            sendSuccess(socket, output.message, &root, output.result, output.errorType);
        else
            sendError(socket, output.message, &root, output.errorType);
    } catch (const w4::JsonOutOfBoundsError& e) {
        sendError(socket, std::string("Failed to read parameters: ") + e.what(), &root,
                  ErrorType_InvalidParameter);
    } catch (const w4::JsonRuntimeError& e) {
        sendError(socket, std::string("Failed to read parameters: ") + e.what(), &root,
                  ErrorType_InvalidParameterFormat);
    } catch (const std::exception& e) {
        // The broadest type comes last so that the JSON errors keep their own error types. The
        // exception ends this request only, and the loop goes on to the next message.
        sendError(socket, std::string("Undefined exception: ") + e.what(), &root,
                  ErrorType_OperationFailed);
    }
}

} // namespace vq
