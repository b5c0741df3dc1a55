// The destinations file and the transfer state files across a stop and a new manager's start:
// what comes back, what is queued again, what a failed write or a bad file costs.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "arch/jsonfile.h"
#include "arch/jsonreader.h"
#include "managerfixture.h"
#include "support/logcapture.h"
#include "support/statedamage.h"

namespace vq::managertest {
namespace {

// Leading text of the error line that sums up a restore with failures. The tests match just this
// part, because the reason that follows depends on which file is named.
constexpr const char* kRestoreFailed = "One or more transfers could not be restored: ";

// The names are sorted because a directory is walked in no particular order, and the tests compare
// whole lists or pick entries by index. A name that is the beginning of another sorts first, so
// "destinations.json" comes before "destinations.json.damaged-...". Errors go into `ec`, not into
// an exception: a missing directory gives an empty list.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> out;
    boost::system::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The mode is set with chmod after the write, so it is exact whatever the umask. The default
// leaves the file to its owner alone; a test passes 0644 to get a file that the restore refuses
// for its mode.
void writePrivate(const std::string& path, const std::string& text, mode_t mode = 0600) {
    qvtest::writeFile(path, text);
    ASSERT_EQ(0, ::chmod(path.c_str(), mode));
}

// State under the test's directory outlives the manager here: a test stops one manager, may alter
// or add files while none runs, and starts another over the same directory.
class PersistenceTest : public ManagerTest {
protected:
    // Two transfers to the silent peer, saved by a stop: their ids.
    void saveTwoSuspendedTransfers(std::vector<std::string>* ids) {
        // The ASSERTs in this helper and in the next one return from the helper, not from the
        // test, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
        startManager();
        const std::string dead = createDestination(silent.address());
        for (u64 i = 0; i < 2; ++i) {
            // The id is worked out before the creation because the tree's manifests are built with
            // it. The loop creates in counter order, 0 and then 1, to match the ids the manager
            // gives.
            ids->push_back(formatObjectId(ObjectType_Transfer, kServerId, i));
            const Tree t = makeTree("t" + std::to_string(i), {100}, ids->back());
            TransferRequest r = requestFor(t, dead);
            ASSERT_TRUE(create(t, r).success);
        }
        stopManager();
    }

    // After a start with one of them damaged: only `id` came back, and only its manifest is
    // referenced.
    void expectOnlyRestored(const std::string& id) {
        // The count of references is part of the check: a damaged file must not leave its manifest
        // referenced. `references` is the fixture's and carries over between starts, so a test
        // that starts several managers clears it first.
        const auto transfers = manager->getTransfers(user, {});
        ASSERT_TRUE(transfers.success);
        ASSERT_EQ(1u, transfers.value.size());
        EXPECT_EQ(id, transfers.value[0].request.transferId);
        EXPECT_EQ(1u, references.size());
    }

