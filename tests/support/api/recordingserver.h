// A scripted API server for client tests: one thread on 127.0.0.1 (ephemeral port) that takes
// connections one after another, reads native frames ("QS" plain, "QZ" compressed) through a
// real vq::APISocket without TLS, records every request text and sends what the script says.
//
//   apitest::RecordingServer server([](const std::string& request, size_t index) {
//       return apitest::RecordingServer::Reply{{R"({"success": true, "message": ""})"}};
//   });
//   ASSERT_TRUE(server.start());
//   client.connect("127.0.0.1", server.port(), "");
//   ... server.requests()  // every request so far, in order
//
// The answer function runs on the server thread with the request and its index (counted over
// all connections). Its Reply's messages leave as one plain frame each, then rawBytes as they
// are, then the connection ends when `close` is set. A Reply without any of these sends
// nothing (silence) and the server reads the next request.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apisocket/src/apisocket.h"
#include "arch/netaddress.h"
#include "arch/socket.h"

namespace apitest {

class RecordingServer {
public:
    struct Reply {
        Reply() = default;
        Reply(std::vector<std::string> messagesToSend) : messages(std::move(messagesToSend)) {}

        std::vector<std::string> messages;
        std::string rawBytes;
        bool close = false;
    };
    using Answer = std::function<Reply(const std::string& request, size_t index)>;

    // A success envelope with the given "return" JSON (none when empty).
    static std::string success(const std::string& returnJson = "") {
        std::string text = R"({"success": true, "errorType": "Success", "message": "")";
        if (!returnJson.empty())
            text += ", \"return\": " + returnJson;
        return text + "}";
    }
    // A failure envelope with the given "message" JSON.
    static std::string failure(const std::string& messageJson) {
        return R"({"success": false, "errorType": "Refused", "message": )" + messageJson + "}";
    }
    // The answer of every request when no script is given.
    static Reply successReply(const std::string&, size_t) { return Reply{{success()}}; }

    explicit RecordingServer(Answer answer = &RecordingServer::successReply)
        : mAnswer(std::move(answer)) {}
    ~RecordingServer() { stop(); }
    RecordingServer(const RecordingServer&) = delete;
    RecordingServer& operator=(const RecordingServer&) = delete;

    // Listens and starts the thread; false when the listener cannot be made.
    [[nodiscard]] bool start() {
        vq::NetAddress local;
        if (!mStop.create() || !mListener.listen(vq::NetAddress(0x7f000001, 0)) ||
            !mListener.localAddress(&local))
            return false;
        mPort = local.port();
        mThread = std::thread([this] { run(); });
        return true;
    }
    // Ends the current connection and the thread; the port is given up.
    void stop() {
        if (!mThread.joinable())
            return;
        mStop.set();
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mCurrent != nullptr)
                mCurrent->shutdownConnection();
        }
        mThread.join();
    }

    u16 port() const { return mPort; }
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRequests;
    }
    // Connections accepted so far.
    size_t connections() const { return mConnections.load(); }

private:
    void run() {
        for (;;) {
            const auto ready = mListener.wait(vq::Socket::WaitFor_Read, &mStop,
                                              vq::Socket::kWaitForever);
            if (ready == vq::Socket::WaitResult_Cancelled)
                return;
            if ((ready & vq::Socket::WaitResult_Readable) == 0)
                continue;
            vq::Socket accepted;
            mListener.accept(accepted);
            if (!accepted.isValid())
                continue;
            ++mConnections;
            serve(accepted);
        }
    }

    void serve(vq::Socket& accepted) {
        auto socket = std::make_unique<vq::APISocket>();
        if (!socket->attach(accepted, nullptr, false) ||
            !socket->Establish("QS", "QZ", true, nullptr, false))
            return;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mStop.isSet())
                return;
            mCurrent = socket.get();
        }
        for (;;) {
            std::string request;
            if (socket->receiveMessage(&request) != vq::APISocket::Result_Ok)
                break;
            size_t index;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                index = mRequests.size();
                mRequests.push_back(request);
            }
            const Reply reply = mAnswer(request, index);
            bool ok = true;
            for (const auto& message : reply.messages)
                ok = ok && socket->sendMessage(message, {}) == vq::APISocket::Result_Ok;
            if (ok && !reply.rawBytes.empty())
                ok = socket->sendRaw(reply.rawBytes.data(),
                                     static_cast<i64>(reply.rawBytes.size()));
            if (!ok || reply.close)
                break;
        }
        std::lock_guard<std::mutex> lock(mMutex);
        mCurrent = nullptr;
        socket->shutdown();
    }

    Answer mAnswer;
    vq::Socket mListener;
    vq::WaitEvent mStop;
    u16 mPort = 0;
    std::thread mThread;
    mutable std::mutex mMutex;
    std::vector<std::string> mRequests;
    vq::APISocket* mCurrent = nullptr;
    std::atomic<size_t> mConnections{0};
};

} // namespace apitest
