// Responses, outcomes and reference-counted request data.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "arch/clock.h"
#include "arch/jsonwriter.h"
#include "server/framework/request.h"
#include "server/framework/response.h"

namespace {

// Atomic and separate from any real time, so a finish stamp can be compared with an exact number.
std::atomic<u64> gFakeMonotonic{0};
u64 fakeMonotonic() { return gFakeMonotonic.load(); }

// Used by the test that checks finish stamps; the other tests here run on the normal clock.
// TearDown puts the real sources back so that the fake time does not leak into them.
class RequestDataClock : public ::testing::Test {
protected:
    void SetUp() override {
        // Not 0, because 0 is what finishTime holds before a request finishes, and a stamp must be
        // told apart from it.
        gFakeMonotonic = 1000000;
        w4::setClockSourcesForTest(&fakeMonotonic, nullptr);
    }
    void TearDown() override { w4::setClockSourcesForTest(nullptr, nullptr); }
};

TEST(ErrorTypeName, NamesEveryCodeAndNothingElse) {
    // The position in this list is the code, from 0 for Success to 20 for SharedTokenExpired.
    // Inserting a name in the middle shifts the codes after it, which callers see as numbers.
    const std::vector<std::string> names = {
        "Success", "FileSystemError", "FileSystemOperationNotSupported", "InvalidParameter",
        "InvalidParameterFormat", "RequestNotFound", "APIConnectionUnavailable",
        "APIMethodNotFound", "APIMethodDeprecated", "ResourceUnavailable", "OperationFailed",
        "ProtocolError", "InvalidCredentials", "NotAuthenticated", "InsufficientPermissions",
        "ManifestNotFound", "DestinationNotFound", "ConnectionNotFound", "TransferNotFound",
        "SharedTokenNotFound", "SharedTokenExpired"};
    for (u32 code = 0; code < names.size(); ++code)
        EXPECT_EQ(names[code], vq::errorTypeName(code)) << "code " << code;
    // 21 is the first code past the list, and the largest values catch a lookup that would treat
    // the code as signed. The answer is an empty string rather than null, which EXPECT_STREQ tells
    // apart.
    for (u32 code : {21u, 22u, 100u, 0x7FFFFFFFu, 0xFFFFFFFFu})
        EXPECT_STREQ("", vq::errorTypeName(code)) << "code " << code;
    // The loop above checks numbers against names; these two lines tie the enum constants to the
    // same names.
    EXPECT_STREQ("SharedTokenExpired", vq::errorTypeName(vq::ErrorType_SharedTokenExpired));
    EXPECT_STREQ("OperationFailed", vq::errorTypeName(vq::ErrorType_OperationFailed));
}

TEST(ResponseValue, SuccessFailureAndCopies) {
    vq::Response ok;
    EXPECT_TRUE(ok.success);
    EXPECT_EQ("", ok.message);
    EXPECT_EQ(0u, ok.code);

    // An empty message does not make a failure a success.
    vq::Response silent("", vq::ErrorType_InvalidParameter);
    // Callers have to test the success flag, since the message can be empty on a failure too.
    EXPECT_FALSE(silent.success);
    EXPECT_EQ(3u, silent.code);

    vq::Response failed("disk full", vq::ErrorType_FileSystemError);
    vq::Response copy(failed);
    EXPECT_FALSE(copy.success);
    EXPECT_EQ("disk full", copy.message);
    EXPECT_EQ(1u, copy.code);

    // setError turns an existing success into a failure in place, changing flag, message and code
    // together.
    ok.setError("late failure", vq::ErrorType_ResourceUnavailable);
    EXPECT_FALSE(ok.success);
    EXPECT_EQ("late failure", ok.message);
    EXPECT_EQ(9u, ok.code);
}

TEST(ResponseValue, FixedRefusals) {
    vq::Response notAuthorized = vq::notAuthorizedResponse();
    EXPECT_FALSE(notAuthorized.success);
    // The two refusals differ in code: 13 is NotAuthenticated, and 14 below is
    // InsufficientPermissions. Their texts are compared whole.
    EXPECT_EQ(13u, notAuthorized.code);
    EXPECT_EQ("User is not authorized.", notAuthorized.message);

    vq::Response wrangler = vq::wranglerOrUserRequiredResponse();
    EXPECT_FALSE(wrangler.success);
    EXPECT_EQ(14u, wrangler.code);
    EXPECT_EQ("Wrangler or user priviledges required.", wrangler.message);
}

TEST(OutcomeValue, CarriesValueOnSuccessAndDefaultOnFailure) {
    // A lone string is taken as the value, while a text with an error code makes a failure, even
    // when the value type is a string as well.
    vq::Outcome<std::string> good(std::string("value"));
    EXPECT_TRUE(good.success);
    EXPECT_EQ(0u, good.code);
    EXPECT_EQ("", good.message);
    EXPECT_EQ("value", good.value);

    vq::Outcome<std::string> bad("no such thing", vq::ErrorType_ManifestNotFound);
    EXPECT_FALSE(bad.success);
    EXPECT_EQ(15u, bad.code);
    EXPECT_EQ("", bad.value);

    // A number has no constructor of its own to clear it, so this checks that a failed outcome
    // reads as 0 and not as whatever was in memory.
    vq::Outcome<u64> badNumber("x", vq::ErrorType_OperationFailed);
    EXPECT_EQ(0u, badNumber.value);

    // Sliced to its response, an outcome keeps its verdict.
    vq::Response asResponse = bad;
    EXPECT_FALSE(asResponse.success);
    EXPECT_EQ("no such thing", asResponse.message);
}

TEST(RequestHandlerResult, Forms) {
    vq::RequestHandlerResult ok;
    EXPECT_TRUE(ok.response.success);
    EXPECT_FALSE(ok.retry);
    vq::RequestHandlerResult failed("busy", vq::ErrorType_ResourceUnavailable);
    EXPECT_FALSE(failed.response.success);
    EXPECT_EQ("busy", failed.response.message);
    EXPECT_EQ(9u, failed.response.code);
    EXPECT_FALSE(failed.retry);
    // A Response converts implicitly, so a handler can return a ready-made refusal directly.
    vq::RequestHandlerResult fromResponse = vq::notAuthorizedResponse();
    EXPECT_FALSE(fromResponse.response.success);
    EXPECT_EQ(13u, fromResponse.response.code);
}

TEST(RequestData, CreatedInInitWithOneReference) {
    auto data = vq::RequestData<std::vector<std::string>>::create();
    // The pointer returned by create() is the one holder, so dropping it without sharing would
    // delete the request.
    EXPECT_EQ(1u, data->refCount());
    EXPECT_EQ(vq::RequestDataBase::State_Init, data->state());
    EXPECT_FALSE(data->isFinished());
    EXPECT_EQ("", data->message);
    EXPECT_EQ(0u, data->code);
    // 0 stands for not finished yet.
    EXPECT_EQ(0u, data->finishTime);
    EXPECT_TRUE(data->value.empty());

    // A request without a result has no value to look at, so the state is what is checked.
    auto none = vq::RequestData<void>::create();
    EXPECT_EQ(vq::RequestDataBase::State_Init, none->state());

    // A writer-valued request starts with a fresh writer that takes one value.
    auto json = vq::RequestData<w4::json::Writer>::create();
    json->value << w4::json::StartObject << "n" << 1 << w4::json::EndObject;
    EXPECT_EQ("{\n \"n\": 1\n}", std::string(json->value.getString()));
}

TEST(RequestData, StateNames) {
    EXPECT_STREQ("init", vq::RequestDataBase::stateName(vq::RequestDataBase::State_Init));
    EXPECT_STREQ("pending", vq::RequestDataBase::stateName(vq::RequestDataBase::State_Pending));
    EXPECT_STREQ("complete", vq::RequestDataBase::stateName(vq::RequestDataBase::State_Complete));
    EXPECT_STREQ("error", vq::RequestDataBase::stateName(vq::RequestDataBase::State_Error));
    // The four states have names; a number outside them gives an empty string, not null.
    EXPECT_STREQ("", vq::RequestDataBase::stateName(4));
}

TEST_F(RequestDataClock, SetStateStampsOnlyFinalStates) {
    auto data = vq::RequestData<void>::create();
    data->setState(vq::RequestDataBase::State_Pending);
    EXPECT_EQ(vq::RequestDataBase::State_Pending, data->state());
    // Pending is not a final state, so the clock, already at 1000000, is not written into
    // finishTime.
    EXPECT_EQ(0u, data->finishTime);

    // Moved on before completing, so the stamp must come from the moment of the final setState and
    // not from creation or the pending step.
    gFakeMonotonic = 7000000;
    data->setState(vq::RequestDataBase::State_Complete);
    EXPECT_EQ(vq::RequestDataBase::State_Complete, data->state());
    EXPECT_TRUE(data->isFinished());
    EXPECT_EQ(7000000u, data->finishTime);

    // An error is final as well and is stamped in the same way, on a fresh request and without
    // passing through pending.
    auto failed = vq::RequestData<void>::create();
    gFakeMonotonic = 9000000;
    failed->setState(vq::RequestDataBase::State_Error);
    EXPECT_EQ(9000000u, failed->finishTime);
}

// Counts its own destruction so tests can see when the last holder let go.
struct Tracked {
    // Null means not counted, so a Tracked can be created by RequestData before a test attaches
    // its counter. The counter has to outlive the object.
    std::atomic<int>* destroyed = nullptr;
    ~Tracked() {
        if (destroyed)
            ++*destroyed;
    }
};

TEST(RequestData, LastReleaseThroughAnyHolderDeletes) {
    std::atomic<int> destroyed{0};
    // Holds the base type on purpose: the last release happens through it and must still run the
    // destructor of the Tracked value inside the derived object.
    boost::intrusive_ptr<vq::RequestDataBase> storeHolder;
    {
        auto creator = vq::RequestData<Tracked>::create();
        creator->value.destroyed = &destroyed;
        storeHolder = creator;
        vq::AsyncResponse<Tracked> async(creator);
        EXPECT_TRUE(async.success);
        // The three holders are creator, storeHolder and the async response.
        EXPECT_EQ(3u, creator->refCount());
    }
    // The creator and the response are gone; the store's reference keeps it.
    EXPECT_EQ(0, destroyed.load());
    // Leaving the block released two of the three references.
    EXPECT_EQ(1u, storeHolder->refCount());
    storeHolder.reset();
    EXPECT_EQ(1, destroyed.load());
}

TEST(AsyncResponse, RefusalHasNoRequestData) {
    vq::AsyncResponse<u16> refused("Receiver is not running.", vq::ErrorType_ResourceUnavailable);
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(9u, refused.code);
    // A refused call never created a request, so callers must check success before they use this
    // pointer.
    EXPECT_FALSE(refused.requestData);
}

TEST(QueuedRequest, ReleasesRequestDataBeforeHandler) {
    std::atomic<int> dataDestroyed{0};
    // Receives the data's destruction count as seen when a handler probe dies: 1 if the data went
    // first, 0 if the handler did.
    int dataDestroyedWhenHandlerDied = -1;
    struct HandlerProbe {
        std::atomic<int>* data;
        int* seen;
        ~HandlerProbe() {
            if (data)
                *seen = data->load();
        }
    };
    {
        auto data = vq::RequestData<Tracked>::create();
        data->value.destroyed = &dataDestroyed;
        // The temporary probe is copied into the shared one and destroyed at the end of this
        // statement, which already stores 0 in the result. The 1 expected below can therefore come
        // just from the copy held by the handler.
        auto probe = std::make_shared<HandlerProbe>(HandlerProbe{&dataDestroyed,
                                                                 &dataDestroyedWhenHandlerDied});
        vq::QueuedRequest item(data, [probe] { return vq::RequestHandlerResult(); });
        EXPECT_FALSE(item.isStopSentinel());
        // Both local pointers are dropped so that the queued item is the last owner of data and
        // handler. The block's end then destroys them in the item's own order.
        data.reset();
        probe.reset();
    }
    EXPECT_EQ(1, dataDestroyed.load());
    // A handler may capture things that the request's data depends on, so the data has to be gone
    // by the time the captures are destroyed.
    EXPECT_EQ(1, dataDestroyedWhenHandlerDied);
    // An item built without data or handler is the marker to stop, while the one above, which has
    // both, is not.
    EXPECT_TRUE(vq::QueuedRequest().isStopSentinel());
}

} // namespace
