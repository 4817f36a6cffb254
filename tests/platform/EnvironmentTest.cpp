/*
 * Checks environment access. A lookup prefers the exact name and falls back to a name differing
 * only in letter case, while the exact lookup never falls back. Names that are empty, contain '='
 * or are only a prefix of a set name find nothing. Setting such a name returns EINVAL instead of
 * 0.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "platform/Environment.h"

using Ulmaro::Platform::getEnvironmentVariable;
using Ulmaro::Platform::getExactEnvironmentVariable;

TEST(EnvironmentTest, ExactNameWinsOverOtherCase) {
    ::setenv("ulmaro_probe_var", "lower", 1);
    std::string value;
    // Only the lower-case variable exists so far, so the upper-case lookup finds it by ignoring
    // case.
    ASSERT_TRUE(getEnvironmentVariable("ULMARO_PROBE_VAR", value));
    EXPECT_EQ(value, "lower");
    ::setenv("ULMARO_PROBE_VAR", "upper", 1);
    ASSERT_TRUE(getEnvironmentVariable("ULMARO_PROBE_VAR", value));
    EXPECT_EQ(value, "upper");
    // With both spellings set, each exact name finds its own value.
    ASSERT_TRUE(getEnvironmentVariable("ulmaro_probe_var", value));
    EXPECT_EQ(value, "lower");
    EXPECT_FALSE(getEnvironmentVariable("", value));
    EXPECT_FALSE(getEnvironmentVariable("ULMARO_PROBE_VAR=upper", value));
    EXPECT_FALSE(getEnvironmentVariable("ULMARO_PROBE", value));
    ::unsetenv("ulmaro_probe_var");
    ::unsetenv("ULMARO_PROBE_VAR");
}

TEST(EnvironmentTest, SetsAVariable) {
    std::string value;
    ASSERT_EQ(Ulmaro::Platform::setEnvironmentVariable("ULMARO_PROBE_SET", "Server"), 0);
    ASSERT_TRUE(getEnvironmentVariable("ULMARO_PROBE_SET", value));
    EXPECT_EQ(value, "Server");
    EXPECT_EQ(Ulmaro::Platform::setEnvironmentVariable("A=B", "x"), EINVAL);
    EXPECT_EQ(Ulmaro::Platform::setEnvironmentVariable("", "x"), EINVAL);
    ::unsetenv("ULMARO_PROBE_SET");
}

TEST(EnvironmentTest, AnExactLookUpIgnoresOtherCases) {
    ::setenv("ulmaro_probe_exact", "lower", 1);
    std::string value;
    EXPECT_FALSE(getExactEnvironmentVariable("ULMARO_PROBE_EXACT", value));
    ASSERT_TRUE(getExactEnvironmentVariable("ulmaro_probe_exact", value));
    EXPECT_EQ(value, "lower");
    ::unsetenv("ulmaro_probe_exact");
}
