#include "server/ServiceHost.h"

#include <sys/stat.h>
#include <algorithm>
#include <csignal>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "common/CoreException.h"
#include "common/InventoryOps.h"
#include "common/Resources.h"
#include "common/SystemInfo.h"
#include "platform/ProcessInfo.h"
#include "server/ProgramOptions.h"
#include "server/ScriptedCore.h"
#include "ServerTestSupport.h"
#include "server/SystemdUnit.h"
#include "support/FakeClock.h"
#include "support/ProcessProbe.h"
#include "support/RecordingEventSink.h"
#include "support/RecordingServiceNotifier.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "support/TempRegistry.h"

namespace {

using Ulmaro::ProgramOptions;
using Ulmaro::ServiceHost;
using Ulmaro::ServiceStatusRecord;
using Ulmaro::SystemdUnit;
using UlmaroTest::ScopedEnvironment;
using UlmaroTest::TempDir;

TEST(ProgramOptionsTest, TheCommandLineAsATable) {
    using Command = ProgramOptions::Command;
    struct Case {
        std::vector<const char*> arguments;
        Command command;
        std::string user;
        std::string error;
    };
    const Case cases[] = {
        {{"ulmaro_server"}, Command::Run, "", ""},
        {{"ulmaro_server", "-install"}, Command::Install, "", ""},
        {{"ulmaro_server", "/INSTALL"}, Command::Install, "", ""},
        {{"ulmaro_server", "-Install", "--user", "ulmaro"}, Command::Install, "ulmaro", ""},
        {{"ulmaro_server", "-install", "--user=ulmaro"}, Command::Install, "ulmaro", ""},
        {{"ulmaro_server", "-remove"}, Command::Remove, "", ""},
        {{"ulmaro_server", "/Remove"}, Command::Remove, "", ""},
        {{"ulmaro_server", "--help"}, Command::Help, "", ""},
        {{"ulmaro_server", "-h"}, Command::Help, "", ""},
        {{"ulmaro_server", "--version"}, Command::Version, "", ""},
        {{"ulmaro_server", "-V"}, Command::Version, "", ""},
        {{"ulmaro_server", "--vers"}, Command::Version, "", ""},
        {{"ulmaro_server", "--check-config"}, Command::CheckConfig, "", ""},
        {{"ulmaro_server", "--verison"}, Command::UsageError, "", "unknown option '--verison'"},
        {{"ulmaro_server", "-x"}, Command::UsageError, "", "unknown option '-x'"},
        {{"ulmaro_server", "-help"}, Command::UsageError, "", "unknown option '-help'"},
        {{"ulmaro_server", "-installx"}, Command::UsageError, "", "unknown option '-installx'"},
        {{"ulmaro_server", "install"}, Command::UsageError, "", "unexpected argument 'install'"},
        {{"ulmaro_server", "-"}, Command::UsageError, "", "unexpected argument '-'"},
        {{"ulmaro_server", "-install", "ignored"}, Command::UsageError, "", "unexpected argument 'ignored'"},
        {{"ulmaro_server", "-install", "--user"}, Command::UsageError, "", "option '--user' needs a value"},
        {{"ulmaro_server", "-install", "--user="}, Command::UsageError, "", "--user needs a name"},
        {{"ulmaro_server", "-remove", "--user", "ulmaro"}, Command::UsageError, "", "--user goes with -install"},
        {{"ulmaro_server", "--user", "ulmaro"}, Command::UsageError, "", "unknown option '--user'"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const char* argument : c.arguments) shown += std::string(argument) + " ";
        const ProgramOptions options = ProgramOptions::parse(static_cast<int>(c.arguments.size()), c.arguments.data());
        EXPECT_EQ(options.command, c.command) << shown;
        EXPECT_EQ(options.user, c.user) << shown;
        EXPECT_EQ(options.error, c.error) << shown;
    }
}

// The answers that end before anything runs.
TEST(ServiceHostCommandLine, HelpVersionAndMistakesAnswerAtOnce) {
    struct Case {
        std::vector<const char*> arguments;
        int exitCode;
        std::string output;
        std::string errors;
    };
    const std::string usage = ProgramOptions::usage("ulmaro_server");
    const Case cases[] = {
        {{"/opt/ulmaro/bin/ulmaro_server", "--help"}, 0, usage, ""},
        {{"ulmaro_server", "--version"}, 0, "ulmaro_server " + UlmaroTest::shippedVersion() + "\n", ""},
        {{"ulmaro_server", "--bogus"}, 2, "", "ulmaro_server: unknown option '--bogus'\n" + usage},
    };
    for (const Case& c : cases) {
        std::ostringstream output;
        std::ostringstream errors;
        bool made = false;
        ServiceHost host(
            [&made](bool) -> std::unique_ptr<Ulmaro::SupervisedCore> {
                made = true;
                return nullptr;
            },
            output, errors);
        EXPECT_EQ(host.programEntry(static_cast<int>(c.arguments.size()), c.arguments.data()), c.exitCode)
            << c.arguments[1];
        EXPECT_EQ(output.str(), c.output) << c.arguments[1];
        EXPECT_EQ(errors.str(), c.errors) << c.arguments[1];
        EXPECT_FALSE(made) << c.arguments[1];
        EXPECT_TRUE(host.status().reports().empty()) << c.arguments[1];
    }
}

// The host running scripted cores on the fake clock.
class ServiceHostRunTest : public ::testing::Test {
protected:
    ServiceHostRunTest() {
        Ulmaro::InventoryOps::resetForTesting();
        Ulmaro::forgetResourceKeysForTesting();
    }
    ~ServiceHostRunTest() override { Ulmaro::InventoryOps::resetForTesting(); }

