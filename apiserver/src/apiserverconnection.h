// APIServer::Connection: one live API connection, shared by the listener and the request loop.
// Owned by the server's list; its own thread removes and deletes it at its end.
#pragma once

#include <memory>

#include "apiserver/src/apiserver.h"

namespace vq {

struct APIServer::Connection {
    w4::Thread thread;             // the detached "api conn" thread
    bool outgoing = false;         // dialled to an api-connect target
    bool preEstablished = false;   // inherited from the service program
    NetAddress target;             // what an outgoing connection dials
    APISocket socket;
    APIServer* server = nullptr;
    std::unique_ptr<ConnectionData> data;  // from the connection-open hook
};

} // namespace vq
