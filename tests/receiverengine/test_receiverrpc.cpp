// Receiver RPC refuses every command; its slot rules.
#include <gtest/gtest.h>

#include "arch/log.h"
#include "server/destinations/destinationmanager.h"
#include "server/receiver/receiverstaging.h"
#include "server/receiverengine/receiverrpc.h"
#include "support/testsupport.h"

namespace vq {
namespace {

// Checks how the RPC executor treats a transfer's command slot and when it may run. A command goes
// through two steps on one slot: prepareCommand fills or refuses it, then dispatch acts on what
// the slot holds. Both report failure by returning false with a text in the error string. The
// start and stop case uses the same fixture but no slot.
class ReceiverRpcTest : public ::testing::Test {
protected:
    qvtest::TempDir tmp;
    ReceiverStaging staging{tmp.path()};
    DestinationManager destinations{0x77, nullptr, nullptr};
    // Declared last because it keeps company with the addresses of the two members above: they are
    // built before it and destroyed after it.
    ReceiverRPC rpc{&staging, &destinations};
};

// Both are what the executor stands on; a server built without either must not start.
TEST(ReceiverRpcDeathTest, RefusesToBeBuiltWithoutStagingOrDestinations) {
    qvtest::TempDir tmp;
    ReceiverStaging staging{tmp.path()};
    DestinationManager destinations{0x77, nullptr, nullptr};
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto build = [&](ReceiverStaging* s, DestinationManager* d) {
        // EXPECT_DEATH matches its pattern against the child's stderr, so the log has to go there
        // for the failed check's text to be seen. The change stays in the child process.
        w4::LogConfig config = w4::sLogConfig;
        config.logFile = stderr;
        w4::setLogConfig(config);
        ReceiverRPC rpc(s, d);
    };
    EXPECT_DEATH(build(&staging, nullptr), "mDestinationManager");
    EXPECT_DEATH(build(nullptr, &destinations), "mReceiverStaging");
}

TEST_F(ReceiverRpcTest, EveryCommandIsRefusedAndTheSlotReset) {
    ReceiverTransfer::RpcSlot slot;
    // Stale text without a commandId does not make the slot occupied, so the refusal concerns the
    // name "x".
    slot.command = "left over";
    slot.user = User::makeAnonymousUser();
    std::string error;
    EXPECT_FALSE(rpc.prepareCommand(User::makeAnonymousUser(), &slot, "x", {{"a", "b"}}, &error));
    EXPECT_EQ(error, "Unknown RPC command: x");
    EXPECT_EQ(slot.command, "");
    EXPECT_EQ(slot.commandId, 0u);
    EXPECT_EQ(slot.user, nullptr);
    EXPECT_TRUE(slot.staging.empty());

    ReceiverRPC::CommandState state;
    // The slot is now empty, so dispatch fails with its own message.
    EXPECT_FALSE(rpc.dispatch(&slot, &state, &error));
    EXPECT_EQ(error, "Unrecognized RPC command.");
}

TEST_F(ReceiverRpcTest, ASlotHoldingACommandIsLeftAsItWas) {
    ReceiverTransfer::RpcSlot slot;
    slot.command = "running";
    // The id is what differs from the stale slot above: with 3 here, the call fails on the id
    // before the name "x" is judged, and resets nothing.
    slot.commandId = 3;
    const User::Ptr user = User::makeAnonymousUser();
    slot.user = user;
    std::string error;
    EXPECT_FALSE(rpc.prepareCommand(user, &slot, "x", {}, &error));
    EXPECT_EQ(error, "Internal error: invalid RPC id.");
    EXPECT_EQ(slot.command, "running");
    EXPECT_EQ(slot.commandId, 3u);
    EXPECT_EQ(slot.user, user);
}

TEST_F(ReceiverRpcTest, TheProcessorRunsBetweenStartAndStop) {
    EXPECT_FALSE(rpc.isStarted());
    ASSERT_TRUE(rpc.start());
    EXPECT_TRUE(rpc.isStarted());
    rpc.stop();
    EXPECT_FALSE(rpc.isStarted());
}

} // namespace
} // namespace vq
