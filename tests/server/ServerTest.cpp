#include "server/Server.h"
#include "server/Core.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CoreTestSupport.h"

#include "common/CoreException.h"
#include "common/ProductVersion.h"
#include "common/Monopoly.h"
#include "common/Resources.h"
#include "common/ServerMetrics.h"
#include "common/ShutdownSignal.h"
#include "common/SystemInfo.h"
#include "cron/Cron.h"
#include "logger/LogCommons.h"
#include "logger/LogMessengerDirect.h"
#include "logger/LogRecord.h"
#include "logger/ServerMessages.h"
#include "network/Listener.h"
#include "server/MetricsEndpoint.h"
#include "platform/Clock.h"
#include "platform/Network.h"
#include "support/ConfText.h"
#include "support/FakeClock.h"
#include "support/RecordingServiceNotifier.h"
#include "support/FaultyNetwork.h"
#include "support/HttpGet.h"
#include "support/LogCapture.h"
#include "ServerTestSupport.h"
#include "support/ProcessProbe.h"
#include "support/ScopedEnvironment.h"
#include "support/SocketPair.h"
#include "support/TempDir.h"
#include "support/TempLockDir.h"
#include "support/TempRegistry.h"

namespace {

using Ulmaro::CoreException;
using Ulmaro::LogCommons;
using Ulmaro::Server;
namespace ServerMessages = Ulmaro::ServerMessages;
using UlmaroTest::confEntry;
using UlmaroTest::confGroup;
using UlmaroTest::ScopedEnvironment;
using UlmaroTest::TempDir;

// The chain's messenger, which also keeps every record for the test.
class TappedMessenger : public Ulmaro::LogMessengerDirect {
public:
    explicit TappedMessenger(UlmaroTest::CapturingMessenger& tap) : tap_(tap) {}
    bool deliver(const std::string& recordText) override {
        tap_.deliver(recordText);
        return LogMessengerDirect::deliver(recordText);
    }

private:
    UlmaroTest::CapturingMessenger& tap_;
};

// A server core over a tree of its own: installation and configuration
// directories, a builder stand-in, a resource store and a lock directory,
// every record of its logging chain kept.
class ServerCoreTest : public ::testing::Test {
protected:
    ServerCoreTest() {
        Ulmaro::SystemInfo::resetForTesting();
        Ulmaro::ShutdownSignal::resetForTesting();
        setBuilder("exit 0");
        port_ = UlmaroTest::unusedLoopbackPort();
        writeConf(standardDirectories(), portEntry(port_));
    }
    ~ServerCoreTest() override {
        core_.reset();
        Ulmaro::SystemInfo::resetForTesting();
        Ulmaro::ShutdownSignal::resetForTesting();
    }

