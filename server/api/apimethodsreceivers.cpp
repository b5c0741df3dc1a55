// The receiver methods: the sources and transfers of every receive port, the client keys its
// encrypted sockets accept, and the idle-port rotation that spreads senders over the ports.
//
// Source record, one per sending server of a receiver, keys in this order:
//   "sourceIP" (dotted), "sourcePort", "activeTransferCount", "inactiveTransferCount",
//   "errorTransferCount", "completeTransferCount", "aveRecvRate" (kbit/s),
//   "aveRecvRateWindow" (ms), "encryptionEnabled",
//   "encryptedConnectionState" ("connected", "negotiating" or "disconnected"),
//   "destinationPublicKey" (the peer's key text when connected, else null).
#include <string>
#include <vector>

#include "arch/log.h"
#include "server/api/apimanager.h"
#include "server/api/apimethodhelpers.h"
#include "server/api/apirecords.h"
#include "server/receiverengine/receivertransfer.h"

namespace vq {

namespace {

using w4::json::EndArray;
using w4::json::EndObject;
using w4::json::StartArray;
using w4::json::StartObject;

using SourceList = std::vector<Receiver::SourceState>;
using TransferList = std::vector<ReceiverTransfer::TransferState>;
using KeyList = std::vector<std::string>;
using SettingList = std::vector<bool>;

// Writes one object with the same keys for every source. A field with no value to give is written
// as null instead of being left out, so a client never has to test for a missing key.
void writeSourceState(w4::json::Writer& w, const Receiver::SourceState& source)
{
    // State 2 alone lets the peer's key text out. In any other state the last field is null,
    // whatever peerKeyText holds at that moment.
    const bool connected = source.peer.state == 2;
    w << StartObject;
    w << "sourceIP" << source.address.ipString();
    w << "sourcePort" << static_cast<unsigned>(source.address.port());
    w << "activeTransferCount" << source.activeTransferCount;
    w << "inactiveTransferCount" << source.inactiveTransferCount;
    w << "errorTransferCount" << source.errorTransferCount;
    w << "completeTransferCount" << source.completeTransferCount;
    // The rate is converted on its way out, while the window below is only widened to a double and
    // keeps its unit.
    w << "aveRecvRate" << bytesPerSecondToKbps(source.aveRecvRate);
    w << "aveRecvRateWindow" << static_cast<double>(source.aveRecvRateWindow);
    w << "encryptionEnabled" << source.encryptionEnabled;
    w << "encryptedConnectionState" << encryptedConnectionState(source.peer.state);
    // The key is written first and exactly one value must follow it, so both branches write
    // something. Dropping the null branch would leave a key without a value and break the JSON.
    w.Key("destinationPublicKey");
    if (connected)
        w << source.peer.peerKeyText;
    else
        w.Null();
    w << EndObject;
}

// Logs a failed receiver by the port it reports through getInfo. The format must hold one %hu and
// no other conversion, because the port is the only argument passed with it.
void logReceiverFailure(const Receiver& receiver, const char* format)
{
    Receiver::Info info;
    receiver.getInfo(&info);
    QV_LOG_INFO(format, static_cast<unsigned short>(info.receiverAddress.port()));
}

// The add and remove jobs: each receiver that accepts the change lists the key once, and its
// callback records the key in the encryption state and queues a save.
RequestHandlerResult changeAuthorizedClient(APIManager& manager, const std::string& key,
                                            bool add, KeyList* result)
{
    // Called inside the walk, so the encryption-state lock comes after the receiver lock.
    const Receiver::AuthorizedClientCallback changed = [&manager](bool added,
                                                                  const std::string& text) {
        {
            // This lock is taken while mReceiversMutex is held. Code that takes both must keep
            // that order, since the reverse order on another thread could deadlock.
            w4::MutexLock lock(manager.mEncryptionStateMutex);
            if (added)
                manager.mAuthorizedClients.insert(text);
            else
                manager.mAuthorizedClients.erase(text);
            // Set under the same lock as the key change, so no other holder of the lock sees the
            // new key without the mark.
            manager.mEncryptionStateChanged = true;
        }
        // The save is queued after the inner scope has released the encryption-state lock, so this
        // callback does not hold that lock while it queues the job.
        manager.queueSerializerJob([&manager] { return manager.persistEncryptionState(); });
    };
    // Held for the whole walk, so the list of receivers cannot change under the loop for anyone
    // who respects this lock.
    w4::MutexLock lock(manager.mReceiversMutex);
    for (const std::unique_ptr<Receiver>& receiver : manager.mReceivers) {
        Response response;
        std::string accepted;
        if (add)
            receiver->addAuthorizedClient(&response, key, changed, &accepted);
        else
            receiver->removeAuthorizedClient(&response, key, changed, &accepted);
        if (!response.success) {
            logReceiverFailure(
                *receiver,
                add ? "Failed to Add authorized client to the Receiver receiving at Port -> %hu "
                    : "Failed to remove authorized client from the Receiver receiving at Port -> "
                      "%hu ");
            // One refusal does not end the walk: the remaining receivers still get the change, and
            // the job as a whole still returns the default result. The refusal shows only in the
            // log and as a missing entry in the list.
            continue;
        }
        // A receiver can succeed and still name no key, and then it adds nothing. With three
        // receivers of which one fails and one names no key, the reply lists the key once.
        if (!accepted.empty())
            result->push_back(accepted);
    }
    return RequestHandlerResult();
}

// The add and remove methods, which differ only in the change their job makes.
bool requestAuthorizedClientChange(APIManager& manager, const APIManager::Input& in,
                                   APIManager::Output& out, bool add, const char* message)
{
    // Each early return comes before the request is started, so a caller without the permission or
    // without a key leaves no job behind.
    if (!manager.checkPermission(in, out, Permission_Superuser))
        return false;
    std::string key;
    if (!readRequiredText(in, out, "clientPublicKey", key))
        return false;
    auto data = RequestData<KeyList>::create();
    // The job writes through this pointer, so data has to outlive it. That is why data is handed
    // to startAsyncRequest and is also captured by the writer.
    KeyList* result = &data->value;
    // The key is captured by value because this function returns before the job needs it. A
    // reference to the local would dangle.
    auto body = [&manager, result, key, add]() {
        return changeAuthorizedClient(manager, key, add, result);
    };
    auto writer = [data](w4::json::Writer& w) {
        APIManager::writeStringListResult(data, w, "clientPublicKey");
    };
    u64 id = 0;
    if (!manager.startAsyncRequest(in, out, data, std::move(body), nullptr, std::move(writer), &id))
        return false;
    // The message and the id are filled in only once the request has started. They confirm the
    // request, not the change, whose outcome is in the writer's result.
    out.message = message;
    writeRequestId(out, id);
    return true;
}

} // namespace

// Starts a job that gathers the sources of all receivers and returns a request id at once. The
// permission is checked here, before anything is queued, and the job does not check it again.
bool APIManager::getSourcesAsync(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_ReceiverSources))
        return false;
    auto data = RequestData<SourceList>::create();
    SourceList* result = &data->value;
    auto body = [this, result]() {
        w4::MutexLock lock(mReceiversMutex);
        for (const std::unique_ptr<Receiver>& receiver : mReceivers) {
            Response response;
            SourceList sources;
            receiver->getSources(&response, &sources);
            if (!response.success) {
                logReceiverFailure(*receiver,
                                   "Failed to get sources from the Receiver receiving at Port -> %hu ");
                // A receiver that fails is left out and the others still count, so the list may be
                // partial. Receivers with 2 sources, a failure and 1 source give 3 records.
                continue;
            }
            // The lists are joined in receiver order and not merged, so a server that sends to two
            // receivers has a record from each.
            result->insert(result->end(), sources.begin(), sources.end());
        }
        return RequestHandlerResult();
    };
    auto writer = [data](w4::json::Writer& w) {
        w << StartObject;
        w.Key("sources");
        w << StartArray;
        for (const Receiver::SourceState& source : data->value)
            writeSourceState(w, source);
        w << EndArray << EndObject;
    };
    u64 id = 0;
    if (!startAsyncRequest(in, out, data, std::move(body), nullptr, std::move(writer), &id))
        return false;
    out.message = "Sources requested.";
    writeRequestId(out, id);
    return true;
}