    static ServiceStatusRecord record(uint32_t state, uint32_t controls, uint32_t exitCode, uint32_t checkPoint,
                                      uint32_t waitHint) {
        ServiceStatusRecord r;
        r.currentState = state;
        r.controlsAccepted = controls;
        r.win32ExitCode = exitCode;
        r.checkPoint = checkPoint;
        r.waitHint = waitHint;
        return r;
    }

    UlmaroTest::FakeClock clock_;
    UlmaroTest::TempRegistry registry_;
    ScopedEnvironment moduleType_{"UlmaroModuleType", "Server"};
    ScopedEnvironment signal_{"signal", std::nullopt};
    UlmaroTest::RecordingEventSink eventLog_;
    UlmaroTest::RecordingServiceNotifier manager_;
    std::ostringstream output_;
    std::ostringstream errors_;
    UlmaroTest::CoreScript script_;
    std::vector<UlmaroTest::CoreEvent> journal_;
    std::vector<int> firstCores_;
};

TEST_F(ServiceHostRunTest, EachStopSignalStopsTheServerInOrder) {
    using namespace Ulmaro;
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        journal_.clear();
        ServiceHost host(UlmaroTest::ScriptedCore::factory(script_, journal_, firstCores_), output_, errors_);
        bool stopSeen = false;
        script_.monitor = [&host, &stopSeen, signal](int, int cycle) {
            if (cycle == 3) {
                EXPECT_EQ(host.signalWatcherForTesting().deliverForTesting(signal), 0);
                stopSeen = UlmaroTest::eventually([&host] { return host.stopRequestFlag().load(); }, 5000);
            }
            return 0;
        };
        const char* arguments[] = {"ulmaro_server"};
        EXPECT_EQ(host.programEntry(1, arguments), 0);
        EXPECT_TRUE(stopSeen);

        // The second stop changes nothing; another control reports the state again.
        host.serviceControlHandler(SERVICE_CONTROL_STOP);
        host.serviceControlHandler(4);
        const std::vector<ServiceStatusRecord> expected{
            record(SERVICE_START_PENDING, 0, 0, 1, 3000),
            record(SERVICE_START_PENDING, 0, 0, 2, 3000),
            record(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 0),
            record(SERVICE_STOP_PENDING, SERVICE_ACCEPT_STOP, 0, 3, 0),
            record(SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0, 0, 0),
            record(SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0, 0, 0),
            record(SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0, 0, 0),
        };
        EXPECT_EQ(host.status().reports(), expected);
        ASSERT_FALSE(journal_.empty());
        EXPECT_EQ(journal_.back().what, "destroy");
    }
    const std::string usage =
        "Ulmaro Core Server -install  to install the service\n"
        "Ulmaro Core Server -remove   to remove the service\n";
    EXPECT_EQ(output_.str(), usage + usage);
    EXPECT_EQ(errors_.str(), "");
    EXPECT_EQ(manager_.statesBesideWatchdog(),
              (std::vector<std::string>{"READY=1\nSTATUS=core 1", "STOPPING=1", "STOPPING=1", "READY=1\nSTATUS=core 1",
                                        "STOPPING=1", "STOPPING=1"}));
}