    // The first destination's transfers suspend and fail without ever reaching a receiver.
    SilentPeer silent;
};

// Four transfers are brought to four different ends before the stop: complete, still sending,
// failed and deleted. The files are then checked as written, and after the second start the same
// facts are checked through the manager.
TEST_F(PersistenceTest, DestinationsAndTransfersComeBackAfterAStopAndStart) {
    startManager();
    const std::string live = createDestination(receiver->localAddress());
    const std::string dead = createDestination(silent.address());
    // Two lanes, so that they can't be mistaken for the four that the other destination is saved
    // with.
    const std::vector<PriorityLane> lanes = {{"normal", 0.6f}, {"bulk", 0.4f}};
    AsyncResponse<SenderDestination::Lanes> set = manager->setPriorityLanes(user, dead, lanes);
    ASSERT_TRUE(set.success) << set.message;
    // Success of the call doesn't mean that the lanes are set yet; the request finishes later.
    // Waiting here makes sure that the stop saves the new lanes.
    ASSERT_TRUE(qvtest::eventuallyWithinMs([&] { return set.requestData->isFinished(); }, kWaitMs));

    const std::vector<std::string> ids = {formatObjectId(ObjectType_Transfer, kServerId, 0),
                                          formatObjectId(ObjectType_Transfer, kServerId, 1),
                                          formatObjectId(ObjectType_Transfer, kServerId, 2),
                                          formatObjectId(ObjectType_Transfer, kServerId, 3)};
    const Tree done = makeTree("done", {5000}, ids[0]);
    const Tree slow = makeTree("slow", {40000, 3}, ids[1]);
    const Tree failed = makeTree("failed", {100}, ids[2]);
    const Tree gone = makeTree("gone", {100}, ids[3]);
    TransferRequest r0 = requestFor(done, live);
    ASSERT_TRUE(create(done, r0).success);
    ASSERT_TRUE(completes(ids[0]));
    // 3000 bytes per second: still sending at the stop.
    TransferRequest r1 = requestFor(slow, live);
    // 24.0 against 3000 bytes per second makes the unit 1000 bits per second: 24.0 * 1000 / 8 =
    // 3000. The 40003 bytes of this tree would take about 13 seconds.
    r1.transferConfiguration.sendRateMax = 24.0;
    ASSERT_TRUE(create(slow, r1).success);
    TransferRequest r2 = requestFor(failed, dead);
    ASSERT_TRUE(create(failed, r2).success);
    // The peer of this destination doesn't answer, so the cancel that the failure causes can't be
    // delivered. It has to stay pending, go into the destinations file and come back from it, as
    // checked below.
    AsyncResponse<std::string> fail = manager->failTransfer(user, ids[2], "stopped by the test");
    ASSERT_TRUE(fail.success) << fail.message;
    ASSERT_TRUE(qvtest::eventuallyWithinMs(
        [&] { return status(ids[2]).progressState == ProgressState_Error; }, kWaitMs));
    TransferRequest r3 = requestFor(gone, dead);
    ASSERT_TRUE(create(gone, r3).success);

    // Saved once while the transfer still exists, so that its file is known to have been there;
    // otherwise its absence after the deletion would prove nothing.
    ASSERT_TRUE(manager->saveTransfers());
    ASSERT_TRUE(fs::exists(transfersDir() + "/" + ids[3] + ".json"));
    // The suspension is waited for, so that the deletion meets a transfer already at rest.
    AsyncResponse<std::string> suspended = manager->suspendTransfer(user, ids[3]);
    ASSERT_TRUE(suspended.success) << suspended.message;
    ASSERT_TRUE(qvtest::eventuallyWithinMs([&] { return suspended.requestData->isFinished(); }, kWaitMs));
    ASSERT_TRUE(manager->deleteTransfer(user, ids[3]).success);
    ASSERT_TRUE(manager->saveTransfers());
    EXPECT_FALSE(fs::exists(transfersDir() + "/" + ids[3] + ".json"));
    stopManager();

    // The file as written.
    w4::JsonReader reader(true);
    // Read from disk between the two managers, so that a mistake in writing can be told from one
    // in reading back. The entries stand in the order in which the destinations were created.
    ASSERT_EQ(0u, readJsonFile(destinationsFile(), reader));
    const w4::JsonNode& root = reader.root();
    ASSERT_TRUE(root.isSequence());
    ASSERT_EQ(2u, root.items().size());
    const w4::JsonNode& liveEntry = *root.items()[0];
    const w4::JsonNode& deadEntry = *root.items()[1];
    EXPECT_EQ(live, liveEntry["destination"]["destinationId"].string());
    std::vector<std::string> laneNames;
    for (const auto& [name, node] : liveEntry["lanes"].keys())
        laneNames.push_back(name);
    EXPECT_EQ(4u, laneNames.size());
    // The weights are floats written as doubles: 0.7f widens to 0.699999988079071 and 0.05f to
    // 0.05000000074505806, while 0.25 is exact. Comparing exactly also shows that no digits are
    // lost in the text.
    EXPECT_EQ(0.699999988079071, liveEntry["lanes"]["high"].doubleValue());
    EXPECT_EQ(0.25, liveEntry["lanes"]["normal"].doubleValue());
    EXPECT_EQ(0.05000000074505806, liveEntry["lanes"]["low"].doubleValue());
    // The file holds the rate in units of 1000 bits per second, the manager's state in bytes per
    // second. One byte per second is 0.008, so the unlimited rate of -1 is written as -0.008;
    // after the restart it is expected as -1.0f again.
    EXPECT_EQ(-0.008, liveEntry["sendRateMax"].doubleValue());
    ASSERT_NE(nullptr, deadEntry.find("pendingCancels"));
    ASSERT_EQ(1u, deadEntry["pendingCancels"].items().size());
    EXPECT_EQ(ids[2], deadEntry["pendingCancels"][0].string());
    // Three files for four transfers: the deleted one must not have been written again by the
    // stop.
    EXPECT_EQ(std::vector<std::string>({ids[0] + ".json", ids[1] + ".json", ids[2] + ".json"}),
              filesIn(transfersDir()));

    startManager();
    const Outcome<std::vector<DestinationManager::DestinationState>> back =
        manager->getDestinations(user, {});
    ASSERT_TRUE(back.success);
    ASSERT_EQ(2u, back.value.size());
    EXPECT_EQ(live, back.value[0].info.destinationId);
    EXPECT_EQ(dead, back.value[1].info.destinationId);
    ASSERT_TRUE(back.value[1].destination.lanes);
    // Right after the start the destination may not show its saved lanes yet, so this polls until
    // there are two of them before looking at names and weights.
    ASSERT_TRUE(qvtest::eventuallyWithinMs(
        [&] {
            const auto d = manager->getDestination(user, dead);
            return d.success && d.value.destination.lanes && d.value.destination.lanes->size() == 2;
        },
        kWaitMs));
    const auto deadBack = manager->getDestination(user, dead);
    // "bulk" would come first by alphabet. Finding "normal" at index 0 shows that the order of the
    // lanes survives, although the file keeps them as keys of a mapping.
    EXPECT_EQ("normal", (*deadBack.value.destination.lanes)[0].name);
    EXPECT_EQ(0.6f, (*deadBack.value.destination.lanes)[0].weight);
    EXPECT_EQ(-1.0f, deadBack.value.destination.sendRateMax);
    ASSERT_TRUE(deadBack.value.destination.pendingCancels);
    ASSERT_EQ(1u, deadBack.value.destination.pendingCancels->size());
    EXPECT_EQ(ids[2], deadBack.value.destination.pendingCancels->begin()->transferId);

    const Outcome<std::vector<TransferOutput>> transfers = manager->getTransfers(user, {});
    ASSERT_TRUE(transfers.success);
    ASSERT_EQ(3u, transfers.value.size());
    // Complete and failed transfers hold their manifest references after a restart too, not just
    // the one that is queued again.
    EXPECT_EQ(3u, references.size());
    // Finished ones stay where they were; the unfinished one is queued again.
    EXPECT_EQ(ProgressState_Complete, status(ids[0]).progressState);
    EXPECT_EQ(u32(ScheduleState_Suspended), status(ids[0]).scheduleState);
    EXPECT_EQ(ProgressState_Error, status(ids[2]).progressState);
    EXPECT_EQ(u32(ScheduleState_Suspended), status(ids[2]).scheduleState);
    EXPECT_FALSE(status(ids[2]).errorMessage.empty());
    EXPECT_NE(u32(ScheduleState_Suspended), status(ids[1]).scheduleState);
    // Lifts the limit of 3000 bytes per second that the transfer was created with, so that
    // completing it doesn't depend on the slow rate.
    AsyncResponse<float> unlimited = manager->setTransferSendRateMax(user, ids[1], -1.0);
    ASSERT_TRUE(unlimited.success) << unlimited.message;
    ASSERT_TRUE(completes(ids[1]));
    expectSameTree(slow);
}

// A change whose write failed must still count as unsaved. The second save comes with no change in
// between, so the file can appear only if the manager remembered the failure.
TEST_F(PersistenceTest, AStateFileThatFailedToWriteIsWrittenAtTheNextSave) {
    qvtest::LogCapture log(w4::LogLevel_Error, qvtest::LogCapture::Add);
    startManager();
    const std::string dead = createDestination(silent.address());
    const std::string id = formatObjectId(ObjectType_Transfer, kServerId, 0);
    const Tree t = makeTree("t", {100}, id);
    TransferRequest r = requestFor(t, dead);
    ASSERT_TRUE(create(t, r).success);
    const std::string file = transfersDir() + "/" + id + ".json";
    // Failed, the transfer changes no more on its own: only the retry can write it again.
    AsyncResponse<std::string> failed = manager->failTransfer(user, id, "held");
    ASSERT_TRUE(failed.success) << failed.message;
    ASSERT_TRUE(qvtest::eventuallyWithinMs(
        [&] { return status(id).progressState == ProgressState_Error; }, kWaitMs));
    ASSERT_TRUE(manager->saveTransfers());
    // With the file removed, its existence later can come only from a new write. The user data
    // update after it gives the next save a change to write.
    ASSERT_TRUE(fs::remove(file));
    ASSERT_TRUE(manager->updateTransferUserData(user, id, "k", "v").success);

    // The injected failure stays on until it is set back to 0. The save in between is checked with
    // EXPECT, not ASSERT, so that a failed check can't return before the reset.
    setJsonFileSyncFailureForTest(EIO);
    EXPECT_FALSE(manager->saveTransfers());
    setJsonFileSyncFailureForTest(0);
    EXPECT_FALSE(fs::exists(file));
    // Exactly one summary line, from the failed save; the missing file shows that nothing
    // half-written was left under the final name.
    EXPECT_EQ(1, log.count("One or more transfers could not be serialized: "));
    ASSERT_TRUE(manager->saveTransfers());
    EXPECT_TRUE(fs::exists(file));
}

// When one destination can't be read out, the save must fail as a whole. Writing the rest would
// drop that destination from the file, and the next start would not know it.
TEST_F(PersistenceTest, ADestinationWithoutASnapshotKeepsThePreviousFile) {
    startManager();
    const std::string dead = createDestination(silent.address());
    ASSERT_TRUE(manager->saveDestinations());
    const std::string before = qvtest::readFile(destinationsFile());
    // Gives the next save something new to carry, so that an unchanged file means that nothing was
    // written.
    ASSERT_TRUE(manager->updateDestinationUserData(user, dead, "k", "v").success);

    const auto state = manager->getDestination(user, dead);
    std::shared_ptr<Sender> sender = manager->senderForTest(state.value.connection.connectionId);
    ASSERT_TRUE(sender);
    // Out of step with the manager: the Sender no longer knows the destination.
    ASSERT_TRUE(sender->removeDestination(dead).success);
    // The removal takes effect some time after the call. The save is tried only once the Sender
    // really fails to give a snapshot, which is the case under test.
    ASSERT_TRUE(qvtest::eventuallyWithinMs(
        [&] {
            SenderDestination::Snapshot s;
            return !sender->getDestinationSnapshot(dead, &s).success;
        },
        kWaitMs));
    EXPECT_FALSE(manager->saveDestinations());
    EXPECT_EQ(before, qvtest::readFile(destinationsFile()));
}

// Entries of a destinations file that name no destination that could be registered.
TEST_F(PersistenceTest, ABadDestinationsEntryIsSkippedAndTheFileKeptAside) {
    // Both destinations are real, so the good entries in the files built below are ones that the
    // manager wrote itself.
    startManager();
    const std::string first = createDestination(receiver->localAddress());
    const std::string second = createDestination(silent.address());
    stopManager();
    w4::JsonReader saved(false);
    ASSERT_TRUE(saved.parse(qvtest::readFile(destinationsFile())));
    ASSERT_EQ(2u, saved.root().items().size());

    struct Row {
        const char* name;
        const char* entry;
    };
    // Each entry is valid JSON and fails at another point: the key is absent, its value isn't a
    // mapping, or the mapping holds a port that is not a number.
    const Row rows[] = {
        {"no destination", R"({"lanes": {}, "sendRateMax": 1.0})"},
        {"not a mapping", R"({"destination": 5, "sendRateMax": 1.0})"},
        {"reader throws", R"({"destination": {"destinationAddress": "x", "senderPort": "y"}})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        w4::json::Writer w;
        // The bad entry goes between the two good ones. Reading that gave up at the first failure
        // would lose the second destination, and the test would see one instead of two.
        w << w4::json::StartArray << *saved.root().items()[0];
        // RawValue copies the text into the output without checking it, so a row's entry must be a
        // complete JSON value by itself.
        w.RawValue(row.entry, strlen(row.entry), rapidjson::kObjectType);
        w << *saved.root().items()[1] << w4::json::EndArray;
        const std::string text(w.getString(), w.getSize());
        // Clears away what the previous row set aside; the check below expects exactly two files.
        fs::remove_all(state + "/destinations");
        fs::create_directories(state + "/destinations");
        writePrivate(destinationsFile(), text);

        qvtest::LogCapture log(w4::LogLevel_Error, qvtest::LogCapture::Add);
        startManager();
        const auto back = manager->getDestinations(user, {});
        ASSERT_TRUE(back.success);
        ASSERT_EQ(2u, back.value.size());
        EXPECT_EQ(first, back.value[0].info.destinationId);
        EXPECT_EQ(second, back.value[1].info.destinationId);
        EXPECT_EQ(1, log.count("Failed to create destination: "));

        const std::vector<std::string> files = filesIn(state + "/destinations");
        // Sorted, the file in use comes first and the one set aside second, with a suffix after
        // "destinations.json.".
        ASSERT_EQ(2u, files.size());
        const std::string aside = state + "/destinations/" + files[1];
        EXPECT_EQ(0u, files[1].rfind("destinations.json.", 0));
        EXPECT_EQ(text, qvtest::readFile(aside));
        // The copy set aside holds the same content as the original, so it must be just as closed
        // to other users.
        struct stat st {};
        ASSERT_EQ(0, ::stat(aside.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777);
        stopManager();
    }
}

// A destinations file that cannot be used is kept aside, byte for byte, before any save could
// write the empty list over it.
TEST_F(PersistenceTest, ADamagedDestinationsFileIsKeptAsideBeforeAnySave) {
    startManager();
    (void)createDestination(silent.address());
    stopManager();
    // Read after the stop, this is the sound text from which each row starts again before it is
    // damaged.
    const std::string saved = qvtest::readFile(destinationsFile());
    for (const qvtest::StateDamageRow& row : qvtest::kStateDamages) {
        SCOPED_TRACE(row.name);
        // GTEST_SKIP returns from the whole test, not just from this row, so any rows after it
        // would not run either.
        if (qvtest::stateDamageUnavailable(row.kind))
            GTEST_SKIP() << "the other-owner row needs root";
        fs::remove_all(state + "/destinations");
        fs::create_directories(state + "/destinations");
        writePrivate(destinationsFile(), saved);
        // Returns the bytes that the file holds after the damage; the file set aside is compared
        // with them, not with the sound text.
        const std::string damaged = qvtest::damageStateFile(destinationsFile(), row.kind);

        {
            qvtest::LogCapture log(w4::LogLevel_Error, qvtest::LogCapture::Add);
            startManager();
        }
        EXPECT_TRUE(manager->unreadableStateAtStart());
        // This save writes a new destinations.json. That it then stands beside the damaged file,
        // with that one unchanged, shows that the save didn't overwrite it.
        EXPECT_TRUE(manager->saveDestinations());
        const std::vector<std::string> files = filesIn(state + "/destinations");
        ASSERT_EQ(2u, files.size());
        EXPECT_EQ("destinations.json", files[0]);
        EXPECT_EQ(0u, files[1].rfind("destinations.json.damaged-", 0)) << files[1];
        EXPECT_EQ(damaged, qvtest::readFile(state + "/destinations/" + files[1]));
        stopManager();
    }
}

// Several bad files lie in one directory at the same start, each with its own fault, next to one
// good file. The good one must come back, and the failures are summed up in a single error line.
TEST_F(PersistenceTest, BadTransferFilesCostOnlyThemselves) {
    std::vector<std::string> ids;
    ASSERT_NO_FATAL_FAILURE(saveTwoSuspendedTransfers(&ids));
    const std::string good = transfersDir() + "/" + ids[0] + ".json";
    const std::string goodText = qvtest::readFile(good);
    const std::string otherText = qvtest::readFile(transfersDir() + "/" + ids[1] + ".json");

    // Well-formed JSON, but a list where a transfer file has a mapping.
    writePrivate(transfersDir() + "/array.json", "[1, 2, 3]");
    const std::string key = "\"transferInfo\"";
    // Only the name of the key is altered, so the file still parses and what fails is the lookup
    // of a required key.
    std::string missing = goodText;
    missing.replace(missing.find(key), key.size(), "\"transferInfoX\"");
    writePrivate(transfersDir() + "/missing.json", missing);
    writePrivate(good + ".tmp", goodText);
    // Carries the same transfer id as the good file. Whichever of the two is read second is the
    // duplicate; their texts are equal, so the transfer restored is the same either way.
    writePrivate(transfersDir() + "/copy.json", goodText);
    // The text is untouched and only the mode differs. That this transfer stays away shows that
    // the permissions alone are enough for a refusal.
    writePrivate(transfersDir() + "/" + ids[1] + ".json", otherText, 0644);

    qvtest::LogCapture log(w4::LogLevel_Error, qvtest::LogCapture::Add);
    startManager();
    ASSERT_NO_FATAL_FAILURE(expectOnlyRestored(ids[0]));
    EXPECT_NE(u32(ScheduleState_Suspended), status(ids[0]).scheduleState);

    const std::vector<std::string> errors = log.texts(w4::LogLevel_Error);
    std::vector<std::string> summaries;
    for (const std::string& e : errors)
        if (e.find(kRestoreFailed) != std::string::npos)
            summaries.push_back(e);
    ASSERT_EQ(1u, summaries.size());
    // The order in which the files are read isn't fixed, so the test doesn't say which fault the
    // summary names; one of these is enough.
    const std::vector<std::string> reasons = {
        "invalid file format", "invalid permissions", "duplicate transfer id",
        "invalid transfer information", "Required key not found"};
    bool named = false;
    for (const std::string& reason : reasons)
        named = named || summaries[0].find(reason) != std::string::npos;
    EXPECT_TRUE(named) << summaries[0];
    EXPECT_EQ(1, log.count("Required key not found: transferInfo"));
}

// "<key>": <value> in place of the key's own value, which moves to "<key>Old" so that the
// text stays one document.
std::string replaceValue(const std::string& text, const std::string& key, const std::string& value) {
    const std::string quoted = "\"" + key + "\"";
    // Takes the first occurrence in the text, so a key that also appears earlier at another level
    // would be changed there.
    const size_t at = text.find(quoted);
    // EXPECT with a return of its own, because ASSERT can't be used in a function that returns a
    // value.
    EXPECT_NE(std::string::npos, at) << key;
    if (at == std::string::npos)
        return text;
    std::string out = text;
    // With key "transferInfo" and value "x" in quotes, the text "transferInfo": {...} becomes
    // "transferInfo":"x","transferInfoOld": {...}: the old value stays in place under the new
    // name, and no matching brace has to be found.
    out.replace(at, quoted.size(), quoted + ":" + value + ",\"" + key + "Old\"");
    return out;
}

// A transfer file that cannot be used is kept aside, byte for byte, and costs only itself; one
// whose "transferInfo" would read only with defaults (another target, overwrite mode or token
// session) is such a file too.
TEST_F(PersistenceTest, DamagedTransferFilesAreKeptAsideAndCostOnlyThemselves) {
    std::vector<std::string> ids;
    ASSERT_NO_FATAL_FAILURE(saveTwoSuspendedTransfers(&ids));
    const std::string good = transfersDir() + "/" + ids[0] + ".json";
    const std::string bad = transfersDir() + "/" + ids[1] + ".json";
    const std::string goodText = qvtest::readFile(good);
    const std::string badText = qvtest::readFile(bad);

    struct Row {
        std::string name;
        std::function<std::string()> damage;  // the bytes the bad file holds
    };
    std::vector<Row> rows;
    for (const char* key : {"manifestConfiguration", "transferConfiguration", "tokenSessionId",
                            "transferInfo"}) {
        // `key` is captured by value because the loop variable is gone when the row runs. `bad`
        // and `badText` are captured by reference and outlive `rows`, as they are declared before
        // it.
        rows.push_back({std::string(key) + " not a mapping", [&bad, &badText, key] {
                            const std::string text = replaceValue(badText, key, "\"x\"");
                            writePrivate(bad, text);
                            return text;
                        }});
    }
    for (const qvtest::StateDamageRow& d : qvtest::kStateDamages)
        rows.push_back({d.name, [&bad, kind = d.kind] { return qvtest::damageStateFile(bad, kind); }});
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        // The row is recognised by its position, so the other-owner damage must stay last in
        // kStateDamages and nothing may be added to `rows` after it.
        if (i + 1 == rows.size() && ::geteuid() != 0)  // the other-owner row is the last
            GTEST_SKIP() << "the other-owner row needs root";
        // Every row starts from the two files as the first stop left them, since the previous row
        // has set one aside and run two managers over the directory.
        fs::remove_all(transfersDir());
        fs::create_directories(transfersDir());
        writePrivate(good, goodText);
        writePrivate(bad, badText);
        const std::string damaged = row.damage();

        references.clear();
        {
            qvtest::LogCapture log(w4::LogLevel_Error, qvtest::LogCapture::Add);
            startManager();
        }
        ASSERT_NO_FATAL_FAILURE(expectOnlyRestored(ids[0]));
        EXPECT_TRUE(manager->unreadableStateAtStart());

        // Aside, byte for byte, and not read again at the next start.
        EXPECT_FALSE(fs::exists(bad));
        const std::vector<std::string> files = filesIn(transfersDir());
        ASSERT_EQ(2u, files.size());
        EXPECT_EQ(0u, files[1].rfind(ids[1] + ".json.damaged-", 0)) << files[1];
        EXPECT_EQ(damaged, qvtest::readFile(transfersDir() + "/" + files[1]));
        stopManager();
        references.clear();
        {
            // The second start finds the damaged file under its new name. It must neither try it
            // again nor report unreadable state, as the flag speaks of this start alone.
            qvtest::LogCapture log(w4::LogLevel_Error, qvtest::LogCapture::Add);
            startManager();
            EXPECT_EQ(0, log.count(kRestoreFailed));
        }
        EXPECT_FALSE(manager->unreadableStateAtStart());
        // The same names as before, so the second start didn't set the file aside once more under
        // another suffix.
        EXPECT_EQ(files, filesIn(transfersDir()));
        EXPECT_EQ(damaged, qvtest::readFile(transfersDir() + "/" + files[1]));
        stopManager();
    }
}

// A ".tmp" file next to the real one must be passed over quietly, without an error and without a
// second reference to the manifest.
TEST_F(PersistenceTest, ASavesLeftoverTwinIsNotReadAsASecondFile) {
    startManager();
    const std::string dead = createDestination(silent.address());
    const std::string id = formatObjectId(ObjectType_Transfer, kServerId, 0);
    const Tree t = makeTree("t", {100}, id);
    TransferRequest r = requestFor(t, dead);
    ASSERT_TRUE(create(t, r).success);
    stopManager();
    const std::string good = transfersDir() + "/" + id + ".json";
    // The twin is complete and has the same transfer id, so reading it would show up as a
    // duplicate rather than as a broken file.
    writePrivate(good + ".tmp", qvtest::readFile(good));

    qvtest::LogCapture log(w4::LogLevel_Error, qvtest::LogCapture::Add);
    startManager();
    EXPECT_EQ(0, log.count(kRestoreFailed));
    EXPECT_EQ(1u, references.size());
}

// No transfer has been made, and the start itself doesn't create the directory. Restoring from it,
// called directly here as well, must succeed and log no failure.
TEST_F(PersistenceTest, AMissingTransfersDirectoryCountsAsEmpty) {
    qvtest::LogCapture log(w4::LogLevel_Error, qvtest::LogCapture::Add);
    startManager();
    EXPECT_FALSE(fs::exists(transfersDir()));
    EXPECT_TRUE(manager->restoreTransfers({}));
    EXPECT_EQ(0, log.count(kRestoreFailed));
}

} // namespace
} // namespace vq::managertest