    std::string root() const { return tree_.path() + "/"; }
    std::string standardDirectories() const {
        return confEntry("conf", "DirName", root() + "Configuration/") +
               confEntry("incoming", "DirName", root() + "data/incoming/") +
               confEntry("licensestatus", "DirName", root() + "data/licensestatus/");
    }
    static std::string portEntry(uint16_t port) {
        return confGroup("protocol", confGroup("network", confEntry("server-port", "NetworkPort",
                                                                    std::to_string(port))));
    }
    void writeConf(const std::string& directories, const std::string& rest,
                   const std::string& metricsListen = "127.0.0.1:0") {
        const std::string log = confGroup(
            "log", confGroup("global", confEntry("severity", "String", "NOTICE") +
                                           confEntry("debug-level", "Integer", "5")));
        // Metrics on a port of the system's choice: the one next to the server's may be taken.
        const std::string metrics = confGroup("metrics", confEntry("listen", "String", metricsListen));
        tree_.write("Configuration/server.conf",
                    confGroup("Ulmaro", confGroup("directories", directories)) + rest + log + metrics);
    }
    void setBuilder(const std::string& body) {
        const std::string path = tree_.write("bin/ulmaro_confbuilder", "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
    }

    Ulmaro::ServerSettings settings(bool firstCore = true) {
        Ulmaro::ServerSettings s;
        s.firstCore = firstCore;
        s.stopRequested = &stop_;
        s.makeMessenger = [this] { return new TappedMessenger(tap_); };
        s.handOver = handOver_;
        return s;
    }
    Server& makeCore(bool firstCore = true) {
        core_ = std::make_unique<Server>(settings(firstCore));
        return *core_;
    }
    // The core's start-up; the code of the CoreException that ended it, or -1.
    int32_t startUpCode(Server& core) {
        try {
            core.startUp();
        } catch (const CoreException& e) {
            return e.getCode();
        }
        return -1;
    }
    // Starts a core and waits until its listener listens on port_. Another
    // test may take the port between its choice and the listener's bind: the
    // core is then made again on another port. The code of the CoreException
    // that ended the start, or -1.
    int32_t startServing() {
        for (int attempt = 1;; ++attempt) {
            const int32_t code = startUpCode(makeCore());
            if (code != -1 || listens() || attempt == 3) return code;
            core_.reset();
            // The test reads the log of the core that serves.
            tap_.clear();
            const std::string taken = "\"" + std::to_string(port_) + "\"";
            port_ = UlmaroTest::unusedLoopbackPort();
            std::string conf = TempDir::read(root() + "Configuration/server.conf");
            conf.replace(conf.find(taken), taken.size(), "\"" + std::to_string(port_) + "\"");
            tree_.write("Configuration/server.conf", conf);
        }
    }
    // The port the current core's listener listens on; 0 without one.
    uint16_t listenerPort() const {
        const std::shared_ptr<Ulmaro::Listener> listener = core_ ? core_->core()->listener() : nullptr;
        return listener ? listener->port() : 0;
    }
    uint32_t listenerAddress() const { return core_->core()->listener()->address(); }
    const Ulmaro::ProtocolSettings& settingsInForce() const { return *core_->core()->protocolSettings(); }
    // Whether the listener has published port_; false once it gave up binding it.
    bool listens() const {
        UlmaroTest::eventually(
            [this] {
                return listenerPort() == port_ ||
                       core_->listenerForTesting().isNull() ||
                       core_->listenerForTesting()->getStatus() != Ulmaro::JobInstance::STATUS_RUNNING;
            },
            60000);
        return listenerPort() == port_;
    }

    std::vector<UlmaroTest::LogCapture::Coded> coded() const {
        std::vector<UlmaroTest::LogCapture::Coded> out;
        for (const Ulmaro::LogRecord& record : tap_.records()) {
            if (record.isCoded() && record.moduleId == Server::kModuleId) {
                out.push_back({record.severity, record.moduleId, record.messageNumber,
                               UlmaroTest::LogCapture::parameters(record.text)});
            }
        }
        return out;
    }
    int32_t count(int32_t severity, int32_t number) const {
        const auto all = coded();
        return static_cast<int32_t>(std::count_if(all.begin(), all.end(), [&](const auto& c) {
            return c.severity == severity && c.number == number;
        }));
    }
    std::vector<std::vector<std::string>> parameters(int32_t severity, int32_t number) const {
        std::vector<std::vector<std::string>> out;
        for (const auto& c : coded()) {
            if (c.severity == severity && c.number == number) out.push_back(c.parameters);
        }
        return out;
    }
    // For each server ERROR of the number, whether it is marked to pass the
    // repeat suppression.
    std::vector<bool> eachTime(int32_t number) const {
        std::vector<bool> out;
        for (const Ulmaro::LogRecord& record : tap_.records()) {
            if (record.isCoded() && record.moduleId == Server::kModuleId && record.severity == LogCommons::ERROR &&
                record.messageNumber == number) {
                out.push_back(record.eachTime);
            }
        }
        return out;
    }
    // The place of the first server debug text holding the fragment; -1 when there is none.
    int64_t debugIndex(const std::string& fragment) const {
        int64_t index = 0;
        for (const Ulmaro::LogRecord& record : tap_.records()) {
            if (!record.isCoded() && record.moduleId == Server::kModuleId &&
                record.text.find(fragment) != std::string::npos) {
                return index;
            }
            ++index;
        }
        return -1;
    }
    // The core's status check on the given clock; slept receives the time it slept.
    int32_t statusCheckOn(std::unique_ptr<UlmaroTest::FakeClock> clock, int64_t& slept) {
        const int32_t alive = core_->StatusCheck();
        slept = clock->sleptMilliseconds();
        Ulmaro::Platform::installClock(nullptr);
        retiredClocks_.push_back(std::move(clock));
        return alive;
    }
    static bool lockIsFree() {
        Ulmaro::Monopoly probe(Server::kInstanceLockName);
        if (!probe.enforce()) return false;
        probe.relax();
        return true;
    }

    UlmaroTest::ScopedLogSettings logSettings_{5, 0};
    TempDir tree_;
    UlmaroTest::TempRegistry registry_;
    UlmaroTest::TempLockDir locks_;
    ScopedEnvironment installDir_{"UlmaroInstallDir", tree_.path() + "/"};
    ScopedEnvironment oldInstallDir_{"InstallDir", tree_.path() + "/"};
    ScopedEnvironment confDir_{"UlmaroConfDir", tree_.path() + "/Configuration/"};
    ScopedEnvironment signal_{"signal", std::nullopt};
    ScopedEnvironment finalTransmit_{"Final_Data_Transmit", std::nullopt};
    ScopedEnvironment startupLevel_{"StartupLogLevel", std::nullopt};
    ScopedEnvironment debugTarget_{"DefaultDebugTarget", std::nullopt};
    std::atomic<bool> stop_{false};
    uint16_t port_ = 0;
    UlmaroTest::CapturingMessenger tap_;
    // What each core of the test leaves for the next, as the program hands it on.
    const std::shared_ptr<Ulmaro::CoreHandOver> handOver_ = std::make_shared<Ulmaro::CoreHandOver>();
    // Clocks a core's threads may still have in hand: kept until the core is gone.
    std::vector<std::unique_ptr<UlmaroTest::FakeClock>> retiredClocks_;
    std::unique_ptr<Server> core_;
};

TEST_F(ServerCoreTest, StartsServesAndShutsDownInOrderLeavingTheLockFree) {
    registry_.write("SOFTWARE/Ulmaro/Server", "signal", "shutdown\n");
    ASSERT_EQ(startServing(), -1);
    Server& core = *core_;

    EXPECT_EQ(count(LogCommons::NOTICE, ServerMessages::STARTED), 1);
    // An old "shutdown" is cleared by the first core.
    std::string signal = "x";
    EXPECT_EQ(Ulmaro::getResource("signal", signal), 0);
    EXPECT_EQ(signal, "");
    EXPECT_FALSE(Ulmaro::ShutdownSignal::isShutdownSignalled());
    EXPECT_TRUE(std::filesystem::is_directory(root() + "data/incoming"));
    EXPECT_EQ(listenerPort(), port_);
    EXPECT_NO_THROW(core.core()->listener()->checkListener(port_));
    const std::weak_ptr<Ulmaro::Core> parts = core.core();
    EXPECT_FALSE(lockIsFree());
    EXPECT_EQ(core.monitor(), 0);

    core_.reset();
    const int64_t destroying = debugIndex("Server: Destroying...");
    const int64_t cronStop = debugIndex("Server: Trying to stop cron...");
    const int64_t listenerStop = debugIndex("Server: Trying to stop the network listener...");
    const int64_t listenerEnded = debugIndex("Server: Ended network listener.");
    const int64_t writerStop = debugIndex("Server: Trying to stop the clientinfo writer...");
    const int64_t writerEnded = debugIndex("Server: Ended clientinfo writer.");
    const int64_t took = debugIndex("Server: Shutdown took");
    ASSERT_GE(destroying, 0);
    EXPECT_LT(destroying, cronStop);
    EXPECT_LT(cronStop, listenerStop);
    EXPECT_LT(listenerStop, listenerEnded);
    EXPECT_LT(listenerEnded, writerStop);
    EXPECT_LT(writerStop, writerEnded);
    EXPECT_LT(writerEnded, took);
    EXPECT_TRUE(lockIsFree());
    // Nothing of the core is left once its threads have let go of it.
    EXPECT_TRUE(UlmaroTest::eventually([&parts] { return parts.expired(); }));
}

TEST_F(ServerCoreTest, TheStartNoticeSaysVersionPortDirectoriesAndMetrics) {
    // The program's version, as --version says it, whatever a tree laid out for another one holds.
    tree_.write("Configuration/version", "7.1.2\n");
    Server& core = makeCore();
    ASSERT_EQ(startUpCode(core), -1);
    const auto notices = parameters(LogCommons::NOTICE, ServerMessages::STARTED);
    ASSERT_EQ(notices.size(), 1u);
    ASSERT_EQ(notices[0].size(), 7u);
    EXPECT_EQ(notices[0][0], Ulmaro::ProductVersion::text());
    EXPECT_EQ(notices[0][1], std::to_string(port_));
    EXPECT_EQ(notices[0][2], "off");
    EXPECT_EQ(notices[0][3], root());
    EXPECT_EQ(notices[0][4], root() + "Configuration/");
    EXPECT_EQ(notices[0][5], root() + "data/incoming/");
    EXPECT_EQ(notices[0][6], core.core()->metricsEndpoint().listening());
    EXPECT_EQ(notices[0][6].rfind("127.0.0.1:", 0), 0u) << notices[0][6];
}

TEST_F(ServerCoreTest, AReconfigurationMovesOrSwitchesOffTheMetricsPages) {
    Server& core = makeCore();
    ASSERT_EQ(startUpCode(core), -1);
    Ulmaro::MetricsEndpoint& endpoint = core.core()->metricsEndpoint();
    const std::string first = endpoint.listening();
    ASSERT_FALSE(first.empty());

    // An address that is none: the pages stay where they are, and an ERROR says why.
    writeConf(standardDirectories(), portEntry(port_), "no address");
    EXPECT_TRUE(core.configure(3));
    EXPECT_EQ(endpoint.listening(), first);
    EXPECT_EQ(count(LogCommons::ERROR, ServerMessages::NO_METRICS), 1);
    // The next reload with the same fault says so again: never dropped as a repeat.
    EXPECT_TRUE(core.configure(3));
    EXPECT_EQ(endpoint.listening(), first);
    EXPECT_EQ(eachTime(ServerMessages::NO_METRICS), (std::vector<bool>{true, true}));

    writeConf(standardDirectories(), portEntry(port_), "");
    EXPECT_TRUE(core.configure(3));
    EXPECT_EQ(endpoint.listening(), "") << "switched off";

    writeConf(standardDirectories(), portEntry(port_));
    EXPECT_TRUE(core.configure(3));
    const std::string last = endpoint.listening();
    ASSERT_FALSE(last.empty());
    core_.reset();
    const uint16_t metricsPort = static_cast<uint16_t>(std::stoi(last.substr(last.rfind(':') + 1)));
    EXPECT_EQ(UlmaroTest::httpGet(metricsPort, "/health"), "") << "gone with the core";
}

TEST_F(ServerCoreTest, TheStopNoticeSaysWhyHowLongAndHowManyFiles) {
    struct Case {
        const char* name;
        std::function<void(Server&)> before;
        const char* reason;
    };
    // The server's key exists before the first look at it.
    registry_.write("SOFTWARE/Ulmaro/Server", "signal", "\n");
    Ulmaro::forgetResourceKeysForTesting();
    const Case cases[] = {
        {"stop request", [this](Server&) { stop_.store(true); }, "the service was asked to stop"},
        {"signal",
         [this](Server&) {
             registry_.write("SOFTWARE/Ulmaro/Server", "signal", "shutdown\n");
             Ulmaro::ShutdownSignal::resetForTesting();
         },
         "\"signal\" says shutdown"},
        {"restart request",
         [](Server& core) {
             core.core()->requestRestart();
             EXPECT_EQ(core.monitor(), 1);
         },
         "rebuild, a client asked for a restart"},
        {"failed status check", [](Server& core) { EXPECT_FALSE(core.reportServerStatus(1)); },
         "rebuild, the status check failed"},
    };
    // Each core stores one file; the count is the program's, across its cores.
    uint64_t stored = 0;
    for (const Case& c : cases) {
        tap_.clear();
        stop_.store(false);
        Ulmaro::ShutdownSignal::resetForTesting();
        Server& core = makeCore();
        ASSERT_EQ(startUpCode(core), -1) << c.name;
        core.core()->metrics().filesReceived(Ulmaro::ServerMetrics::FileKind::Data).add();
        ++stored;
        c.before(core);
        core_.reset();
        registry_.write("SOFTWARE/Ulmaro/Server", "signal", "\n");
        const auto notices = parameters(LogCommons::NOTICE, ServerMessages::STOPPING);
        ASSERT_EQ(notices.size(), 1u) << c.name;
        ASSERT_EQ(notices[0].size(), 3u) << c.name;
        EXPECT_EQ(notices[0][0], c.reason) << c.name;
        const std::string& ran = notices[0][1];
        EXPECT_TRUE(ran.size() == 8 && ran[2] == ':' && ran[5] == ':' &&
                    ran.find_first_not_of("0123456789:") == std::string::npos)
            << ran;
        EXPECT_EQ(notices[0][2], std::to_string(stored)) << c.name;
    }

    tap_.clear();
    setBuilder("exit 1");
    Server& failing = makeCore();
    EXPECT_EQ(startUpCode(failing), CoreException::CO_CONFIG);
    core_.reset();
    const auto notices = parameters(LogCommons::NOTICE, ServerMessages::STOPPING);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0][0], "the start-up failed");
}

