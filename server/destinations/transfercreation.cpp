// Transfer creation with its per-transfer log file, and the re-creation of a saved transfer.
#include <time.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "arch/clock.h"
#include "arch/file.h"
#include "arch/log.h"
#include "arch/thread.h"
#include "server/destinations/destinationmanager.h"
#include "server/events/eventlog.h"
#include "server/net/id.h"
#include "server/sender/sendertransfer.h"
#include "server/sender/subtransferhandler.h"

namespace vq {

namespace {

// "<log dir>/<local date>/transfer_log_<id>.txt", opened for appending; null when there is
// none to open (all problems logged).
FILE* openTransferLog(const std::string& transferId) {
    const std::string logDir = w4::sLogConfig.transferLogDir;
    if (logDir.empty())
        return nullptr;
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char day[16];
    const size_t n = strftime(day, sizeof day, "%Y-%m-%d", &local);
    const std::string dayDir = (boost::filesystem::path(logDir) / std::string(day, n)).string();
    if (!w4::createDirectories(dayDir)) {
        QV_LOG_ERROR("Failed creating directory: %s", dayDir.c_str());
        return nullptr;
    }
    const std::string path =
        (boost::filesystem::path(dayDir) / ("transfer_log_" + transferId + ".txt")).string();
    QV_LOG_INFO("Creating transfer log file: %s", path.c_str());
    FILE* file = std::fopen(path.c_str(), "abe");
    if (!file)
        QV_LOG_ERROR("Failed creating transfer log file: %s", path.c_str());
    return file;
}

// Each line as the log core writes it into a transfer's log: the text and a line end.
void writeLogIntro(FILE* file, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        std::fputs(line.c_str(), file);
        if (line.empty() || line.back() != '\n')
            std::fputc('\n', file);
    }
    std::fflush(file);
}

u32 handlerFlagsOf(const TransferRequest& request, bool withMerge) {
    const u32 rw = request.manifestConfiguration.readWriteFlags;
    u32 flags = 0;
    if (rw & ReadWriteFlag_Read)
        flags |= SenderTransferFlag_ReadsEnabled;
    if (withMerge && (rw & ReadWriteFlag_Handler))
        flags |= SubTransferFlag_MergeFileFlags;
    return flags;
}

Response invalidTransferId() { return Response("Invalid transfer id.", ErrorType_OperationFailed); }

} // namespace

