#include "common/ShutdownSignal.h"

#include <gtest/gtest.h>

#include "SystemFactsFixture.h"
#include "common/Resources.h"
#include "support/FakeClock.h"

namespace {

namespace ShutdownSignal = Ulmaro::ShutdownSignal;
using UlmaroTest::FakeClock;
using UlmaroTest::SystemFactsTest;

TEST_F(SystemFactsTest, ShutdownSignal) {
    FakeClock clock;
    set("UlmaroModuleType", "Server");
    registry_.makeKey("SOFTWARE/Ulmaro/Server");
    EXPECT_FALSE(ShutdownSignal::isShutdownSignalled());

    // Another letter case does not stop the server.
    registry_.write("SOFTWARE/Ulmaro/Server", "signal", "Shutdown\n");
    clock.advance(2000);
    EXPECT_FALSE(ShutdownSignal::isShutdownSignalled());

    // Read again only after 2 seconds of steady time; a wall clock set back changes nothing.
    registry_.write("SOFTWARE/Ulmaro/Server", "signal", "shutdown\n");
    clock.advance(1999);
    clock.setRealtime(0);
    EXPECT_FALSE(ShutdownSignal::isShutdownSignalled());
    clock.advance(1);
    EXPECT_TRUE(ShutdownSignal::isShutdownSignalled());

    // Start-up clears the signal.
    ASSERT_EQ(Ulmaro::setResource("signal", ""), 0);
    EXPECT_TRUE(ShutdownSignal::isShutdownSignalled());
    clock.advance(2000);
    EXPECT_FALSE(ShutdownSignal::isShutdownSignalled());

    // The environment variable wins.
    set("signal", "shutdown");
    clock.advance(2000);
    EXPECT_TRUE(ShutdownSignal::isShutdownSignalled());
}

}  // namespace
