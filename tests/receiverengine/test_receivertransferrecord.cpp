/*
 * Checks the JSON text produced for a receiver transfer and for its live state, and the reading of
 * the former back into a struct. One fully populated sample transfer feeds the tests on the
 * record: its text is parsed back and compared, matched to a stored file, or edited by regex to
 * make input that must be refused. The expected literals and the edit patterns therefore depend on
 * the sample's values and on the writer's exact spacing, and have to change together with them.
 * State reports go through their own helper, which pins both clock arguments so that converted
 * times are predictable.
 */
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "arch/audit.h"
#include "arch/jsonreader.h"
#include "arch/jsonwriter.h"
#include "server/receiverengine/receivertransferrecord.h"
#include "support/logcapture.h"
#include "support/testsupport.h"

namespace vq {
namespace {

const char* const TOKEN = "ABCDEFG.HIJK.LMNOPQR";
const char* const SENDER_TOKEN = "QWERTYU-ASDF-ZXCVBNM";

// The four file vectors are parallel: index 0 is "a/b.bin" with size 5000000000 and error 16. The
// total size equals the sum of fileSizes and is too big for 32 bits, so a narrowed field would
// show up. Changing a value here also means updating the golden file and the jq output below.
ReceiverTransfer::TransferInfo tokenInfo() {
    ReceiverTransfer::TransferInfo i;
    i.transferId = "00000000000000012000000000000007";
    i.sourceAddr = "10.1.2.3";
    i.sourcePort = 65535;
    i.sessionId = 7;
    setTokenUser(&i, TOKEN);
    i.receivingUser = "S-1-22-1-1001";
    i.senderUser = "carol";
    setSenderToken(&i, SENDER_TOKEN);
    i.startTime = 1700000000000000;
    i.destPath = "/srv/in/é";
    i.subtransferCount = 2;
    i.size = 5000000000;
    i.filePaths = {"a/b.bin", "empty", "dir/"};
    i.fileSizes = {5000000000, 0, 0};
    i.fileErrors = {16, 0, 32};
    // The largest 64-bit value, 18446744073709551615, does not survive a trip through a double, so
    // the round trip needs true integer parsing.
    i.fileOverallIndexes = {0, 1, ~u64(0)};
    i.userData = {{"k", "v"}};
    return i;
}

std::string infoText(const ReceiverTransfer::TransferInfo& i) {
    w4::json::Writer w;
    writeTransferInfo(w, i);
    return w.getString();
}

TEST(ReceiverTransferInfoJson, RoundTripsAndHoldsNoTokenText) {
    const ReceiverTransfer::TransferInfo empty;
    for (const ReceiverTransfer::TransferInfo& i : {tokenInfo(), empty}) {
        const std::string text = infoText(i);
        EXPECT_EQ(text.find(TOKEN), std::string::npos);
        EXPECT_EQ(text.find(SENDER_TOKEN), std::string::npos);
        w4::JsonReader reader(true);
        ASSERT_TRUE(reader.parse(text));
        ReceiverTransfer::TransferInfo back;
        ASSERT_TRUE(readTransferInfo(reader.root(), &back));
        // The target starts out default-constructed, so equality proves that a field was carried
        // only where the sample holds a non-default value. Give a new field such a value in
        // tokenInfo().
        EXPECT_EQ(back, i);
    }
    const ReceiverTransfer::TransferInfo i = tokenInfo();
    EXPECT_EQ(i.user, w4::tokenIdentifier(TOKEN));
    EXPECT_EQ(i.token, i.user);
    EXPECT_TRUE(i.userId.empty());
    EXPECT_EQ(i.senderToken, w4::tokenIdentifier(SENDER_TOKEN));
    ReceiverTransfer::TransferInfo none;
    // An empty token has to stay empty instead of turning into an identifier.
    setSenderToken(&none, "");
    EXPECT_TRUE(none.senderToken.empty());
}

TEST(ReceiverTransferInfoJson, KeyOrder) {
    w4::JsonReader reader(false);
    const std::string text = infoText(tokenInfo());
    std::vector<std::string> keys;
    // Exactly one space after the newline selects top-level keys; the "k" inside userData is not
    // matched. The iterator refers to both the regex and the text, so both must be named locals
    // that outlive the loop.
    const std::regex top("\n \"([A-Za-z]+)\":");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), top); it != std::sregex_iterator();
         ++it)
        keys.push_back((*it)[1]);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "transferId", "sourceAddr", "sourcePort", "sessionId", "tokenUser",
                        "user", "userId", "token", "receivingUser", "senderUser", "senderToken",
                        "startTime", "endTime", "destPath", "subtransferCount", "size",
                        "filePaths", "fileSizes", "fileErrors", "fileOverallIndexes",
                        "userData"}));
}

// The stored form of a record, fixed byte for byte, and read by a separate JSON parser: every
// key once, in the order written, and the texts decoded as written.
TEST(ReceiverTransferInfoJson, MatchesTheGoldenFileAndReadsWithJq) {
    const std::string golden =
        qvtest::sourcePath("tests/receiverengine/data/receivertransferinfo.json");
    EXPECT_EQ(infoText(tokenInfo()), qvtest::readFile(golden));
    // keys_unsorted keeps the order of the file, where jq's keys would sort it. The -c option puts
    // the result on a single line, and length gives the 21 in the expected text.
    const qvtest::RunResult r = qvtest::runProgram(
        {"/usr/bin/jq", "-c",
         "[keys_unsorted, length, .transferId, .sourcePort, .destPath, .size, .filePaths, "
         ".fileErrors, .userData]",
         golden});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out,
              "[[\"transferId\",\"sourceAddr\",\"sourcePort\",\"sessionId\",\"tokenUser\",\"user\","
              "\"userId\",\"token\",\"receivingUser\",\"senderUser\",\"senderToken\",\"startTime\","
              "\"endTime\",\"destPath\",\"subtransferCount\",\"size\",\"filePaths\",\"fileSizes\","
              "\"fileErrors\",\"fileOverallIndexes\",\"userData\"],21,"
              "\"00000000000000012000000000000007\",65535,\"/srv/in/\xC3\xA9\",5000000000,"
              "[\"a/b.bin\",\"empty\",\"dir/\"],[16,0,32],{\"k\":\"v\"}]\n");
}

