/*
 * Checks AddressBlocks, which reads a comma-separated list of IPv4 addresses and CIDR blocks. A
 * successful parse replaces the list, toString gives it back in canonical form, and allows tests
 * one packed address against it. A failed parse returns false, puts a reason that quotes the bad
 * item into the error string, and keeps the list it had before.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/AddressBlocks.h"

using Ulmaro::AddressBlocks;

namespace {

// Packs four octets with the first one in the top byte, so address(10, 1, 2, 3) = 10<<24 | 1<<16 |
// 2<<8 | 3 = 167838211.
constexpr uint32_t address(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

TEST(AddressBlocksTest, ListsAllowWhatTheirBlocksHold) {
    struct Case {
        const char* text;
        const char* canonical;
        std::vector<uint32_t> allowed;
        std::vector<uint32_t> refused;
    };
    const std::vector<Case> cases = {
        {"", "", {address(127, 0, 0, 1), address(10, 1, 2, 3), 0}, {}},
        {"  ", "", {address(203, 0, 113, 9)}, {}},
        {"127.0.0.1", "127.0.0.1", {address(127, 0, 0, 1)}, {address(127, 0, 0, 2), address(127, 0, 1, 1)}},
        {" 10.0.0.0/8 ,192.168.1.7", "10.0.0.0/8, 192.168.1.7",
         {address(10, 0, 0, 0), address(10, 255, 255, 255), address(192, 168, 1, 7)},
         {address(11, 0, 0, 0), address(9, 255, 255, 255), address(192, 168, 1, 8)}},
        {"192.168.4.0/22", "192.168.4.0/22", {address(192, 168, 7, 255)}, {address(192, 168, 8, 0)}},
        {"127.0.0.2/32", "127.0.0.2", {address(127, 0, 0, 2)}, {address(127, 0, 0, 1)}},
        {"0.0.0.0/0", "0.0.0.0/0", {0, address(255, 255, 255, 255)}, {}},
    };
    for (const Case& c : cases) {
        AddressBlocks blocks;
        std::string error;
        ASSERT_TRUE(AddressBlocks::parse(c.text, blocks, error)) << c.text << ": " << error;
        EXPECT_EQ(blocks.toString(), c.canonical) << c.text;
        for (const uint32_t a : c.allowed) EXPECT_TRUE(blocks.allows(a)) << c.text << " " << a;
        for (const uint32_t a : c.refused) EXPECT_FALSE(blocks.allows(a)) << c.text << " " << a;
    }
}

TEST(AddressBlocksTest, BadTextIsRefusedWithItsReasonAndLeavesTheListAsItWas) {
    struct Case {
        const char* text;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"10.0.0.300", "\"10.0.0.300\" is not an IPv4 address"},
        {"10.0.0", "\"10.0.0\" is not an IPv4 address"},
        {"1.2.3.4.5", "\"1.2.3.4.5\" is not an IPv4 address"},
        {"1.2.3.4.", "\"1.2.3.4.\" is not an IPv4 address"},
        {"010.0.0.1", "\"010.0.0.1\" is not an IPv4 address"},
        {"host.example", "\"host.example\" is not an IPv4 address"},
        {"10.0.0.0 /8", "\"10.0.0.0 \" is not an IPv4 address"},
        {"10.0.0.0/33", "\"10.0.0.0/33\" has no prefix length of 0 to 32"},
        {"10.0.0.0/", "\"10.0.0.0/\" has no prefix length"},
        {"10.0.0.0/-8", "\"10.0.0.0/-8\" has no prefix length"},
        {"10.1.2.3/8", "\"10.1.2.3/8\" has bits set beyond its prefix; the block is 10.0.0.0/8"},
        {"127.0.0.1,", "an empty item"},
        {"127.0.0.1;127.0.0.2", "\"127.0.0.1;127.0.0.2\" is not an IPv4 address"},
    };
    for (const Case& c : cases) {
        AddressBlocks blocks;
        std::string error;
        // A list is set up first, so that each failing case can show the earlier list survives.
        ASSERT_TRUE(AddressBlocks::parse("127.0.0.2", blocks, error));
        EXPECT_FALSE(AddressBlocks::parse(c.text, blocks, error)) << c.text;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << ": " << error;
        // Still the list before: a typo neither empties nor widens it.
        EXPECT_EQ(blocks.toString(), "127.0.0.2") << c.text;
        EXPECT_FALSE(blocks.allows(address(127, 0, 0, 1))) << c.text;
    }
}

}  // namespace
