#include "server/CoreSupervisor.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstdlib>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "common/CoreException.h"
#include "common/Resources.h"
#include "common/ServerMetrics.h"
#include "common/ShutdownSignal.h"
#include "server/ScriptedCore.h"
#include "support/FakeClock.h"
#include "support/RecordingEventSink.h"
#include "support/RecordingServiceNotifier.h"
#include "support/ScopedEnvironment.h"
#include "support/TempRegistry.h"

namespace {

using Ulmaro::CoreException;
using Ulmaro::CoreSupervisor;
using UlmaroTest::CoreEvent;
using UlmaroTest::CoreScript;
using UlmaroTest::ScopedEnvironment;
using UlmaroTest::ScriptedCore;

class CoreSupervisorTest : public ::testing::Test {
protected:
    CoreSupervisorTest() {
        Ulmaro::ShutdownSignal::resetForTesting();
        Ulmaro::forgetResourceKeysForTesting();
    }
    ~CoreSupervisorTest() override { Ulmaro::ShutdownSignal::resetForTesting(); }

    int32_t supervise() {
        CoreSupervisor supervisor(ScriptedCore::factory(script_, journal_, firstCores_), stop_, errors_, metrics_);
        supervisor_ = &supervisor;
        const int32_t result = supervisor.superviseCore();
        supervisor_ = nullptr;
        return result;
    }

    // The events of one kind, as (core, cycle).
    std::vector<std::pair<int, int>> events(const std::string& what) const {
        std::vector<std::pair<int, int>> found;
        for (const CoreEvent& event : journal_) {
            if (event.what == what) found.emplace_back(event.core, event.cycle);
        }
        return found;
    }
    const CoreEvent& first(const std::string& what, int core) const {
        for (const CoreEvent& event : journal_) {
            if (event.what == what && event.core == core) return event;
        }
        ADD_FAILURE() << "no " << what << " of core " << core;
        return journal_.front();
    }
    // Each core made was destroyed exactly once.
    void expectEveryCoreDestroyedOnce(int cores) const {
        std::vector<std::pair<int, int>> created = events("create");
        ASSERT_EQ(static_cast<int>(created.size()), cores);
        std::vector<int> destroyed;
        for (const auto& [core, cycle] : events("destroy")) destroyed.push_back(core);
        std::vector<int> expected;
        for (int core = 1; core <= cores; ++core) expected.push_back(core);
        EXPECT_EQ(destroyed, expected);
    }
    static void signalShutdown() { ::setenv("signal", "shutdown", 1); }