// SIGHUP reads the configuration again: the core reloads and goes on.
TEST_F(ServiceHostRunTest, SighupReloadsAndTheServerGoesOn) {
    using namespace Ulmaro;
    ServiceHost host(UlmaroTest::ScriptedCore::factory(script_, journal_, firstCores_), output_, errors_);
    bool reloaded = false;
    script_.monitor = [&](int, int cycle) {
        if (cycle == 2) {
            EXPECT_EQ(host.signalWatcherForTesting().deliverForTesting(SIGHUP), 0);
        }
        reloaded = reloaded || std::any_of(journal_.begin(), journal_.end(),
                                           [](const UlmaroTest::CoreEvent& e) { return e.what == "reload"; });
        // Stops once the reload was seen, or gives up many cycles later.
        if (reloaded || cycle == 100000) host.serviceControlHandler(SERVICE_CONTROL_STOP);
        return 0;
    };
    const char* arguments[] = {"ulmaro_server"};
    EXPECT_EQ(host.programEntry(1, arguments), 0);
    EXPECT_TRUE(reloaded);
    EXPECT_EQ(journal_.back().what, "destroy");
    EXPECT_EQ(std::count_if(journal_.begin(), journal_.end(), [](const auto& e) { return e.what == "create"; }), 1);
}

TEST_F(ServiceHostRunTest, ACoreThatCannotStartEndsTheRunWithExit20) {
    using namespace Ulmaro;
    ServiceHost host(UlmaroTest::ScriptedCore::factory(script_, journal_, firstCores_), output_, errors_);
    script_.startUp = [](int) { ULMARO_THROW(CoreException, CoreException::CO_READ_CONFIG, "no port"); };
    EXPECT_EQ(host.serviceMain(), 20);
    const std::vector<ServiceStatusRecord> reports = host.status().reports();
    ASSERT_EQ(reports.size(), 5u);
    EXPECT_EQ(reports[3], record(SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 20, 0, 0));
    EXPECT_EQ(reports[4], record(SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0, 0, 0));
    EXPECT_EQ(errors_.str(), "no port\nCore: Unable to read config. (Code: 0.10)\n");
    EXPECT_EQ(eventLog_.events().size(), 2u);
}

// -install and -remove in a unit directory of the test's own.
class ServiceInstallTest : public ::testing::Test {
protected:
    ServiceInstallTest() {
        // A systemctl that leaves a mark, should anything run it.
        const std::string script = bin_.write("systemctl", "#!/bin/sh\necho \"$@\" >> '" + bin_.file("ran") + "'\n");
        ::chmod(script.c_str(), 0755);
        Ulmaro::SystemInfo::resetForTesting();
    }
    ~ServiceInstallTest() override { Ulmaro::SystemInfo::resetForTesting(); }

    int run(const char* command) {
        output_.str("");
        errors_.str("");
        ServiceHost host([](bool) -> std::unique_ptr<Ulmaro::SupervisedCore> { return nullptr; }, output_, errors_);
        const char* arguments[] = {"ulmaro_server", command};
        return host.programEntry(2, arguments);
    }
    std::string unitPath() const { return units_.file(SystemdUnit::kUnitName); }

