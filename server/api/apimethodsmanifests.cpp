// The manifest methods: create a manifest (its files are collected on the connection's
// request processor, or on the server's collector once the connection is gone), wait for it, read records and collected entries, delete it.
//
// Manifest records are written by writeManifestRecord (apirecords.h).
// Collected entry: "srcPath" "destPath" "fileSize" "modificationTime" "isEmptyDir"
// "executable", which is also the older source form the mapping reader accepts.
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apiserver/src/manifestmapping.h"
#include "arch/clock.h"
#include "server/api/apimanager.h"
#include "server/api/apimethodhelpers.h"
#include "server/api/apirecords.h"
#include "server/events/eventlog.h"

namespace vq {

namespace {

using Record = ManifestManager::ManifestRecord;
using RecordPtr = ManifestManager::RecordPtr;

// Sent with a not-found code rather than a permission code when a token does not cover the
// manifest.
constexpr const char* kTokenRefused = "Could not access manifest.";

// Turns backslashes into slashes: "a\b\c.txt" becomes "a/b/c.txt". It works on its own copy of the
// text.
std::string genericForm(std::string text)
{
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

void writeManifestFileEntry(w4::json::Writer& w, const ManifestMaker::SourceEntry& e)
{
    w << w4::json::StartObject;
    w << "srcPath" << genericForm(e.src.string());
    w << "destPath" << genericForm(e.dest.string());
    w << "fileSize" << e.size;
    w << "modificationTime" << e.mtime;
    w << "isEmptyDir" << (e.emptyDir != 0);
    // Bit 0x1 is the one addExplicitEntry sets for an executable source; the two places have to
    // agree.
    w << "executable" << ((e.flags & 0x1) != 0);
    w << w4::json::EndObject;
}

// Does nothing when there is no event log or it is not running, so the calling method succeeds
// either way.
void postManifestEvent(const char* name, const User::Ptr& actor, const std::string& id)
{
    EventLog* log = EventLog::sEventLog;
    if (log && log->isRunning())
        log->postEvent(EventRecord(name, actor, {EventField::string("manifestId", id)}));
}

// Maps every rule but Grant to normal access, Refused included, so callers must turn Refused away
// before they use the result.
u32 accessMode(TokenRule rule)
{
    return rule == TokenRule::Grant ? ManifestManager::Access_DownloadToken
                                    : ManifestManager::Access_Normal;
}

// The first refusal among the explicit entries, tested in a fixed order; "" when the entry
// is good, which then is appended to entries.
std::string addExplicitEntry(const boost::filesystem::path& destination,
                             const ManifestSource& source,
                             std::vector<ManifestMaker::SourceEntry>& entries)
{
    // The checks run on the converted text, so a file given as "bin\" is seen as "bin/" and
    // refused for its trailing slash.
    const std::string src = genericForm(source.src.string());
    const std::string dest = genericForm(destination.string());
    if (src.empty())
        return "Invalid path: cannot provide empty source path.";
    if (dest.empty())
        return "Invalid path: cannot provide empty destination path.";
    if (source.flags & (ManifestSource::FlagDrive | ManifestSource::FlagSymbolicLink))
        return "Invalid flags: cannot specify drive or symlink type.";
    if (source.access & (ManifestSource::AccessRead | ManifestSource::AccessWrite))
        return "Invalid access: `r` and `w` are not supported.";
    if (source.flags & ManifestSource::FlagFile) {
        // Calling back() needs non-empty text, which the two checks above ensure; keep them first.
        if (src.back() == '/')
            return "Invalid path: cannot provide source file with trailing slash.";
        if (dest.back() == '/')
            return "Invalid path: cannot provide destination file with trailing slash.";
    }
    ManifestMaker::SourceEntry entry;
    entry.src = src;
    entry.dest = dest;
    entry.mtime = source.mtimeus;
    // An empty directory carries no size and no executable bit; an execute access given with it is
    // ignored.
    if (source.flags & ManifestSource::FlagEmptyDirectory) {
        if (source.size != 0)
            return "Invalid path: cannot provide directory with non-zero size.";
        entry.emptyDir = 1;
    } else {
        entry.size = source.size;
        entry.flags = (source.access & ManifestSource::AccessExecute) ? 1 : 0;
    }
    // Reached only when all checks passed, so a refused source leaves the list as it was.
    entries.push_back(std::move(entry));
    return std::string();
}

// A collection still queued when its connection ends is handed to the server's collector
// instead of being dropped with the connection's queue: the record is shared, and a client
// usually closes right after createManifest, then waits for the record from a new connection.
class ManifestCollection {
public:
    ManifestCollection(std::function<RequestHandlerResult()> body,
                       boost::intrusive_ptr<RequestDataBase> data, RequestProcessor* fallback)
        : mBody(std::move(body)), mData(std::move(data)), mFallback(fallback) {}
    ~ManifestCollection() {
        // Runs when the last reference goes, for instance when a queue drops the job. Nothing is
        // handed over if the body was started or the collection was disarmed. The members are
        // moved out because the object is ending anyway.
        if (mStarted.load() || mFallback == nullptr)
            return;
        // The connection is gone: nobody waits on its completion signal any more.
        QueuedRequest orphan(std::move(mData), [body = std::move(mBody)]() {
            resetThreadImpersonationName();
            return body();
        });
        (void)mFallback->post(std::move(orphan));
    }
    ManifestCollection(const ManifestCollection&) = delete;
    ManifestCollection& operator=(const ManifestCollection&) = delete;

    RequestHandlerResult run() {
        // Set before the body runs, so a body that fails or throws halfway still counts as started
        // and is not run again on the collector.
        mStarted.store(true);
        resetThreadImpersonationName();
        return mBody();
    }
    // For a job whose queueing failed: the client is told so, and the collection must then not run
    // elsewhere after all.
    void disarm() { mFallback = nullptr; }

private:
    std::function<RequestHandlerResult()> mBody;
    boost::intrusive_ptr<RequestDataBase> mData;
    // Not owned. It has to outlive the collection, whose destructor posts to it; null means no
    // handover.
    RequestProcessor* mFallback;
    // Atomic because the body and the destructor can run on different threads.
    std::atomic<bool> mStarted{false};
};

} // namespace

bool APIManager::createManifest(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_ManifestCreate))
        return false;
    ConnectionData& connection = connectionData(in);
    const w4::JsonNode& params = *in.parameters;