// The system's clock, but its sleeps are short and the first one after the
// builder wrote its id lets the builder go: the builder ends only once the
// core has waited for it.
class ClockLettingTheBuilderGo : public Ulmaro::Platform::SystemClock {
public:
    ClockLettingTheBuilderGo(std::string started, std::string go) : started_(std::move(started)), go_(std::move(go)) {
        Ulmaro::Platform::installClock(this);
    }
    ~ClockLettingTheBuilderGo() override { Ulmaro::Platform::installClock(nullptr); }
    void sleepMilliseconds(uint32_t milliseconds) override {
        if (!std::filesystem::exists(go_) && std::filesystem::exists(started_)) std::ofstream{go_};
        SystemClock::sleepMilliseconds(std::min<uint32_t>(milliseconds, 1));
    }

private:
    const std::string started_;
    const std::string go_;
};

TEST_F(ServerCoreTest, TheFinalTransmissionRunsOnlyForYesInAnyCase) {
    // SendData here deletes a marker file: its absence shows that the job ran.
    const std::string marker = root() + "marker/";
    tree_.write("Configuration/server.jobs",
                "SendData {\nreaddir \"" + marker + "\" \"*.dat\"\ndeletefiles\n}\n");
    writeConf(standardDirectories(),
              portEntry(port_) + confEntry("jobs", "FileName", root() + "Configuration/server.jobs"));
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"yes", true}, {"YES", true}, {"Yes", true}, {"no", false}, {"", false}, {std::nullopt, false}};
    for (const auto& [value, runs] : cases) {
        ScopedEnvironment setting("Final_Data_Transmit", value);
        tree_.write("marker/a.dat", "data");
        Server& core = makeCore();
        ASSERT_EQ(startUpCode(core), -1);
        core_.reset();
        EXPECT_EQ(!std::filesystem::exists(marker + "a.dat"), runs) << value.value_or("(missing)");
    }
    // After a restart request the job returns at once.
    {
        ScopedEnvironment setting("Final_Data_Transmit", "yes");
        tree_.write("marker/a.dat", "data");
        Server& core = makeCore();
        ASSERT_EQ(startUpCode(core), -1);
        core.core()->requestRestart();
        EXPECT_EQ(core.monitor(), 1);
        core_.reset();
        EXPECT_TRUE(std::filesystem::exists(marker + "a.dat"));
    }
    ScopedEnvironment setting("Final_Data_Transmit", "yes");
    // A service stop during the builder lets the start-up end, and the core
    // then goes down whole, final transmission included.
    {
        tree_.write("marker/a.dat", "data");
        const std::string started = root() + "builder.started";
        const std::string go = root() + "builder.go";
        setBuilder("echo $$ > '" + started + "'\nwhile [ ! -e '" + go + "' ]; do sleep 0.01; done");
        stop_.store(true);
        Server& core = makeCore();
        // Kept until the core is gone: its threads may still have it in hand.
        auto clock = std::make_unique<ClockLettingTheBuilderGo>(started, go);
        EXPECT_EQ(startUpCode(core), -1);
        Ulmaro::Platform::installClock(nullptr);
        core_.reset();
        clock.reset();
        EXPECT_FALSE(std::filesystem::exists(marker + "a.dat"));
        stop_.store(false);
        setBuilder("exit 0");
    }
    // A core that failed before its cron existed runs nothing, waits for
    // nothing and says so: here its incoming directory cannot be made.
    tree_.write("marker/a.dat", "data");
    tree_.write("blocker", "a file");
    writeConf(confEntry("conf", "DirName", root() + "Configuration/") +
                  confEntry("incoming", "DirName", root() + "blocker/incoming/"),
              portEntry(port_) + confEntry("jobs", "FileName", root() + "Configuration/server.jobs"));
    Server& core = makeCore(false);
    EXPECT_EQ(startUpCode(core), CoreException::CO_ERRORS);
    core_.reset();
    EXPECT_TRUE(std::filesystem::exists(marker + "a.dat"));
    EXPECT_EQ(parameters(LogCommons::WARNING, ServerMessages::NO_FINAL_TRANSMISSION),
              (std::vector<std::vector<std::string>>{{"SendData"}}));
}