    TempDir units_;
    TempDir bin_;
    TempDir install_;
    UlmaroTest::TempRegistry registry_;
    ScopedEnvironment unitDirectory_{SystemdUnit::kDirectoryVariable, units_.path()};
    ScopedEnvironment path_{"PATH", bin_.path() + ":/usr/bin:/bin"};
    ScopedEnvironment installDir_{"UlmaroInstallDir", install_.path()};
    ScopedEnvironment confDir_{"UlmaroConfDir", std::nullopt};
    ScopedEnvironment oldInstallDir_{"InstallDir", std::nullopt};
    ScopedEnvironment lockDir_{"ULMARO_LOCK_DIR", "/run/ulmaro test"};
    std::ostringstream output_;
    std::ostringstream errors_;
};

TEST_F(ServiceInstallTest, InstallsOnceAndRemovesWithoutSystemctl) {
    ASSERT_EQ(run("-install"), 0) << errors_.str();
    EXPECT_EQ(output_.str().rfind("Ulmaro Core Server installed.\n", 0), 0u) << output_.str();
    EXPECT_NE(output_.str().find("systemctl enable UlmaroServer.service"), std::string::npos);
    std::string programPath;
    ASSERT_TRUE(Ulmaro::Platform::readProgramPath(programPath));
    const std::string unit = TempDir::read(unitPath());
    for (const std::string& line :
         {std::string("Description=Ulmaro Core Server\n"), std::string("Type=simple\n"),
          "ExecStart=\"" + programPath + "\"\n", "Environment=\"UlmaroInstallDir=" + install_.path() + "\"\n",
          "Environment=\"ULMARO_REGISTRY=" + registry_.path() + "\"\n",
          std::string("Environment=\"ULMARO_LOCK_DIR=/run/ulmaro test\"\n"),
          "WorkingDirectory=\"" + Ulmaro::SystemInfo::getInstallDir() + "\"\n", std::string("KillMode=mixed\n"),
          std::string("TimeoutStopSec=300\n"), std::string("RuntimeDirectory=ulmaro\n"), std::string("Restart=no\n"),
          std::string("WantedBy=multi-user.target\n")}) {
        EXPECT_NE(unit.find(line), std::string::npos) << line << " in\n" << unit;
    }
    EXPECT_EQ(unit.find("UlmaroConfDir"), std::string::npos);
    EXPECT_EQ(unit.find("User="), std::string::npos);
    EXPECT_EQ(units_.names(), std::vector<std::string>{SystemdUnit::kUnitName});

    // A second install leaves the unit as it is.
    EXPECT_EQ(run("/install"), 1);
    EXPECT_EQ(errors_.str(), "CreateService failed - File exists (EEXIST)\n");
    EXPECT_EQ(TempDir::read(unitPath()), unit);
    EXPECT_EQ(units_.names(), std::vector<std::string>{SystemdUnit::kUnitName});

    EXPECT_EQ(run("-remove"), 0) << errors_.str();
    EXPECT_EQ(output_.str(), "Ulmaro Core Server removed.\n");
    EXPECT_TRUE(units_.names().empty());

    EXPECT_EQ(run("-REMOVE"), 1);
    EXPECT_EQ(errors_.str(), "OpenService failed - No such file or directory (ENOENT)\n");
    EXPECT_TRUE(bin_.names() == std::vector<std::string>{"systemctl"}) << "systemctl was run";
}

TEST_F(ServiceInstallTest, AMissingUnitDirectoryFailsTheInstall) {
    ScopedEnvironment missing(SystemdUnit::kDirectoryVariable, units_.file("missing"));
    EXPECT_EQ(run("-install"), 1);
    EXPECT_EQ(errors_.str(), "OpenSCManager failed - No such file or directory (ENOENT)\n");
    EXPECT_EQ(output_.str(), "");
}

TEST(SystemdUnitQuote, EscapesWhatSystemdWouldRead) {
    EXPECT_EQ(SystemdUnit::quote("/opt/ulmaro server/bin", true), "\"/opt/ulmaro server/bin\"");
    EXPECT_EQ(SystemdUnit::quote("a\"b\\c", true), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(SystemdUnit::quote("100%$HOME", true), "\"100%%$$HOME\"");
    EXPECT_EQ(SystemdUnit::quote("100%$HOME", false), "\"100%%$HOME\"");
}

}  // namespace
