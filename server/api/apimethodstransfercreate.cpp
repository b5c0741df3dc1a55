// Transfer creation: send.createTransfer turns a finished manifest into a transfer to a
// destination (its body runs on the connection's request processor while the handler waits and
// sends heartbeats), and send.updateTransferDefaults changes what a destination gives every new
// transfer.
//
// The API "overwriteMode" 0-5 stands for (part files, maker overwrite mode):
//   0 (0, never) 1 (0, always) 2 (0, same size or empty) 3 (1, never) 4 (1, always)
//   5 (1, keep the previous version)
// The destination password and token reach only the manifest maker: never a log line, an AUDIT
// line or the record.
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "arch/audit.h"
#include "arch/clock.h"
#include "arch/log.h"
#include "server/api/apimanager.h"
#include "server/api/apimethodhelpers.h"
#include "server/api/apitransferrecord.h"
#include "server/api/serializerwait.h"
#include "server/net/id.h"

namespace vq {

namespace {

constexpr const char* kCreateAction = "create transfer";

// Seconds above this would overflow the microsecond count.
constexpr double kMaxTimeoutSeconds = 18446744073709.0;
// 256-byte blocks in one transfer when no debug limit is set.
constexpr u64 kDefaultMaxBlocks = 4294967295ull;

// Maker overwrite modes.
constexpr u32 kMakerNever = 0;
constexpr u32 kMakerSameSizeOrEmpty = 1;
constexpr u32 kMakerKeepPrevious = 2;
constexpr u32 kMakerAlways = 3;

// Maker flag word bits.
// Every transfer waits for its files and carries block checksums: the completion check is
// what tells a damaged byte from a delivered one.
constexpr u32 kMakerBase = Manifest::ManifestFlags_WaitForFiles | Manifest::ManifestFlags_Checksums;
constexpr u32 kMakerNoWrites = 0x1;
constexpr u32 kMakerPreserveTime = 0x40;
constexpr u32 kMakerOnlyNewer = 0x80;
constexpr u32 kMakerHandler = 0x100;

struct CreateTransferParams {
    User::Ptr user;
    TransferRequest request;
    u32 partFiles = 1;
    u32 overwriteMode = kMakerAlways;
    u32 manifestViaToken = 0;
    std::string token;
    std::string password;
};

void mapOverwriteMode(u32 apiMode, CreateTransferParams& p)
{
    static constexpr u32 kMaker[] = {kMakerNever,  kMakerAlways, kMakerSameSizeOrEmpty,
                                     kMakerNever,  kMakerAlways, kMakerKeepPrevious};
    const u32 mode = apiMode < 6 ? apiMode : u32(OverwriteMode_PartAlways);
    p.partFiles = mode >= OverwriteMode_PartNever ? 1 : 0;
    p.overwriteMode = kMaker[mode];
}

u32 makerFlags(u32 readWriteFlags)
{
    u32 flags = kMakerBase;
    if (!(readWriteFlags & ReadWriteFlag_Write))
        flags |= kMakerNoWrites;
    if (readWriteFlags & ReadWriteFlag_PreserveTime)
        flags |= kMakerPreserveTime;
    if (readWriteFlags & ReadWriteFlag_OnlyNewer)
        flags |= kMakerOnlyNewer;
    if (readWriteFlags & ReadWriteFlag_Handler)
        flags |= kMakerHandler;
    return flags;
}

std::string formatLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string formatLine(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string text(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(text.data(), text.size() + 1, fmt, again);
    va_end(again);
    return text;
}

// The INFO lines that open a transfer's own log: its creation, then (withFiles) one line per
// file. The first is also the main log's line for every transfer.
std::vector<std::string> creationLines(const TransferRequest& request, const User& user,
                                       const ManifestMaker::FileLists& files, bool withFiles)
{
    std::vector<std::string> lines;
    if (!w4::isLogLevelEnabled(w4::LogLevel_Info))
        return lines;
    const TransferConfiguration& config = request.transferConfiguration;
    lines.push_back(formatLine(
        "Created transfer %s to %s by user %s; priority: %s@%u; flags: %u; checkpoints: %ds",
        request.transferId.c_str(), request.destinationId.c_str(), user.getUserName().c_str(),
        config.lane.c_str(), config.priority, request.manifestConfiguration.readWriteFlags,
        static_cast<int>(config.checkpointFrequencySeconds)));
    if (!withFiles)
        return lines;
    int number = 0;
    for (const auto& list : files.lists)  // the file system's entries, then the cloud's
        for (const ManifestMaker::SourceEntry& e : list)
            lines.push_back(formatLine("File %d: %s -> %s", ++number, e.src.string().c_str(),
                                       e.dest.string().c_str()));
    return lines;
}

// What the manifest's walks passed over, for the transfer's own log only: the walk already
// warned in the main log.
void appendSkippedLines(const ManifestMaker::FileLists& files, std::vector<std::string>* lines)
{
    for (const ManifestMaker::SkippedEntry& e : files.skipped)
        lines->push_back(formatLine("Skipping \"%s\": %s", e.path.c_str(),
                                    ManifestMaker::skipReasonText(e.reason)));
}

// The creation body, on the connection's request processor: takes the manifest (and a download
// of the caller's token), cuts it into transfer manifests, hands the transfer over and writes its
// record into writer.
RequestHandlerResult createTransferJob(APIManager& m, const CreateTransferParams& params,
                                       w4::json::Writer& writer)
{
    resetThreadImpersonationName();
    const User::Ptr& user = params.user;
    (void)user->revertImpersonation();
    TransferRequest request = params.request;
    const w4::AuditUser actor = user->auditUser();
    auto failed = [&](const char* action, const std::string& message, u32 code) {
        w4::auditFailure(action, actor);
        return RequestHandlerResult(message, code);
    };

    // Declared in this order so that the download goes back before the reference.
    GiveBack manifestReference;
    GiveBack tokenDownload;
    const bool viaToken = user->isTokenUser() && params.manifestViaToken == 1;
    if (viaToken) {
        const Response r = m.mSharedTokenManager.checkDownload(user, request.manifestId, 1);
        if (!r.success)
            return failed("create transfer (token)", r.message, r.code);
        tokenDownload.arm([&m, user, id = request.manifestId] {
            (void)m.mSharedTokenManager.checkDownload(user, id, -1);
        });
    }

    ManifestManager::RecordPtr manifest;
    const Response looked = m.mManifestManager.getManifest(
        user, request.manifestId, manifest,
        viaToken ? ManifestManager::Access_DownloadToken : ManifestManager::Access_Normal, true);
    if (!looked.success)
        return failed(kCreateAction, looked.message, looked.code);
    manifestReference.arm([&m, id = request.manifestId] {
        (void)m.mManifestManager.releaseManifest(id);
    });

    const u32 done = manifest->doneState();
    if (done != ManifestManager::Status_Complete)
        return failed(kCreateAction,
                      "Manifest " + request.manifestId + " has not been successfully processed: " +
                          (done == 0 ? std::string("in progress.") : manifest->errorMessage),
                      ErrorType_OperationFailed);

    request.transferId = m.mDestinationManager.nextId(ObjectType_Transfer);

    const u64 blocks = m.mConfig.maxBlocksPerTransfer != 0 ? m.mConfig.maxBlocksPerTransfer
                                                         : kDefaultMaxBlocks;
    Outcome<ManifestMaker::TransferManifest> made("", ErrorType_OperationFailed);
    ManifestMaker::createTransferManifest(
        manifest->files, made, request.destinationPath, request.transferUserName, params.password,
        params.token, user->getUserName(), user->getTokenSessionId().token,
        makerFlags(request.manifestConfiguration.readWriteFlags), params.partFiles,
        params.overwriteMode, request.manifestConfiguration.fileTimeResolutionMicroseconds,
        request.transferId, request.userData, std::string(), 256 * blocks);
    if (!made.success)
        return failed(kCreateAction,
                      "Manifest " + request.manifestId + " could not be generated: " + made.message,
                      made.code);

    const auto& lists = manifest->files.lists;
    const u64 fileCount = lists[ManifestMaker::List_FileSystem].size() +
                          lists[ManifestMaker::List_S3].size();
    // The file lines are only for a transfer with its own log; the manager writes them there
    // before the engine can finish the transfer and close that log.
    const bool withFiles = request.userData.count("transferLog") != 0;
    std::vector<std::string> lines = creationLines(request, *user, manifest->files, withFiles);
    const size_t replayed = lines.size();  // what the main log gets again below
    if (withFiles && w4::isLogLevelEnabled(w4::LogLevel_Info))
        appendSkippedLines(manifest->files, &lines);
    Outcome<TransferOutput> created("User is not authorized.", ErrorType_NotAuthenticated);
    if (user->isAuthed())
        created = m.mDestinationManager.createTransfer(user, request, made.value.manifests,
                                                     made.value.completion, fileCount, lines);
    if (!created.success)
        return failed(kCreateAction, created.message, created.code);

    tokenDownload.dismiss();
    manifestReference.dismiss();

    // The same lines in the main log, now that the transfer exists. The stream only tells
    // whether the transfer got its own log: the engine may have closed it already.
    const bool ownLog = request.transferConfiguration.logFile != nullptr;
    for (size_t i = 0; i < replayed && (i == 0 || ownLog); ++i)
        QV_LOG_INFO("%s", lines[i].c_str());

    writeTransferRecord(writer, created.value, *user);
    w4::auditSendTransferCreated(actor, request.destinationId, auditFileList(*manifest));
    // Saved before the answer: a transfer the caller was told of must survive a crash that
    // follows at once. A save that fails has logged why; the transfer still runs.
    (void)runAndWait(
        m.mSerializer,
        [&m]() -> RequestHandlerResult {
            const RequestHandlerResult manifests = m.persistManifests();
            RequestHandlerResult transfers = m.persistTransfers();
            return transfers.response.success ? manifests : transfers;
        },
        "transfer save");
    return RequestHandlerResult();
}

} // namespace

bool APIManager::createTransfer(const Input& in, Output& out, const AliveProbe& probe)
{
    if (!checkPermission(in, out, Permission_TransferCreate))
        return false;
    ConnectionData& connection = connectionData(in);
    const w4::JsonNode& params = *in.parameters;
    const w4::JsonNode::Limits<std::string> nonEmpty{true};

    CreateTransferParams p;
    p.user = connection.user;
    const User& caller = *p.user;
    TransferRequest& request = p.request;
    request.userName = caller.getUserName();
    request.userId = caller.getSid();
    if (caller.isTokenUser())
        request.tokenSessionId = caller.getTokenSessionId();

    if (!params.getRequired("destinationId", request.destinationId, nonEmpty))
        return missingParameter(out, "destinationId");
    if (!params.getRequired("manifestId", request.manifestId, nonEmpty))
        return missingParameter(out, "manifestId");
    params.get("userData", request.userData);
    double timeoutSeconds = 0;
    if (params.get("timeoutSeconds", timeoutSeconds,
                   w4::JsonNode::Limits<double>{-std::numeric_limits<double>::max(),
                                                kMaxTimeoutSeconds, false}) &&
        timeoutSeconds > 0)
        request.timeout = static_cast<u64>(std::round(timeoutSeconds * 1e6));

    const Outcome<DestinationManager::DestinationState> destination =
        mDestinationManager.getDestination(p.user, request.destinationId);
    if (!destination.success) {
        w4::auditFailure(kCreateAction, caller.auditUser());
        return fail(out, destination.message, destination.code);
    }
    const TransferDefaults& defaults = destination.value.info.transferDefaults;
    request.manifestConfiguration = defaults.manifest;
    request.transferConfiguration = defaults.transfer;
    request.transferConfiguration.logFile = nullptr;

    ManifestConfiguration& manifestConfig = request.manifestConfiguration;
    TransferConfiguration& transferConfig = request.transferConfiguration;
    params.get("destinationPath", request.destinationPath, nonEmpty);
    params.get("transferFlags", manifestConfig.readWriteFlags, w4::JsonNode::Limits<u32>{0, 31, false});
    params.get("overwriteMode", manifestConfig.overwriteMode, w4::JsonNode::Limits<u32>{0, 5, false});
    params.get("fileTimeResolutionMicroseconds", manifestConfig.fileTimeResolutionMicroseconds);
    params.get("minCipher", transferConfig.minCipher, w4::JsonNode::Limits<u32>{0, 3, false});
    params.get("checkpointFrequencySeconds", transferConfig.checkpointFrequencySeconds);
    params.get("priority", transferConfig.priority);
    params.get("priorityLane", transferConfig.lane, nonEmpty);
    double rate = 0;
    if (params.get("sendRateMax", rate))
        transferConfig.sendRateMax = sanitizeSendRateMaxKbps(rate < 0 ? -1.0 : rate);

    mapOverwriteMode(manifestConfig.overwriteMode, p);
    if (p.partFiles == 0) {
        const char* refusal = nullptr;
        if (manifestConfig.readWriteFlags & ReadWriteFlag_OnlyNewer)
            refusal = "Cannot write only newer files when writing in-place.";
        else if (manifestConfig.readWriteFlags & ReadWriteFlag_PreserveTime)
            refusal = "Cannot preserve timestamps when writing in-place.";
        if (refusal) {
            w4::auditFailure(kCreateAction, caller.auditUser());
            return fail(out, refusal, ErrorType_InvalidParameter);
        }
    }

    const TokenRule rule = tokenRule(mSharedTokenManager, p.user, request.manifestId);
    if (rule == TokenRule::Refused)
        return fail(out, "Could not access manifest.", ErrorType_ManifestNotFound);
    p.manifestViaToken = rule == TokenRule::Grant ? 1 : 0;

    params.get("userName", request.transferUserName);
    params.get("token", p.token);
    params.get("password", p.password);

    auto data = RequestData<w4::json::Writer>::create();
    auto job = [this, p = std::move(p), data]() { return createTransferJob(*this, p, data->value); };
    if (!submitTrackedRequest(connection, data, std::move(job)))
        return fail(out, kResourceError, ErrorType_ResourceUnavailable);

    u64 lastProbe = w4::monotonicMicros();
    for (;;) {
        const RequestDataBase::State state = data->state();
        if (state == RequestDataBase::State_Complete)
            break;
        if (state == RequestDataBase::State_Error)
            return fail(out, data->message, data->code);
        // The job runs to its end either way; the transfer may exist.
        if (!clientStillThere(probe, lastProbe, out))
            return false;
        connection.waitForCompletion(kWaitPollMs);
    }
    out.result.writeRawObject(data->value);
    out.message = "Transfer created.";
    return true;
}

bool APIManager::updateTransferDefaults(const Input& in, Output& out)
{
    if (!checkPermission(in, out, Permission_TransferUpdate))
        return false;
    const w4::JsonNode& params = *in.parameters;
    std::string id;
    if (!params.getRequired("destinationId", id, w4::JsonNode::Limits<std::string>{true}))
        return missingParameter(out, "destinationId");

    // Read into a blank set first: only what was given replaces the destination's values.
    TransferDefaults given;
    const bool hasFlags = params.get("transferFlags", given.manifest.readWriteFlags,
                                     w4::JsonNode::Limits<u32>{0, 31, false});
    const bool hasOverwrite = params.get("overwriteMode", given.manifest.overwriteMode,
                                         w4::JsonNode::Limits<u32>{0, 5, false});
    const bool hasCheckpoints =
        params.get("checkpointFrequencySeconds", given.transfer.checkpointFrequencySeconds);
    const bool hasPriority = params.get("priority", given.transfer.priority);
    const bool hasLane =
        params.get("priorityLane", given.transfer.lane, w4::JsonNode::Limits<std::string>{true});
    const bool hasRate = params.get("sendRateMax", given.transfer.sendRateMax);
    const bool hasCipher =
        params.get("minCipher", given.transfer.minCipher, w4::JsonNode::Limits<u32>{0, 3, false});
    const bool hasResolution = params.get("fileTimeResolutionMicroseconds",
                                          given.manifest.fileTimeResolutionMicroseconds);
    const bool any = hasFlags || hasOverwrite || hasCheckpoints || hasPriority || hasLane || hasRate ||
          hasCipher || hasResolution;
    if (!any) {
        out.message = "Transfer defaults updated.";
        return true;
    }

    const User::Ptr& user = connectionData(in).user;
    const Outcome<DestinationManager::DestinationState> destination =
        mDestinationManager.getDestination(user, id);
    if (!destination.success)
        return fail(out, destination.message, destination.code);
    TransferDefaults defaults = destination.value.info.transferDefaults;
    if (hasFlags)
        defaults.manifest.readWriteFlags = given.manifest.readWriteFlags;
    if (hasOverwrite)
        defaults.manifest.overwriteMode = given.manifest.overwriteMode;
    if (hasResolution)
        defaults.manifest.fileTimeResolutionMicroseconds =
            given.manifest.fileTimeResolutionMicroseconds;
    if (hasCheckpoints)
        defaults.transfer.checkpointFrequencySeconds = given.transfer.checkpointFrequencySeconds;
    if (hasPriority)
        defaults.transfer.priority = given.transfer.priority;
    if (hasLane)
        defaults.transfer.lane = given.transfer.lane;
    if (hasRate)
        defaults.transfer.sendRateMax = given.transfer.sendRateMax;
    if (hasCipher)
        defaults.transfer.minCipher = given.transfer.minCipher;
    const Response r = mDestinationManager.updateTransferDefaults(user, id, defaults);
    if (!r.success)
        return fail(out, r);
    out.message = "Transfer defaults updated.";
    return true;
}

} // namespace vq
