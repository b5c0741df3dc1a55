// getEventLog against a real API manager and a running event log: who sees which events, the
// name, time and count filters, and the wait on the connection's own request thread.
#include "apimanagertest.h"

#include "server/events/eventlog.h"
#include "server/users/superusers.h"
#include "support/logcapture.h"

namespace vq::apitest {
namespace {

// Bits 0 to 33 and bit 62 are set: bit 28, which getEventLog demands, is in, while bits 61 and 63
// are out, so adding kWrangler really changes what the user sees.
constexpr u64 kDefaultWord = 0x40000003ffffffffull;
constexpr u64 kWrangler = 1ull << 61;
// Used on its own, without bit 28: it passes the permission check of getEventLog, yet widens the
// view no further than the user's own account.
constexpr u64 kSuperuser = 1ull << 63;
// Shared by all token users here, so only the session string tells them apart.
constexpr const char* kTokenA = "ABCDEFG-ABCD-ABCDEFG";

// test.tokenlogin {"permissions", "session"}: the connection's user becomes a token user of the
// process account with token kTokenA and that session.
class EventLogServer : public Server {
public:
    // run() comes last, so the extra command is registered before the server is set going.
    EventLogServer() : Server(false) {
        (void)mgr.registerCommand("test.tokenlogin", [](const Input& in, Output& out,
                                                        const APIServer::AliveProbe&) {
            u64 word = 0;
            std::string session;
            (void)in.parameters->getRequired("permissions", word);
            (void)in.parameters->getRequired("session", session);
            User::Ptr user = User::makeTokenUser(Superusers::processAccountName(),
                                                 Superusers::processAccountSid(),
                                                 {kTokenA, session}, RootPath(),
                                                 static_cast<Permission>(word));
            // The user is put on the connection only once authenticated; on failure the command
            // returns false and the connection keeps the user it had.
            if (!user->authenticate(""))
                return false;
            // Replaces the user of this connection, so later requests on it are judged as the
            // token user.
            APIManager::connectionData(in).user = user;
            out.message = "token user";
            return true;
        });
        run();
    }
};

struct Event {
    std::string name;
    u64 timestamp;
};

// Each test gets its own log, server and client. The log is declared first and so destroyed last,
// after the server that reads it through the global pointer.
class GetEventLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(log.start());
        // The server already runs at this point, since its constructor started it, so the pointer
        // must be set before the client connects and can send a request.
        EventLog::sEventLog = &log;
        ASSERT_TRUE(client.connect(srv.port()));
    }
    void TearDown() override {
        client.close();
        // The log dies with the fixture, so the global pointer is cleared before the log stops and
        // cannot dangle into the next test.
        EventLog::sEventLog = nullptr;
        (void)log.stop();
    }

    Reply call(const std::string& method, const std::string& params = "{}") {
        return client.call(request(method, params));
    }
    // The assertion leaves only this helper, not the calling test. Logging in again on the same
    // connection swaps the user, which the table of cases relies on.
    void login(u64 word) {
        ASSERT_TRUE(call("test.login", "{\"permissions\": " + std::to_string(word) + "}").success);
    }
    // The events of a successful answer, in order.
    static std::vector<Event> events(const Reply& r) {
        std::vector<Event> out;
        EXPECT_TRUE(r.success) << r.text;
        EXPECT_EQ(r.message, "Event log read.");
        // A missing list also comes back as an empty vector, so a test that expects no events has
        // to check separately that the array is there.
        if (!r.ret() || !r.ret()->HasMember("eventLog"))
            return out;
        for (const auto& e : (*r.ret())["eventLog"].GetArray())
            out.push_back({e["_event"].GetString(), e["_timestamp"].GetUint64()});
        return out;
    }
    // Keeps order and duplicates, so one comparison checks which events came, how often and in
    // what sequence.
    static std::vector<std::string> names(const std::vector<Event>& list) {
        std::vector<std::string> out;
        for (const Event& e : list)
            out.push_back(e.name);
        return out;
    }

