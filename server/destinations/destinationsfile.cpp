// The destinations file ("destinations/destinations.json") and the transfer state files
// ("transfers/<id>.json") of the destination manager.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "arch/jsonfile.h"
#include "arch/jsonnode.h"
#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "arch/log.h"
#include "arch/thread.h"
#include "server/destinations/destinationmanager.h"
#include "server/manifests/manifestformats.h"

namespace vq {

namespace {

namespace fs = boost::filesystem;

// Persists the manager's state as JSON and brings the destinations back at start. Saving copies
// state under mMutex, releases the lock and only then writes to disk. Destination settings come
// from each Sender as a snapshot, while transfer texts are written by the Senders on their own
// threads into slots that saveTransfers waits for. Loading goes entry by entry, so one bad entry
// does not cost the others. A destinations file that did not load in full must first be kept
// aside, and mDestinationsFileProblem blocks saves until that has worked.
constexpr const char* kDestinationsFileName = "destinations.json";

// The id becomes the file name unchanged, so it has to be a plain id without path parts;
// createTransfer and restoreTransfer check it with isObjectIdText before storing the transfer.
// Saving and removal both build the path here and so agree on the file.
std::string transferFilePath(const std::string& directory, const std::string& transferId) {
    return (fs::path(directory) / (transferId + ".json")).string();
}

} // namespace

// Returns true once the file has been kept aside and saves may write under its name again. On
// false the problem text stays set, which makes saveDestinations call this again before it writes
// anything.
bool DestinationManager::keepDestinationsFileAside(const std::string& why) {
    const fs::path path = fs::path(mDestinationsDir) / kDestinationsFileName;
    // Until it is aside no save may replace it; every save tries again first.
    mDestinationsFileProblem = why;
    if (!keepStateFileAside(path, why))
        return false;
    // Cleared last on purpose: saveDestinations passes this very member as why, so clearing it
    // earlier would empty the reason before keepStateFileAside has used it.
    mDestinationsFileProblem.clear();
    return true;
}

// Builds the whole document in memory first, so a destination that gives no snapshot ends the save
// before the file on disk is touched. An empty directory setting means there is nothing to persist
// and counts as success. Takes mMutex itself, after the check for a file still to be kept aside.
bool DestinationManager::saveDestinations() {
    if (mDestinationsDir.empty())
        return true;
    if (!mDestinationsFileProblem.empty() && !keepDestinationsFileAside(mDestinationsFileProblem))
        return false;

    w4::json::Writer writer;
    {
        // Held over the whole loop, so that the map and the connections in it stay put while the
        // Senders are asked for snapshots; the disk work below runs without it.
        w4::MutexLock lock(mMutex);
        writer << w4::json::StartArray;
        for (const auto& [id, destination] : mDestinations) {
            SenderDestination::Snapshot snapshot;
            const Response got =
                destination.connection && destination.connection->sender
                    ? destination.connection->sender->getDestinationSnapshot(id, &snapshot)
                    : Response("No connection.", ErrorType_OperationFailed);
            if (!got.success) {
                // Writing the destination without its lanes and rate would lose them: the
                // previous file stays.
                QV_LOG_ERROR("Failed to save destinations: destination %s: %s", id.c_str(),
                             got.message.c_str());
                return false;
            }
            writer << w4::json::StartObject << "destination" << destination.info;
            writer << "lanes" << w4::json::StartObject;
            // Without lanes the entry still gets an empty "lanes" object, which loads back as no
            // lanes.
            if (snapshot.lanes) {
                for (const PriorityLane& lane : *snapshot.lanes)
                    writer << lane.name << double(lane.weight);
            }
            writer << w4::json::EndObject;
            // Scaled by 8/1000 for the file: a snapshot value of 125000 is written as 1000.0.
            // Loading passes the file's number to registerDestination as it stands, so both ends
            // must keep the same unit.
            writer << "sendRateMax" << double(snapshot.sendRateMax) * 8.0 / 1000.0;
            if (snapshot.pendingCancels) {
                writer << "pendingCancels" << w4::json::StartArray;
                // Only cancels with the code Cancel_Failed are written, and just by id;
                // loadDestinationEntry can therefore give each id that same code again.
                for (const SenderDestination::PendingCancelInfo& cancel : *snapshot.pendingCancels)
                    if (cancel.code == SenderDestination::Cancel_Failed)
                        writer << cancel.transferId;
                writer << w4::json::EndArray;
            }
            writer << w4::json::EndObject;
        }
        writer << w4::json::EndArray;
    }

    boost::system::error_code ec;
    fs::create_directories(mDestinationsDir, ec);
    if (ec)
        return false;
    return writeJsonFile(fs::path(mDestinationsDir) / kDestinationsFileName, writer) ==
           JsonFileResult_Success;
}

// Returns true when the file was read as a sequence, even if entries were skipped, provided the
// file could then be kept aside. A missing file gives false but is not treated as damage: nothing
// is kept aside and mUnreadableStateAtStart stays as it was.
bool DestinationManager::loadDestinations() {
    if (mDestinationsDir.empty())
        return true;

    const fs::path path = fs::path(mDestinationsDir) / kDestinationsFileName;
    std::string problem;
    // Kept apart from problem: a skipped entry still leaves a usable list that can be saved again,
    // while a problem concerns the file as a whole.
    bool skipped = false;
    try {
        w4::JsonReader reader(true);
        const u32 read = readJsonFile(path, reader);
        if (read == JsonFileResult_NotFound)
            return false;
        if (read != JsonFileResult_Success) {
            QV_LOG_ERROR("Failed to load destinations file: %s", jsonFileResultText(read));
            problem = jsonFileResultText(read);
        } else {
            const w4::JsonNode& root = reader.root();
            if (!root.isSequence()) {
                QV_LOG_ERROR("%s", "Failed to load destinations file: not a sequence.");
                problem = "not a sequence";
            } else {
                for (const w4::JsonNode* item : root.items()) {
                    if (!loadDestinationEntry(*item))
                        skipped = true;
                }
            }
        }
    } catch (const std::exception& e) {
        QV_LOG_ERROR("Failed to parse destinations file: %s.", e.what());
        problem = e.what();
    }
    if (problem.empty() && !skipped)
        return true;
    mUnreadableStateAtStart = true;
    // The next save rewrites the file with what loaded; what did not must survive somewhere.
    if (!keepDestinationsFileAside(problem.empty() ? "an entry does not load" : problem))
        return false;
    // What did load goes back under the file's own name at once, not at the next save.
    if (problem.empty())
        (void)saveDestinations();
    return problem.empty();
}

// Only a missing or unreadable description, or a refused registration, makes the entry fail. Bad
// rates, lanes or cancels fall back to defaults, so that a destination is not lost over a detail.
// Must be called without mMutex, which it takes itself.
bool DestinationManager::loadDestinationEntry(const w4::JsonNode& item) {
    DestinationInfo info;
    std::string why = "\"destination\" is missing or not a mapping";
    bool described = false;
    try {
        const w4::JsonNode* node = item.isMapping() ? item.find("destination") : nullptr;
        described = node && node->isMapping() && readDestinationInfo(*node, &info);
    } catch (const std::exception& e) {
        why = e.what();
        described = false;
    }
    if (!described) {
        // A default description would register a destination nobody asked for.
        QV_LOG_ERROR("Failed to create destination: %s.", why.c_str());
        return false;
    }

    double sendRateMax = 1.0;
    try {
        if (!item.get("sendRateMax", sendRateMax)) {
            QV_LOG_DEBUG_ERROR("Destinations file: no \"%s\"; using 1.0.", "sendRateMax");
            sendRateMax = 1.0;
        }
    } catch (const std::exception&) {
        QV_LOG_DEBUG_ERROR("Destinations file: bad \"%s\"; using 1.0.", "sendRateMax");
        sendRateMax = 1.0;
    }

    std::vector<PriorityLane> lanes;
    try {
        if (const w4::JsonNode* node = item.find("lanes"))
            readPriorityLanes(*node, lanes);
        else
            QV_LOG_DEBUG_ERROR("Destinations file: no \"%s\".", "lanes");
    } catch (const std::exception&) {
        QV_LOG_DEBUG_ERROR("Destinations file: bad \"%s\".", "lanes");
        // Lanes read before the exception are dropped too, so a half-read list is never applied.
        lanes.clear();
    }

    SenderDestination::PendingCancels cancels;
    if (const w4::JsonNode* node = item.find("pendingCancels")) {
        if (node->isSequence()) {
            for (const w4::JsonNode* id : node->items())
                if (id->isScalar() && id->scalarTag() == w4::JsonNode::String)
                    cancels.insert({id->string(), SenderDestination::Cancel_Failed});
        }
    }

    bool registered = false;
    {
        // Registration and the lane setup share one lock, so the new entry cannot be changed or
        // removed between being made and being looked up.
        w4::MutexLock lock(mMutex);
        const Outcome<std::string> made = registerDestination(info, sendRateMax, cancels);
        if (!made.success) {
            QV_LOG_ERROR("Failed to create destination: %s.", made.message.c_str());
        } else {
            registered = true;
            auto it = mDestinations.find(made.value);
            // An empty list is not passed on; the destination then keeps the lanes it was
            // registered with.
            if (!lanes.empty() && it != mDestinations.end() && it->second.connection &&
                it->second.connection->sender)
                (void)it->second.connection->sender->setPriorityLanes(made.value, lanes);
        }
    }
    // Runs after the lock scope has ended, and also when registration was refused.
    stopRetiredSenders();
    return registered;
}

void DestinationManager::removeDeletedTransferFiles() {
    if (mTransfersDir.empty())
        return;
    std::set<std::string> ids;
    {
        w4::MutexLock lock(mMutex);
        // Swapping takes the whole set in one step, so files are deleted without holding mMutex.
        // Ids that come in meanwhile land in the emptied member, and the insert below merges the
        // leftovers with them instead of overwriting them.
        ids.swap(mDeletedTransfers);
    }
    std::set<std::string> left;
    for (const std::string& id : ids) {
        bool removed = false;
        try {
            removed = fs::remove(transferFilePath(mTransfersDir, id));
        } catch (const std::exception&) {
            removed = false;
        }
        if (!removed)
            left.insert(id);
    }
    if (!left.empty()) {
        w4::MutexLock lock(mMutex);
        mDeletedTransfers.insert(left.begin(), left.end());
    }
}

// Asks each transfer's Sender for its text, waits for all accepted requests, then writes the files
// one by one. A single failed write does not stop the rest, but it makes the result false.
bool DestinationManager::saveTransfers() {
    removeDeletedTransferFiles();
    if (mTransfersDir.empty())
        return true;

    w4::CountdownLatch latch;
    std::vector<SaveSlot> slots;
    size_t posted = 0;
    {
        w4::MutexLock lock(mMutex);
        const size_t n = mTransfers.size();
        // Set to the full count before the first request, because a Sender may finish while others
        // are still being posted.
        latch.setCount(u32(n));
        // Sized once: the Senders write into the slots from their threads.
        slots.resize(n);
        for (const auto& [id, request] : mTransfers) {
            if (posted == n)
                break;
            auto destination = mDestinations.find(request.destinationId);
            if (destination == mDestinations.end() || !destination->second.connection ||
                !destination->second.connection->sender)
                continue;
            // The index moves on only after an accepted request, so a refused one leaves its slot
            // to the next transfer and the used slots are exactly 0 to posted - 1.
            SaveSlot& slot = slots[posted];
            const AsyncResponse<void> sent = destination->second.connection->sender->serializeTransfer(
                request, &slot.json, &latch);
            if (sent.success) {
                slot.request = request;
                ++posted;
            }
        }
        // Gives back the counts of transfers that were not posted. With 5 transfers, one without a
        // Sender and one refused, posted is 3 and 2 are counted down here, leaving 3 for the
        // Senders; without this the wait would never end.
        latch.countDown(u32(n - posted));
    }
    // Waits outside mMutex, so other users of the manager are not held up. It must not be skipped:
    // the Senders hold pointers to slots and latch, which are locals of this method.
    latch.wait();

    Response result;
    boost::system::error_code ec;
    fs::create_directories(mTransfersDir, ec);
    if (ec) {
        result = Response(ec.message(), ErrorType_OperationFailed);
    } else {
        std::vector<const SaveSlot*> failed;
        for (size_t i = 0; i < posted; ++i) {
            const SaveSlot& slot = slots[i];
            if (slot.json.empty())
                continue;  // unchanged since its last save
            try {
                w4::json::Writer writer;
                writer.RawValue(slot.json.data(), slot.json.size(), rapidjson::kObjectType);
                const u32 written =
                    writeJsonFile(transferFilePath(mTransfersDir, slot.request.transferId), writer);
                if (written != JsonFileResult_Success) {
                    result = Response(jsonFileResultText(written), ErrorType_OperationFailed);
                    failed.push_back(&slot);
                }
            } catch (const std::exception& e) {
                result = Response(e.what(), ErrorType_OperationFailed);
                // This and every later text stay unwritten.
                for (size_t j = i; j < posted; ++j)
                    if (!slots[j].json.empty())
                        failed.push_back(&slots[j]);
                break;
            }
        }
        // The Sender cleared the changed flag when it wrote the text: set it again, so that
        // the next save writes the file that did not make it to disk.
        if (!failed.empty()) {
            w4::MutexLock lock(mMutex);
            for (const SaveSlot* slot : failed) {
                // Looked up afresh, because the lock was released in between and the destination
                // may be gone; then there is nothing left to mark.
                auto destination = mDestinations.find(slot->request.destinationId);
                if (destination != mDestinations.end() && destination->second.connection &&
                    destination->second.connection->sender)
                    (void)destination->second.connection->sender->markTransferChanged(
                        slot->request.destinationId, slot->request.transferId);
            }
        }
    }
    if (!result.success)
        QV_LOG_ERROR("One or more transfers could not be serialized: %s", result.message.c_str());
    return result.success;
}

} // namespace vq
