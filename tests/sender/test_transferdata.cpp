/*
 * Checks how a TransferData record is saved to its JSON state file and restored from it, along
 * with its rate limits, sub-transfer list and rate samples. Most tests save a record, alter the
 * text with a Python child process, and read it into a second record built from the same
 * manifests, since reading fills in existing sub-transfers and does not create them. A changed
 * flag ties these steps together: changes set it, while writing or a successful read clears it.
 * Writing an unchanged record succeeds but yields no text.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arch/jsonfile.h"
#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "server/net/block.h"
#include "server/sender/transferdata.h"
#include "support/logcapture.h"
#include "tests/sender/transferfixture.h"

namespace vq {
namespace {

using testsender::kDestinationId;
using testsender::kTransferId;
using testsender::Split;

// Runs python statements over the document d (parsed from text) and gives json.dumps(d).
// argv[1..] are the extra arguments.
std::string edited(const std::string& text, const std::string& statements,
                   const std::vector<std::string>& args = {}) {
    // The document goes in through standard input and only the statements are part of the script.
    // Python keeps the key order when it loads and dumps, so an edit leaves the rest of the
    // document in its saved order.
    std::vector<std::string> argv = {QV_PYTHON, "-c",
                                     "import json, sys\nd = json.load(sys.stdin)\n" + statements +
                                         "\nsys.stdout.write(json.dumps(d))\n"};
    // With -c, Python puts "-c" itself in sys.argv[0], so the first extra argument arrives as
    // sys.argv[1]. Passing values this way avoids quoting them inside the script.
    argv.insert(argv.end(), args.begin(), args.end());
    const qvtest::RunResult run = qvtest::runProgram(argv, text);
    EXPECT_EQ(0, run.exitCode) << run.out;
    return run.out;
}

// Gives Python's str() of the expression, so the expected texts use Python notation: single
// quotes, and True or False with a capital. Lists and dictionaries print in document order, which
// is what lets a test check the order of keys.
std::string python(const std::string& text, const std::string& expression) {
    const qvtest::RunResult run = qvtest::runProgram(
        {QV_PYTHON, "-c",
         "import json, sys\nd = json.load(sys.stdin)\nsys.stdout.write(str(" + expression +
             "))\n"},
        text);
    EXPECT_EQ(0, run.exitCode) << run.out;
    return run.out;
}

// Every sealed value (random nonce and salt) replaced by "<sealed>".
std::string withSealedMarked(const std::string& text) {
    // The patterns expect one space after the colon, as the writer puts it. An empty value does
    // not match and so stays in the comparison.
    static const std::regex sealed(
        "\"(readManifest|writeManifest|token|session|transferUserName)\": \"[^\"]+\"");
    // A manifest can also be stored as an array of strings, which the first pattern cannot match
    // because no quote follows the colon.
    static const std::regex slices("\"(readManifest|writeManifest)\": \\[[^\\]]*\\]");
    return std::regex_replace(std::regex_replace(text, sealed, "\"$1\": \"<sealed>\""), slices,
                              "\"$1\": \"<sealed>\"");
}

// Produces the stored form of a block range list through the production writer, so that tests can
// place flushed blocks into a document without knowing its encoding. Both ends of a range are
// included: {0, 1} is two blocks.
std::string flushedJson(const std::vector<BlockRange>& ranges) {
    BlockRangeList list;
    for (const BlockRange& r : ranges)
        addBlockRange(list, r.startBlock, r.endBlock);
    w4::json::Writer w;
    EXPECT_TRUE(writeBlockRanges(list, w));
    return std::string(w.getString(), w.getSize());
}

class TransferDataTest : public testsender::TransferFixture {
protected:
    void SetUp() override {
        TransferFixture::SetUp();
        // Set 0 is filled by the first 512 bytes of a. Set 1 holds the remaining 188 bytes of a
        // and all 300 bytes of b, so it lists two files where set 0 lists one.
        split = makeSources({{"a", 700, 0}, {"b", 300, 1}}, 512);
        ASSERT_EQ(2u, split.sets.size());
    }

    // A record with a sub-transfer per set, and a file handler when withHandler.
    TransferData::Ptr makeFull(bool withHandler, const TransferRequest& req) {
        // The handler gets no sets of its own because it is never started here. The sub-transfers
        // are added directly below, and the handler only supplies the completion manifest.
        std::unique_ptr<SubTransferHandler> handler;
        if (withHandler)
            handler = std::make_unique<FileSubTransferHandler>(std::vector<ManifestPair>(),
                                                               completionPair(split), 0);
        TransferData::Ptr record = makeRecord(std::move(handler), split.entryCount, req);
        // Added in set order, which matters when reading: stored sub-transfers are matched to
        // these by position and their number must agree.
        for (const ManifestPair& pair : setPairs(split)) {
            const Response added = record->addSubTransfer(pair, SenderTransferFlag_ReadsEnabled);
            EXPECT_TRUE(added.success) << added.message;
        }
        return record;
    }
    TransferData::Ptr makeFull(bool withHandler = true) { return makeFull(withHandler, request()); }

    // Saving clears the changed flag, so a second call without a change in between returns an
    // empty string. Tests that need the text more than once keep it.
    std::string saved(TransferData& record) {
        w4::json::Writer w;
        EXPECT_TRUE(record.writeJson(w, request()));
        // An empty writer means that the record had nothing new to write, which writeJson() still
        // reports as success.
        return w.getSize() ? std::string(w.getString(), w.getSize()) : std::string();
    }

    // The parsed root belongs to the local reader, so readJson() has to take what it needs before
    // this returns.
    [[nodiscard]] bool readInto(TransferData& record, const std::string& text) {
        w4::JsonReader reader(true);
        EXPECT_TRUE(reader.parse(text));
        return record.readJson(reader.root());
    }

    Split split;
};

// Fixes the layout of the state file, including key order. The completion manifest and the
// sub-transfers are written only when the record has them.
TEST_F(TransferDataTest, StateFileKeysInOrderAndOnlyThoseThatApply) {
    const std::string withAll = saved(*makeFull(true));
    EXPECT_EQ("['transferInfo', 'completedTransferCount', 'checkpointFrequencySeconds', "
              "'priority', 'lane', 'sendRateMax', 'minCipher', 'timeout', 'fileCount', "
              "'manifests', 'completionManifest', 'transfers', 'userName', 'userId', "
              "'progressState', 'times', 'connectionErrorMessage']",
              python(withAll, "list(d.keys())"));
    EXPECT_EQ("['state', 'lastErrorMessage', 'fileStream', 'fileErrorList', 'fileIndexList', "
              "'transferFlags', 'minCipher', 'checkpointFrequencySeconds', 'finalizeAcked', "
              "'recvInstanceId']",
              python(withAll, "list(d['transfers'][0].keys())"));
    // A sub-transfer that never ran still writes its full block state. Its empty flushed list is
    // just a size of 0.
    EXPECT_EQ("{'resumeCount': 0, 'packetsSent': 0, 'packetsRecv': 0, 'bytesSent': 0, "
              "'bytesRecv': 0, 'blocksSent': 0, 'blocksRetransmitted': 0, 'blockState': "
              "{'blockCount': 2, 'currBlock': 0, 'blocksFlushed': {'size': 0}}}",
              python(withAll, "d['transfers'][0]['fileStream']"));
    // a is split over both sets (0x2), b is executable.
    EXPECT_EQ("[[2], [2, 1], 2]",
              python(withAll, "[t['fileErrorList'] for t in d['transfers']] + [d['fileCount']]"));

    TransferData::Ptr bare = makeRecord(nullptr, 0, request());
    const std::string text = saved(*bare);
    EXPECT_EQ("(False, False)", python(text, "('completionManifest' in d, 'transfers' in d)"));
    // "transfers" is required, so a transfer without sub-transfers does not come back.
    qvtest::LogCapture log;
    EXPECT_FALSE(readInto(*makeRecord(nullptr, 0, request()), text));
    EXPECT_TRUE(log.contains("Required key not found: transfers")) << log.text();
}

// A restart loses the sessions but not the data the receiver has already written. The document is
// edited to look like one saved after a checkpoint, and the restored sub-transfer must count those
// blocks as done and ask for the same receiver.
TEST_F(TransferDataTest, ASendingTransferComesBackPendingWithItsFlushedBlocksAcknowledged) {
    TransferData::Ptr record = makeFull();
    record->setProgressState(ProgressState_Sending);
    // The record is sending, yet the file already says 0, the value that reads back as pending.
    std::string text = saved(*record);
    EXPECT_EQ("0 ['init', 'init']",
              python(text, "str(d['progressState']) + ' ' + str([t['state'] for t in d['transfers']])"));

    // The first set had blocks 0 and 1 flushed by a checkpoint of receiver 77.
    text = edited(text,
                  "fs = d['transfers'][0]['fileStream']\n"
                  "fs['blockState']['blocksFlushed'] = json.loads(sys.argv[1])\n"
                  "fs['blockState']['currBlock'] = 2\n"
                  "fs['blocksSent'] = 5\n"
                  "fs['bytesSent'] = 1300\n"
                  "d['transfers'][0]['recvInstanceId'] = 77\n"
                  "d['transfers'][1]['recvInstanceId'] = 78",
                  {flushedJson({{0, 1}})});

    // Built from the same split, so it has the same two sub-transfers to read into.
    TransferData::Ptr restored = makeFull();
    ASSERT_TRUE(readInto(*restored, text));
    EXPECT_FALSE(restored->changed());
    EXPECT_EQ(u32(ProgressState_Pending), restored->progressState());
    const SenderTransfer& first = *restored->subTransfers()[0];
    EXPECT_EQ(SenderTransfer::State_Init, first.state());
    const SenderTransfer::BlockState& blocks = first.fileStreamData().blockState;
    // The flushed list is the only block list in the file. The acknowledged list and its count are
    // derived from it, so range 0 to 1 gives a count of 2.
    EXPECT_EQ((std::vector<BlockRange>{{0, 1}}), blocks.flushed.ranges());
    EXPECT_EQ(blocks.flushed.ranges(), blocks.acknowledged.ranges());
    EXPECT_EQ(2u, blocks.acknowledgedCount);
    EXPECT_EQ(2u, blocks.mCurrBlock);
    EXPECT_EQ(2u, blocks.blockCount);
    EXPECT_EQ(5u, first.fileStreamData().blocksSent);
    EXPECT_EQ(1300u, first.fileStreamData().bytesSent);

    // The receiver that holds the flushed blocks is known again, so the scheduling restart
    // resumes with it instead of sending the plain write manifest.
    EXPECT_EQ(1u, first.receiverIdState());
    EXPECT_EQ(77u, first.receiverInstanceId());
    // State 1 means a receiver id is known from the file. restart() moves it to 2, and the write
    // manifest is then sent in the form that resumes with that receiver.
    restored->subTransfers()[0]->restart();
    EXPECT_EQ(2u, first.receiverIdState());
    // Nothing flushed: nothing to resume, the plain manifest goes.
    EXPECT_EQ(0u, restored->subTransfers()[1]->receiverIdState());
}

// A limit below 24 is raised to 24, zero included. A negative limit becomes -1, and so does a
// value that is not a number, which would slip through a plain comparison with the minimum.
TEST_F(TransferDataTest, SendRatesAreNormalised) {
    struct Case {
        double requested;
        double stored;
    };
    const Case cases[] = {{10, 24}, {-5, -1}, {80, 80}, {0, 24}, {24, 24}, {1000.5, 1000.5},
                          {std::numeric_limits<double>::quiet_NaN(), -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        TransferRequest req = request();
        req.transferConfiguration.sendRateMax = c.requested;
        // The limit is adjusted when the record is built, so the getter and the state file must
        // both show the stored value and not the requested one.
        TransferData::Ptr record = makeRecord(nullptr, 0, req);
        EXPECT_NEAR(c.stored, record->sendRateMax(), 1e-3);
        w4::json::Writer w;
        ASSERT_TRUE(record->writeJson(w, req));
        EXPECT_NEAR(c.stored, std::stod(python(w.getString(), "d['sendRateMax']")), 1e-3);
    }
}

// Anything that is lost or altered in reading shows up as a difference between the two texts. The
// values set here are unusual ones, so that a field left at its default cannot pass unnoticed.
TEST_F(TransferDataTest, WriteReadWriteGivesTheSameText) {
    TransferRequest req = request();
    req.userData = {{"k", "v"}};
    req.timeout = 5000000;
    TransferData::Ptr record = makeFull(true, req);
    record->setCompletedTransferCount(1);
    record->setProgressState(ProgressState_Error);
    record->setErrorMessage("Connection lost.");
    record->setLane("high");
    record->setPriority(7);
    record->setSendRateMax(800);
    record->times() = TransferTimes{1700000000000000, 11, 12, 13, 14, 15};
    w4::json::Writer first;
    ASSERT_TRUE(record->writeJson(first, req));

    // Made from the plain request and without the setters, so the lane, priority and times checked
    // below can only come from the text.
    TransferData::Ptr restored = makeFull(true, request());
    ASSERT_TRUE(readInto(*restored, first.getString()));
    EXPECT_EQ("high", restored->lane());
    EXPECT_EQ(7u, restored->priority());
    EXPECT_EQ(TransferTimes({1700000000000000, 11, 12, 13, 14, 15}), restored->times());
    // Reading leaves the record unchanged, and without this the second write would produce no text
    // to compare.
    restored->markChanged();
    w4::json::Writer second;
    ASSERT_TRUE(restored->writeJson(second, req));
    // Sealing the same value twice gives different text, so the sealed values are masked before
    // comparing.
    EXPECT_EQ(withSealedMarked(first.getString()), withSealedMarked(second.getString()));
}

// Each case makes one edit to a good document. Missing required keys, wrong types, foreign ids and
// counts that do not fit make the read fail, while the optional keys may be absent.
TEST_F(TransferDataTest, TheReaderRefusesWhatDoesNotBelongOrDoesNotConvert) {
    TransferData::Ptr record = makeFull();
    // A count of 1 out of 2 sub-transfers is valid, so the case that stores 3 fails for its value
    // alone.
    record->setCompletedTransferCount(1);
    const std::string text = saved(*record);
    struct Case {
        const char* edit;
        const char* line;  // an ERROR line holding it; "" for none
        bool ok;
    };
    // Two cases are tolerated although the value is wrong: a word as progressState is logged and
    // accepted, and times that are no object are passed over silently. The state of a sub-transfer
    // is stricter about numbers, since true and the out-of-range 12 are both refused.
    const Case cases[] = {
        {"del d['transfers']", "Required key not found: transfers", false},
        {"del d['completedTransferCount']", "Required key not found: completedTransferCount", false},
        {"del d['progressState']", "Required key not found: progressState", false},
        {"del d['checkpointFrequencySeconds']", "Required key not found: checkpointFrequencySeconds", false},
        {"del d['priority']", "Required key not found: priority", false},
        {"del d['lane']", "Required key not found: lane", false},
        {"del d['sendRateMax']", "Required key not found: sendRateMax", false},
        {"del d['transferInfo']", "Required key not found: transferInfo", false},
        {"d['transferInfo']['destinationId'] = '00000000000000013000000000000003'",
         "destinationId mismatch", false},
        {"d['transferInfo']['transferId'] = '0123456789abcdef20000000000000a8'",
         "transferId mismatch", false},
        {"d['transfers'].append(d['transfers'][0])", "transfers size mismatch", false},
        {"d['transfers'] = {}", "transfers size mismatch", false},
        {"d['completedTransferCount'] = 3", "completed transfer count mismatch", false},
        {"d['progressState'] = 'sending'", "Cannot store string value into an enum type", true},
        {"d['progressState'] = 1.5", "Cannot store non-int value into an enum type.", false},
        {"d['progressState'] = -1", "Cannot store non-int value into an enum type.", false},
        {"d['lane'] = 5", "Failed to parse key: \"lane\"", false},
        {"d['priority'] = -1", "value out of range", false},
        {"d['sendRateMax'] = 'fast'", "Failed to parse key: \"sendRateMax\"", false},
        {"d['minCipher'] = 'x'", "Failed to parse key: \"minCipher\"", false},
        {"d['times'] = 5", "", true},
        {"del d['minCipher'], d['timeout'], d['fileCount'], d['times'], d['connectionErrorMessage']",
         "", true},
        {"d['transfers'][1]['state'] = True", "Cannot store non-int value into an enum type.", false},
        {"d['transfers'][1]['state'] = 12", "Cannot store non-int value into an enum type.", false},
        {"del d['transfers'][1]['state']", "Required key not found: state", false},
        {"del d['transfers'][1]['lastErrorMessage']", "Required key not found: lastErrorMessage", false},
        {"del d['transfers'][1]['fileStream']", "Required key not found: fileStream", false},
        {"d['transfers'][1]['fileStream'] = 'x'", "not a mapping", false},
        {"d['transfers'][1]['fileStream']['blockState'] = []", "not a mapping", false},
        {"del d['transfers'][1]['fileStream']['blockState']['currBlock']",
         "Required key not found: currBlock", false},
        {"del d['transfers'][1]['fileStream']['blockState']['blockCount']",
         "Required key not found: blockCount", false},
        {"del d['transfers'][1]['fileStream']['blockState']['blocksFlushed']",
         "Required key not found: blocksFlushed", false},
        {"d['transfers'][1]['fileStream']['blockState']['blocksFlushed'] = {'size': 2}",
         "Could not deserialize block range list.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edit);
        const std::string changed = edited(text, c.edit);
        // A failed read may leave the record partly filled, so each case gets a new one.
        TransferData::Ptr fresh = makeFull();
        qvtest::LogCapture log;
        EXPECT_EQ(c.ok, readInto(*fresh, changed));
        // An empty expected line demands that nothing is logged at any level, not merely that no
        // error is.
        if (*c.line)
            EXPECT_TRUE(log.contains(c.line)) << log.text();
        else
            EXPECT_TRUE(log.texts().empty()) << log.text();
        // A new record starts out changed because sub-transfers were added to it. Only a read that
        // succeeds clears the flag, so after a refused document the record would still be written.
        EXPECT_EQ(!c.ok, fresh->changed());
    }
}

// The state may be stored as a word or as a number, and both forms must lead to the same result.
// Numbers 0, 3 and 7 restart from the beginning, 8 is complete and 9 is an error.
TEST_F(TransferDataTest, RestoredSubTransferStates) {
    const std::string text = saved(*makeFull());
    struct Case {
        const char* state;  // JSON
        SenderTransfer::State restored;
    };
    // A restored sub-transfer has no session: anything short of complete starts over.
    const Case cases[] = {{"'init'", SenderTransfer::State_Init},
                          {"'sending'", SenderTransfer::State_Init},
                          {"'complete'", SenderTransfer::State_Complete},
                          {"'error'", SenderTransfer::State_Error},
                          {"0", SenderTransfer::State_Init},
                          {"3", SenderTransfer::State_Init},
                          {"7", SenderTransfer::State_Init},
                          {"8", SenderTransfer::State_Complete},
                          {"9", SenderTransfer::State_Error}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        // The message is set in every case, because it is restored even when the state itself
        // falls back to State_Init.
        const std::string changed =
            edited(text, std::string("d['transfers'][0]['state'] = ") + c.state +
                             "\nd['transfers'][0]['lastErrorMessage'] = 'gone'");
        TransferData::Ptr fresh = makeFull();
        ASSERT_TRUE(readInto(*fresh, changed));
        EXPECT_EQ(c.restored, fresh->subTransfers()[0]->state());
        EXPECT_EQ("gone", fresh->subTransfers()[0]->lastErrorMessage());
    }
}

// Saving can be attempted repeatedly at no cost, because text is produced only after a real
// change. Setting a field to the value it already has does not count as one.
TEST_F(TransferDataTest, WritingIsSkippedUntilSomethingChanges) {
    TransferData::Ptr record = makeFull();
    ASSERT_FALSE(saved(*record).empty());
    EXPECT_FALSE(record->changed());
    EXPECT_TRUE(saved(*record).empty());

    record->setErrorMessage("");  // the same text: no change
    EXPECT_TRUE(saved(*record).empty());
    record->setErrorMessage("Destination unreachable.");
    const std::string text = saved(*record);
    EXPECT_EQ("Destination unreachable.", python(text, "d['connectionErrorMessage']"));

    // A request of another transfer or destination writes nothing and keeps the flag.
    record->markChanged();
    for (int which = 0; which < 2; ++which) {
        // Flipping the lowest bit of the last character gives an id of the same length that is
        // certain to differ. The first round alters the transfer id, the second the destination
        // id.
        TransferRequest other = request();
        (which ? other.destinationId : other.transferId).back() ^= 1;
        w4::json::Writer w;
        EXPECT_FALSE(record->writeJson(w, other));
        EXPECT_EQ(0u, w.getSize());
        EXPECT_TRUE(record->changed());
    }

    // The record now matches the file it was read from, so there is nothing to write back.
    TransferData::Ptr restored = makeFull();
    ASSERT_TRUE(readInto(*restored, text));
    EXPECT_TRUE(saved(*restored).empty());
}

// The flag is cleared when the text is produced, before anyone knows whether it reached the disk.
// After a failed file write the caller therefore has to call markChanged(), or the state would not
// be saved until the next change.
TEST_F(TransferDataTest, AFailedSaveIsWrittenAgainAfterMarkChanged) {
    TransferData::Ptr record = makeFull();
    {
        w4::json::Writer w;
        ASSERT_TRUE(record->writeJson(w, request()));
        ASSERT_NE(0u, w.getSize());
        qvtest::LogCapture quiet;
        // The directory does not exist, so the write fails after the text was already taken from
        // the record.
        EXPECT_NE(u32(JsonFileResult_Success), writeJsonFile(root + "/missing/t.json", w));
    }
    EXPECT_FALSE(record->changed());
    record->markChanged();

    w4::json::Writer again;
    ASSERT_TRUE(record->writeJson(again, request()));
    ASSERT_NE(0u, again.getSize());
    ASSERT_EQ(u32(JsonFileResult_Success), writeJsonFile(root + "/t.json", again));
    w4::JsonReader reader(true);
    // Reads the file back into a new record, which shows that the second attempt wrote a complete
    // document and not just some text.
    ASSERT_EQ(u32(JsonFileResult_Success), readJsonFile(root + "/t.json", reader));
    EXPECT_TRUE(makeFull()->readJson(reader.root()));
}

// The owner's token session is needed to recognise the user after a restart, so it is in the state
// file, but encrypted with the at-rest keys. The user name and id stay readable.
TEST_F(TransferDataTest, TheOwnersTokenSessionIsSealed) {
    SharedTokenSessionId session{"ABCDEFG.HIJK.LMNOPQR", "f00dfeedcafe0123456789"};
    w4::WinSID sid;
    ASSERT_TRUE(sid.fromString("S-1-22-1-1001"));
    User::Ptr tokenUser = User::makeTokenUser("alice", sid, session, RootPath(), 0);
    // Built directly because the owner must be this token user. The record has no handler and no
    // sub-transfers, so readJson() would refuse its text, but the session can be read without it.
    TransferData::Ptr record(new TransferData(nullptr, kDestinationId, nullptr, request(),
                                              nullptr, 0, 2, tokenUser));
    const std::string text = saved(*record);
    EXPECT_EQ(std::string::npos, text.find(session.token)) << text;
    EXPECT_EQ(std::string::npos, text.find(session.session)) << text;
    EXPECT_EQ("alice S-1-22-1-1001", python(text, "d['userName'] + ' ' + d['userId']"));

    w4::JsonReader reader(true);
    ASSERT_TRUE(reader.parse(text));
    std::optional<SharedTokenSessionId> read;
    // Works on the parsed document alone, so the owner can be found before a record exists.
    ASSERT_TRUE(TransferData::readStoredTokenSession(reader.root(), &read));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(session, *read);

    // Other keys: the session does not open, and the transfer is not given to anyone.
    testsender::setAtRestKeys(99);
    qvtest::LogCapture log;
    // read still holds the session from the successful call above. A failure must empty it, or the
    // caller would go on with an old session.
    EXPECT_FALSE(TransferData::readStoredTokenSession(reader.root(), &read));
    EXPECT_FALSE(read.has_value());

    // A user who is no token user has none.
    testsender::setAtRestKeys(23);
    w4::JsonReader plain(true);
    ASSERT_TRUE(plain.parse(saved(*makeFull())));
    // Having no session is a success with an empty result, which keeps it apart from a session
    // that cannot be opened.
    EXPECT_TRUE(TransferData::readStoredTokenSession(plain.root(), &read));
    EXPECT_FALSE(read.has_value());
}

TEST_F(TransferDataTest, ASubTransferThatCannotBeBuiltIsNotKept) {
    // The record is saved once first, since a new record is already changed and the check after
    // the failed add would prove nothing.
    TransferData::Ptr record = makeRecord(nullptr, 2, request());
    (void)saved(*record);
    const Response added = record->addSubTransfer({"{\"x\": 1}", setPairs(split)[0].write}, 1);
    EXPECT_FALSE(added.success);
    EXPECT_EQ(u32(ErrorType_OperationFailed), added.code);
    EXPECT_FALSE(added.message.empty());
    EXPECT_TRUE(record->subTransfers().empty());
    // A refused manifest leaves no trace on the record, so it causes no needless save. The good
    // one below does set the flag.
    EXPECT_FALSE(record->changed());

    ASSERT_TRUE(record->addSubTransfer(setPairs(split)[1], 1).success);
    EXPECT_EQ(1u, record->subTransfers().size());
    EXPECT_TRUE(record->changed());
}

// Samples are kept in order of start time and do not overlap. A sample with the start of the
// newest one can only lengthen it, a later start inside the newest one shortens that one, and
// beyond the window size the oldest are dropped.
TEST_F(TransferDataTest, RateSamplesExtendCutBackAndRing) {
    TransferData::Ptr record = makeRecord(nullptr, 0, request());
    EXPECT_EQ(nullptr, record->newestRateSample());
    record->addRateSample(100, 110);
    // A mark in the counters shows below that extending a sample keeps what was already counted in
    // it.
    record->newestRateSample()->counters[0] = 7;
    record->addRateSample(100, 120);  // same start: extended
    record->addRateSample(100, 115);  // never shortened this way
    ASSERT_EQ(1u, record->rateSamples().size());
    EXPECT_EQ(120u, record->rateSamples().back().endTime);
    EXPECT_EQ(7u, record->rateSamples().back().counters[0]);

    // The newest sample covers 100 to 120, so it now ends at 112, where the new one begins. The
    // time from 112 to 120 is thus counted in one sample only.
    record->addRateSample(112, 130);  // overlaps: the newest is cut back to 112
    ASSERT_EQ(2u, record->rateSamples().size());
    EXPECT_EQ(112u, record->rateSamples()[0].endTime);
    EXPECT_EQ(112u, record->rateSamples()[1].startTime);
    EXPECT_EQ(130u, record->rateSamples()[1].endTime);
    // The new sample starts from zero; the 7 counted before stays with the older one.
    EXPECT_EQ(0u, record->rateSamples()[1].counters[0]);

    // Each sample starts exactly where the one before ends, so none is extended or cut and all 300
    // are added as separate samples.
    for (u64 t = 0; t < 300; ++t)
        record->addRateSample(1000 + t * 10, 1000 + t * 10 + 10);
    ASSERT_EQ(TransferData::RATE_WINDOW_SAMPLES, record->rateSamples().size());
    // The oldest sample left is the one with t = 95, starting at 1950. The window therefore holds
    // 205 samples, t = 95 to 299, and the two from the start of the test are gone as well.
    EXPECT_EQ(1000u + 95 * 10, record->rateSamples().front().startTime);
}

} // namespace
} // namespace vq