    // Posts one event and waits until the history holds it, so time stamps differ and order.
    void post(const char* name, const User::Ptr& actor) {
        // Taken before posting, because the event reaches the history some time after postEvent
        // returns; growth past this size shows that it has arrived.
        const size_t before = historySize();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        log.postEvent(EventRecord(name, actor, {EventField::string("id", name)}));
        ASSERT_TRUE(qvtest::eventually([&] { return historySize() > before; }, 10));
    }
    // Reads the log directly with a filter that accepts every event, so the count depends neither
    // on a login nor on what a user may see.
    size_t historySize() {
        w4::json::Writer w;
        log.writeJson(w, [](u64, const std::string&, bool, const w4::WinSID&,
                            const SharedTokenSessionId&) { return true; },
                      0);
        rapidjson::Document doc;
        doc.Parse(w.getString());
        return doc["eventLog"].Size();
    }

    // A history of events by three actors: none, the process account (plain and through two
    // token sessions) and another account.
    void fill() {
        User::Ptr self = userWithWord(static_cast<Permission>(kDefaultWord));
        // The token actors hold no permissions at all; visibility is decided by the word of the
        // user who asks, not by that of the actor.
        User::Ptr tokenA1 = User::makeTokenUser(Superusers::processAccountName(),
                                                Superusers::processAccountSid(), {kTokenA, "s1"},
                                                RootPath(), 0);
        User::Ptr tokenA2 = User::makeTokenUser(Superusers::processAccountName(),
                                                Superusers::processAccountSid(), {kTokenA, "s2"},
                                                RootPath(), 0);
        User::Ptr other = User::makeTrustedUser("other", w4::WinSID::forUid(54321));
        log.postServerStarted();
        // Expects a history that was empty before. This event takes index 0, so the numbers beside
        // the posts below are also indices into the full list.
        ASSERT_TRUE(qvtest::eventually([&] { return historySize() == 1; }, 10));
        post("manifestCreated", self);      // 1
        post("destinationCreated", other);  // 2
        post("manifestCreated", tokenA1);   // 3
        post("manifestDeleted", tokenA2);   // 4
        post("manifestCreated", other);     // 5
        post("transferCreated", self);      // 6
    }

    EventLog log;
    EventLogServer srv;
    RawClient client;
};

TEST_F(GetEventLogTest, EmptyLogAndRefusals) {
    Reply unauth = call("getEventLog");
    EXPECT_EQ(unauth.errorType, "NotAuthenticated");
    // Takes away bit 28 alone, so the refusal can come from no other missing permission.
    login(kDefaultWord & ~(1ull << 28));
    Reply lacking = call("getEventLog");
    EXPECT_EQ(lacking.errorType, "InsufficientPermissions");
    EXPECT_EQ(lacking.message, "You don't have enough permission to use this method.");
    login(kDefaultWord);
    Reply empty = call("getEventLog");
    EXPECT_TRUE(events(empty).empty());
    ASSERT_TRUE(empty.ret() && (*empty.ret())["eventLog"].IsArray()) << empty.text;
}