TEST_F(ServerCoreTest, ARestartRequestStopsTheCronAsRestarting) {
    Server& core = makeCore();
    ASSERT_EQ(startUpCode(core), -1);
    const auto cron = core.core()->cron();
    ASSERT_FALSE(cron.isNull());
    EXPECT_FALSE(cron->isRestarting());
    core.core()->requestRestart();
    EXPECT_EQ(core.monitor(), 1);
    core_.reset();
    EXPECT_TRUE(cron->isRestarting());
}

TEST_F(ServerCoreTest, ALaterCoreLeavesANewShutdownSignalInPlace) {
    registry_.write("SOFTWARE/Ulmaro/Server", "signal", "shutdown\n");
    Server& core = makeCore(false);
    ASSERT_EQ(startUpCode(core), -1);
    EXPECT_TRUE(Ulmaro::ShutdownSignal::isShutdownSignalled());
}

TEST_F(ServerCoreTest, ASecondCoreFailsOnTheInstanceLockAndLeavesTheFirstOneHolding) {
    Ulmaro::Monopoly other(Server::kInstanceLockName);
    ASSERT_TRUE(other.enforce());
    Server& core = makeCore();
    EXPECT_EQ(startUpCode(core), CoreException::CO_INSTANCE);
    core_.reset();
    // The failed core never gave back a lock it did not take.
    EXPECT_FALSE(lockIsFree());
    other.relax();
    EXPECT_TRUE(lockIsFree());
}

TEST_F(ServerCoreTest, BuilderExitCodesGiveTheirCriticalMessages) {
    const std::pair<int32_t, int32_t> cases[] = {{1, 4}, {2, 5}, {3, 6}, {4, 7}, {5, 9},
                                                 {6, 10}, {7, 11}, {8, 12}, {255, 12}};
    for (const auto& [exitCode, message] : cases) {
        tap_.clear();
        setBuilder("exit " + std::to_string(exitCode));
        Server& core = makeCore();
        EXPECT_EQ(startUpCode(core), CoreException::CO_CONFIG) << exitCode;
        EXPECT_EQ(count(LogCommons::CRITICAL, message), 1) << exitCode;
        EXPECT_EQ(count(LogCommons::FATAL, ServerMessages::NOT_CONFIGURED), 1) << exitCode;
        core_.reset();
        EXPECT_TRUE(lockIsFree()) << exitCode;
    }
}

