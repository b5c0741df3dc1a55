// The kill soak (tests/tools/killsoak.cpp) run briefly: two server programs, each side killed
// with SIGKILL twice at points a fixed seed picks, every transfer complete and identical, no part
// file left and no state file lost. Re-sent bytes after a receiver kill are only reported: they
// hold what went out while the receiver was down.
#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace {

TEST(KillSoak, EachSideKilledTwiceEveryTransferArrivesWhole) {
    if (!qvtest::isRoot())
        GTEST_SKIP() << "needs root to make a test account";
    // After a receiver restart the sender goes on into the old secure connection until its
    // 20-second quiet time-out, so re-sent bytes there exceed a checkpoint's worth.
    const qvtest::RunResult r = qvtest::runProgram(
        {qvtest::toolPath("killsoak"), "--seed", "7", "--kills", "4", "--big-mib", "12",
         "--rate", "4000000", "--no-receiver-resent-bound"},
        "", 900);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("killsA=2 killsB=2 failures=0"), std::string::npos) << r.out;
}

} // namespace
