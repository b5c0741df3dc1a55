/*
 * Pins how transfer requests, their setting groups and their times become JSON text and come back,
 * and which values are sealed on the way. Most request tests take the sample from fullRequest(),
 * turn it into text with written(), often edit that text, and pass it to readText(). The at-rest
 * keys are shared state outside the fixture object: SetUp installs them, TearDown wipes them, and
 * some tests change them midway to make sealing or opening fail. The cases declared with plain
 * TEST set no keys and cover rounding, limits, defaults and status words.
 */
#include <cmath>
#include <limits>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "server/sender/transferrequest.h"
#include "server/users/atrest.h"
#include "support/logcapture.h"
#include "support/testsupport.h"
#include "support/users/testusers.h"

namespace vq {
namespace {

using testusers::setAtRestKeys;

// Named so that TokenSessionIsSealedAtRest can search the written text for exactly what
// fullRequest() put in.
const char* const TOKEN_TEXT = "ABCDEFG.HIJK.LMNOPQR";
const char* const SESSION_TEXT = "f00dfeedcafe0123456789";

// The setting values differ from the defaults checked further down (30 seconds against 120, lane
// "high" against "normal"), so a field lost in writing or reading shows up as a mismatch.
TransferRequest fullRequest() {
    TransferRequest r;
    r.transferId = "00000000000000012000000000000007";
    r.destinationId = "00000000000000013000000000000002";
    r.manifestId = "m-42";
    r.destinationPath = "/srv/in/é";
    r.timeout = 90000000;
    r.manifestConfiguration.readWriteFlags = 7;
    r.manifestConfiguration.overwriteMode = 5;
    r.manifestConfiguration.fileTimeResolutionMicroseconds = 2000000;
    r.transferConfiguration.checkpointFrequencySeconds = 30;
    // The largest u32; passing through a signed 32-bit number would change it.
    r.transferConfiguration.priority = 4294967295u;
    r.transferConfiguration.lane = "high";
    r.transferConfiguration.sendRateMax = 1500.5;
    r.transferConfiguration.minCipher = 3;
    r.userName = "alice";
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(r.userId.fromString("S-1-22-1-1001"));
    r.tokenSessionId.token = TOKEN_TEXT;
    r.tokenSessionId.session = SESSION_TEXT;
    r.transferUserName = "remote-bob";
    r.userData = {{"transferLog", "1"}, {"a", "b"}};
    return r;
}

std::string written(const TransferRequest& request) {
    w4::json::Writer w;
    EXPECT_TRUE(writeTransferRequest(w, request));
    return std::string(w.getString(), w.getSize());
}

// The written text with every sealed value (random nonce and salt) replaced by "<sealed>".
std::string withSealedMarked(const std::string& text) {
    // The pattern asks for at least one character between the quotes, so an empty value keeps its
    // "" and does not pass for a sealed one.
    static const std::regex sealed("\"(token|session|transferUserName)\": \"[^\"]+\"");
    return std::regex_replace(text, sealed, "\"$1\": \"<sealed>\"");
}

// The text must at least parse as JSON, so a false result means the request reader refused the
// content. With throwing set, the same refusal arrives as JsonRuntimeError.
[[nodiscard]] bool readText(const std::string& text, TransferRequest* out, bool throwing = false) {
    w4::JsonReader reader(throwing);
    EXPECT_TRUE(reader.parse(text));
    return readTransferRequest(reader.root(), out);
}

class TransferRequestTest : public ::testing::Test {
protected:
    void SetUp() override { setAtRestKeys(23); }
    void TearDown() override { wipeAtRestKeys(); }
};

TEST_F(TransferRequestTest, WritesTheGoldenFormInKeyOrder) {
    const std::string text = written(fullRequest());
    // The data file ends in a newline that the writer does not produce, so one is added before
    // comparing.
    EXPECT_EQ(withSealedMarked(text) + "\n",
              qvtest::readFile(qvtest::sourcePath("tests/sender/data/transferrequest.json")));

    // jq reads it as JSON and sees the keys in the written order.
    qvtest::TempDir dir;
    qvtest::writeFile(dir.file("r.json"), text);
    // keys_unsorted keeps document order where jq's keys would sort, and -c puts the array on one
    // line for the comparison.
    const qvtest::RunResult jq =
        qvtest::runProgram({"/usr/bin/jq", "-c", "keys_unsorted", dir.file("r.json")});
    ASSERT_EQ(jq.exitCode, 0) << jq.out;
    EXPECT_EQ(jq.out,
              "[\"transferId\",\"destinationId\",\"manifestId\",\"destinationPath\","
              "\"manifestConfiguration\",\"transferConfiguration\",\"userName\",\"userId\","
              "\"tokenSessionId\",\"timeout\",\"transferUserName\",\"userData\"]\n");
}

TEST_F(TransferRequestTest, RoundTripsFieldByField) {
    TransferRequest back;
    ASSERT_TRUE(readText(written(fullRequest()), &back));
    EXPECT_EQ(back, fullRequest());

    TransferRequest plain;  // defaults: no session, no SID, no user data
    // back still holds the full request here, so equality also proves that the reader clears what
    // the text does not mention, such as the user data.
    ASSERT_TRUE(readText(written(plain), &back));
    EXPECT_EQ(back, plain);
}

TEST_F(TransferRequestTest, EmptyUserDataWritesNoKey) {
    TransferRequest r = fullRequest();
    r.userData.clear();
    const std::string text = written(r);
    EXPECT_EQ(text.find("userData"), std::string::npos);
    TransferRequest back;
    ASSERT_TRUE(readText(text, &back));
    EXPECT_TRUE(back.userData.empty());
}

TEST_F(TransferRequestTest, TokenSessionIsSealedAtRest) {
    const std::string text = written(fullRequest());
    // The search covers the whole text, so a plain copy under some other key would fail as well.
    EXPECT_EQ(text.find(TOKEN_TEXT), std::string::npos);
    EXPECT_EQ(text.find(SESSION_TEXT), std::string::npos);
    EXPECT_EQ(text.find("remote-bob"), std::string::npos);
    // An empty session stays "" and needs no keys.
    EXPECT_NE(written(TransferRequest()).find("\"token\": \"\""), std::string::npos);
}

TEST_F(TransferRequestTest, TokenSessionChangedByOneByteFailsTheRead) {
    const std::string text = written(fullRequest());
    for (const char* key : {"\"token\": \"", "\"session\": \""}) {
        SCOPED_TRACE(key);
        std::string damaged = text;
        // find() gives the position of the key's opening quote; adding the key's length lands on
        // the first sealed character, and 30 more goes well past it.
        const size_t at = damaged.find(key) + strlen(key) + 30;  // inside the sealed bytes
        // Choosing between two letters guarantees a change, and a letter cannot break the JSON
        // string around it.
        damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
        qvtest::LogCapture log;
        TransferRequest back;
        EXPECT_FALSE(readText(damaged, &back));
        // Holds for the damaged session too: a good token is not handed out when its partner fails
        // to open.
        EXPECT_TRUE(back.tokenSessionId.token.empty());
        EXPECT_TRUE(log.contains("token session does not open"));
        EXPECT_THROW((void)readText(damaged, &back, true), w4::JsonRuntimeError);
    }
    // Sealed under other keys: does not open either.
    setAtRestKeys(24);
    TransferRequest back;
    qvtest::LogCapture log;
    // text is the undamaged original, so only the change of keys can make this read fail.
    EXPECT_FALSE(readText(text, &back));
}

TEST_F(TransferRequestTest, NameThatCannotBeSealedIsLeftOutAndReadsBackEmpty) {
    TransferRequest r = fullRequest();
    // The session is emptied first because one that cannot be sealed would fail the whole write
    // and hide how the name alone is handled.
    r.tokenSessionId = SharedTokenSessionId();
    wipeAtRestKeys();
    qvtest::LogCapture log;
    const std::string text = written(r);
    EXPECT_EQ(text.find("transferUserName"), std::string::npos);
    EXPECT_EQ(log.texts(w4::LogLevel_Error).size(), 1u);

    TransferRequest back;
    ASSERT_TRUE(readText(text, &back));  // the transfer survives a restart
    EXPECT_EQ(back.transferId, r.transferId);
    EXPECT_TRUE(back.transferUserName.empty());
    // A missing name is no error for the throwing reader either.
    ASSERT_TRUE(readText(text, &back, true));

    // A session that cannot be sealed is not saved at all.
    w4::json::Writer w;
    EXPECT_FALSE(writeTransferRequest(w, fullRequest()));
    // The refused write leaves no partial object behind in the writer.
    EXPECT_EQ(w.getSize(), 0u);
}

// A name that does not open is tolerated, whereas a token session that does not open rejects the
// whole request.
TEST_F(TransferRequestTest, NameThatDoesNotOpenStaysEmpty) {
    std::string text = written(fullRequest());
    text = std::regex_replace(text, std::regex("\"transferUserName\": \"[^\"]+\""),
                              "\"transferUserName\": \"bm90IHNlYWxlZA==\"");
    TransferRequest back;
    ASSERT_TRUE(readText(text, &back));
    EXPECT_TRUE(back.transferUserName.empty());
    EXPECT_EQ(back.userData, fullRequest().userData);  // the read went on
}

TEST_F(TransferRequestTest, OwnerStandsInForUserName) {
    TransferRequest r = fullRequest();
    std::string text = written(r);
    // The opening quote in the pattern keeps "transferUserName" from being renamed along with it.
    text = std::regex_replace(text, std::regex("\"userName\""), "\"owner\"");
    TransferRequest back;
    ASSERT_TRUE(readText(text, &back));
    EXPECT_EQ(back.userName, "alice");

    // The trailing comma goes too, so the text stays valid JSON and only the missing key can fail.
    // The message names userName, although owner would also have been accepted.
    text = std::regex_replace(text, std::regex("\"owner\": \"alice\","), "");
    qvtest::LogCapture log;
    EXPECT_FALSE(readText(text, &back));
    EXPECT_TRUE(log.contains("Required key not found: userName"));
}

TEST_F(TransferRequestTest, MissingRequiredKeysFail) {
    const std::string text = written(fullRequest());
    // userName is absent from this list because owner can replace it; transferUserName and
    // userData may be missing altogether.
    for (const char* key : {"transferId", "destinationId", "manifestId", "destinationPath",
                            "manifestConfiguration", "transferConfiguration", "userId",
                            "tokenSessionId"}) {
        SCOPED_TRACE(key);
        // A newline and exactly one space must precede the key. The value is either a string or an
        // object up to its first closing brace, and the comma after it is cut as well.
        const std::regex line("\\n \"" + std::string(key) + "\": (\"[^\"]*\"|\\{[^}]*\\}),");
        const std::string cut = std::regex_replace(text, line, "\n");
        // Guards against a pattern that matched nothing, which would leave the text complete and
        // test no missing key.
        ASSERT_NE(cut, text);
        qvtest::LogCapture log;
        TransferRequest back;
        EXPECT_FALSE(readText(cut, &back));
        EXPECT_TRUE(log.contains(std::string("Required key not found: ") + key));
        EXPECT_THROW((void)readText(cut, &back, true), w4::JsonRuntimeError);
    }
}

TEST_F(TransferRequestTest, UnparsableSettingGroupNamesItsKey) {
    std::string text = written(fullRequest());
    text = std::regex_replace(text, std::regex("\"priority\": 4294967295"),
                              "\"priority\": \"high\"");
    TransferRequest back;
    try {
        (void)readText(text, &back, true);
        FAIL() << "no exception";
    } catch (const w4::JsonRuntimeError& e) {
        // rfind() with start 0 can match only at the beginning, so this checks the prefix and
        // leaves the rest of the message open.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to parse key: \"transferConfiguration\": ", 0),
                  0u)
            << e.what();
    }
}

TransferConfiguration configurationFrom(const std::string& text) {
    w4::JsonReader reader(false);
    EXPECT_TRUE(reader.parse(text));
    TransferConfiguration c;
    c.priority = 7;  // the reader resets it
    reader.root().store(c);
    return c;
}

TEST(TransferConfigurationJson, CheckpointMillisecondsRoundUpAndWin) {
    // Rounding goes up: 1500 ms gives 2 s and 1 ms gives 1 s, while a negative value gives 0
    // instead of wrapping. For 2147483647 the result is 2147484; adding 999 in signed 32-bit
    // arithmetic before dividing would overflow.
    const struct {
        const char* json;
        u32 seconds;
    } cases[] = {
        {R"({"checkpointFrequencyMs": 1500})", 2},
        {R"({"checkpointFrequencyMs": 1000})", 1},
        {R"({"checkpointFrequencyMs": 1})", 1},
        {R"({"checkpointFrequencyMs": 0})", 0},
        {R"({"checkpointFrequencyMs": -5})", 0},
        {R"({"checkpointFrequencyMs": 2147483647})", 2147484},
        {R"({"checkpointFrequencyMs": 1500, "checkpointFrequencySeconds": 60})", 2},
        {R"({"checkpointFrequencySeconds": 60})", 60},
        {R"({})", 120},
    };
    for (const auto& c : cases)
        EXPECT_EQ(configurationFrom(c.json).checkpointFrequencySeconds, c.seconds) << c.json;
}

TEST(TransferConfigurationJson, EmptyObjectAndNonMappingGiveTheDefaults) {
    EXPECT_EQ(configurationFrom("{}"), TransferConfiguration());
    EXPECT_EQ(configurationFrom("[1]"), TransferConfiguration());
    // Literal values are needed here, since comparing two default objects would still pass after a
    // default had changed.
    const TransferConfiguration d;
    EXPECT_EQ(d.checkpointFrequencySeconds, 120u);
    EXPECT_EQ(d.priority, 100u);
    EXPECT_EQ(d.lane, "normal");
    EXPECT_EQ(d.sendRateMax, -1.0);
    EXPECT_EQ(d.minCipher, 2u);

    w4::JsonReader reader(false);
    // Each group names one field only; the other fields must keep their defaults, such as flags 3
    // and priority 100.
    ASSERT_TRUE(reader.parse(R"({"manifest": {"overwriteMode": 1}, "transfer": {"lane": "low"}})"));
    TransferDefaults defaults;
    reader.root().store(defaults);
    EXPECT_EQ(defaults.manifest.overwriteMode, 1u);
    EXPECT_EQ(defaults.manifest.readWriteFlags, 3u);
    EXPECT_EQ(defaults.transfer.lane, "low");
    EXPECT_EQ(defaults.transfer.priority, 100u);
}

TEST(TransferConfigurationJson, SendRateMaxIsBounded) {
    const double inf = std::numeric_limits<double>::infinity();
    // NaN and minus infinity fall back to -1, the default, while values that are too large are cut
    // to the maximum. Zero stays zero and is not taken as unset.
    const struct {
        double in;
        double out;
    } cases[] = {
        {std::nan(""), -1.0}, {-inf, -1.0}, {inf, MAX_SEND_RATE_KBPS},
        {1e30, MAX_SEND_RATE_KBPS}, {MAX_SEND_RATE_KBPS, MAX_SEND_RATE_KBPS},
        {1500.5, 1500.5}, {-1.0, -1.0}, {0.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(sanitizeSendRateMaxKbps(c.in), c.out);
        // Written as a number, never null.
        TransferConfiguration t;
        // Set without sanitizing, so the writer itself has to bound the value; JSON has no number
        // for NaN or infinity.
        t.sendRateMax = c.in;
        w4::json::Writer w;
        qvtest::LogCapture log;
        w << t;
        EXPECT_EQ(configurationFrom(w.getString()).sendRateMax, c.out) << w.getString();
        EXPECT_EQ(std::string(w.getString()).find("null"), std::string::npos);
    }
    // Fixes the maximum at 20000000. With 125 bytes to a kilobit that is 2.5e9 bytes a second,
    // above the signed 32-bit range but inside the unsigned one.
    EXPECT_EQ(MAX_SEND_RATE_KBPS * 125.0, 2.5e9);
    EXPECT_EQ(configurationFrom(R"({"sendRateMax": 1.0e300})").sendRateMax, MAX_SEND_RATE_KBPS);
}

TEST(TransferStatusWord, FollowsTheTable) {
    // Progress 2 reads complete under schedule 0 and 2 alike, and the out-of-range 9 counts as an
    // error. Both suspended rows share a word but differ in processing: 0/2 is idle, 1/2 is still
    // at work.
    const struct {
        u32 progress;
        u32 schedule;
        const char* word;
        bool processing;
    } cases[] = {
        {0, 0, "pending", true},    {0, 1, "pending", true},    {0, 2, "suspended", false},
        {1, 0, "resuming", true},   {1, 1, "sending", true},    {1, 2, "suspended", true},
        {2, 0, "complete", false},  {2, 2, "complete", false},  {3, 1, "error", false},
        {9, 0, "error", false},
    };
    for (const auto& c : cases) {
        // STREQ compares the characters; EXPECT_EQ on two char pointers would compare addresses.
        EXPECT_STREQ(transferStatusText(c.progress, c.schedule), c.word)
            << c.progress << "/" << c.schedule;
        EXPECT_EQ(transferIsProcessing(c.progress, c.schedule), c.processing)
            << c.progress << "/" << c.schedule;
    }
}

TEST(TransferTimesJson, ShownOnlyWithTheRequestBitAndRoundTrip) {
    TransferTimes t;
    t.requestTimeOfDay = 1700000000000000;
    t.requestTime = 5000;
    t.startTime = 8000;
    t.validTimes = TransferTime_Start;  // request bit clear

    w4::json::Writer w;
    w << w4::json::StartArray;
    writeTransferTime(w, t, TransferTime_Start, t.startTime);
    t.validTimes |= TransferTime_Request;
    writeTransferTime(w, t, TransferTime_Start, t.startTime);
    writeTransferTime(w, t, TransferTime_End, t.endTime);  // its own bit clear
    w << w4::json::EndArray;
    w4::JsonReader shown(false);
    ASSERT_TRUE(shown.parse(w.getString()));
    EXPECT_TRUE(shown.root()[0].isNull());
    // Wall time is the request's time of day plus the monotonic distance from it: 1700000000000000
    // + (8000 - 5000).
    EXPECT_EQ(shown.root()[1].uintValue(), 1700000000003000u);
    EXPECT_TRUE(shown.root()[2].isNull());

    t.queueTime = 6000;
    // The largest u64 would be altered by a detour through double or a signed type.
    t.endTime = ~u64(0);
    w4::json::Writer out;
    out << t;
    w4::JsonReader reader(false);
    ASSERT_TRUE(reader.parse(out.getString()));
    TransferTimes back;
    // A stale value that the reader must overwrite with 6000.
    back.queueTime = 1;
    reader.root().store(back);
    EXPECT_EQ(back, t);
}

} // namespace
} // namespace vq
