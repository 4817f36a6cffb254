#include <gtest/gtest.h>

#include <string>

#include "platform/ProgramRun.h"

// The alert rules fire where they should and stay quiet where they should
// not: the cases of alerts_test.yml, run by promtool.
TEST(AlertRulesTest, EachAlertFiresOnItsCaseAndOnNoOther) {
    int32_t exitCode = -1;
    if (Ulmaro::Platform::runProgram({"/bin/sh", "-c", "command -v promtool >/dev/null"}, exitCode) != 0 ||
        exitCode != 0) {
        GTEST_SKIP() << "promtool is missing (Debian's package prometheus): the alert rules are not tested";
    }
    std::string said;
    exitCode = -1;
    // promtool reads the rule files relative to the test file.
    ASSERT_EQ(Ulmaro::Platform::runProgram(
                  {"/bin/sh", "-c", "promtool test rules \"$0\" 2>&1",
                   std::string(ULMARO_SOURCE_DIR) + "/tests/server/alerts_test.yml"},
                  exitCode, &said),
              0);
    EXPECT_EQ(exitCode, 0) << said;
}