TEST_F(ServerCoreTest, TheBuilderGetsTheBuilderFileAsOneArgument) {
    setBuilder("printf '%s|%s' \"$#\" \"$1\" > \"" + root() + "builder-arguments\"");
    Server& core = makeCore();
    ASSERT_EQ(startUpCode(core), -1);
    EXPECT_EQ(TempDir::read(root() + "builder-arguments"), "1|" + root() + "Configuration/ConfBuilder-server.conf");
}

TEST_F(ServerCoreTest, AMissingBuilderFailsTheConfiguration) {
    std::filesystem::remove(root() + "bin/ulmaro_confbuilder");
    Server& core = makeCore();
    EXPECT_EQ(startUpCode(core), CoreException::CO_CONFIG);
    EXPECT_EQ(count(LogCommons::CRITICAL, ServerMessages::CONFIGURATION_FAILED) +
                  count(LogCommons::CRITICAL, ServerMessages::BUILDER_OTHER_CODE),
              1);
}

// Lets time pass only once the builder has written its id, so the ten
// minutes cannot run out before the builder has started.
class ClockAfterFile : public UlmaroTest::FakeClock {
public:
    explicit ClockAfterFile(std::string path) : FakeClock(NotYetInstalled{}), path_(std::move(path)) {}
    void sleepMilliseconds(uint32_t milliseconds) override {
        UlmaroTest::eventually(
            [&] {
                std::error_code missing;
                const auto size = std::filesystem::file_size(path_, missing);
                return !missing && size > 0;
            });
        FakeClock::sleepMilliseconds(milliseconds);
    }

private:
    const std::string path_;
};

// Also the watchdog is kept alive all the while, about once a second.
TEST_F(ServerCoreTest, AHungBuilderIsStoppedAfterTenMinutes) {
    const std::string pidFile = root() + "builder.pid";
    setBuilder("echo $$ > \"" + pidFile + "\"\nexec sleep 3600");
    Server& core = makeCore();
    int32_t code = 0;
    {
        UlmaroTest::Installed<ClockAfterFile> clock(pidFile);
        UlmaroTest::RecordingServiceNotifier manager(300000000);
        code = startUpCode(core);
        EXPECT_GE(clock.sleptMilliseconds(), Server::kBuilderTimeoutMs);
        const std::vector<int64_t> beats = manager.watchdogTimes();
        ASSERT_GE(beats.size(), static_cast<size_t>(Server::kBuilderTimeoutMs / 1000 - 1));
        EXPECT_LE(manager.longestWatchdogGapMs(beats.back()), 1100);
    }
    EXPECT_EQ(code, CoreException::CO_CONFIG);
    EXPECT_EQ(count(LogCommons::CRITICAL, ServerMessages::BUILDER_OTHER_CODE), 1);
    const int32_t pid = UlmaroTest::readNumberFile(pidFile);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(UlmaroTest::eventually([&] { return UlmaroTest::isProcessGone(pid); }));
}

TEST_F(ServerCoreTest, EveryDirectoryIsTriedBeforeTheStartFails) {
    tree_.write("blocker", "a file where directories should go");
    writeConf(standardDirectories() + confEntry("first", "DirName", root() + "blocker/one/") +
                  confEntry("second", "DirName", root() + "blocker/two/") +
                  confEntry("third", "DirName", root() + "data/third/") +
                  confEntry("fourth", "DirName", root() + "blocker/"),
              portEntry(port_));
    Server& core = makeCore();
    EXPECT_EQ(startUpCode(core), CoreException::CO_ERRORS);
    const auto failed = parameters(LogCommons::FATAL, ServerMessages::DIRECTORY_NOT_CREATED);
    ASSERT_EQ(failed.size(), 3u);
    EXPECT_EQ(failed[0], (std::vector<std::string>{"Ulmaro.directories.first", root() + "blocker/one"}));
    EXPECT_EQ(failed[1], (std::vector<std::string>{"Ulmaro.directories.second", root() + "blocker/two"}));
    // A file where a directory should be.
    EXPECT_EQ(failed[2], (std::vector<std::string>{"Ulmaro.directories.fourth", root() + "blocker"}));
    EXPECT_EQ(parameters(LogCommons::FATAL, ServerMessages::DIRECTORIES_NOT_CREATED),
              (std::vector<std::vector<std::string>>{{"3"}}));
    EXPECT_TRUE(std::filesystem::is_directory(root() + "data/third"));
    // A core started in part goes down cleanly.
    core_.reset();
    EXPECT_GE(debugIndex("Server: Shutdown took"), 0);
    EXPECT_EQ(debugIndex("Server: Trying to stop the network listener..."), -1);
    EXPECT_TRUE(lockIsFree());
}

TEST_F(ServerCoreTest, NoUsablePortStopsTheStartWithFatal27) {
    for (const std::string& rest : {std::string(), portEntry(0),
                                    confGroup("protocol", confGroup("network", confEntry("server-port", "String",
                                                                                         "47070")))}) {
        tap_.clear();
        writeConf(standardDirectories(), rest);
        // A later core: the first one's configuration check stops it sooner.
        Server& core = makeCore(false);
        EXPECT_EQ(startUpCode(core), CoreException::CO_READ_CONFIG) << rest;
        EXPECT_EQ(parameters(LogCommons::FATAL, ServerMessages::NO_PORT),
                  (std::vector<std::vector<std::string>>{{"protocol.network.server-port"}}))
            << rest;
        core_.reset();
    }
}