    std::vector<ManifestMaker::SourceMapping> mappings;
    std::map<std::string, std::string> fileMappings;
    // The simple form, source to destination, without include or exclude lists. It can be sent
    // together with "mappings"; both end up in the same request.
    if (params.get("fileMappings", fileMappings)) {
        for (const auto& [src, dest] : fileMappings)
            mappings.push_back({src, dest, {}, {}});
    }

    std::vector<ManifestMaker::SourceEntry> entries;
    if (const w4::JsonNode* node = params.find("mappings")) {
        if (!node->isMapping()) {
            node->raiseError("Cannot store non-mapping value into a mapping type.",
                             w4::JsonNode::Runtime);
            return fail(out,
                        "Failed to read parameters: Cannot store non-mapping value into a "
                        "mapping type.",
                        ErrorType_InvalidParameterFormat);
        }
        // Destination-path order decides which bad entry is reported.
        ManifestMappings sources;
        // All values are read before the first one is judged, which gives the loop below a
        // complete, ordered map to work through.
        for (const auto& [destination, value] : node->keys())
            readManifestSource(*value, sources[destination]);
        for (const auto& [destination, source] : sources) {
            // A source without flags is a path to be collected with its include and exclude lists.
            // One with flags is an explicit entry whose size and time are taken from the client.
            if (source.flags == 0) {
                mappings.push_back({genericForm(source.src.string()),
                                    genericForm(destination.string()), source.include,
                                    source.exclude});
                continue;
            }
            const std::string refusal = addExplicitEntry(destination, source, entries);
            // The first refusal ends the request. The manifest manager has not been called yet, so
            // no manifest has to be undone.
            if (!refusal.empty())
                return fail(out, refusal, ErrorType_InvalidParameter);
        }
    }
    // Tested after both forms were read, so one of them is enough; an empty "mappings" object on
    // its own ends here.
    if (mappings.empty() && entries.empty())
        return fail(out, "Parameter error: no files specified.", ErrorType_InvalidParameterFormat);

    u32 symlinkOptions = ManifestMaker::SymlinkOptions_Follow;
    u32 manifestFlags = 0;
    params.get("symlinkOptions", symlinkOptions);
    params.get("manifestFlags", manifestFlags);

