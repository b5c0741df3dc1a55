/*
 * Drives FileSubTransferHandler through its states over two file sets and checks the
 * sub-transfers, flags and errors it leaves on the TransferData record. A successful start()
 * queues the sets, and onSubTransferComplete() then either finishes or adds the completion
 * manifest, so that call is valid only after start() succeeded. With the merge flag, the file
 * flags reported by the sets first replace the "ff" list in both completion manifests. The
 * fixture's record owns the handler under test, so the raw pointer the tests hold lives only as
 * long as that record.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arch/jsonreader.h"
#include "server/sender/subtransferhandler.h"
#include "server/sender/transferdata.h"
#include "support/logcapture.h"
#include "tests/sender/transferfixture.h"

namespace vq {
namespace {

using testsender::SourceFile;
using testsender::Split;

// The merged list of the split below as the writer lays it out inside an object.
const char* const kMergedList = "\"ff\": [\n  0,\n  514,\n  1,\n  0\n ]";

// The ERROR (DEBUG) lines without their "(file, line n): " prefix.
std::vector<std::string> debugErrors(const qvtest::LogCapture& log) {
    // Only a text that starts with '(' and holds "): " loses its prefix. A message logged without
    // a location is kept whole, so the tests can compare complete lines instead of searching for
    // parts.
    std::vector<std::string> out;
    for (std::string text : log.texts(w4::LogLevel_DebugError)) {
        const size_t prefix = text.find("): ");
        out.push_back(text[0] == '(' && prefix != std::string::npos ? text.substr(prefix + 3)
                                                                    : text);
    }
    return out;
}

// Reads the list back through the JSON parser, so these checks depend on the values alone and not
// on how the manifest text is laid out.
std::vector<u32> flagList(const std::string& manifest) {
    w4::JsonReader reader(false);
    EXPECT_TRUE(reader.parse(manifest));
    std::vector<u32> flags;
    EXPECT_TRUE(reader.root().get("ff", flags));
    return flags;
}

class SubTransferHandlerTest : public testsender::TransferFixture {
protected:
    void SetUp() override {
        TransferFixture::SetUp();
        // a in set 0; b split over sets 0 and 1 (512 bytes a set); c in set 1; d empty dir.
        split = makeSources({{"a", 300, 0}, {"b", 600, 0}, {"c", 100, 1}}, 512, {"d"});
        // a takes 300 of the 512 bytes of set 0, which leaves 212 for b. The other 388 bytes of b
        // open set 1, followed by c. The entry count takes b once although both sets list it, and
        // it includes the directory d.
        ASSERT_EQ(2u, split.sets.size());
        ASSERT_EQ(4u, split.entryCount);
        // Each set reports its own word for the split file: the later set's must win.
        split.sets[0].flags[1] |= 0x100;
        // b starts with 0x2 in both sets, so set 0 now says 0x102 (258) and set 1 says 0x202
        // (514). The two words differ, which makes it visible which set was merged last.
        split.sets[1].flags[0] |= 0x200;
    }

    // A record driven by a file handler over the split's sets.
    FileSubTransferHandler* start(u32 flags, ManifestPair completion, u64 fileCount = 4,
                                  std::vector<ManifestPair> sets = {}) {
        // An empty argument stands for the sets of the split, so a test that needs damaged sets
        // passes its own list.
        if (sets.empty())
            sets = setPairs(split);
        auto owned = std::make_unique<FileSubTransferHandler>(std::move(sets),
                                                              std::move(completion), flags);
        // Taken before the move, because owned is empty once makeRecord has it.
        FileSubTransferHandler* handler = owned.get();
        record = makeRecord(std::move(owned), fileCount, request());
        EXPECT_EQ(record.get(), handler->transfer());
        EXPECT_TRUE(record->signalOnComplete());
        return handler;
    }

    Split split;
    // Assigning a new record in start() releases the previous one here, so a test that calls
    // start() in a loop must not use the handler of an earlier round.
    TransferData::Ptr record;
};

// The merge flag has nothing to work on when the completion pair is empty, so the end of the sets
// goes straight to State_Finished. The handler leaves the progress state at Pending and does not
// mark the transfer complete itself.
TEST_F(SubTransferHandlerTest, WithoutCompletionPairTheTransferEndsWithItsSets) {
    FileSubTransferHandler* handler = start(SubTransferFlag_MergeFileFlags, ManifestPair());
    const Response started = handler->start();
    ASSERT_TRUE(started.success) << started.message;
    EXPECT_EQ(FileSubTransferHandler::State_SetsAdded, handler->state());
    ASSERT_EQ(2u, record->subTransfers().size());

    EXPECT_FALSE(handler->onSubTransferComplete());
    EXPECT_EQ(FileSubTransferHandler::State_Finished, handler->state());
    EXPECT_EQ(2u, record->subTransfers().size());
    EXPECT_EQ(u32(ProgressState_Pending), record->progressState());
    EXPECT_FALSE(handler->hasFinalStep());
}

// The sets keep the flags given to the handler, while the completion sub-transfer gets 0. The same
// callback serves both phases, and the state decides what it means: the first call adds the
// completion pair, the second ends the transfer.
TEST_F(SubTransferHandlerTest, WithoutMergeTheCompletionPairGoesAsItIsAndWithoutReads) {
    const ManifestPair completion = completionPair(split);
    FileSubTransferHandler* handler = start(SenderTransferFlag_ReadsEnabled, completion);
    ASSERT_TRUE(handler->start().success);
    for (const auto& sub : record->subTransfers())
        EXPECT_EQ(SenderTransferFlag_ReadsEnabled, sub->transferFlags());

    EXPECT_FALSE(handler->onSubTransferComplete());
    EXPECT_EQ(FileSubTransferHandler::State_CompletionAdded, handler->state());
    ASSERT_EQ(3u, record->subTransfers().size());
    EXPECT_EQ(completion, record->subTransfers()[2]->manifestPair());
    EXPECT_EQ(0u, record->subTransfers()[2]->transferFlags());

    // The completion sub-transfer has finished.
    EXPECT_FALSE(handler->onSubTransferComplete());
    EXPECT_EQ(FileSubTransferHandler::State_Finished, handler->state());
    EXPECT_EQ(3u, record->subTransfers().size());
    EXPECT_EQ(u32(ProgressState_Pending), record->progressState());
}

TEST_F(SubTransferHandlerTest, MergePutsEachSetsFlagsAtTheOverallIndexInBothManifests) {
    const ManifestPair original = completionPair(split);
    ASSERT_EQ((std::vector<u32>{0, 2, 1, 0}), flagList(original.read));
    FileSubTransferHandler* handler = start(SubTransferFlag_MergeFileFlags | 1, original);
    ASSERT_TRUE(handler->start().success);

    // Capturing starts after start(), so the check for errors covers the merge alone.
    qvtest::LogCapture log;
    EXPECT_FALSE(handler->onSubTransferComplete());
    EXPECT_TRUE(debugErrors(log).empty()) << log.text();
    const ManifestPair& merged = handler->completionManifest();
    ASSERT_EQ(3u, record->subTransfers().size());
    EXPECT_EQ(merged, record->subTransfers()[2]->manifestPair());

    // b is 0x2 | 0x200 from set 1; a 0, c 1, d 0.
    EXPECT_EQ((std::vector<u32>{0, 514, 1, 0}), flagList(merged.read));
    EXPECT_EQ((std::vector<u32>{0, 514, 1, 0}), flagList(merged.write));
    EXPECT_NE(std::string::npos, merged.read.find(kMergedList)) << merged.read;
    EXPECT_NE(std::string::npos, merged.write.find(kMergedList)) << merged.write;
    // Nothing but the list changed.
    auto withoutList = [](std::string text) {
        // Erases from the key up to and including the first ']', which ends the list because it
        // holds only numbers. What remains is compared byte for byte, including spacing and key
        // order.
        const size_t key = text.find("\"ff\":");
        return text.erase(key, text.find(']', key) - key + 1);
    };
    EXPECT_EQ(withoutList(original.read), withoutList(merged.read));
    EXPECT_EQ(withoutList(original.write), withoutList(merged.write));
}

// The merged list starts from zeros and not from the old completion list. c had 1 there, and since
// its only report is skipped, its place ends up 0.
TEST_F(SubTransferHandlerTest, AnIndexBeyondTheOverallCountIsSkippedAndTheRestMerged) {
    // c (entry 1 of set 1) claims overall index 9 of 4.
    split.sets[1].indexes[1] = 9;
    FileSubTransferHandler* handler =
        start(SubTransferFlag_MergeFileFlags, completionPair(split));
    ASSERT_TRUE(handler->start().success);

    qvtest::LogCapture log;
    EXPECT_FALSE(handler->onSubTransferComplete());
    EXPECT_EQ((std::vector<std::string>{
                  "Update completion manifest: file index 9 beyond overall file count."}),
              debugErrors(log));
    EXPECT_EQ((std::vector<u32>{0, 514, 0, 0}), flagList(handler->completionManifest().read));
    EXPECT_EQ((std::vector<u32>{0, 514, 0, 0}), flagList(handler->completionManifest().write));
}

// A merge is all or nothing: when only one of the two manifests lacks the list, the other one
// stays unmerged too. The failure is logged but does not fail the transfer, and the original pair
// is still sent.
TEST_F(SubTransferHandlerTest, MergesThatCannotBeDoneLeaveTheManifestsAsTheyWere) {
    struct Case {
        const char* name;
        bool renameInRead;
        bool renameInWrite;
        u64 fileCount;
        const char* line;
    };
    const Case cases[] = {
        {"read without ff", true, false, 4, "Completion read manifest: cannot locate fileFlags."},
        {"write without ff", false, true, 4,
         "Completion write manifest: cannot locate fileFlags."},
        {"set longer than the transfer", false, false, 2,
         "Update completion manifest: subtransfer file count is bigger than overall file count."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManifestPair completion = completionPair(split);
        auto rename = [](std::string& text) {
            const size_t key = text.find("\"ff\":");
            ASSERT_NE(std::string::npos, key);
            // The new key has the same length and the text stays valid JSON, so the missing key is
            // the only thing wrong with the manifest.
            text.replace(key, 5, "\"fX\":");
        };
        if (c.renameInRead)
            rename(completion.read);
        if (c.renameInWrite)
            rename(completion.write);
        FileSubTransferHandler* handler =
            start(SubTransferFlag_MergeFileFlags, completion, c.fileCount);
        ASSERT_TRUE(handler->start().success);

        qvtest::LogCapture log;
        EXPECT_FALSE(handler->onSubTransferComplete());
        EXPECT_EQ((std::vector<std::string>{c.line}), debugErrors(log));
        EXPECT_EQ(completion, handler->completionManifest());
        ASSERT_EQ(3u, record->subTransfers().size());
        EXPECT_EQ(completion, record->subTransfers()[2]->manifestPair());
        EXPECT_EQ(FileSubTransferHandler::State_CompletionAdded, handler->state());
    }
}

// start() was not called, so the handler is still in its first state and has no step that a
// completion could belong to.
TEST_F(SubTransferHandlerTest, CompletionSignalOutsideTheSetsFailsTheTransfer) {
    FileSubTransferHandler* handler = start(0, completionPair(split));
    EXPECT_FALSE(handler->onSubTransferComplete());
    EXPECT_EQ(u32(ProgressState_Error), record->progressState());
    EXPECT_EQ("Internal error: unknown transfer state.", record->connectionErrorMessage());
    EXPECT_TRUE(record->subTransfers().empty());
    EXPECT_TRUE(record->changed());
}

TEST_F(SubTransferHandlerTest, ASetThatCannotBeBuiltFailsTheTransferAndStopsTheStart) {
    std::vector<ManifestPair> sets = setPairs(split);
    sets[1].read = "{\"not\": \"a manifest\"}";
    // A good set behind the broken one shows that start() stops at the first failure: one
    // sub-transfer remains, not two.
    sets.push_back(setPairs(split)[0]);
    FileSubTransferHandler* handler = start(0, completionPair(split), 4, sets);
    const Response started = handler->start();
    EXPECT_FALSE(started.success);
    EXPECT_EQ(u32(ErrorType_OperationFailed), started.code);
    EXPECT_FALSE(started.message.empty());
    // The state does not advance on failure, although the first set is already on the record.
    EXPECT_EQ(FileSubTransferHandler::State_Created, handler->state());
    EXPECT_EQ(1u, record->subTransfers().size());
    EXPECT_EQ(u32(ProgressState_Error), record->progressState());
    EXPECT_EQ(started.message, record->connectionErrorMessage());
}

TEST_F(SubTransferHandlerTest, ACompletionPairThatCannotBeBuiltFailsTheTransfer) {
    FileSubTransferHandler* handler =
        start(0, ManifestPair{"{\"not\": 1}", completionPair(split).write});
    // The broken completion manifest goes unnoticed here, because it is built only once the sets
    // are done.
    ASSERT_TRUE(handler->start().success);
    EXPECT_FALSE(handler->onSubTransferComplete());
    // Nothing is left to wait for, so the handler ends in State_Finished and the record carries
    // the error.
    EXPECT_EQ(FileSubTransferHandler::State_Finished, handler->state());
    EXPECT_EQ(2u, record->subTransfers().size());
    EXPECT_EQ(u32(ProgressState_Error), record->progressState());
    EXPECT_FALSE(record->connectionErrorMessage().empty());
}

} // namespace
} // namespace vq