// The first start stops on what a configuration check finds; a later core
// reads what it can, as before.
TEST_F(ServerCoreTest, TheFirstStartStopsOnAConfigurationWithErrors) {
    writeConf(standardDirectories(), portEntry(port_) + "\nbroken(String = x {}\n");
    const std::string conf = root() + "Configuration/server.conf";
    const std::string text = TempDir::read(conf);
    const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(text.find("broken(")), '\n');
    Server& first = makeCore();
    try {
        first.startUp();
        ADD_FAILURE() << "the start went on";
    } catch (const CoreException& e) {
        EXPECT_EQ(e.getCode(), CoreException::CO_CONFIG_ERRORS);
        EXPECT_EQ(e.getExtraText(), conf + ":" + std::to_string(line) +
                                        ": expected ')' after the type of \"broken\", found \"=\"");
    }
    EXPECT_EQ(debugIndex("Stage 2 of Server startup is completed."), -1);
    core_.reset();
    EXPECT_TRUE(lockIsFree());

    Server& later = makeCore(false);
    EXPECT_EQ(startUpCode(later), -1);
}

// A core rebuilt while server.conf has errors (an editor half-way: the
// allow list opened, the rest not yet written) neither stops on the file nor
// takes it in part: it keeps the configuration in force, job definitions
// included, and says why. A mended file is taken by the next core.
TEST_F(ServerCoreTest, ARebuiltCoreKeepsTheConfigurationInForceOverAFileWithErrors) {
    const auto network = [this](const std::string& allow, const std::string& rest) {
        writeConf(standardDirectories(),
                  confGroup("protocol", confGroup("network", confEntry("server-port", "NetworkPort", std::to_string(port_)) +
                                                                 confEntry("allow", "String", allow))) +
                      confEntry("jobs", "FileName", root() + "Configuration/server.jobs") + rest);
    };
    tree_.write("Configuration/server.jobs", "KeptByARebuiltCore {\n}\n");
    network("127.0.0.1", "");
    ASSERT_EQ(startUpCode(makeCore()), -1);
    core_.reset();

    tree_.write("Configuration/server.jobs", "EditedBeforeARebuild {\n}\n");
    network("", "broken(String = x {}\n");
    const std::string conf = root() + "Configuration/server.conf";
    const std::string text = TempDir::read(conf);
    const std::string line =
        std::to_string(1 + std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(text.find("broken(")), '\n'));
    ASSERT_EQ(startUpCode(makeCore(false)), -1);
    EXPECT_EQ(settingsInForce().access.allow.toString(), "127.0.0.1");
    std::string allow = "none";
    EXPECT_EQ(core_->core()->configuration()->getString("protocol.network.allow", allow), Ulmaro::ConfReader::CONF_OK);
    EXPECT_EQ(allow, "127.0.0.1");
    // Definitions are only ever added: the kept text added none.
    EXPECT_NE(Ulmaro::Cron::findCronJob("KeptByARebuiltCore"), nullptr);
    EXPECT_EQ(Ulmaro::Cron::findCronJob("EditedBeforeARebuild"), nullptr);
    const auto kept = parameters(LogCommons::ERROR, ServerMessages::CONFIGURATION_KEPT);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0][0], conf + ":" + line + ": expected ')' after the type of \"broken\", found \"=\"");
    // Said by each core that keeps it: never dropped as a repeat.
    EXPECT_EQ(eachTime(ServerMessages::CONFIGURATION_KEPT), std::vector<bool>{true});
    core_.reset();

    network("10.0.0.0/8", "");
    ASSERT_EQ(startUpCode(makeCore(false)), -1);
    EXPECT_EQ(settingsInForce().access.allow.toString(), "10.0.0.0/8");
    EXPECT_NE(Ulmaro::Cron::findCronJob("EditedBeforeARebuild"), nullptr);
    EXPECT_EQ(parameters(LogCommons::ERROR, ServerMessages::CONFIGURATION_KEPT).size(), 1u);
}

// The access lists change with a reconfiguration, the listen address only
// with a new listener.
TEST_F(ServerCoreTest, AReconfigurationPutsNewAllowListsInForceButNotABadOneNorANewListenAddress) {
    const auto network = [this](const std::string& entries, uint16_t port = 0) {
        writeConf(standardDirectories(),
                  confGroup("protocol", confGroup("network", confEntry("server-port", "NetworkPort",
                                                                       std::to_string(port == 0 ? port_ : port)) +
                                                                 entries)));
    };
    network(confEntry("listen-address", "String", "127.0.0.1") + confEntry("allow", "String", "127.0.0.1"));
    Server& core = makeCore();
    ASSERT_EQ(startUpCode(core), -1);
    ASSERT_TRUE(UlmaroTest::eventually([this] { return listenerPort() != 0; }));
    EXPECT_EQ(listenerAddress(), 0x7F000001u);
    EXPECT_EQ(settingsInForce().access.allow.toString(), "127.0.0.1");

    network(confEntry("listen-address", "String", "127.0.0.1") + confEntry("allow", "String", "10.0.0.0/8") +
            confEntry("control-allow", "String", "10.9.9.9"));
    ASSERT_TRUE(core.configure(3));
    EXPECT_EQ(settingsInForce().access.allow.toString(), "10.0.0.0/8");
    EXPECT_EQ(settingsInForce().access.controlAllow.toString(), "10.9.9.9");

    // A typo keeps the lists in force: never everyone, never no one.
    network(confEntry("listen-address", "String", "127.0.0.1") + confEntry("allow", "String", "10.0.0.0/88"));
    ASSERT_TRUE(core.configure(3));
    EXPECT_EQ(settingsInForce().access.allow.toString(), "10.0.0.0/8");
    const auto kept = parameters(LogCommons::ERROR, ServerMessages::NETWORK_SETTING_KEPT);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0][0].rfind("\"protocol.network.allow\"", 0), 0u);
    // The next reload that keeps them says so again: never dropped as a repeat.
    ASSERT_TRUE(core.configure(3));
    std::vector<bool> eachTime;
    for (const Ulmaro::LogRecord& record : tap_.records()) {
        if (record.isCoded() && record.moduleId == Server::kModuleId &&
            record.messageNumber == ServerMessages::NETWORK_SETTING_KEPT) {
            eachTime.push_back(record.eachTime);
        }
    }
    EXPECT_EQ(eachTime, (std::vector<bool>{true, true}));

    // The listener keeps its address until it is built anew, and says so;
    // a reload that moves the port builds it anew on the new address.
    network("");
    core.reload();
    EXPECT_EQ(settingsInForce().access.allow.toString(), "");
    EXPECT_EQ(listenerAddress(), 0x7F000001u);
    EXPECT_EQ(parameters(LogCommons::WARNING, ServerMessages::LISTEN_ADDRESS_LATER),
              (std::vector<std::vector<std::string>>{{"every address"}}));
    for (const char* address : {"", "127.0.0.1"}) {
        uint16_t moved = UlmaroTest::unusedLoopbackPort();
        while (moved == core.listenPort()) moved = UlmaroTest::unusedLoopbackPort();
        network(confEntry("listen-address", "String", address), moved);
        core.reload();
        ASSERT_TRUE(UlmaroTest::eventually([&] { return listenerPort() == moved; }));
        EXPECT_EQ(listenerAddress(), *address == '\0' ? 0u : 0x7F000001u) << address;
    }
    EXPECT_EQ(parameters(LogCommons::WARNING, ServerMessages::LISTEN_ADDRESS_LATER).size(), 1u);
    core_.reset();

    // A later core, which the start's configuration check does not stop,
    // keeps the address before a bad one rather than listen on every address.
    network(confEntry("listen-address", "String", "127.0.0.300"));
    Server& later = makeCore(false);
    ASSERT_EQ(startUpCode(later), -1);
    ASSERT_TRUE(UlmaroTest::eventually([this] { return listenerPort() != 0; }));
    EXPECT_EQ(listenerAddress(), 0x7F000001u);
    core_.reset();
}

