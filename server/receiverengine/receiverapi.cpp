// vq::Receiver: the operations the rest of the server calls on a running receiver.
#include <sys/socket.h>

#include <mutex>

#include "arch/clock.h"
#include "arch/log.h"
#include "server/receiverengine/receiver.h"
#include "server/secure/securekeys.h"
#include "server/users/permission.h"

namespace vq {

namespace {

// Answer of allowOnlyAuthorizedClients on a receiver without encryption; the two calls that edit
// the client list answer with the next text instead.
constexpr const char* NoEncryptionReceiveServer = "Encryption is not enabled on this receive server.";
constexpr const char* NoEncryptionServer = "Encryption is not enabled on this server.";

// A session's user is the caller: the same token session for token users, else the same SID.
bool sameUser(const User& caller, const User& owner) {
    // Once either side is a token user, only the token sessions count: a token user and a plain
    // user never match, even with equal SIDs.
    if (caller.isTokenUser() || owner.isTokenUser())
        return caller.isTokenUser() && owner.isTokenUser() &&
               caller.getTokenSessionId() == owner.getTokenSessionId();
    const std::string callerSid = caller.getSid().toString();
    // An empty SID matches nobody; without this test two users whose SIDs are both empty would
    // pass for the same one.
    return !callerSid.empty() && callerSid == owner.getSid().toString();
}

} // namespace

void Receiver::getInfo(Info* out) const {
    out->receiverAddress = mLocalAddress;
    out->relayAddress = mSocket.isRelayed() ? mSettings.relayAddress : NetAddress();
    // The configured sizes stand in whenever the socket can't be asked: it is relayed, not valid,
    // or one of the two queries fails.
    out->socketRecvBufferSize = RECV_BUFFER_BYTES;
    out->socketSendBufferSize = SEND_BUFFER_BYTES;
    if (!mSocket.isRelayed() && mSocket.socket().isValid()) {
        u32 recv = 0;
        u32 send = 0;
        // Both sizes are taken or neither, so the caller never gets one measured value paired with
        // one configured value.
        if (getSocketBufferSize(mSocket.socket().handle(), SO_RCVBUF, &recv) &&
            getSocketBufferSize(mSocket.socket().handle(), SO_SNDBUF, &send)) {
            out->socketRecvBufferSize = recv;
            out->socketSendBufferSize = send;
        }
    }
    out->encryptionEnabled = mSocket.isSecure();
}

void Receiver::getSources(Response* response, std::vector<SourceState>* out) const {
    // One clock reading serves all sources, so their rates are computed for the same moment.
    const u64 now = w4::monotonicMicros();
    // Held for the whole walk, as both the map and the records its entries point to are read here.
    std::shared_lock lock(mTableLock);
    out->clear();
    out->reserve(mSources.size());
    for (const auto& [key, entry] : mSources) {
        const ReceiverSource& source = *entry.record;
        SourceState state;
        state.address = source.address;
        state.activeTransferCount = source.activeSessions;
        state.inactiveTransferCount = source.inactiveSessions;
        state.errorTransferCount = source.errorSessions;
        state.completeTransferCount = source.completeSessions;
        state.aveRecvRate = source.receiveRate(now).rate;
        state.aveRecvRateWindow = 2500.0f;
        state.encryptionEnabled = mSocket.isSecure();
        // The result is dropped on purpose: a source whose peer state can't be had is still
        // listed.
        if (mSocket.isSecure())
            (void)mSocket.peerState(state.peer, source.address);
        out->push_back(std::move(state));
    }
    *response = Response();
}

void Receiver::getTransfers(Response* response, const User& caller, bool withInfo,
                            std::vector<ReceiverTransfer::TransferState>* out) const {
    // Callers with this permission get every listed transfer, others only their own. Live sessions
    // come first, then the finished records.
    const bool seesAll = caller.hasPermission(Permission_Wrangler);
    out->clear();
    {
        std::shared_lock lock(mTableLock);
        for (const auto& [key, session] : mSessions) {
            if (session->transferId().empty())
                continue;
            const User::Ptr& owner = session->user();
            // A session without an owner is shown only to callers who see everything.
            if (!seesAll && (!owner || !sameUser(caller, *owner)))
                continue;
            ReceiverTransfer::TransferState state;
            session->getTransferState(&state, withInfo);
            out->push_back(std::move(state));
        }
    }
    // The table is shared by every port; only its owner lists it, so a record shows once.
    if (mFinished && mOwnsFinished) {
        const std::string callerSid = caller.getSid().toString();
        mFinished->forEach([&](const ReceiverTransfer::TransferInfo& info) {
            // Finished records hold user ids as text, so the token sessions that sameUser compares
            // play no part here. Either of the two ids is enough, and a caller with an empty SID
            // gets nothing, since it would otherwise match records with an empty id.
            if (!seesAll && (callerSid.empty() ||
                             (callerSid != info.userId && callerSid != info.receivingUser)))
                return;
            ReceiverTransfer::TransferState state;
            state.status = ReceiverTransferStatus_Complete;
            state.progress = 1.0;
            state.getTransferInfo = withInfo;
            state.info = std::make_shared<ReceiverTransfer::TransferInfo>(info);
            out->push_back(std::move(state));
        });
    }
    *response = Response();
}

void Receiver::allowOnlyAuthorizedClients(Response* response, bool onlyAuthorized,
                                          const AuthorizedOnlyCallback& callback, bool* out) {
    if (!mSocket.isSecure()) {
        *response = Response(NoEncryptionReceiveServer, ErrorType_OperationFailed);
        return;
    }
    SecureServer* server = mSocket.serverState();
    // Without a server state the setting counts as off. Asking for off then succeeds with nothing
    // to change, while asking for on fails below.
    const bool current = server != nullptr && server->onlyAuthorizedClients();
    if (current != onlyAuthorized) {
        if (server == nullptr) {
            *response =
                Response("Failed to modify anonymous connection permissions.", ErrorType_OperationFailed);
            return;
        }
        server->setOnlyAuthorizedClients(onlyAuthorized);
        QV_LOG_INFO("[%u] Connections set to %s clients", unsigned(mPort),
                    onlyAuthorized ? "only authorized" : "all");
    }
    // Read back from the server rather than copied from the argument, so the callback and the
    // caller get the setting in force. The callback runs even if nothing changed.
    const bool now = server != nullptr && server->onlyAuthorizedClients();
    if (callback)
        callback(now);
    *out = now;
    *response = Response();
}

void Receiver::addAuthorizedClient(Response* response, const std::string& keyText,
                                   const AuthorizedClientCallback& callback, std::string* out) {
    if (!mSocket.isSecure()) {
        *response = Response(NoEncryptionServer, ErrorType_OperationFailed);
        return;
    }
    // On failure the callback is not run and *out keeps its old value; on success both get the key
    // text as it was passed in.
    if (!mSocket.addAuthorizedClient(keyText)) {
        *response = Response("Failed to add authorized client.", ErrorType_OperationFailed);
        return;
    }
    if (callback)
        callback(true, keyText);
    *out = keyText;
    *response = Response();
}

void Receiver::removeAuthorizedClient(Response* response, const std::string& keyText,
                                      const AuthorizedClientCallback& callback, std::string* out) {
    if (!mSocket.isSecure()) {
        *response = Response(NoEncryptionServer, ErrorType_OperationFailed);
        return;
    }
    if (!mSocket.removeAuthorizedClient(keyText)) {
        *response = Response("Failed to remove authorized client.", ErrorType_OperationFailed);
        return;
    }
    // The same callback type serves adding and removing: its first argument is true for a key that
    // was added and false for one removed.
    if (callback)
        callback(false, keyText);
    *out = keyText;
    *response = Response();
}

// Runs when the request queue gets to the job, not inside setRateLimit. The old limit must still
// be in mIncomingLimit when the two are compared, so it is replaced last.
RequestHandlerResult Receiver::SetRateLimitJobLambda::operator()() const {
    Receiver& r = *receiver;
    // Every source, not only the active ones: a source that left the list while limited would
    // otherwise keep its old share when it comes back.
    if (r.mIncomingLimit.limited && !limit.limited)
        for (auto& [key, entry] : r.mSources)
            entry.record->rateCap = -1.0f;
    r.mIncomingLimit = limit;
    return Response();
}

AsyncResponse<void> Receiver::setRateLimit(const IncomingLimit& limit) {
    auto data = RequestData<void>::create();
    // The job keeps a plain pointer to this receiver, so the receiver must outlive it. The queue
    // and the returned response share data, through which the caller learns that the limit was
    // applied.
    mRequestQueue.push(QueuedRequest(data, SetRateLimitJobLambda{this, limit}));
    return AsyncResponse<void>(data);
}

bool Receiver::saveTransfers() {
    // Having no table of finished transfers counts as a successful save, but as a failed purge in
    // purgeFinishedTransfers.
    return mFinished ? mFinished->save(mPort) : true;
}

bool Receiver::purgeFinishedTransfers(u32 seconds) {
    return mFinished ? mFinished->purge(seconds, w4::wallClockMicros()) : false;
}

} // namespace vq
