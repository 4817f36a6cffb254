/*
 * Tests the watchdog that decides whether the server must be rebuilt. Each test builds a core from
 * configuration text, then a watchdog whose watched callbacks read the fixture's flags and port
 * whenever they are called, so a test steers liveness by setting fields. monitor() returns 1 and
 * logs one rebuild notice when it gives up, and 0 otherwise. StatusCheck() counts the threads
 * found working, and reportServerStatus() turns that count into a pass or a give-up reason.
 */
#include "server/Watchdog.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/SmartPointer.h"
#include "cron/Cron.h"
#include "logger/ConfReader.h"
#include "logger/LogCommons.h"
#include "logger/ServerMessages.h"
#include "server/Core.h"
#include "CoreTestSupport.h"
#include "support/ConfText.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/SocketPair.h"

namespace {

using Ulmaro::LogCommons;
using Ulmaro::Watchdog;
namespace ServerMessages = Ulmaro::ServerMessages;
using UlmaroTest::confEntry;
using UlmaroTest::confGroup;

// The module code under which the rebuild notices and status-check warnings are counted in the
// captured log.
constexpr int32_t kServerModule = 31;

// A watchdog over a core of the test's configuration and threads the test
// says alive or dead.
class WatchdogTest : public ::testing::Test {
protected:
    // Each call replaces core_, so a restart request or stopped jobs from an earlier case never
    // carry into the next one.
    void makeCore(const std::string& conf) {
        Ulmaro::SmartPointer<Ulmaro::ConfReader> reader(new Ulmaro::ConfReader(log_.centre()));
        reader->buildTreeFromText("server.conf", conf);
        Ulmaro::Core::Parts parts = UlmaroTest::testCoreParts(log_, reader);
        // Not started: the tests raise its alive flag themselves.
        parts.makeCron = UlmaroTest::testCron(log_, reader);
        core_ = UlmaroTest::makeTestCore(std::move(parts));
    }
    // The lambdas capture this rather than copies, so a flag changed after construction is still
    // seen. The fourth lambda only counts restarts, and the fifth names the port the status check
    // connects to.
    Watchdog makeWatchdog() {
        return Watchdog(core_, Watchdog::Watched{[this] { return listener_; }, [this] { return cron_; },
                                                 [this] { return writer_; }, [this] { ++listenerRestarts_; },
                                                 [this] { return checkedPort_; }});
    }
    int32_t rebuildNotices() const {
        return log_.countCoded(LogCommons::NOTICE, kServerModule, ServerMessages::REBUILD);
    }

