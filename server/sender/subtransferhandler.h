// Sub-transfer handlers: which sub-transfers a transfer has and in what order they start.
//
// vq::FileSubTransferHandler adds one sub-transfer per manifest set when the transfer starts
// and, once they have all finished, one last sub-transfer that sends the completion pair.
// With flag bit 1 it first merges the per-file flags the sets reported into the completion
// manifests' "ff" list, so the receiver sees one list for the whole transfer: element k is the
// flag word of the entry whose overall index ("fi" of its set's read manifest) is k; a later
// set wins for a file split over sets. A merge that cannot be done leaves the texts as they
// were and only logs.
//
// States of the file handler: 0 created -> 1 sets added -> 2 completion sub-transfer added
// -> 3 finished (also straight from 1 without a completion pair or when it cannot be added).
//
// A handler is owned by its TransferData, which sets mTransfer; it runs on the sender
// engine's thread that owns the transfer and has no lock of its own.
#pragma once

#include <string>
#include <vector>

#include "arch/types.h"
#include "server/framework/response.h"
#include "server/manifests/manifestpair.h"

namespace vq {

class TransferData;

// Flag bit 1 of a file handler: merge the sets' file flags into the completion manifests.
constexpr u32 SubTransferFlag_MergeFileFlags = 0x2;

class SubTransferHandler {
public:
    SubTransferHandler() = default;
    virtual ~SubTransferHandler() = default;
    SubTransferHandler(const SubTransferHandler&) = delete;
    SubTransferHandler& operator=(const SubTransferHandler&) = delete;

    virtual Response start() = 0;
    // Whether the transfer waits for this handler before it completes (its
    // onSubTransferComplete is called once every sub-transfer has finished).
    virtual bool wantsCompletionSignal() const = 0;
    // Called when every sub-transfer has finished; the engine counts again afterwards, so an
    // added sub-transfer keeps the transfer running.
    virtual bool onSubTransferComplete() = 0;
    virtual bool hasFinalStep() const { return false; }
    virtual void runFinalStep() {}
    virtual const ManifestPair& completionManifest() const = 0;
    virtual u32 flags() const = 0;

    // Set by the owning record.
    void setTransfer(TransferData* transfer) { mTransfer = transfer; }
    TransferData* transfer() const { return mTransfer; }

protected:
    // The index of the new sub-transfer, or TransferData::addSubTransfer's failure.
    Outcome<u64> addSubTransfer(const ManifestPair& manifests, u32 flags);
    // Puts the transfer into its failed state and records message as its error.
    void failTransfer(const std::string& message);

    TransferData* mTransfer = nullptr;  // not owned
};

class FileSubTransferHandler : public SubTransferHandler {
public:
    enum State : u32 {
        State_Created = 0,
        State_SetsAdded = 1,
        State_CompletionAdded = 2,
        State_Finished = 3,
    };

    FileSubTransferHandler(std::vector<ManifestPair> sets, ManifestPair completion, u32 flags);

    Response start() override;
    bool wantsCompletionSignal() const override { return true; }
    // Always false.
    bool onSubTransferComplete() override;
    const ManifestPair& completionManifest() const override { return mCompletion; }
    u32 flags() const override { return mFlags; }

    u32 state() const { return mState; }

private:
    // Replaces both completion texts by their merged forms, or leaves them (logged).
    void mergeFileFlags();

    std::vector<ManifestPair> mSets;
    ManifestPair mCompletion;
    u32 mFlags;
    u32 mState = State_Created;
};

} // namespace vq
