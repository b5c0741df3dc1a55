// Re-creating the saved transfers at start-up from the transfers directory.
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "arch/jsonfile.h"
#include "arch/jsonnode.h"
#include "arch/jsonreader.h"
#include "arch/log.h"
#include "server/destinations/destinationmanager.h"
#include "server/manifests/manifestformats.h"
#include "server/sender/transferdata.h"

namespace vq {

namespace {

namespace fs = boost::filesystem;

const std::string kFailurePrefix = "Transfer could not be restored: ";

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// What became of one state file.
struct RestoreResult {
    std::string failure;   // empty when the transfer was restored
    bool damaged = false;  // the file itself does not read: it is kept aside
};

RestoreResult damagedFile(const std::string& why) { return {kFailurePrefix + why, true}; }
RestoreResult refused(const std::string& why) { return {kFailurePrefix + why, false}; }

// The reader of "transferInfo" fills defaults for a configuration or token session that is not
// a mapping; restored with those, the transfer would write elsewhere, overwrite otherwise or
// lose its token session. Such a record does not read.
bool transferInfoHasItsShape(const w4::JsonNode& info) {
    if (!info.isMapping())
        return false;
    for (const char* key : {"manifestConfiguration", "transferConfiguration", "tokenSessionId"}) {
        const w4::JsonNode* node = info.find(key);
        if (!node || !node->isMapping())
            return false;
    }
    return true;
}

} // namespace

// One state file.
static RestoreResult restoreOne(DestinationManager& manager, const fs::path& path,
                              const DestinationManager::ManifestReferenceCallback& manifestReference) {
    w4::JsonReader reader(true);
    const u32 read = readJsonFile(path, reader);
    if (read != JsonFileResult_Success)
        return damagedFile(jsonFileResultText(read));
    const w4::JsonNode& root = reader.root();
    if (!root.isMapping())
        return damagedFile("invalid file format");

    for (const char* key : {"userName", "userId", "manifests", "completionManifest", "transferInfo"})
        if (root.keys().count(key) == 0)
            QV_LOG_ERROR("Required key not found: %s", key);

    std::string userName;
    std::string userIdText;
    (void)root.get("userName", userName);
    (void)root.get("userId", userIdText);
    w4::WinSID userId;
    if (!userIdText.empty() && !userId.fromString(userIdText))
        return refused("user cannot be authed");
    std::optional<SharedTokenSessionId> session;
    if (!TransferData::readStoredTokenSession(root, &session))
        return refused("user cannot be authed");

    User::Ptr owner = session ? User::makeTokenUser(userName, userId, *session, RootPath(), 0)
                              : User::makeTrustedUser(userName, userId);
    if (!owner->authenticate(""))
        return refused("user cannot be authed");

    std::vector<ManifestPair> manifests;
    if (const w4::JsonNode* node = root.find("manifests")) {
        if (!node->isSequence())
            return damagedFile("invalid file format");
        for (const w4::JsonNode* item : node->items()) {
            ManifestPair pair;
            readManifestPair(*item, pair);
            manifests.push_back(std::move(pair));
        }
    }
    ManifestPair completion;
    if (const w4::JsonNode* node = root.find("completionManifest"))
        readManifestPair(*node, completion);

    const w4::JsonNode* info = root.find("transferInfo");
    TransferRequest request;
    if (!info || !transferInfoHasItsShape(*info) || !readTransferRequest(*info, &request))
        return damagedFile("invalid transfer information");

    const Response restored =
        manager.restoreTransfer(owner, request, std::move(manifests), std::move(completion), root);
    if (!restored.success)
        return refused(restored.message);
    if (manifestReference)
        manifestReference(request.manifestId);
    return RestoreResult();
}

bool DestinationManager::restoreTransfers(const ManifestReferenceCallback& manifestReference) {
    if (mTransfersDir.empty())
        return true;

    Response result;
    boost::system::error_code ec;
    // Nothing saved yet: the first save makes the directory.
    if (fs::status(mTransfersDir, ec).type() == fs::file_not_found)
        return true;
    ec.clear();
    fs::directory_iterator it(mTransfersDir, ec);
    if (ec)
        result = Response(kFailurePrefix + ec.message(), ErrorType_OperationFailed);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        // A save's temporary file; its target, when there is one, holds the same transfer.
        if (endsWith(path.filename().string(), ".tmp"))
            continue;
        // A file kept aside at an earlier start.
        if (isKeptAsideStateFile(path))
            continue;
        RestoreResult restored;
        try {
            restored = restoreOne(*this, path, manifestReference);
        } catch (const std::exception& e) {
            // A key missing or of the wrong kind.
            restored = damagedFile(e.what());
        }
        if (restored.failure.empty())
            continue;
        result = Response(restored.failure, ErrorType_OperationFailed);
        // What the file names (its manifest, its part files) may still be wanted.
        mUnreadableStateAtStart = true;
        if (restored.damaged)
            (void)keepStateFileAside(path, restored.failure);
    }
    if (ec && result.success)
        result = Response(kFailurePrefix + ec.message(), ErrorType_OperationFailed);
    if (!result.success)
        QV_LOG_ERROR("One or more transfers could not be restored: %s", result.message.c_str());
    return result.success;
}

} // namespace vq
