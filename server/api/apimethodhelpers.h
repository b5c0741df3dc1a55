// Small pieces several groups of API methods share: refusals, the missing-key answer, the
// request-id result, the registration of a change an engine completes later, the download-token
// rule and the undo of a failed handler. Internal to server/api.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "arch/audit.h"
#include "arch/clock.h"
#include "server/api/apimanager.h"
#include "server/framework/request.h"
#include "server/framework/requestprocessor.h"
#include "server/framework/requeststore.h"
#include "server/framework/response.h"

namespace vq {

inline constexpr const char* kResourceError = "Request cannot be processed: resource error.";

inline bool fail(APIManager::Output& out, const std::string& message, u32 code)
{
    out.message = message;
    out.errorType = code;
    return false;
}

inline bool fail(APIManager::Output& out, const Response& r) { return fail(out, r.message, r.code); }

// Missing keys throw on request trees; trees built by hand only log, so answer the same way.
inline bool missingParameter(APIManager::Output& out, const char* key)
{
    return fail(out, std::string("Failed to read parameters: Required key not found: ") + key,
                ErrorType_InvalidParameterFormat);
}

// A required string; a missing key is answered as missingParameter.
inline bool readRequiredText(const APIManager::Input& in, APIManager::Output& out,
                             const char* key, std::string& value,
                             const w4::JsonNode::Limits<std::string>& limits =
                                 w4::JsonNode::Limits<std::string>{true})
{
    if (in.parameters->getRequired(key, value, limits))
        return true;
    return missingParameter(out, key);
}

// The result of a request that has nothing to give back.
inline void writeNullResult(w4::json::Writer& writer) { writer.Null(); }

inline void writeRequestId(APIManager::Output& out, u64 id)
{
    out.result.StartObject();
    out.result.Key("requestId");
    out.result.Uint64(id);
    out.result.EndObject();
}

// Checked before an engine is asked for a change: once asked, the change is under way.
inline bool storeFull(APIManager::ConnectionData& connection, APIManager::Output& out)
{
    if (connection.requestStore.size() < APIManager::kMaxStoredRequests)
        return false;
    fail(out, kResourceError, ErrorType_ResourceUnavailable);
    return true;
}

// Registers what an engine will complete and answers its request id.
template <typename T>
bool registerEngineRequest(APIManager::ConnectionData& connection, APIManager::Output& out,
                           const AsyncResponse<T>& response, RequestStore::JsonWriterFn result)
{
    if (!response.success)
        return fail(out, response);
    const u64 id = connection.requestStore.add(
        response.requestData, RequestStore::statusWriterFor(response.requestData),
        std::move(result));
    writeRequestId(out, id);
    return true;
}

// Queues body on the connection's processor with data following its outcome. The processor
// records its own outcome on a carrier of its own, so data is final before the connection's
// waits are woken and a woken wait finds it finished. False when the processor refuses it.
[[nodiscard]] bool submitTrackedRequest(APIManager::ConnectionData& connection,
                                        const boost::intrusive_ptr<RequestDataBase>& data,
                                        std::function<RequestHandlerResult()> body);

// One turn of a wait that the client may leave: once kProbeAfterMs have passed since the last
// probe, the probe runs again (it sends the heartbeat). False, with the refusal in out, when
// nobody is left to answer.
inline bool clientStillThere(const APIManager::AliveProbe& probe, u64& lastProbe,
                             APIManager::Output& out)
{
    if (w4::monotonicMicros() - lastProbe <= u64(APIManager::kProbeAfterMs) * 1000)
        return true;
    if (!probe || !probe())
        return fail(out, "API connection unavailable.", ErrorType_APIConnectionUnavailable);
    lastProbe = w4::monotonicMicros();
    return true;
}

// A token caller's own download token, if it has one.
struct TokenLookup {
    bool found = false;
    std::string manifestId;
};
TokenLookup findDownloadToken(SharedTokenManager& tokens, const User::Ptr& caller);

// A download-token holder may reach its token's manifest and no other (Grant or Refused);
// every other caller is left to the store's own rule (None).
enum class TokenRule { None, Grant, Refused };
TokenRule tokenRule(SharedTokenManager& tokens, const User::Ptr& caller, const std::string& id);

// The file lists of a manifest as the AUDIT lines name them.
w4::AuditFileList auditFileList(const ManifestManager::ManifestRecord& record);

// Runs the armed callable when the scope is left without dismiss(): every failure path, a
// parameter error thrown to the request loop included.
class GiveBack {
public:
    GiveBack() = default;
    GiveBack(const GiveBack&) = delete;
    GiveBack& operator=(const GiveBack&) = delete;
    ~GiveBack()
    {
        if (mAction)
            mAction();
    }
    void arm(std::function<void()> action) { mAction = std::move(action); }
    void dismiss() { mAction = nullptr; }

private:
    std::function<void()> mAction;
};

} // namespace vq