    UlmaroTest::FakeClock clock_;
    UlmaroTest::TempRegistry registry_;
    ScopedEnvironment moduleType_{"UlmaroModuleType", "Server"};
    ScopedEnvironment signal_{"signal", std::nullopt};
    UlmaroTest::RecordingEventSink eventLog_;
    std::unique_ptr<UlmaroTest::RecordingServiceNotifier> manager_ =
        std::make_unique<UlmaroTest::RecordingServiceNotifier>();
    // The supervisor while supervise runs.
    CoreSupervisor* supervisor_ = nullptr;
    std::atomic<bool> stop_{false};
    std::ostringstream errors_;
    CoreScript script_;
    std::vector<CoreEvent> journal_;
    std::vector<int> firstCores_;
    // What the supervisor counts into, as the program's cores would.
    const std::shared_ptr<Ulmaro::ServerMetrics> metrics_ = std::make_shared<Ulmaro::ServerMetrics>();
};

TEST_F(CoreSupervisorTest, StatusChecksFallInCycle121ThenEvery3600AfreshPerCore) {
    script_.monitor = [this](int core, int cycle) {
        if (core == 1 && cycle == 3800) return 1;
        if (core == 2 && cycle == 130) stop_ = true;
        return 0;
    };
    EXPECT_EQ(supervise(), 0);

    const std::vector<std::pair<int, int>> expected{{1, 121}, {1, 3721}, {2, 121}};
    EXPECT_EQ(events("status"), expected);
    expectEveryCoreDestroyedOnce(2);
    EXPECT_EQ(firstCores_, std::vector<int>{1});
    // One cycle a second.
    EXPECT_EQ(first("destroy", 1).atMs - first("startUp", 1).atMs, 3799 * 1000);
    EXPECT_TRUE(events("listenerRestart").empty());
    EXPECT_EQ(errors_.str(), "");
}

TEST_F(CoreSupervisorTest, PausesFiveSecondsOnlyAfterMonitorAskedForANewCore) {
    // Core 1 fails its status check with the cron dead: a new core at once.
    // Core 2's monitor asks for a new core: 5000 ms before core 3.
    script_.statusCount = [](int core, int) { return core == 1 ? 1 : 2; };
    script_.cronAlive = [](int core) { return core != 1; };
    script_.monitor = [this](int core, int cycle) {
        if (core == 2 && cycle == 3) return 1;
        if (core == 3) stop_ = true;
        return 0;
    };
    EXPECT_EQ(supervise(), 0);

    expectEveryCoreDestroyedOnce(3);
    EXPECT_EQ(first("destroy", 1).cycle, 121);
    EXPECT_EQ(first("create", 2).atMs - first("destroy", 1).atMs, 0);
    EXPECT_EQ(first("create", 3).atMs - first("destroy", 2).atMs, 5000);
    EXPECT_TRUE(events("listenerRestart").empty());
}

TEST_F(CoreSupervisorTest, FailedCheckWithLiveCronRestartsOnlyTheListener) {
    script_.statusCount = [](int, int cycle) { return cycle == 121 ? 1 : 2; };
    script_.monitor = [this](int, int cycle) {
        if (cycle == 3722) stop_ = true;
        return 0;
    };
    EXPECT_EQ(supervise(), 0);

    expectEveryCoreDestroyedOnce(1);
    EXPECT_EQ(events("listenerRestart"), (std::vector<std::pair<int, int>>{{1, 121}}));
    EXPECT_EQ(events("status"), (std::vector<std::pair<int, int>>{{1, 121}, {1, 3721}}));
}

TEST_F(CoreSupervisorTest, HealthFollowsTheWatchdogsLastLookAndRebuildsAreCounted) {
    // The gauge as each call finds it, before the call's own result counts.
    std::vector<std::pair<std::string, int64_t>> seen;
    script_.startUp = [&](int core) {
        seen.emplace_back("start " + std::to_string(core), metrics_->healthy().value());
    };
    script_.statusCount = [](int core, int cycle) { return core == 1 && cycle == 121 ? 1 : 2; };
    script_.monitor = [&](int core, int cycle) {
        if (cycle <= 2 || (cycle >= 121 && cycle <= 123)) {
            seen.emplace_back(std::to_string(core) + "." + std::to_string(cycle), metrics_->healthy().value());
        }
        if (core == 1 && cycle == 123) return 1;
        if (core == 2 && cycle == 2) stop_ = true;
        return 0;
    };
    EXPECT_EQ(supervise(), 0);
    const std::vector<std::pair<std::string, int64_t>> expected{
        {"start 1", 0}, {"1.1", 0}, {"1.2", 1},
        // The status check of cycle 121 failed with the cron alive.
        {"1.121", 1}, {"1.122", 0}, {"1.123", 1},
        // Cycle 123 asked for a new core.
        {"start 2", 0}, {"2.1", 0}, {"2.2", 1},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(metrics_->coreRebuilds().value(), 1u);
    EXPECT_EQ(metrics_->healthy().value(), 0) << "no core, no health";
}

// Where the stop comes from and when; each case ends the supervisor with
// every core destroyed once and no core made after the stop.
struct StopCase {
    const char* name;
    bool bySignal;       // "signal" says "shutdown", else a stop request
    bool rebuildLoop;    // every monitor asks for a new core
    bool inPause;        // given while the last core is destroyed (then the pause follows)
    int cores;           // cores made in all
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class SupervisorStopTest : public CoreSupervisorTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(SupervisorStopTest, EndsWithEveryCoreDestroyedOnce) {
    const StopCase& c = GetParam();
    auto stopNow = [this, &c] {
        if (c.bySignal) {
            signalShutdown();
        } else {
            stop_ = true;
        }
    };
    script_.monitor = [&c](int, int) { return c.rebuildLoop ? 1 : 0; };
    script_.startUp = [&c, stopNow](int core) {
        if (!c.inPause && core == c.cores) stopNow();
    };
    script_.destroyed = [&c, stopNow](int core) {
        if (c.inPause && core == c.cores) stopNow();
    };
    if (!c.rebuildLoop && c.inPause) {
        script_.monitor = [](int, int cycle) { return cycle == 5 ? 1 : 0; };
    }
    const int64_t startMs = clock_.monotonicMilliseconds();
    EXPECT_EQ(supervise(), 0);

    expectEveryCoreDestroyedOnce(c.cores);
    EXPECT_EQ(errors_.str(), "");
    EXPECT_TRUE(eventLog_.events().empty());
    // A stop ends the pause at once; "signal" is read again within 2 s.
    if (c.inPause) {
        const int64_t afterDestroy = clock_.monotonicMilliseconds() - journal_.back().atMs;
        EXPECT_LE(afterDestroy, c.bySignal ? 2000 : 0);
    }
    // A stop request is seen in the core's first cycle.
    if (!c.inPause && !c.bySignal) {
        EXPECT_EQ(first("destroy", c.cores).cycle, 0);
    }
    EXPECT_GE(clock_.monotonicMilliseconds(), startMs);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, SupervisorStopTest,
    ::testing::Values(StopCase{"StopRequest", false, false, false, 1}, StopCase{"Signal", true, false, false, 1},
                      StopCase{"StopRequestInRebuildLoop", false, true, false, 3},
                      StopCase{"SignalInRebuildLoop", true, true, false, 3},
                      StopCase{"StopRequestDuringPause", false, false, true, 2},
                      StopCase{"SignalDuringPause", true, false, true, 2},
                      StopCase{"StopRequestDuringPauseOfRebuildLoop", false, true, true, 3}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

TEST_F(CoreSupervisorTest, AnOldShutdownSignalDoesNotKeepTheFirstCoreFromStarting) {
    // Only the first core clears "signal"; the supervisor does not read it before that core.
    signalShutdown();
    script_.startUp = [](int core) {
        if (core == 1) ::unsetenv("signal");
    };
    script_.monitor = [this](int, int cycle) {
        if (cycle == 2) stop_ = true;
        return 0;
    };
    EXPECT_EQ(supervise(), 0);
    expectEveryCoreDestroyedOnce(1);
    EXPECT_EQ(first("destroy", 1).cycle, 2);
}

TEST_F(CoreSupervisorTest, AStartUpFailureEndsItWithExit20AndItsText) {
    script_.startUp = [](int) { ULMARO_THROW(CoreException, CoreException::CO_INSTANCE, "held elsewhere"); };
    EXPECT_EQ(supervise(), CoreSupervisor::kExitFailed);

    expectEveryCoreDestroyedOnce(1);
    EXPECT_TRUE(events("monitor").empty());
    // The cause, then what it meant; no trace of source lines.
    EXPECT_EQ(errors_.str(), "held elsewhere\nCore: An instance of the core already exists. (Code: 0.1)\n");
    // Each line an event of its own.
    const std::vector<UlmaroTest::RecordingEventSink::Event> logged = eventLog_.events();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].type, Ulmaro::Platform::EventType::Error);
    EXPECT_EQ(logged[0].text, "held elsewhere");
    EXPECT_EQ(logged[1].text, "Core: An instance of the core already exists. (Code: 0.1)");
}

TEST_F(CoreSupervisorTest, AnExceptionWhileRunningEndsItWithExit20) {
    script_.monitor = [](int, int cycle) -> int32_t {
        if (cycle == 4) throw std::runtime_error("monitor broke");
        return 0;
    };
    EXPECT_EQ(supervise(), CoreSupervisor::kExitFailed);
    expectEveryCoreDestroyedOnce(1);
    EXPECT_EQ(errors_.str(), "monitor broke\n");
}

TEST_F(CoreSupervisorTest, AStopThatCutsAStartUpShortEndsWithExit0) {
    script_.startUp = [this](int) {
        stop_ = true;
        ULMARO_THROW(CoreException, CoreException::CO_CONFIG, "builder stopped");
    };
    EXPECT_EQ(supervise(), 0);
    expectEveryCoreDestroyedOnce(1);
    EXPECT_EQ(errors_.str(), "");
    EXPECT_TRUE(eventLog_.events().empty());
}

// The service manager hears READY once the first core has started, the
// watchdog at every cycle, and STOPPING when the supervisor ends.
TEST_F(CoreSupervisorTest, TellsTheServiceManagerReadyWatchdogAndStopping) {
    manager_.reset();
    manager_ = std::make_unique<UlmaroTest::RecordingServiceNotifier>(30000000);
    std::vector<std::string> seenAtStartUp{"not started"};
    script_.startUp = [&](int core) {
        if (core == 1) seenAtStartUp = manager_->states();
    };
    script_.destroyed = [](int core) {
        if (core == 2) ::unsetenv("signal");
    };
    int cycles = 0;
    script_.monitor = [&](int core, int cycle) {
        ++cycles;
        if (core == 2 && cycle == 2) signalShutdown();
        return core == 1 && cycle == 3 ? 1 : 0;
    };
    EXPECT_EQ(supervise(), 0);
    const std::vector<std::string> states = manager_->states();
    // Not before the first start-up ended; not again for the rebuilt core.
    EXPECT_TRUE(seenAtStartUp.empty());
    EXPECT_EQ(manager_->statesBesideWatchdog(), (std::vector<std::string>{"READY=1\nSTATUS=core 1", "STOPPING=1"}));
    EXPECT_EQ(states.front(), "READY=1\nSTATUS=core 1");
    EXPECT_GE(static_cast<int>(std::count(states.begin(), states.end(), "WATCHDOG=1")), cycles);

    // Without a watchdog asked for, none is sent.
    manager_.reset();
    manager_ = std::make_unique<UlmaroTest::RecordingServiceNotifier>();
    journal_.clear();
    script_.monitor = [this](int, int cycle) {
        if (cycle == 2) stop_ = true;
        return 0;
    };
    EXPECT_EQ(supervise(), 0);
    EXPECT_EQ(manager_->states(), (std::vector<std::string>{"READY=1\nSTATUS=core 1", "STOPPING=1"}));
}

TEST_F(CoreSupervisorTest, AFailedFirstStartIsNeverReady) {
    script_.startUp = [](int) { ULMARO_THROW(CoreException, CoreException::CO_PORT, "port 1: in use"); };
    EXPECT_EQ(supervise(), CoreSupervisor::kExitFailed);
    EXPECT_EQ(manager_->states(), std::vector<std::string>{});
}

// A reload asked for by the service or by a client runs in the next cycle,
// between RELOADING and READY; one asked for twice runs once.
TEST_F(CoreSupervisorTest, AReloadRunsInTheNextCycleBetweenReloadingAndReady) {
    script_.monitor = [this](int, int cycle) {
        if (cycle == 2) {
            supervisor_->requestReload();
            supervisor_->requestReload();
        }
        if (cycle == 6) stop_ = true;
        return 0;
    };
    script_.reloadAsked = [](int, int cycle) { return cycle == 4; };
    EXPECT_EQ(supervise(), 0);
    EXPECT_EQ(events("reload"), (std::vector<std::pair<int, int>>{{1, 2}, {1, 4}}));
    EXPECT_EQ(manager_->states(),
              (std::vector<std::string>{"READY=1\nSTATUS=core 1", "RELOADING=1", "READY=1\nSTATUS=core 1", "RELOADING=1",
                                        "READY=1\nSTATUS=core 1", "STOPPING=1"}));
}

TEST_F(CoreSupervisorTest, TickWaitsASecondUnlessStoppedOrAskedToReload) {
    CoreSupervisor supervisor(ScriptedCore::factory(script_, journal_, firstCores_), stop_, errors_);
    const int64_t before = clock_.monotonicMilliseconds();
    EXPECT_TRUE(supervisor.supervisorTick());
    EXPECT_EQ(clock_.monotonicMilliseconds() - before, 1000);
    // A reload does not wait for the rest of the second.
    supervisor.requestReload();
    EXPECT_TRUE(supervisor.supervisorTick());
    EXPECT_EQ(clock_.monotonicMilliseconds() - before, 1000);
    stop_ = true;
    EXPECT_FALSE(supervisor.supervisorTick());
    EXPECT_EQ(clock_.monotonicMilliseconds() - before, 1000);
}

// The watchdog hears from the supervisor at least once a second, also in
// the pause before a new core.
TEST_F(CoreSupervisorTest, TheWatchdogIsKeptAliveThroughARebuild) {
    manager_.reset();
    manager_ = std::make_unique<UlmaroTest::RecordingServiceNotifier>(30000000);
    script_.monitor = [this](int core, int cycle) {
        if (core == 2 && cycle == 3) stop_ = true;
        return core == 1 && cycle == 3 ? 1 : 0;
    };
    EXPECT_EQ(supervise(), 0);
    expectEveryCoreDestroyedOnce(2);
    EXPECT_EQ(first("create", 2).atMs - first("destroy", 1).atMs, 5000);
    EXPECT_LE(manager_->longestWatchdogGapMs(clock_.monotonicMilliseconds()), 1000);
}

}  // namespace
