// The API server's hooks: per-connection data, the WebSocket Origin check, pending
// authentications, AUDIT lines of connections and the triggers of the API.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <string_view>

#include "server/api/apimanager.h"

// After the writer's header, which must come before any RapidJSON header.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "arch/audit.h"
#include "arch/log.h"
#include "server/events/triggermanager.h"

namespace vq {

namespace {

// Code the API server runs when a connection opens or closes, and before and after a request. A
// pre-established connection may get the process user at once; otherwise a pending authentication,
// once finished, supplies the user at the start of a later request. A WebSocket opening passes
// when its Origin equals a configured entry in scheme, host and port. After a request, its text,
// outcome, message and result go to a trigger script, with secrets first collected from the
// request JSON and then masked in a second pass.
constexpr const char* kMasked = "********";

// Keys whose values never reach a trigger script.
constexpr std::string_view kSecretKeys[] = {
    "password",     "token",        "tokenSession", "ownerToken",    "ownerTokenSession",
    "localAuthKey", "secretKey",    "sessionToken", "proxyPassword",
};

// Exact comparison in which case counts: "token" matches, "Token" does not.
bool isSecretKey(std::string_view key)
{
    return std::find(std::begin(kSecretKeys), std::end(kSecretKeys), key) != std::end(kSecretKeys);
}

// Compares the whole value, so a secret inside a longer string does not match here; replaceAll()
// handles that for the plain message. Empty secrets are skipped, or every empty string would count
// as one.
bool isSecretText(std::string_view text, const std::vector<std::string>& secrets)
{
    for (const std::string& s : secrets)
        if (!s.empty() && text == s)
            return true;
    return false;
}

// Walks the tree and masks in place. A value is hidden for one of two reasons: its key is in
// kSecretKeys, or it is a string equal to an entry of secrets. found may be null; otherwise it
// receives the strings standing under secret keys, copied before they are overwritten.
void maskValue(rapidjson::Value& value, rapidjson::Document::AllocatorType& alloc,
               const std::vector<std::string>& secrets, std::vector<std::string>* found)
{
    if (value.IsObject()) {
        for (auto& member : value.GetObject()) {
            std::string_view key(member.name.GetString(), member.name.GetStringLength());
            if (isSecretKey(key)) {
                if (found && member.value.IsString())
                    found->emplace_back(member.value.GetString(), member.value.GetStringLength());
                // Under a secret key, numbers, arrays and objects are replaced as a whole too.
                // Null stays null, so a script can still tell an unset value from a hidden one.
                if (!member.value.IsNull())
                    member.value.SetString(kMasked, alloc);
                continue;
            }
            maskValue(member.value, alloc, secrets, found);
        }
    } else if (value.IsArray()) {
        for (auto& item : value.GetArray())
            maskValue(item, alloc, secrets, found);
    } else if (value.IsString()) {
        if (isSecretText(std::string_view(value.GetString(), value.GetStringLength()), secrets))
            value.SetString(kMasked, alloc);
    }
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, which a plain char may hold.
std::string lowered(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

// scheme "://" host [":" port], nothing after; the port made explicit from the scheme.
struct Origin {
    std::string scheme;
    std::string host;
    u32 port = 0;
};

// Splits and normalizes an origin so that two spellings compare equal: scheme HTTPS and host A
// without a port become "https", "a" and 443, the same as with an explicit port 443. On false, out
// may be partly filled and must not be used.
bool parseOrigin(std::string_view text, Origin* out)
{
    const size_t sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0)
        return false;
    out->scheme = lowered(text.substr(0, sep));
    std::string_view rest = text.substr(sep + 3);
    // A path, query, fragment, user part or blank makes the text more than an origin; even one
    // trailing slash is refused.
    if (rest.empty() || rest.find_first_of("/?#@ \t") != std::string_view::npos)
        return false;
    std::string_view host = rest;
    std::string_view port;
    const size_t colon = rest.rfind(':');
    const size_t bracket = rest.rfind(']');
    // A colon starts a port only when it follows the closing bracket of an IPv6 host. In "[::1]"
    // the last colon is inside the brackets and belongs to the host; in "[::1]:8080" it splits off
    // 8080.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        // At most five digits keeps std::stoul from throwing: the largest input is 99999, which
        // the range check below refuses.
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(),
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            return false;
    }
    if (host.empty())
        return false;
    out->host = lowered(host);
    if (!port.empty()) {
        out->port = static_cast<u32>(std::stoul(std::string(port)));
        if (out->port == 0 || out->port > 65535)
            return false;
    } else if (out->scheme == "http" || out->scheme == "ws") {
        out->port = 80;
    } else if (out->scheme == "https" || out->scheme == "wss") {
        out->port = 443;
    } else {
        // Without a port, only the four schemes above have a default; any other scheme must name
        // its port.
        return false;
    }
    return true;
}

// Keeps the length, since each line break becomes one space. JSON stays parseable, because raw
// line breaks may stand only between its tokens.
std::string oneLine(std::string text)
{
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// The search resumes behind the inserted text, so a replacement that contains what cannot loop:
// "*" becomes eight asterisks, and those are not searched again. An empty what would match at
// every position, hence the early return.
void replaceAll(std::string& text, const std::string& what, const std::string& with)
{
    if (what.empty())
        return;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

} // namespace

APIManager::ConnectionData::ConnectionData()
{
    // A processor that did not start refuses every body; the asynchronous methods answer that.
    (void)requestProcessor.startSingleThread("API requests");
    purgeAlarm = w4::AlarmManager::schedule(RequestStore::PURGE_INTERVAL_MS,
                                            [this] { requestStore.schedulePurge(); });
}

// The order matters: the flag is set before the wake-up, so a woken waiter can see it, and the
// alarm, whose callback uses this object, is cancelled before the processor stops and the members
// go away.
APIManager::ConnectionData::~ConnectionData()
{
    TerminateFlag.store(true);
    notifyCompletion();
    if (purgeAlarm != w4::INVALID_ALARM_ID)
        (void)w4::AlarmManager::cancel(purgeAlarm);
    purgeAlarm = w4::INVALID_ALARM_ID;
    requestProcessor.stop();
    pendingUser.reset();
    pendingAuth.reset();
    user.reset();
}

void APIManager::ConnectionData::notifyCompletion()
{
    w4::MutexLock lock(mCompletionMutex);
    ++mCompletions;
    mCompletion.notifyAll();
}

// Waits for the counter to move past the value read on entry, or for the timeout. Comparing the
// counter makes spurious wake-ups harmless; a completion counted before the entry does not end the
// wait.
void APIManager::ConnectionData::waitForCompletion(u32 timeoutMs)
{
    w4::MutexLock lock(mCompletionMutex);
    const u64 seen = mCompletions;
    const u64 deadline = w4::monotonicMicros() + u64(timeoutMs) * 1000;
    while (mCompletions == seen) {
        // The remaining microseconds are rounded up to whole milliseconds: 1 gives 1 and 1001
        // gives 2. Rounding down would turn the last fraction into zero-length waits that spin
        // until the deadline.
        const u64 now = w4::monotonicMicros();
        if (now >= deadline)
            return;
        (void)mCompletion.waitFor(lock, static_cast<u32>((deadline - now + 999) / 1000));
    }
}

// Fires the "launch" trigger with the listening port as an argument, so the listen address must be
// known by now. Without a running trigger manager nothing happens.
void APIManager::onServerReady()
{
    if (!TriggerManager::sManager)
        return;
    TriggerManager& triggers = TriggerManager::instance();
    if (!triggers.isRunning())
        return;
    TriggerRequest* request = makeTriggerRequest("launch");
    request->arguments.push_back(std::to_string(listenAddress().port()));
    triggers.post(request);
}

std::unique_ptr<APIServer::ConnectionData> APIManager::onConnectionOpen(ConnectionType type,
                                                                        const NetAddress& /*peer*/)
{
    if (w4::isAuditEnabled())
        QV_LOG_AUDIT("connecting");
    auto data = std::make_unique<ConnectionData>();
    if (type != ConnectionType_PreEstablished)
        return data;
    // Only a pre-established connection tries the process user. If that authentication fails, the
    // connection still opens, but without a user.
    data->user = User::makeProcessUser(RootPath());
    if (data->user->authenticate("")) {
        data->localAuth = true;
        QV_CHECK(mLocalAuthUser == data->user->getUserName());
    } else {
        data->user.reset();
    }
    return data;
}

// Parses both sides, then compares scheme, host and port exactly; there are no wildcards. Entries
// are separated by commas and may have blanks around them. An entry that does not parse, an empty
// one included, is skipped, so it never matches and does not spoil the others.
bool APIManager::isOriginAllowed(const std::string& allowed, const std::string& origin)
{
    Origin peer;
    if (!parseOrigin(trimmed(origin), &peer))
        return false;
    std::string_view list(allowed);
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view item = trimmed(list.substr(0, comma));
        // The last item has no comma: substr() then takes the whole rest, and the empty view ends
        // the loop.
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        Origin entry;
        if (parseOrigin(item, &entry) && entry.scheme == peer.scheme && entry.host == peer.host &&
            entry.port == peer.port)
            return true;
    }
    return false;
}

bool APIManager::onWebSocketOpen(APIServer::ConnectionData* data, const NetAddress& /*peer*/,
                                 const std::string& origin)
{
    if (w4::isAuditEnabled())
        QV_LOG_AUDIT("websocket connecting");
    if (!data)
        return false;
    // A blank option refuses every WebSocket. exchange() lets just the first refusal write the
    // warning, even when connections arrive at once.
    if (trimmed(mConfig.websocketOriginKeyword).empty()) {
        if (!mOriginWarningLogged.exchange(true))
            QV_LOG_WARNING("WebSocket connections are refused: no allowed origins are set "
                           "(option websocket-client-origin-keyword).");
        return false;
    }
    return isOriginAllowed(mConfig.websocketOriginKeyword, origin);
}

void APIManager::onConnectionClose(APIServer::ConnectionData* /*data*/, const NetAddress& /*peer*/)
{
    if (w4::isAuditEnabled())
        QV_LOG_AUDIT("disconnecting");
}

// Settles a finished authentication before the request is handled. Success replaces the
// connection's user; failure drops only the pending one, and an earlier user stays. Both pending
// pointers are cleared together.
void APIManager::onBeforeRequest(const Input& in, Output& out)
{
    if (!in.connectionData)
        return;
    ConnectionData& data = connectionData(in);
    if (data.pendingAuth && data.pendingAuth->isFinished()) {
        if (data.pendingUser && data.pendingUser->isAuthed())
            data.user = data.pendingUser;
        data.pendingAuth.reset();
        data.pendingUser.reset();
    }
    QV_CHECK(nullptr == data.user || data.user->isAuthed());
    // Tested after the promotion above, so a token user accepted just now already has owners
    // hidden in this result.
    if (!data.pendingAuth && data.user && data.user->isTokenUser())
        out.result.mOwnerHiding = true;
}

// Parses, masks and writes the JSON again. Text that does not parse is replaced by the mask as a
// whole, since no key in it can be told apart, and found then stays unchanged.
std::string APIManager::maskSecrets(const std::string& json,
                                    const std::vector<std::string>& secrets,
                                    std::vector<std::string>* found)
{
    rapidjson::Document doc;
    doc.Parse(json.c_str(), json.size());
    if (doc.HasParseError())
        return kMasked;
    maskValue(doc, doc.GetAllocator(), secrets, found);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

void APIManager::onAfterRequest(const std::string& method, bool success,
                                const w4::JsonNode& request, const Output& out)
{
    if (!TriggerManager::sManager)
        return;
    TriggerManager& triggers = TriggerManager::instance();
    if (!triggers.isRunning() || !triggers.triggerOnApi())
        return;

    w4::json::Writer requestWriter;
    requestWriter << request;
    const std::string requestText = oneLine(requestWriter.getString());
    std::string resultText;
    // A result still inside an open array or object would not be complete JSON, so it is passed on
    // as empty.
    if (out.result.getSize() > 0 && out.result.depth() == 0)
        resultText = oneLine(out.result.getString());

    // What the request itself calls secret also hides the same text wherever else it shows.
    std::vector<std::string> secrets;
    if (!mLocalAuthToken.empty())
        secrets.push_back(mLocalAuthToken);
    // The first pass only collects. With {"note":"abc","password":"abc"} it finds "abc" under
    // password; the second pass, given that list, masks note as well.
    std::vector<std::string> named;
    (void)maskSecrets(requestText, secrets, &named);
    secrets.insert(secrets.end(), named.begin(), named.end());
    std::string message = out.message;
    for (const std::string& s : secrets)
        replaceAll(message, s, kMasked);

    // Scripts read arguments by position: request, outcome, message, result. The result is
    // therefore pushed even when empty.
    TriggerRequest* trigger = makeTriggerRequest("on." + method);
    trigger->arguments.push_back(maskSecrets(requestText, secrets, nullptr));
    trigger->arguments.push_back(success ? "success" : "error");
    trigger->arguments.push_back(oneLine(message));
    trigger->arguments.push_back(resultText.empty() ? std::string()
                                                    : maskSecrets(resultText, secrets, nullptr));
    triggers.post(trigger);
}

} // namespace vq
