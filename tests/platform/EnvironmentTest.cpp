#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/Environment.h"

using Ulmaro::Platform::getEnvironmentVariable;

TEST(EnvironmentTest, ExactNameWinsOverOtherCase) {
    ::setenv("ulmaro_probe_var", "lower", 1);
    std::string value;
    ASSERT_TRUE(getEnvironmentVariable("ULMARO_PROBE_VAR", value));
    EXPECT_EQ(value, "lower");
    ::setenv("ULMARO_PROBE_VAR", "upper", 1);
    ASSERT_TRUE(getEnvironmentVariable("ULMARO_PROBE_VAR", value));
    EXPECT_EQ(value, "upper");
    ASSERT_TRUE(getEnvironmentVariable("ulmaro_probe_var", value));
    EXPECT_EQ(value, "lower");
    EXPECT_FALSE(getEnvironmentVariable("", value));
    EXPECT_FALSE(getEnvironmentVariable("ULMARO_PROBE_VAR=upper", value));
    EXPECT_FALSE(getEnvironmentVariable("ULMARO_PROBE", value));
    ::unsetenv("ulmaro_probe_var");
    ::unsetenv("ULMARO_PROBE_VAR");
}