bool APIManager::getReceiverTransfersAsync(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_ReceiverTransfers))
        return false;
    // The parameter is optional, and without it the job asks for transfers with this flag false.
    bool withInfo = false;
    (void)in.parameters->get("getTransferInfo", withInfo);
    // The job runs later and passes this user to getTransfers, so the pointer is captured by
    // value. The job then works for the user who made the request, even if the connection's user
    // is replaced meanwhile.
    const User::Ptr caller = connectionData(in).user;
    auto data = RequestData<TransferList>::create();
    TransferList* result = &data->value;
    auto body = [this, result, caller, withInfo]() {
        w4::MutexLock lock(mReceiversMutex);
        for (const std::unique_ptr<Receiver>& receiver : mReceivers) {
            Response response;
            TransferList transfers;
            receiver->getTransfers(&response, *caller, withInfo, &transfers);
            if (!response.success) {
                logReceiverFailure(
                    *receiver, "Failed to get transfers from the Receiver receiving at Port -> %hu ");
                continue;
            }
            result->insert(result->end(), transfers.begin(), transfers.end());
        }
        return RequestHandlerResult();
    };
    auto writer = [data](w4::json::Writer& w) {
        w << StartObject;
        w.Key("transfers");
        w << StartArray;
        for (const ReceiverTransfer::TransferState& transfer : data->value)
            ReceiverTransfer::writeTransferState(w, transfer);
        w << EndArray << EndObject;
    };
    u64 id = 0;
    if (!startAsyncRequest(in, out, data, std::move(body), nullptr, std::move(writer), &id))
        return false;
    out.message = "Transfers requested.";
    writeRequestId(out, id);
    return true;
}

