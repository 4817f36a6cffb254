/*
 * Checks how process figures are read from /proc: the stat line is parsed into CPU time, threads,
 * start time and memory, and the boot time comes from the btime line. parseStat takes the tick
 * rate, page size and boot time as arguments, so it can be tested with fixed values. readSelf
 * reads the live process and also counts its open descriptors.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/Clock.h"
#include "platform/ProcessUsage.h"

using Ulmaro::Platform::ProcessUsage;

namespace {

// A stat line whose command name holds blanks and a parenthesis: utime 250,
// stime 150, 7 threads, started 5000 ticks after boot, 4 MiB virtual, 300 pages.
const char kStatLine[] =
    "4242 (ulmaro (x) y) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 7 0 5000 4194304 300 "
    "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";

}  // namespace

TEST(ProcessUsageTest, AStatLineGivesTheProcessFigures) {
    ProcessUsage usage;
    // 100 ticks per second, pages of 4096 bytes, boot time 1700000000.
    ASSERT_TRUE(ProcessUsage::parseStat(kStatLine, 100, 4096, 1700000000, usage));
    // utime 250 plus stime 150 gives 400 ticks, and 400 ticks at 100 per second is 4.0 seconds.
    EXPECT_DOUBLE_EQ(usage.cpuSeconds, 4.0);
    EXPECT_EQ(usage.threads, 7u);
    // The start is 5000 ticks after boot, which is 50 seconds, so 1700000000 + 50.
    EXPECT_DOUBLE_EQ(usage.startTimeSeconds, 1700000050.0);
    EXPECT_EQ(usage.virtualBytes, 4194304u);
    // 300 resident pages of 4096 bytes each.
    EXPECT_EQ(usage.residentBytes, 300u * 4096);
}

TEST(ProcessUsageTest, WhatIsNoStatLineIsRefused) {
    const std::string cases[] = {
        "",
        "4242 ulmaro S 1",                           // no name in parentheses
        "4242 (ulmaro) S 1 4242 4242 0 -1 4194560",  // cut short
        std::string(kStatLine).replace(std::string(kStatLine).find(" 250 "), 5, " x50 "),
    };
    for (const std::string& line : cases) {
        ProcessUsage usage;
        EXPECT_FALSE(ProcessUsage::parseStat(line, 100, 4096, 0, usage)) << line;
    }
    ProcessUsage usage;
    // A tick rate of zero is refused, so nothing is ever divided by zero.
    EXPECT_FALSE(ProcessUsage::parseStat(kStatLine, 0, 4096, 0, usage));
}

TEST(ProcessUsageTest, TheBootTimeIsTheBtimeLine) {
    int64_t boot = 0;
    EXPECT_TRUE(ProcessUsage::parseBootTime("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n", boot));
    EXPECT_EQ(boot, 1700000000);
    // A btime line with no number after it is refused.
    EXPECT_FALSE(ProcessUsage::parseBootTime("cpu  1 2 3\nbtime\n", boot));
}

TEST(ProcessUsageTest, ThisProcessIsReadAndCountsADescriptorItOpens) {
    ProcessUsage before;
    ASSERT_TRUE(ProcessUsage::readSelf(before));
    EXPECT_GT(before.residentBytes, 0u);
    EXPECT_GE(before.threads, 1u);
    EXPECT_GT(before.maxDescriptors, before.openDescriptors);
    EXPECT_LE(before.startTimeSeconds, static_cast<double>(Ulmaro::Platform::SystemClock().realtimeSeconds()) + 1);
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ProcessUsage after;
    ASSERT_TRUE(ProcessUsage::readSelf(after));
    ::close(fd);
    // The descriptor opened between the two reads adds exactly one to the count.
    EXPECT_EQ(after.openDescriptors, before.openDescriptors + 1);
}