// The first start returns only once its listener listens: a listener that
// ends without ever listening fails it, naming the port.
TEST_F(ServerCoreTest, TheFirstStartWaitsForItsListenerToListen) {
    writeConf(standardDirectories(),
              confGroup("protocol", confGroup("network", confEntry("server-port", "NetworkPort", std::to_string(port_)) +
                                                             confGroup("connection", confEntry("max-retries", "Integer", "1")))));
    Server& core = makeCore();
    core.startStage1();
    core.startStage2();
    UlmaroTest::FaultyNetwork network;
    // The port is free when it is probed, and taken when the listener binds it.
    network.fail(UlmaroTest::NetworkCall::Bind, EADDRINUSE, UlmaroTest::FaultyNetwork::kForever, 1);
    // The listener's pause after its failed bind passes at once.
    auto clock = std::make_unique<UlmaroTest::FakeClock>();
    try {
        core.startStage3();
        ADD_FAILURE() << "the start went on";
    } catch (const CoreException& e) {
        EXPECT_EQ(e.getCode(), CoreException::CO_PORT);
        EXPECT_EQ(e.getExtraText(),
                  "port " + std::to_string(port_) + ": the listener ended before it listened (see the log)");
    }
    Ulmaro::Platform::installClock(nullptr);
    retiredClocks_.push_back(std::move(clock));
    core_.reset();
    EXPECT_TRUE(lockIsFree());
}

TEST_F(ServerCoreTest, AMissingClientInfoFileIsMadeHoldingAnEmptyObject) {
    Server& core = makeCore();
    core.startStage1();
    core.startStage2();
    core.prepareClientInfo();
    // Read before a writer thread exists to rewrite it.
    EXPECT_EQ(TempDir::read(root() + "Configuration/ulmaro_client_info.json"), "{}");
}

TEST_F(ServerCoreTest, AnExistingClientInfoFileIsNeverTouched) {
    const std::string content = "{ \"kept\" : \"as it was\" }\n";
    const std::string path = tree_.write("Configuration/ulmaro_client_info.json", content);
    Server& core = makeCore();
    core.startStage1();
    core.startStage2();
    core.prepareClientInfo();
    EXPECT_EQ(TempDir::read(path), content);
}

TEST_F(ServerCoreTest, WithoutAConfigurationDirectoryNoClientInfoFileIsMade) {
    writeConf(confEntry("incoming", "DirName", root() + "data/incoming/"), portEntry(port_));
    // A later core: the first one's configuration check stops it sooner.
    Server& core = makeCore(false);
    ASSERT_EQ(startUpCode(core), -1);
    EXPECT_EQ(parameters(LogCommons::ERROR, ServerMessages::NO_CONF_DIRECTORY),
              (std::vector<std::vector<std::string>>{{"Ulmaro.directories.conf"}}));
    EXPECT_FALSE(std::filesystem::exists(root() + "Configuration/ulmaro_client_info.json"));
    EXPECT_FALSE(std::filesystem::exists("ulmaro_client_info.json"));
}

TEST_F(ServerCoreTest, MonitorDecidesInItsOrder) {
    ASSERT_EQ(startServing(), -1);
    Server& core = *core_;

    // A listener restart alone keeps the core.
    const auto oldListener = core.listenerForTesting();
    core.requestListenerRestart();
    EXPECT_EQ(core.monitor(), 0);
    EXPECT_FALSE(core.isListenerRestartRequested());
    EXPECT_FALSE(core.listenerForTesting().isNull());
    EXPECT_FALSE(core.listenerForTesting().isSameObject(oldListener));
    EXPECT_GE(debugIndex("Was signaled to restart the listener thread."), 0);
    EXPECT_TRUE(UlmaroTest::eventually([this] { return listenerPort() != 0; }));

    // Each dead thread takes precedence over what follows it.
    core.core()->requestRestart();
    EXPECT_EQ(core.monitor(), 1);
    EXPECT_GE(debugIndex("Was signaled to restart."), 0);

    core.writerForTesting()->stop(true, -1, 1000);
    EXPECT_EQ(core.monitor(), 1);
    EXPECT_GE(debugIndex("The client-info writer has died."), 0);

    core.core()->cron()->stop(false, false);
    EXPECT_EQ(core.monitor(), 1);
    EXPECT_GE(debugIndex("The main cron loop has died."), 0);
    EXPECT_EQ(debugIndex("The listener has died."), -1);

    core.listenerForTesting()->stop(true, -1, 1000);
    EXPECT_EQ(core.monitor(), 1);
    EXPECT_GE(debugIndex("The listener has died."), 0);
    EXPECT_EQ(count(LogCommons::NOTICE, ServerMessages::REBUILD), 4);
}

