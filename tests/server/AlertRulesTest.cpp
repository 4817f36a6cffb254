#include <gtest/gtest.h>

#include <string>

#include "support/ShellCommand.h"

// The alert rules are valid, and fire where they should and stay quiet where
// they should not: the cases of alerts_test.yml, run by promtool.
TEST(AlertRulesTest, TheRulesAreValidAndEachAlertFiresOnItsCaseAndOnNoOther) {
    if (!UlmaroTest::isInstalled("promtool")) {
        GTEST_SKIP() << "promtool is missing (Debian's package prometheus): the alert rules are not checked";
    }
    const UlmaroTest::ShellResult checked =
        UlmaroTest::runShell("promtool check rules \"$0\"", std::string(ULMARO_SOURCE_DIR) + "/dist/monitoring/alerts.yml");
    EXPECT_EQ(checked.exitCode, 0) << checked.output;
    // promtool reads the rule files relative to the test file.
    const UlmaroTest::ShellResult tested = UlmaroTest::runShell(
        "promtool test rules \"$0\"", std::string(ULMARO_SOURCE_DIR) + "/tests/server/alerts_test.yml");
    EXPECT_EQ(tested.exitCode, 0) << tested.output;
}
