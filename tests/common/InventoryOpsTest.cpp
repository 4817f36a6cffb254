#include "common/InventoryOps.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "SystemFactsFixture.h"
#include "common/Resources.h"
#include "support/FakeClock.h"

namespace {

namespace InventoryOps = Ulmaro::InventoryOps;
using Ulmaro::SystemInfo;
using UlmaroTest::FakeClock;
using UlmaroTest::SystemFactsTest;

TEST(InventoryOpsTest, ArchitectureTexts) {
    const std::pair<const char*, const char*> cases[] = {
        {"x86_64", "amd64"}, {"i386", "i386"},     {"i686", "i386"},       {"ia64", "ia64"},
        {"ppc64le", "powerpc"}, {"mips64", "mips"}, {"alpha", "alpha"},    {"aarch64", "aarch64"},
        {"riscv64", "riscv64"}, {"i786", "i786"},   {"", "unknown"},
    };
    for (const auto& [machine, text] : cases) EXPECT_EQ(InventoryOps::architectureOf(machine), text) << machine;
}

TEST(InventoryOpsTest, ProductNames) {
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
    EXPECT_EQ(product.find(' '), std::string::npos);

    set("ULMARO_HOSTNAME", "reported-host");
    EXPECT_TRUE(InventoryOps::getHostFacts(facts));
    EXPECT_EQ(facts.hostName, "reported-host");

    // Without a product name the kernel's name and release stand in; nothing ends the process.
    UlmaroTest::FaultyFileSystem fs;
    fs.fail(UlmaroTest::FileCall::Open, ENOENT, "os-release");
    EXPECT_EQ(InventoryOps::getProductName(), "");
    EXPECT_TRUE(InventoryOps::getHostFacts(facts));
    EXPECT_EQ(facts.operatingSystem.rfind("Linux ", 0), 0u) << facts.operatingSystem;
}

TEST_F(SystemFactsTest, ShutdownSignal) {
    FakeClock clock;
    set("UlmaroModuleType", "Server");
    registry_.makeKey("SOFTWARE/Ulmaro/Server");
    EXPECT_FALSE(InventoryOps::isShutdownSignalled());

    // Another letter case does not stop the server.
    registry_.write("SOFTWARE/Ulmaro/Server", "signal", "Shutdown\n");
    clock.advance(2000);
    EXPECT_FALSE(InventoryOps::isShutdownSignalled());

    // Read again only after 2 seconds of steady time; a wall clock set back changes nothing.
    registry_.write("SOFTWARE/Ulmaro/Server", "signal", "shutdown\n");
    clock.advance(1999);
    clock.setRealtime(0);
    EXPECT_FALSE(InventoryOps::isShutdownSignalled());
    clock.advance(1);
    EXPECT_TRUE(InventoryOps::isShutdownSignalled());

    // Start-up clears the signal.
    ASSERT_EQ(Ulmaro::setResource("signal", ""), 0);
    EXPECT_TRUE(InventoryOps::isShutdownSignalled());
    clock.advance(2000);
    EXPECT_FALSE(InventoryOps::isShutdownSignalled());

    // The environment variable wins.
    set("signal", "shutdown");
    clock.advance(2000);
    EXPECT_TRUE(InventoryOps::isShutdownSignalled());
}

}  // namespace
