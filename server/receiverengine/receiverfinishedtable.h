// vq::ReceiverFinishedTable: the records of the transfers this server finished receiving, and
// their mirror in "recvtransfers/<transfer id>.json" of the persistent state directory (one
// file per record, the JSON of receivertransferrecord.h, through the owner-only atomic writer
// of arch/jsonfile.h).
//
// One table serves every receive port: the first receiver makes it and hands it to the others,
// so a record is restored, saved, purged and listed once whatever the number of ports.
//
// Records enter when a session's last sub-transfer completes, and at restore; they leave by
// purge and by the sender's "deleted" announcement. A record that leaves has its file deleted
// by the next save, so it does not come back at the next start. Save writes the whole table
// whenever it changed since the last successful save; a failed save keeps the changed flag.
//
// Threads: any. Every operation takes the table's reader/writer lock; save holds it while it
// writes the files. The directory is fixed at construction (empty: nothing is read or written).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>

#include <boost/filesystem/path.hpp>

#include "arch/types.h"
#include "server/framework/response.h"
#include "server/receiverengine/receivertransfer.h"

namespace vq {

class ReceiverFinishedTable {
public:
    using TransferInfo = ReceiverTransfer::TransferInfo;
    static constexpr const char* DIRECTORY = "recvtransfers";

    // stateDirectory: the persistent state directory, or empty for none.
    explicit ReceiverFinishedTable(const std::string& stateDirectory);
    ReceiverFinishedTable(const ReceiverFinishedTable&) = delete;
    ReceiverFinishedTable& operator=(const ReceiverFinishedTable&) = delete;

    // "<state directory>/recvtransfers", or empty.
    const boost::filesystem::path& directory() const { return mDirectory; }

    // Reads every file of the directory (the first record of an id wins); the changed flag
    // stays as it is. A file that cannot be read or parsed is logged with `port` once for all
    // ("[%u] One or more receiver transfers could not be restored: %s") and kept aside
    // (keepStateFileAside). The result is the last failure, or success.
    Response restore(u32 port);
    // True once restore met a record file it could not use.
    bool unreadableStateAtStart() const { return mUnreadableStateAtStart.load(); }
    // Writes every record and deletes the files of records that left the table, when the table
    // changed; true when nothing failed (also with no directory or no change).
    bool save(u32 port);
    // Removes the records whose end time lies more than `seconds` before nowWallMicros; a
    // record whose end time lies ahead of now (clock stepped back) stays. The changed flag
    // afterwards.
    bool purge(u32 seconds, u64 nowWallMicros);

    // A completed session's record; an id already present keeps its first record. True when
    // it was added.
    bool add(const TransferInfo& info);
    // The sender's "deleted": removes the record of `transferId` only when it was received
    // from `sourceAddr` (dotted IPv4). True when removed.
    bool removeDeleted(const std::string& transferId, const std::string& sourceAddr);
    // Empties the table and clears the changed flag (the receiver's stop); files stay.
    void clear();

    // Calls `visit` for every record in transfer id order under the shared lock.
    void forEach(const std::function<void(const TransferInfo&)>& visit) const;
    size_t size() const;
    bool contains(const std::string& transferId) const;
    bool changed() const;

private:
    // Caller holds mLock exclusively.
    void noteRemoved(const std::string& transferId);

    const boost::filesystem::path mDirectory;
    mutable std::shared_mutex mLock;
    std::map<std::string, TransferInfo> mRecords;
    // Records that left since the last save whose files the next save deletes.
    std::set<std::string> mRemoved;
    // Files other than "<id>.json" that restore read a record of (copies, other names): they
    // go with the record, or it would come back at the next start.
    std::map<std::string, std::set<boost::filesystem::path>> mOtherFiles;
    std::set<boost::filesystem::path> mFilesToDelete;
    bool mChanged = false;
    std::atomic<bool> mUnreadableStateAtStart{false};
};

} // namespace vq