    UlmaroTest::LogCapture log_;
    std::shared_ptr<Ulmaro::Core> core_;
    bool listener_ = true;
    bool cron_ = true;
    bool writer_ = true;
    int32_t listenerRestarts_ = 0;
    uint16_t checkedPort_ = 0;
};

// Each case adds one dead part ranked above the one before it. For example, "cron dead" also has a
// dead writer and a restart request, yet its reason is the cron's, which shows the cron outranks
// both.
TEST_F(WatchdogTest, MonitorGivesUpForTheFirstReasonInItsOrder) {
    struct Case {
        const char* name;
        bool listener;
        bool cron;
        bool writer;
        bool restart;
        const char* reason;
        const char* text;
    };
    const Case cases[] = {
        {"healthy", true, true, true, false, "", ""},
        {"restart asked", true, true, true, true, "a client asked for a restart", "Was signaled to restart."},
        {"writer dead", true, true, false, true, "the client-info writer has died", "The client-info writer has died."},
        {"cron dead", true, false, false, true, "the main cron loop has died", "The main cron loop has died."},
        {"listener dead", false, false, false, true, "the listener has died", "The listener has died."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without clearing, the previous case's notice would make rebuildNotices() count 2.
        log_.clear();
        makeCore("");
        listener_ = c.listener;
        cron_ = c.cron;
        writer_ = c.writer;
        if (c.restart) core_->requestRestart();
        Watchdog watchdog = makeWatchdog();
        // An empty reason marks the one case where monitor() must not give up.
        const bool healthy = std::string(c.reason).empty();
        EXPECT_EQ(watchdog.monitor(), healthy ? 0 : 1);
        EXPECT_EQ(watchdog.giveUpReason(), c.reason);
        EXPECT_EQ(rebuildNotices(), healthy ? 0 : 1);
        if (!healthy) {
            EXPECT_TRUE(log_.hasDebug(c.text));
        }
        // Only a restart request stops the job runs that start meanwhile.
        EXPECT_EQ(core_->areJobsStopped(), std::string(c.reason) == "a client asked for a restart");
    }
}

// Monitoring twice shows the request is cleared once served: one restart, not two, and no rebuild
// notice.
TEST_F(WatchdogTest, AListenerRestartIsDoneOnceAndKeepsTheCore) {
    makeCore("");
    Watchdog watchdog = makeWatchdog();
    watchdog.requestListenerRestart();
    EXPECT_TRUE(watchdog.isListenerRestartRequested());
    EXPECT_EQ(watchdog.monitor(), 0);
    EXPECT_EQ(watchdog.monitor(), 0);
    EXPECT_EQ(listenerRestarts_, 1);
    EXPECT_FALSE(watchdog.isListenerRestartRequested());
    EXPECT_EQ(rebuildNotices(), 0);
}

// With the check disabled, the listener is counted without being contacted, so only the cron can
// fail. The expected count is 2 when the cron is alive and 1 when it is not.
TEST_F(WatchdogTest, ADisabledCheckCountsTheListenerAndWaitsForTheCron) {
    makeCore(confGroup("protocol",
                       confGroup("network", confGroup("connection", confEntry("disable-status-check", "Bool", "true")))));
    {
        UlmaroTest::Installed<UlmaroTest::CronAliveClock> clock(core_->cron());
        Watchdog watchdog = makeWatchdog();
        EXPECT_EQ(watchdog.StatusCheck(), 2);
        // One wait: the cron said it was alive during it.
        EXPECT_EQ(clock.sleptMilliseconds(), Watchdog::kAliveWaitMs);
        EXPECT_TRUE(watchdog.reportServerStatus(2));
        EXPECT_EQ(watchdog.giveUpReason(), "");
    }
    {
        // A cron that never says so: every wait, and the check fails.
        UlmaroTest::FakeClock clock;
        Watchdog watchdog = makeWatchdog();
        const int32_t alive = watchdog.StatusCheck();
        EXPECT_EQ(alive, 1);
        EXPECT_EQ(clock.sleptMilliseconds(), int64_t{Watchdog::kAliveWaits} * Watchdog::kAliveWaitMs);
        EXPECT_FALSE(watchdog.isCronAlive());
        EXPECT_FALSE(watchdog.reportServerStatus(alive));
        EXPECT_EQ(watchdog.giveUpReason(), "the status check failed");
        EXPECT_TRUE(log_.hasDebug("StatusCheck: The Cron thread is not functioning properly."));
        EXPECT_TRUE(log_.hasDebug("Server status: FAIL."));
    }
    // Neither block logs the warning, because a failed check with the check disabled is reported
    // only as debug lines.
    EXPECT_EQ(log_.countCoded(LogCommons::WARNING, kServerModule, ServerMessages::STATUS_CHECK_FAILED), 0);
}

// The listener is not counted, so the count is 1. The expected sleep is the pauses before the
// second and third tries plus all kAliveWaits cron waits.
TEST_F(WatchdogTest, AListenerThatDoesNotAnswerIsTriedThreeTimesThenWarnedOnce) {
    makeCore("");
    UlmaroTest::makeServerListener(core_);
    // Nobody listens there: each try is refused.
    checkedPort_ = UlmaroTest::unusedLoopbackPort();
    UlmaroTest::Installed<UlmaroTest::CronAliveClock> clock(core_->cron());
    Watchdog watchdog = makeWatchdog();
    // The value 1 is the cron alone, which the debug lines below confirm.
    EXPECT_EQ(watchdog.StatusCheck(), 1);
    EXPECT_EQ(clock.sleptMilliseconds(),
              Watchdog::kSecondTryPauseMs + Watchdog::kThirdTryPauseMs + int64_t{Watchdog::kAliveWaits} * Watchdog::kAliveWaitMs);
    // A single warning that carries the fixed failure text, not one per refused try.
    EXPECT_EQ(log_.parametersOf(LogCommons::WARNING, kServerModule, ServerMessages::STATUS_CHECK_FAILED),
              (std::vector<std::string>{Watchdog::kStatusCheckFailedText}));
    EXPECT_EQ(log_.countCoded(LogCommons::WARNING, kServerModule, ServerMessages::STATUS_CHECK_FAILED), 1);
    EXPECT_TRUE(log_.hasDebug("StatusCheck: The Network Listener thread is not functioning properly."));
    EXPECT_TRUE(log_.hasDebug("StatusCheck: The Cron thread is functioning properly."));
}

}  // namespace