TEST_F(ServerCoreTest, AStatusCheckOfARefusingListenerTriesThreeTimes) {
    Server& core = makeCore();
    ASSERT_EQ(startUpCode(core), -1);
    // Nothing of the core runs on its own while the fake clock stands in.
    core.core()->cron()->stop(false, false);
    core.stopListener();
    core.stopWriter();
    int64_t slept = 0;
    const int32_t alive = statusCheckOn(std::make_unique<UlmaroTest::FakeClock>(), slept);
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(parameters(LogCommons::WARNING, ServerMessages::STATUS_CHECK_FAILED),
              (std::vector<std::vector<std::string>>{{"error status check failed after 3 trials"}}));
    EXPECT_EQ(slept, 500 + 5000 + 40 * 1000);
    EXPECT_GE(debugIndex("StatusCheck: The Cron thread is not functioning properly."), 0);
    EXPECT_GE(debugIndex("StatusCheck: The Network Listener thread is not functioning properly."), 0);
    EXPECT_FALSE(core.reportServerStatus(alive));
    EXPECT_GE(debugIndex("Server status: FAIL."), 0);
}

// Plays the cron for the status check and gives the listener's connection
// real time to answer before each wait ends.
class AnsweringClock : public UlmaroTest::CronAliveClock {
public:
    explicit AnsweringClock(std::shared_ptr<Ulmaro::Core> core) : CronAliveClock(core->cron()), core_(std::move(core)) {}
    void sleepMilliseconds(uint32_t milliseconds) override {
        UlmaroTest::eventually([this] { return core_->isListenerAlive(); }, 30000);
        UlmaroTest::CronAliveClock::sleepMilliseconds(milliseconds);
    }

private:
    const std::shared_ptr<Ulmaro::Core> core_;
};

TEST_F(ServerCoreTest, AStatusCheckOfAHealthyCoreCountsBothThreads) {
    ASSERT_EQ(startServing(), -1);
    Server& core = *core_;
    core.core()->cron()->stop(false, false);
    core.stopWriter();
    int64_t slept = 0;
    const int32_t alive = statusCheckOn(std::make_unique<UlmaroTest::Installed<AnsweringClock>>(core.core()), slept);
    EXPECT_EQ(alive, 2);
    EXPECT_EQ(slept, 1000);
    EXPECT_EQ(count(LogCommons::WARNING, ServerMessages::STATUS_CHECK_FAILED), 0);
    EXPECT_TRUE(core.reportServerStatus(alive));
}

// A reload whose port cannot be bound keeps the port served, and the status
// check still reaches the listener there.
TEST_F(ServerCoreTest, AReloadThatCannotMoveThePortKeepsItAndItsStatusCheck) {
    ASSERT_EQ(startServing(), -1);
    Server& core = *core_;
    Ulmaro::Platform::Network& network = Ulmaro::Platform::currentNetwork();
    int holder = Ulmaro::Platform::kNoSocket;
    ASSERT_EQ(network.openStreamSocket(holder), 0);
    ASSERT_EQ(network.bind(holder, Ulmaro::Platform::Ipv4Address{0, 0}), 0);
    ASSERT_EQ(network.listen(holder), 0);
    uint16_t busy = 0;
    ASSERT_EQ(network.localPort(holder, busy), 0);
    writeConf(standardDirectories(), portEntry(busy));
    core.reload();
    network.close(holder);
    EXPECT_EQ(parameters(LogCommons::ERROR, ServerMessages::PORT_KEPT),
              (std::vector<std::vector<std::string>>{
                  {std::to_string(busy), "Address already in use (EADDRINUSE)", std::to_string(port_)}}));
    EXPECT_EQ(core.listenPort(), port_);
    EXPECT_EQ(listenerPort(), port_);

    core.core()->cron()->stop(false, false);
    core.stopWriter();
    int64_t slept = 0;
    EXPECT_EQ(statusCheckOn(std::make_unique<UlmaroTest::Installed<AnsweringClock>>(core.core()), slept), 2);
    EXPECT_EQ(count(LogCommons::WARNING, ServerMessages::STATUS_CHECK_FAILED), 0);
}

TEST_F(ServerCoreTest, ADisabledStatusCheckCountsTheListenerAtOnce) {
    writeConf(standardDirectories(),
              confGroup("protocol", confGroup("network", confEntry("server-port", "NetworkPort", std::to_string(port_)) +
                                                             confGroup("connection", confEntry("disable-status-check",
                                                                                               "Bool", "true")))));
    ASSERT_EQ(startServing(), -1);
    Server& core = *core_;
    core.core()->cron()->stop(false, false);
    core.stopWriter();
    int64_t slept = 0;
    const int32_t alive =
        statusCheckOn(std::make_unique<UlmaroTest::Installed<UlmaroTest::CronAliveClock>>(core.core()->cron()), slept);
    // The cron seen after the first wait, the listener counted at once.
    EXPECT_EQ(alive, 2);
    EXPECT_EQ(slept, 1000);
    EXPECT_EQ(count(LogCommons::WARNING, ServerMessages::STATUS_CHECK_FAILED), 0);
    EXPECT_GE(debugIndex("StatusCheck: The Network Listener thread is functioning properly."), 0);
    EXPECT_TRUE(core.reportServerStatus(2));
    EXPECT_GE(debugIndex("Server status: OK."), 0);
}

}  // namespace