TEST_F(GetEventLogTest, VisibilityAndFilters) {
    fill();
    login(kDefaultWord | kWrangler);
    const std::vector<Event> all = events(call("getEventLog"));
    ASSERT_EQ(all.size(), 7u);
    // The after and before cases use these stamps as borders, so two equal stamps would make their
    // expected lists ambiguous.
    for (size_t i = 1; i < all.size(); ++i)
        ASSERT_LT(all[i - 1].timestamp, all[i].timestamp);

    using Names = std::vector<std::string>;
    // Stamps of destinationCreated (2) and manifestDeleted (4). Both borders are exclusive: after
    // t2 starts at event 3, before t2 ends at event 1, and the two together leave only event 3.
    // The limit counts from the oldest match after filtering, so after t2 with limit 2 gives
    // events 3 and 4.
    const std::string t2 = std::to_string(all[2].timestamp);
    const std::string t4 = std::to_string(all[4].timestamp);
    struct Case {
        const char* who;  // "wrangler", "plain", "superuser" (bit 63 without 61), "token"
        std::string params;
        Names expected;
    } cases[] = {
        {"wrangler", "{}",
         {"serverStarted", "manifestCreated", "destinationCreated", "manifestCreated",
          "manifestDeleted", "manifestCreated", "transferCreated"}},
        {"wrangler", R"({"eventName": "manifestCreated"})",
         {"manifestCreated", "manifestCreated", "manifestCreated"}},
        {"wrangler", R"({"eventName": "manifestcreated"})", {}},
        {"wrangler", R"({"limit": 3})", {"serverStarted", "manifestCreated", "destinationCreated"}},
        {"wrangler", "{\"after\": " + t2 + "}",
         {"manifestCreated", "manifestDeleted", "manifestCreated", "transferCreated"}},
        {"wrangler", "{\"before\": " + t2 + "}", {"serverStarted", "manifestCreated"}},
        {"wrangler", "{\"after\": " + t2 + ", \"before\": " + t4 + "}", {"manifestCreated"}},
        {"wrangler", "{\"after\": " + t2 + ", \"limit\": 2}", {"manifestCreated", "manifestDeleted"}},
        // Own account only: no actor-less events, no other account's.
        {"plain", "{}", {"manifestCreated", "manifestCreated", "manifestDeleted", "transferCreated"}},
        {"superuser", "{}",
         {"manifestCreated", "manifestCreated", "manifestDeleted", "transferCreated"}},
        {"plain", R"({"eventName": "manifestCreated", "limit": 1})", {"manifestCreated"}},
        // A token user: only its own token session.
        {"token", "{}", {"manifestCreated"}},
    };
    // All cases share one connection and one history, so only the login and the parameters differ.
    // The token user of session s1 gets event 3 alone: not event 4 of session s2, nor events 1 and
    // 6 of the plain account.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.who) + " " + c.params);
        const std::string who = c.who;
        if (who == "wrangler")
            login(kDefaultWord | kWrangler);
        else if (who == "plain")
            login(kDefaultWord);
        else if (who == "superuser")
            login(kSuperuser);
        else
            ASSERT_TRUE(call("test.tokenlogin", "{\"permissions\": " +
                                                    std::to_string(kDefaultWord) +
                                                    ", \"session\": \"s1\"}")
                            .success);
        EXPECT_EQ(names(events(call("getEventLog", c.params))), c.expected);
    }
}

TEST_F(GetEventLogTest, EmptyEventNameListsEveryNameAndIsLogged) {
    fill();
    login(kDefaultWord | kWrangler);
    // Installed after the history is filled and the login done, so it covers just the requests
    // under test.
    qvtest::LogCapture capture(w4::LogLevel_Error, qvtest::LogCapture::Add);
    // An empty name acts as no filter, so all seven events come back instead of none.
    EXPECT_EQ(events(call("getEventLog", R"({"eventName": ""})")).size(), 7u);
    const std::vector<std::string> errors = capture.texts(w4::LogLevel_Error);
    EXPECT_NE(std::find_if(errors.begin(), errors.end(),
                           [](const std::string& t) {
                               // Searches for a part of the text in any captured error, so
                               // surrounding words or further errors do not matter.
                               return t.find("String must not be empty.") != std::string::npos;
                           }),
              errors.end());
    // A number given as a string is refused, not converted.
    Reply wrongType = call("getEventLog", R"({"limit": "3"})");
    EXPECT_EQ(wrongType.errorType, "InvalidParameterFormat");
}

TEST_F(GetEventLogTest, WaitsBehindTheConnectionsRequestsWithHeartbeats) {
    fill();
    login(kDefaultWord | kWrangler);
    // Answers at once but keeps the connection's request thread busy for 2.5 seconds, so the next
    // getEventLog has to wait its turn.
    ASSERT_TRUE(call("test.async", R"({"ms": 2500})").success);
    // Reset right before the waiting call, so that only heartbeats received from here on count.
    client.heartbeats = 0;
    EXPECT_EQ(events(call("getEventLog", R"({"limit": 2})")).size(), 2u);
    EXPECT_GE(client.heartbeats, 1);
}

TEST_F(GetEventLogTest, DataFromTheClientWhileWaitingEndsTheWait) {
    login(kDefaultWord);
    ASSERT_TRUE(call("test.async", R"({"ms": 3000})").success);
    // Sent without reading the answer, because the next message has to arrive while this request
    // still waits behind the 3 second job.
    ASSERT_TRUE(client.sendMessage(request("getEventLog")));
    ASSERT_TRUE(client.sendMessage(request("echo")));
    // The first answer read belongs to getEventLog: the arrival of the second message ended its
    // wait with an error instead of a list.
    Reply r = client.answer();
    EXPECT_EQ(r.errorType, "APIConnectionUnavailable") << r.text;
    EXPECT_EQ(r.message, "API connection unavailable.");
}

} // namespace
} // namespace vq::apitest