    const User::Ptr& user = connection.user;
    std::string id;
    QueuedRequest job;
    // Besides the id, the manager hands back the collection work in job, which this method wraps
    // and queues itself.
    Response r = mManifestManager.createManifest(user, mappings, entries, symlinkOptions, &id,
                                                 manifestFlags, &job);
    if (!r.success)
        return fail(out, r);
    RecordPtr record;
    // Fetched before the job is posted, so the reply has its record in hand before the collection
    // can start.
    r = mManifestManager.getManifest(user, id, record, ManifestManager::Access_Normal, false);
    if (!r.success)
        return fail(out, r);

    // Waits on this connection sleep on its completion signal instead of the full poll. The
    // body impersonates the caller: its thread is made able to first, whatever the processor.
    ConnectionData* waiters = &connection;
    // The handler is moved out and replaced just below, while the request data is shared by the
    // job and the collection. The local pointer keeps the collection alive through post(), so its
    // destructor cannot hand it over before disarm() is reached.
    auto collection = std::make_shared<ManifestCollection>(std::move(job.handler), job.requestData,
                                                           &mManifestCollector);
    // This handler becomes the owner of the collection, so dropping the job unrun triggers the
    // handover. The collector then runs the bare body and not this wrapper, which keeps it away
    // from the plain waiters pointer to a connection that is gone.
    job.handler = [collection, waiters]() {
        RequestHandlerResult result = collection->run();
        waiters->notifyCompletion();
        return result;
    };
    if (!connection.requestProcessor.post(std::move(job))) {
        collection->disarm();
        return fail(out, kResourceError, ErrorType_ResourceUnavailable);
    }

    writeManifestRecord(out.result, *user, *record, mManifestManager.copyUserData(*record));
    out.message = "Manifest requested.";
    // Posted only after the job was accepted, so a creation that failed leaves no event.
    postManifestEvent("manifestCreated", user, id);
    return true;
}

bool APIManager::waitForManifest(const Input& in, Output& out, const AliveProbe& probe)
{
    if (!checkPermission(in, out, Permission_ManifestRead))
        return false;
    std::string id;
    if (!readRequiredText(in, out, "manifestId", id))
        return false;
    ConnectionData& connection = connectionData(in);
    const User::Ptr& user = connection.user;
    // Settled once before the loop; each later lookup uses the same access mode.
    const TokenRule rule = tokenRule(mSharedTokenManager, user, id);
    if (rule == TokenRule::Refused)
        return fail(out, kTokenRefused, ErrorType_ManifestNotFound);
    const u32 mode = accessMode(rule);

    RecordPtr record;
    u64 lastProbe = w4::monotonicMicros();
    for (;;) {
        // Looked up at every turn: a manifest deleted meanwhile ends the wait.
        const Response r = mManifestManager.getManifest(user, id, record, mode, false);
        if (!r.success)
            return fail(out, r);
        // Any non-zero state ends the wait, not just success. The method then returns true, and
        // the client has to read the outcome from the record.
        if (record->doneState() != 0)
            break;
        if (!clientStillThere(probe, lastProbe, out))
            return false;
        // The signal comes from jobs of the connection that created the manifest. A client waiting
        // on another connection, or for a collection that was handed over, relies on the poll
        // interval to notice the end.
        connection.waitForCompletion(kWaitPollMs);
    }
    writeManifestRecord(out.result, *user, *record, mManifestManager.copyUserData(*record));
    return true;
}

bool APIManager::getManifest(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_ManifestRead))
        return false;
    std::string id;
    if (!readRequiredText(in, out, "manifestId", id))
        return false;
    const User::Ptr& user = connectionData(in).user;
    const TokenRule rule = tokenRule(mSharedTokenManager, user, id);
    if (rule == TokenRule::Refused)
        return fail(out, kTokenRefused, ErrorType_ManifestNotFound);
    RecordPtr record;
    // The refused case is dealt with above, so accessMode only sees rules that may read.
    const Response r = mManifestManager.getManifest(user, id, record, accessMode(rule), false);
    if (!r.success)
        return fail(out, r);
    writeManifestRecord(out.result, *user, *record, mManifestManager.copyUserData(*record));
    out.message = "Manifest state read.";
    return true;
}

