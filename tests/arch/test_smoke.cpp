/*
 * Starts the program binary without arguments and expects exit code 0.
 */
#include <gtest/gtest.h>
#include "support/testsupport.h"

TEST(Smoke, BinaryExists) { EXPECT_EQ(0, qvtest::runProgram({qvtest::quorvelleBinary()}).exitCode); }
