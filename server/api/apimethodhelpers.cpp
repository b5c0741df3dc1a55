/*
 * Runs a tracked job so that its outcome lands on the caller's own request data, applies the
 * download-token rule, and flattens a manifest record for the audit lines. A job passes from
 * pending to complete or error before the connection's waiters are woken. The token rule looks up
 * the caller's token first and then compares manifest ids.
 */
#include "server/api/apimethodhelpers.h"

namespace vq {

bool submitTrackedRequest(APIManager::ConnectionData& connection,
                          const boost::intrusive_ptr<RequestDataBase>& data,
                          std::function<RequestHandlerResult()> body)
{
    // The job runs later and uses this pointer, so the connection must outlive it.
    APIManager::ConnectionData* waiters = &connection;
    auto wrapped = [data, body = std::move(body), waiters]() {
        data->setState(RequestDataBase::State_Pending);
        RequestHandlerResult result = body();
        if (result.response.success) {
            data->setState(RequestDataBase::State_Complete);
        } else {
            // Message and code go in before the state turns to error, so whoever sees that state
            // finds them filled.
            data->message = result.response.message;
            data->code = result.response.code;
            data->setState(RequestDataBase::State_Error);
        }
        waiters->notifyCompletion();
        return result;
    };
    return submitRequest(connection.requestProcessor, RequestData<void>::create(),
                         std::move(wrapped));
}

TokenLookup findDownloadToken(SharedTokenManager& tokens, const User::Ptr& caller)
{
    TokenLookup lookup;
    if (!caller->isTokenUser())
        return lookup;
    SharedTokenManager::Token token;
    const Response r = tokens.getToken(caller, caller->getTokenSessionId().token,
                                       SharedTokenManager::DownloadToken, token);
    // A failed lookup counts as no token, which tokenRule turns into None.
    if (r.success) {
        lookup.found = true;
        lookup.manifestId = token.manifestId;
    }
    return lookup;
}

TokenRule tokenRule(SharedTokenManager& tokens, const User::Ptr& caller, const std::string& id)
{
    const TokenLookup lookup = findDownloadToken(tokens, caller);
    if (!lookup.found)
        return TokenRule::None;
    // A token for manifest "m1" asked about "m2" gives Refused; asked about "m1", Grant.
    return lookup.manifestId == id ? TokenRule::Grant : TokenRule::Refused;
}

w4::AuditFileList auditFileList(const ManifestManager::ManifestRecord& record)
{
    w4::AuditFileList list;
    list.present = true;
    list.state = record.status;
    list.totalSize = record.totalSize;
    const auto& lists = record.files.lists;
    for (const auto& e : lists[ManifestMaker::List_FileSystem])
        list.firstList.push_back({e.src.string(), e.size});
    for (const auto& e : lists[ManifestMaker::List_S3])
        list.secondList.push_back({e.src.string(), e.size});
    return list;
}

} // namespace vq