bool APIManager::getManifests(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_ManifestRead))
        return false;
    const w4::JsonNode& params = *in.parameters;
    const w4::JsonNode::Limits<std::string> nonEmpty{true};
    u32 limit = 0;
    std::string before, after;
    params.get("limit", limit);
    const bool hasBefore = params.get("before", before, nonEmpty);
    const bool hasAfter = params.get("after", after, nonEmpty);

    const User::Ptr& user = connectionData(in).user;
    std::vector<std::string> ids;
    u32 mode = ManifestManager::Access_Normal;
    const TokenLookup token = findDownloadToken(mSharedTokenManager, user);
    // A user with a download token gets at most the one manifest of that token, and the general
    // list is not asked. A token without a manifest id gives an empty array, not an error.
    if (token.found) {
        if (!token.manifestId.empty())
            ids.push_back(token.manifestId);
        mode = ManifestManager::Access_DownloadToken;
    } else {
        const Response r = mManifestManager.listManifestIds(user, ids);
        if (!r.success)
            return fail(out, r);
    }
    // Sorted only when a bound is given, so that a limit then takes the lowest ids in range: of a,
    // b, c and d, after "a" with limit 2 gives b and c. Without a bound the manager's order
    // stands.
    if (hasBefore || hasAfter)
        std::sort(ids.begin(), ids.end());

    w4::json::Writer& w = out.result;
    w << w4::json::StartArray;
    u32 written = 0;
    for (const std::string& id : ids) {
        // Both bounds are exclusive and compared as text, so "10" comes before "9".
        if ((hasBefore && !(id < before)) || (hasAfter && !(id > after)))
            continue;
        RecordPtr record;
        // A manifest that can no longer be read since the ids were listed is skipped, and the rest
        // of the list is still sent.
        if (!mManifestManager.getManifest(user, id, record, mode, false).success)
            continue;
        writeManifestRecord(w, *user, *record, mManifestManager.copyUserData(*record));
        // Counts records written, not ids looked at, so skipped ids do not use up the limit. A
        // limit of 0 means no limit.
        if (limit > 0 && ++written == limit)
            break;
    }
    w << w4::json::EndArray;
    out.message = "Manifests read.";
    return true;
}

bool APIManager::getManifestFiles(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_ManifestRead))
        return false;
    std::string id;
    if (!readRequiredText(in, out, "manifestId", id))
        return false;
    u64 limit = 0;
    in.parameters->get("limit", limit);
    const User::Ptr& user = connectionData(in).user;
    const TokenRule rule = tokenRule(mSharedTokenManager, user, id);
    if (rule == TokenRule::Refused)
        return fail(out, kTokenRefused, ErrorType_ManifestNotFound);
    RecordPtr record;
    const Response r = mManifestManager.getManifest(user, id, record, accessMode(rule), false);
    if (!r.success)
        return fail(out, r);
    // Tested before anything is written, so a refusal leaves no half-written object in the result.
    // Both an unfinished and a failed collection end here.
    if (record->doneState() != ManifestManager::Status_Complete)
        return fail(out, "Manifest " + id + " has not been successfully processed.",
                    ErrorType_InvalidParameterFormat);

    w4::json::Writer& w = out.result;
    w << w4::json::StartObject << "manifestId" << id << "fileMappings" << w4::json::StartArray;
    u64 written = 0;
    for (const auto& list : record->files.lists) {
        for (const ManifestMaker::SourceEntry& e : list) {
            // The break leaves only the inner list; later lists then stop at their first entry
            // because the count stays at the limit. With limit 3 and lists of 2 and 4 entries, two
            // come from the first and one from the second.
            if (limit > 0 && written == limit)
                break;
            writeManifestFileEntry(w, e);
            ++written;
        }
    }
    w << w4::json::EndArray << w4::json::EndObject;
    out.message = "Manifest files read.";
    return true;
}

bool APIManager::deleteManifest(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_ManifestDelete))
        return false;
    std::string id;
    if (!readRequiredText(in, out, "manifestId", id))
        return false;
    const User::Ptr& user = connectionData(in).user;
    const Response r = mManifestManager.deleteManifest(user, id);
    if (!r.success)
        return fail(out, r);
    // No save queued: the next periodic save drops the manifest from the files.
    out.message = "Manifest deleted.";
    // Posted after the manager confirmed the deletion; a failed attempt returns above without an
    // event.
    postManifestEvent("manifestDeleted", user, id);
    return true;
}

} // namespace vq