bool APIManager::addAuthorizedClientAsync(const Input& in, Output& out)
{
    return requestAuthorizedClientChange(*this, in, out, true, "Add authorized client requested.");
}

bool APIManager::removeAuthorizedClientAsync(const Input& in, Output& out)
{
    return requestAuthorizedClientChange(*this, in, out, false,
                                         "Remove authorized client requested.");
}

// Applies one setting to all receivers and answers with an array of one boolean per receiver, in
// the order of mReceivers.
bool APIManager::allowOnlyAuthorizedClientsAsync(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_Superuser))
        return false;
    bool onlyAuthorized = false;
    // A missing parameter ends the call here, so the false set above is never taken for the
    // caller's choice.
    if (!in.parameters->getRequired("onlyAuthorizedClientsAllowed", onlyAuthorized))
        return missingParameter(out, "onlyAuthorizedClientsAllowed");
    auto data = RequestData<SettingList>::create();
    SettingList* result = &data->value;
    auto body = [this, result, onlyAuthorized]() {
        const Receiver::AuthorizedOnlyCallback changed = [this](bool setting) {
            {
                w4::MutexLock lock(mEncryptionStateMutex);
                // One flag serves the whole manager, so the last callback to run decides it. It is
                // also the value getServerInfo reports.
                mOnlyAuthorizedClientsAllowed = setting;
                mEncryptionStateChanged = true;
            }
            queueSerializerJob([this] { return persistEncryptionState(); });
        };
        w4::MutexLock lock(mReceiversMutex);
        for (const std::unique_ptr<Receiver>& receiver : mReceivers) {
            Response response;
            bool setting = false;
            receiver->allowOnlyAuthorizedClients(&response, onlyAuthorized, changed, &setting);
            if (!response.success) {
                logReceiverFailure(*receiver, "Failed to enabled Allow Only Authorized Clients to "
                                              "the Receiver receiving at Port -> %hu ");
                // A receiver that reports no setting (no encryption) accepts every client.
                setting = false;
            }
            // Reached after a failure too, unlike in the other jobs, so position n in the array
            // always belongs to receiver n. If the second of three receivers fails and the others
            // report true, the answer is true, false, true.
            result->push_back(setting);
        }
        return RequestHandlerResult();
    };
    auto writer = [data](w4::json::Writer& w) {
        w << StartObject;
        w.Key("onlyAuthorizedClientsAllowed");
        w << StartArray;
        for (bool setting : data->value)
            w << setting;
        w << EndArray << EndObject;
    };
    u64 id = 0;
    if (!startAsyncRequest(in, out, data, std::move(body), nullptr, std::move(writer), &id))
        return false;
    out.message = "Only authorized connections change requested.";
    writeRequestId(out, id);
    return true;
}

bool APIManager::getIdleReceiverPortAsync(const Input& in, Output& out)
{
    auto data = RequestData<u16>::create();
    u16* result = &data->value;
    // The port is taken when the job runs, so queued requests keep the rotation's order.
    auto body = [this, result]() { return takeIdleReceiverPort(result); };
    auto writer = [data](w4::json::Writer& w) { writeU16Result(data, w, "idle_recv_port"); };
    u64 id = 0;
    if (!startAsyncRequest(in, out, data, std::move(body), nullptr, std::move(writer), &id))
        return false;
    out.message = "Idle receiver port requested.";
    writeRequestId(out, id);
    return true;
}

bool APIManager::getIdleReceiverPort(const Input&, Output& out)
{
    // Stays 0 in the reply if takeIdleReceiverPort stores no port, because its result is not
    // looked at.
    u16 port = 0;
    (void)takeIdleReceiverPort(&port);
    // The port is taken on the calling thread and written straight into this reply, under the same
    // key as in the queued form, so there is no request id to follow up.
    out.result.StartObject();
    out.result.Key("idle_recv_port");
    out.result.Uint(port);
    out.result.EndObject();
    out.message = "Idle receiver port provided.";
    return true;
}

} // namespace vq
