// The encryption self-test: passes with a working library, and fails when any of its checks is
// made to see a wrong byte (through the in-process seam or the environment).
#include <gtest/gtest.h>

#include <cstdlib>

#include "server/secure/selftest.h"

namespace {

class SelfTest : public ::testing::Test {
protected:
    void TearDown() override {
        vq::setSelfTestFaultForTest(vq::SelfTestFault::None);
        unsetenv(vq::kSelfTestFaultEnvironment);
    }
};

TEST_F(SelfTest, PassesOnEveryRun) {
    EXPECT_TRUE(vq::encryptionSelfTest());
    EXPECT_TRUE(vq::encryptionSelfTest());
}

TEST_F(SelfTest, EachInjectedFaultMakesItFail) {
    for (vq::SelfTestFault fault : {vq::SelfTestFault::Signature,
                                    vq::SelfTestFault::ClientFinished,
                                    vq::SelfTestFault::CipherPacket}) {
        vq::setSelfTestFaultForTest(fault);
        EXPECT_FALSE(vq::encryptionSelfTest()) << static_cast<int>(fault);
    }
    vq::setSelfTestFaultForTest(vq::SelfTestFault::None);
    EXPECT_TRUE(vq::encryptionSelfTest());
}

TEST_F(SelfTest, FaultFromTheEnvironment) {
    for (const char* name : {"signature", "client-finished", "cipher-packet"}) {
        setenv(vq::kSelfTestFaultEnvironment, name, 1);
        EXPECT_FALSE(vq::encryptionSelfTest()) << name;
    }
    setenv(vq::kSelfTestFaultEnvironment, "no-such-fault", 1);
    EXPECT_TRUE(vq::encryptionSelfTest());
}

} // namespace