Outcome<TransferOutput> DestinationManager::createTransfer(const User::Ptr& user,
                                                           TransferRequest& request,
                                                           const std::vector<ManifestPair>& manifests,
                                                           const ManifestPair& completion,
                                                           u64 fileCount,
                                                           const std::vector<std::string>& logIntro) {
    if (!user || !user->isAuthed()) {
        const Response r = notAuthorizedResponse();
        return {r.message, r.code};
    }
    if (request.transferId.empty()) {
        request.transferId = nextId(ObjectType_Transfer);
    } else if (!isObjectIdText(request.transferId)) {
        // The id names the transfer's state file and log file.
        const Response r = invalidTransferId();
        return {r.message, r.code};
    }

    FILE* openedLog = nullptr;
    if (request.userData.count("transferLog") != 0) {
        if (request.transferConfiguration.logFile) {
            QV_LOG_ERROR("Transfer output file already created");
        } else if ((openedLog = openTransferLog(request.transferId)) != nullptr) {
            request.transferConfiguration.logFile = openedLog;
        }
    }
    // On a failure before the Sender's record took the stream over, the stream is still ours.
    auto failed = [&](const Response& r) -> Outcome<TransferOutput> {
        if (openedLog && request.transferConfiguration.logFile == openedLog) {
            std::fclose(openedLog);
            request.transferConfiguration.logFile = nullptr;
        }
        return {r.message, r.code};
    };

    SenderDestination::TransferSource source;
    source.sets = manifests;
    source.completion = completion;
    source.handlerFlags = handlerFlagsOf(request, true);
    source.fileCount = fileCount;
    source.s3 = mS3Manager;
    source.user = user;

    w4::MutexLock lock(mMutex);
    if (mTransfers.count(request.transferId) != 0)
        return failed(Response("Internal failure: Duplicate Transfer ID", ErrorType_OperationFailed));
    auto destination = mDestinations.find(request.destinationId);
    if (destination == mDestinations.end() || !destination->second.connection ||
        !destination->second.connection->sender)
        return failed(destinationNotFoundResponse(request.destinationId));
    Sender& sender = *destination->second.connection->sender;

    // The Sender builds the transfer's record, which owns the log stream from then on and
    // closes it with the record, also when the add fails afterwards. It refuses an unknown
    // destination and an empty manifest list before there is a record: there the stream stays
    // ours and is not handed over.
    const bool recordTakesLog = sender.findDestination(request.destinationId) && !source.sets.empty();
    TransferRequest handed = request;
    if (!recordTakesLog)
        handed.transferConfiguration.logFile = nullptr;
    else if (handed.transferConfiguration.logFile)
        writeLogIntro(handed.transferConfiguration.logFile, logIntro);
    const Response added = sender.addTransfer(handed, std::move(source), nullptr);
    if (!added.success) {
        if (recordTakesLog)
            request.transferConfiguration.logFile = nullptr;  // closed with the record
        return failed(added);
    }

    destination->second.info.lastUsedTime = w4::wallClockMicros();
    request.userName = user->getUserName();
    request.userId = user->getSid();
    if (user->isTokenUser())
        request.tokenSessionId = user->getTokenSessionId();

    // The record closes the stream when the transfer completes: the copy kept here must not
    // point at it.
    TransferRequest stored = request;
    stored.transferConfiguration.logFile = nullptr;
    mTransfers.emplace(request.transferId, std::move(stored));
    mTransferOwners.emplace(std::make_shared<w4::WinSID>(request.userId),
                            TransferOwnerEntry{request.transferId, request.tokenSessionId});

    if (EventLog::sEventLog && EventLog::sEventLog->isRunning())
        EventLog::sEventLog->postEvent(EventRecord(
            "transferCreated", user,
            {EventField::string("transferId", request.transferId),
             EventField::string("manifestId", request.manifestId),
             EventField::string("destinationId", request.destinationId),
             EventField::unsignedInteger(
                 "port", destination->second.info.destinationAddress.port())}));

    // A new record starts suspended; resuming queues it in its lane.
    (void)sender.resumeTransfer(request.destinationId, request.transferId, false);
    return transferOutput(*user, request.transferId, false);
}

Response DestinationManager::restoreTransfer(const User::Ptr& user, const TransferRequest& request,
                                             std::vector<ManifestPair> manifests,
                                             ManifestPair completion, const w4::JsonNode& state) {
    // The id comes from a file and names the file the next save writes.
    if (!isObjectIdText(request.transferId))
        return invalidTransferId();

    SenderDestination::TransferSource source;
    source.sets = std::move(manifests);
    source.completion = std::move(completion);
    source.handlerFlags = handlerFlagsOf(request, false);
    source.fileCount = 0;
    source.s3 = mS3Manager;
    source.user = user;

    w4::MutexLock lock(mMutex);
    // A second file of the same transfer would give one Sender record two owners' entries.
    if (mTransfers.count(request.transferId) != 0)
        return Response("duplicate transfer id", ErrorType_OperationFailed);
    auto destination = mDestinations.find(request.destinationId);
    if (destination == mDestinations.end() || !destination->second.connection ||
        !destination->second.connection->sender)
        return destinationNotFoundResponse(request.destinationId);
    Sender& sender = *destination->second.connection->sender;

    TransferRequest handed = request;
    handed.transferConfiguration.logFile = nullptr;
    const Response added = sender.addTransfer(handed, std::move(source), &state);
    if (!added.success)
        return added;

    mTransfers.emplace(request.transferId, handed);
    mTransferOwners.emplace(std::make_shared<w4::WinSID>(request.userId),
                            TransferOwnerEntry{request.transferId, request.tokenSessionId});

    TransferStatus status;
    if (sender.getTransferStatus(request.destinationId, request.transferId, &status, false).success) {
        if (status.progressState != ProgressState_Complete &&
            status.progressState != ProgressState_Error) {
            // The schedule state is not saved: every restored transfer starts suspended.
            const AsyncResponse<std::string> resumed =
                sender.resumeTransfer(request.destinationId, request.transferId, false);
            if (!resumed.success)
                return Response(resumed.message, resumed.code);
        }
        if (status.progressState == ProgressState_Error)
            QV_CHECK_AT(w4::LogLevel_DebugError, !status.errorMessage.empty());
    }
    return Response();
}

} // namespace vq
