/*
 * Checks the host inventory helpers: mapping a kernel machine string to an architecture text,
 * reducing a product name to a lowercase form joined by underscores, and gathering host facts. The
 * facts must agree with SystemInfo, follow the ULMARO_HOSTNAME override, and still come back when
 * the product name cannot be read.
 */
#include "common/InventoryOps.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "SystemFactsFixture.h"

namespace {

namespace InventoryOps = Ulmaro::InventoryOps;
using Ulmaro::SystemInfo;
using UlmaroTest::SystemFactsTest;

TEST(InventoryOpsTest, ArchitectureTexts) {
    const std::pair<const char*, const char*> cases[] = {
        {"x86_64", "amd64"}, {"i386", "i386"},     {"i686", "i386"},       {"ia64", "ia64"},
        {"ppc64le", "powerpc"}, {"mips64", "mips"}, {"alpha", "alpha"},    {"aarch64", "aarch64"},
        {"riscv64", "riscv64"}, {"i786", "i786"},   {"", "unknown"},
    };
    // The machine string is streamed as the failure message, so a mismatch names its case. An
    // unknown non-empty string such as i786 passes through unchanged, while an empty one becomes
    // unknown.
    for (const auto& [machine, text] : cases) EXPECT_EQ(InventoryOps::architectureOf(machine), text) << machine;
}

TEST(InventoryOpsTest, ProductNames) {
    // The leading vendor word is dropped, and spaces become underscores in lowercase.
    EXPECT_EQ(InventoryOps::processProductName("Microsoft Windows Server 2012 R2 Standard"),
              "windows_server_2012_r2_standard");
    EXPECT_EQ(InventoryOps::processProductName("Ubuntu 22.04.3 LTS"), "ubuntu_22.04.3_lts");
    EXPECT_EQ(InventoryOps::processProductName(""), "");
}

TEST_F(SystemFactsTest, HostFacts) {
    InventoryOps::HostFacts facts;
    EXPECT_TRUE(InventoryOps::getHostFacts(facts));
    EXPECT_FALSE(facts.hostName.empty());
    EXPECT_LE(facts.hostName.size(), 63u);
    EXPECT_FALSE(facts.architecture.empty());
    EXPECT_FALSE(facts.operatingSystem.empty());
    EXPECT_EQ(SystemInfo::getArch(), facts.architecture);
    EXPECT_EQ(SystemInfo::getOs(), facts.operatingSystem);
    const std::string product = InventoryOps::getProductName();
    // The product name has the same underscore form that processProductName gives.
    EXPECT_EQ(product.find(' '), std::string::npos);

    set("ULMARO_HOSTNAME", "reported-host");
    EXPECT_TRUE(InventoryOps::getHostFacts(facts));
    EXPECT_EQ(facts.hostName, "reported-host");

    // Without a product name the kernel's name and release stand in; nothing ends the process.
    UlmaroTest::FaultyFileSystem fs;
    // Every open of os-release fails with ENOENT, so no product name is found, yet getHostFacts
    // still succeeds.
    fs.fail(UlmaroTest::FileCall::Open, ENOENT, "os-release");
    EXPECT_EQ(InventoryOps::getProductName(), "");
    EXPECT_TRUE(InventoryOps::getHostFacts(facts));
    EXPECT_EQ(facts.operatingSystem.rfind("Linux ", 0), 0u) << facts.operatingSystem;
}

}  // namespace