TEST(ReceiverTransferInfoJson, RefusesMissingKeysAndPortsOutOfRange) {
    const std::string text = infoText(tokenInfo());
    {
        // The comma before the key goes too, so the rest is still valid JSON and only the missing
        // key can cause the refusal. [^}]* is enough because userData holds no nested object.
        const std::string cut = std::regex_replace(
            text, std::regex(",\n \"userData\": \\{[^}]*\\}"), "");
        // regex_replace returns its input unchanged when nothing matches, so a change in the
        // writer's spacing stops the test here.
        ASSERT_NE(cut, text);
        qvtest::LogCapture log;
        w4::JsonReader reader(false);
        ASSERT_TRUE(reader.parse(cut));
        ReceiverTransfer::TransferInfo back;
        EXPECT_FALSE(readTransferInfo(reader.root(), &back));
        EXPECT_TRUE(log.contains("Required key not found: userData"));
        EXPECT_EQ(back.transferId, tokenInfo().transferId);  // read so far kept
    }
    {
        // 70000 is above the 16-bit limit of 65535; plain truncation would turn it into 4464 and
        // go unnoticed.
        const std::string bad =
            std::regex_replace(text, std::regex("\"sourcePort\": 65535"), "\"sourcePort\": 70000");
        ASSERT_NE(bad, text);
        qvtest::LogCapture log;
        w4::JsonReader reader(true);
        ASSERT_TRUE(reader.parse(bad));
        ReceiverTransfer::TransferInfo back;
        // An out-of-range port is reported by an exception, unlike a missing key, which gives a
        // false return and a log line.
        EXPECT_ANY_THROW((void)readTransferInfo(reader.root(), &back));
    }
}

// The last two arguments stand for the same moment on two clocks. A time t in the state is written
// as 1700000000000000 - (1000 - t), so 900 comes out 100 below the second value and 1000 comes out
// equal to it.
std::string stateText(const ReceiverTransfer::TransferState& s) {
    w4::json::Writer w;
    ReceiverTransfer::writeTransferState(w, s, 1000, 1700000000000000);
    return w.getString();
}

TEST(ReceiverTransferStateJson, ManifestModeAndCompleteForms) {
    ReceiverTransfer::TransferState m;  // no info, as in manifest mode
    m.status = ReceiverTransferStatus_Receiving;
    m.getTransferInfo = true;
    m.lastSendTime = 900;
    m.lastRecvTime = 1000;
    m.lastErrorTime = 0;
    m.lastErrorMsg = "x";
    w4::JsonReader r1(false);
    ASSERT_TRUE(r1.parse(stateText(m)));
    const w4::JsonNode& a = r1.root();
    // Without info, the identifying keys are still written, with an empty string or zero, while
    // "info" and "recvStartTime" are left out even though getTransferInfo is set.
    EXPECT_EQ(a["transferId"].string(), "");
    EXPECT_EQ(a["sourcePort"].uintValue(), 0u);
    EXPECT_EQ(a["status"].string(), "receiving");
    EXPECT_EQ(a["lastSendTime"].uintValue(), 1700000000000000u - 100);
    EXPECT_EQ(a["lastRecvTime"].uintValue(), 1700000000000000u);
    EXPECT_EQ(a["lastErrorMsg"].string(), "x");
    EXPECT_EQ(a.find("info"), nullptr);
    EXPECT_EQ(a.find("recvStartTime"), nullptr);

    ReceiverTransfer::TransferState c;
    c.status = ReceiverTransferStatus_Complete;
    c.info = std::make_shared<ReceiverTransfer::TransferInfo>(tokenInfo());
    // The shared object is a copy of the sample, so setting its end time does not affect other
    // tests. Start and end times from info are written as they stand, without the clock conversion
    // used for lastSendTime.
    c.info->endTime = 1700000000500000;
    c.getTransferInfo = true;
    const std::string text = stateText(c);
    EXPECT_EQ(text.find(TOKEN), std::string::npos);
    w4::JsonReader r2(false);
    ASSERT_TRUE(r2.parse(text));
    const w4::JsonNode& b = r2.root();
    EXPECT_EQ(b["status"].string(), "complete");
    EXPECT_EQ(b["sourceIP"].string(), "10.1.2.3");
    EXPECT_EQ(b["totalSize"].uintValue(), 5000000000u);
    EXPECT_EQ(b["recvStartTime"].uintValue(), 1700000000000000u);
    EXPECT_EQ(b["recvEndTime"].uintValue(), 1700000000500000u);
    EXPECT_EQ(b.find("lastSendTime"), nullptr);
    EXPECT_EQ(b["info"]["transferId"].string(), c.info->transferId);
}

TEST(ReceiverTransferStateJson, StatusNames) {
    // The position in the array is the numeric status, so the order matters, and the loop bound
    // must match the number of names.
    const char* const names[] = {"stalled",  "receiving", "complete", "error",
                                 "canceled", "suspended", "deleted"};
    for (u32 s = 0; s < 7; ++s)
        EXPECT_STREQ(receiverTransferStatusName(s), names[s]);
}

} // namespace
} // namespace vq
