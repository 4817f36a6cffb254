/*
 * Tests the server program's entry points: how the command line is parsed, the answers given
 * before anything runs, a full run of scripted cores driven by signals and service controls, and
 * writing and removing the systemd unit. ServiceHost takes a factory for cores plus an output and
 * an error stream, and programEntry parses ProgramOptions and acts on the command it finds.
 * ServiceHostRunTest clears the process-wide shutdown signal and resource keys around each test.
 * ServiceInstallTest lays out a real tree with scripts/layout and points the unit directory at a
 * temporary one. A systemctl on PATH marks any call to it.
 */
#include "server/ServiceHost.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/CoreException.h"
#include "common/FileOps.h"
#include "common/Resources.h"
#include "common/ShutdownSignal.h"
#include "common/SystemInfo.h"
#include "logger/LoggerAgentFile.h"
#include "platform/ProcessInfo.h"
#include "platform/ProgramRun.h"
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

// Table-driven: each row gives the arguments, then the command, user and error it must parse to;
// group and force fall back to their defaults, so most rows give only four fields.
TEST(ProgramOptionsTest, TheCommandLineAsATable) {
    using Command = ProgramOptions::Command;
    struct Case {
        std::vector<const char*> arguments;
        Command command;
        std::string user;
        std::string error;
        std::string group = "";
        bool force = false;
    };
    // The rows show that -install and -remove take a single dash, a slash or a double dash in any
    // letter case. "--vers" is taken for --version while "--verison" and "-help" are not. --user,
    // --group and --force are options only after -install: "--user ulmaro" alone is an unknown
    // option, while "-remove --user" is told it goes with -install.
    const Case cases[] = {
        {{"ulmaro_server"}, Command::Run, "", ""},
        {{"ulmaro_server", "-install"}, Command::Install, "", ""},
        {{"ulmaro_server", "/INSTALL"}, Command::Install, "", ""},
        {{"ulmaro_server", "--install"}, Command::Install, "", ""},
        {{"ulmaro_server", "-Install", "--user", "ulmaro"}, Command::Install, "ulmaro", ""},
        {{"ulmaro_server", "-install", "--user=ulmaro"}, Command::Install, "ulmaro", ""},
        {{"ulmaro_server", "-install", "--user", "ulmaro", "--group", "staff", "--force"}, Command::Install, "ulmaro", "",
         "staff", true},
        {{"ulmaro_server", "-remove"}, Command::Remove, "", ""},
        {{"ulmaro_server", "/Remove"}, Command::Remove, "", ""},
        {{"ulmaro_server", "--remove"}, Command::Remove, "", ""},
        {{"ulmaro_server", "--help"}, Command::Help, "", ""},
        {{"ulmaro_server", "-h"}, Command::Help, "", ""},
        {{"ulmaro_server", "--version"}, Command::Version, "", ""},
        {{"ulmaro_server", "-V"}, Command::Version, "", ""},
        {{"ulmaro_server", "--vers"}, Command::Version, "", ""},
        {{"ulmaro_server", "--check-config"}, Command::CheckConfig, "", ""},
        {{"ulmaro_server", "--config-keys"}, Command::ConfigKeys, "", ""},
        {{"ulmaro_server", "--clients"}, Command::Clients, "", ""},
        {{"ulmaro_server", "--clients", "--json"}, Command::Clients, "", ""},
        {{"ulmaro_server", "--json", "--clients"}, Command::Clients, "", ""},
        {{"ulmaro_server", "--json"}, Command::UsageError, "", "--json goes with --clients"},
        {{"ulmaro_server", "--check-config", "--json"}, Command::UsageError, "", "--json goes with --clients"},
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
        {{"ulmaro_server", "-install", "--group="}, Command::UsageError, "", "--group needs a name"},
        {{"ulmaro_server", "-remove", "--force"}, Command::UsageError, "", "--force goes with -install"},
        {{"ulmaro_server", "--force"}, Command::UsageError, "", "unknown option '--force'"},
        {{"ulmaro_server", "---install"}, Command::UsageError, "", "unknown option '---install'"},
        {{"ulmaro_server", "--user", "ulmaro"}, Command::UsageError, "", "unknown option '--user'"},
    };
    for (const Case& c : cases) {
        // Builds the trace text with a space after each word, e.g. "ulmaro_server -install " for
        // the second row.
        std::string shown;
        for (const char* argument : c.arguments) shown += std::string(argument) + " ";
        // The vector's data() serves as argv and its size as argc, so every row also counts the
        // program name.
        const ProgramOptions options = ProgramOptions::parse(static_cast<int>(c.arguments.size()), c.arguments.data());
        EXPECT_EQ(options.command, c.command) << shown;
        EXPECT_EQ(options.user, c.user) << shown;
        EXPECT_EQ(options.error, c.error) << shown;
        // json is expected true exactly for the two Clients rows with three words; "--clients"
        // alone has two words and gives false.
        EXPECT_EQ(options.json, c.command == Command::Clients && c.arguments.size() == 3) << shown;
        // Group, force and anyArgument are checked on accepted rows only; nothing is expected of
        // them once parsing reports a usage error.
        if (c.command != Command::UsageError) {
            EXPECT_EQ(options.group, c.group) << shown;
            EXPECT_EQ(options.force, c.force) << shown;
            // anyArgument is true whenever something follows the program name, so the bare
            // {"ulmaro_server"} row expects false.
            EXPECT_EQ(options.anyArgument, c.arguments.size() > 1) << shown;
        }
    }
}

// The usage tells every exit code, the configuration's own among them.
TEST(ProgramOptionsTest, TheUsageListsTheExitCodes) {
    const std::string usage = ProgramOptions::usage("ulmaro_server");
    // Each code is matched at the start of a line, right-aligned in four columns, so "1" cannot be
    // matched inside "20" or "78". Only 78 is checked together with its text.
    for (const char* code : {"\n   0  ", "\n   1  ", "\n   2  ", "\n  20  ", "\n  78  the configuration has errors"}) {
        EXPECT_NE(usage.find(code), std::string::npos) << code << "\n" << usage;
    }
}

// Every option the program takes is in its usage, and so is where the
// configuration comes from.
TEST(ProgramOptionsTest, TheUsageTellsEveryOptionAndWhereTheConfigurationIs) {
    const std::string usage = ProgramOptions::usage("ulmaro_server");
    // Each group must parse as a valid command line. The -install group carries the values "u" and
    // "g" so that --user and --group have something to take.
    const std::vector<std::vector<const char*>> taken = {
        {"--help"}, {"--version"}, {"--check-config"}, {"--config-keys"}, {"--clients", "--json"},
        {"-install", "--user", "u", "--group", "g", "--force"}, {"-remove"}};
    for (const std::vector<const char*>& options : taken) {
        std::vector<const char*> arguments{"ulmaro_server"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        EXPECT_NE(ProgramOptions::parse(static_cast<int>(arguments.size()), arguments.data()).command,
                  ProgramOptions::Command::UsageError)
            << options[0];
        // Only words that begin with '-' are options; the values "u" and "g" are skipped. The
        // option has to appear followed by a space, as a word of its own.
        for (const char* option : options) {
            if (option[0] == '-') {
                EXPECT_NE(usage.find(std::string(option) + " "), std::string::npos) << option;
            }
        }
    }
    // The usage must name both the environment variable and the Configuration/ directory as the
    // places the configuration comes from.
    EXPECT_NE(usage.find("$UlmaroConfDir"), std::string::npos) << usage;
    EXPECT_NE(usage.find("Configuration/"), std::string::npos) << usage;
}

// The answers that end before anything runs.
TEST(ServiceHostCommandLine, HelpVersionAndMistakesAnswerAtOnce) {
    struct Case {
        std::vector<const char*> arguments;
        int exitCode;
        std::string output;
        std::string errors;
    };
    // The --help row passes a full path as the program name and still expects the usage built for
    // "ulmaro_server", so the usage names the program by its last path component.
    const std::string usage = ProgramOptions::usage("ulmaro_server");
    // An unknown option exits with 2 and writes the complaint followed by the whole usage to the
    // error stream, with nothing on the output.
    const Case cases[] = {
        {{"/opt/ulmaro/bin/ulmaro_server", "--help"}, 0, usage, ""},
        {{"ulmaro_server", "--version"}, 0, "ulmaro_server " + UlmaroTest::shippedVersion() + "\n", ""},
        {{"ulmaro_server", "--bogus"}, 2, "", "ulmaro_server: unknown option '--bogus'\n" + usage},
    };
    for (const Case& c : cases) {
        std::ostringstream output;
        std::ostringstream errors;
        // The factory only records whether it was called; the test expects it never is, so help,
        // version and usage errors never build a core.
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
        // These answers never touch the service status: no report is recorded.
        EXPECT_TRUE(host.status().reports().empty()) << c.arguments[1];
    }
}

// The host running scripted cores on the fake clock.
class ServiceHostRunTest : public ::testing::Test {
protected:
    // Clears the shutdown signal and forgotten resource keys, which are static process-wide state,
    // so a stop left by an earlier test cannot end this run at once. The destructor clears them
    // again for later tests.
    ServiceHostRunTest() {
        Ulmaro::ShutdownSignal::resetForTesting();
        Ulmaro::forgetResourceKeysForTesting();
    }
    ~ServiceHostRunTest() override { Ulmaro::ShutdownSignal::resetForTesting(); }

    // Builds an expected status record from the five fields the tests compare; every other field
    // keeps its default.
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

    // The fixture's members are built before each host, so the clock, registry, environment and
    // recorders are in place for the whole run.
    UlmaroTest::FakeClock clock_;
    UlmaroTest::TempRegistry registry_;
    // The run is made as the Server module, with no "signal" variable set.
    ScopedEnvironment moduleType_{"UlmaroModuleType", "Server"};
    ScopedEnvironment signal_{"signal", std::nullopt};
    UlmaroTest::RecordingEventSink eventLog_;
    UlmaroTest::RecordingServiceNotifier manager_;
    std::ostringstream output_;
    std::ostringstream errors_;
    // script_ drives every core the factory builds, and journal_ collects what those cores did;
    // the tests read "create", "reload" and "destroy" from it.
    UlmaroTest::CoreScript script_;
    std::vector<UlmaroTest::CoreEvent> journal_;
    std::vector<int> firstCores_;
};

TEST_F(ServiceHostRunTest, EachStopSignalStopsTheServerInOrder) {
    using namespace Ulmaro;
    // Each stop signal gets a fresh host and an empty journal, but output_, errors_ and manager_
    // are shared, so the checks after the loop see both runs.
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        journal_.clear();
        ServiceHost host(UlmaroTest::ScriptedCore::factory(script_, journal_, firstCores_), output_, errors_);
        // The service commands are shown to a person at a terminal only.
        host.setOutputIsTerminal(signal == SIGTERM);
        bool stopSeen = false;
        // The monitor is called once per cycle. At cycle 3 it delivers the signal through the
        // host's watcher, then waits within a bound of 5000 for the stop flag to be raised.
        // Returning 0 lets the loop go on until the stop is acted on.
        script_.monitor = [&host, &stopSeen, signal](int, int cycle) {
            if (cycle == 3) {
                EXPECT_EQ(host.signalWatcherForTesting().deliverForTesting(signal), 0);
                stopSeen = UlmaroTest::eventually([&host] { return host.stopRequestFlag().load(); }, 5000);
            }
            return 0;
        };
        const char* arguments[] = {"ulmaro_server"};
        // With only the program name the command is Run; programEntry returns 0 once the stop has
        // ended the run.
        EXPECT_EQ(host.programEntry(1, arguments), 0);
        EXPECT_TRUE(stopSeen);

        // The second stop changes nothing; another control reports the state again.
        host.serviceControlHandler(SERVICE_CONTROL_STOP);
        host.serviceControlHandler(4);
        // Seven reports: two start-pending with check points 1 and 2 and a 3000 wait hint, running
        // with stop accepted, stop-pending at check point 3, then three STOPPED, the last two from
        // the handler calls.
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
        // The core is destroyed at the end of the run.
        EXPECT_EQ(journal_.back().what, "destroy");
    }
    // The two service-command lines appear once in all, because only the SIGTERM run claims its
    // output is a terminal.
    EXPECT_EQ(output_.str(),
              "Ulmaro Core Server -install  to install the service\n"
              "Ulmaro Core Server -remove   to remove the service\n");
    EXPECT_EQ(errors_.str(), "");
    // Each run notifies READY with its status, then STOPPING twice; the six entries are that
    // pattern once for each signal.
    EXPECT_EQ(manager_.statesBesideWatchdog(),
              (std::vector<std::string>{"READY=1\nSTATUS=core 1", "STOPPING=1", "STOPPING=1", "READY=1\nSTATUS=core 1",
                                        "STOPPING=1", "STOPPING=1"}));
}

// SIGHUP reads the configuration again: the core reloads and goes on.
TEST_F(ServiceHostRunTest, SighupReloadsAndTheServerGoesOn) {
    using namespace Ulmaro;
    ServiceHost host(UlmaroTest::ScriptedCore::factory(script_, journal_, firstCores_), output_, errors_);
    bool reloaded = false;
    // SIGHUP is delivered at cycle 2. Later cycles look for a "reload" in the journal and ask for
    // a stop once they see one.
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
    // Exactly one "create": the reload went through the same core and built no second one.
    EXPECT_EQ(std::count_if(journal_.begin(), journal_.end(), [](const auto& e) { return e.what == "create"; }), 1);
}

// SIGUSR1 reopens the log files, for a log rotation that moved them away,
// and nothing else: no reload, no stop.
TEST_F(ServiceHostRunTest, Sigusr1ReopensTheLogFilesOnly) {
    using namespace Ulmaro;
    // Imitates a rotation: the agent writes to server.log, which is then renamed to server.log.1,
    // so no file named server.log exists until something opens it again.
    TempDir logs;
    LoggerAgentFile agent;
    ASSERT_TRUE(agent.setTarget(logs.file("server.log")));
    ASSERT_TRUE(agent.write("before"));
    std::filesystem::rename(logs.file("server.log"), logs.file("server.log.1"));
    ServiceHost host(UlmaroTest::ScriptedCore::factory(script_, journal_, firstCores_), output_, errors_);
    bool reopened = false;
    script_.monitor = [&](int, int cycle) {
        if (cycle == 2) {
            EXPECT_EQ(host.signalWatcherForTesting().deliverForTesting(SIGUSR1), 0);
        }
        // The reopen is taken as seen as soon as server.log exists once more.
        reopened = reopened || std::filesystem::exists(logs.file("server.log"));
        if (reopened || cycle == 100000) host.serviceControlHandler(SERVICE_CONTROL_STOP);
        return 0;
    };
    const char* arguments[] = {"ulmaro_server"};
    EXPECT_EQ(host.programEntry(1, arguments), 0);
    EXPECT_TRUE(reopened);
    // The note about reopening lands in the renamed file, so it is written before the agent leaves
    // the old file.
    EXPECT_NE(TempDir::read(logs.file("server.log.1")).find("Reason: Reopening log file."), std::string::npos);
    // Neither a reload nor a second core: the signal only reopened the logs.
    EXPECT_FALSE(std::any_of(journal_.begin(), journal_.end(), [](const auto& e) { return e.what == "reload"; }));
    EXPECT_EQ(std::count_if(journal_.begin(), journal_.end(), [](const auto& e) { return e.what == "create"; }), 1);
}

// A configuration with errors has a code of its own, which the unit does not restart on.
TEST_F(ServiceHostRunTest, ACoreThatCannotStartEndsTheRunWith78ForItsConfigurationElse20) {
    using namespace Ulmaro;
    // Each row pairs a CoreException code thrown at start-up with the exit code expected and the
    // exact error output. The two configuration codes give 78; the port and instance codes give
    // 20.
    const struct {
        int32_t code;
        uint32_t exitCode;
        const char* errors;
    } cases[] = {
        {CoreException::CO_READ_CONFIG, 78, "why\nCore: Unable to read config. (Code: 0.10)\n"},
        {CoreException::CO_CONFIG_ERRORS, 78, "why\nCore: The configuration has errors; the server did not start. (Code: 0.17)\n"},
        {CoreException::CO_PORT, 20, "why\nCore: The port cannot be bound; the server did not start. (Code: 0.18)\n"},
        {CoreException::CO_INSTANCE, 20, "why\nCore: An instance of the core already exists. (Code: 0.1)\n"},
    };
    for (const auto& c : cases) {
        // The error stream and the count of events are taken fresh per row, because errors_ and
        // eventLog_ are shared by all rows.
        errors_.str("");
        const size_t events = eventLog_.events().size();
        ServiceHost host(UlmaroTest::ScriptedCore::factory(script_, journal_, firstCores_), output_, errors_);
        // Every core throws during start-up with the message "why", which the error output shows
        // ahead of the formatted core line.
        script_.startUp = [&c](int) { ULMARO_THROW(CoreException, c.code, "why"); };
        // serviceMain is called directly, without parsing a command line; its result is the exit
        // code.
        EXPECT_EQ(host.serviceMain(), static_cast<int32_t>(c.exitCode)) << c.code;
        const std::vector<ServiceStatusRecord> reports = host.status().reports();
        // Five reports: the fourth carries the exit code in win32ExitCode, and the fifth is a
        // further STOPPED with 0.
        ASSERT_EQ(reports.size(), 5u);
        EXPECT_EQ(reports[3], record(SERVICE_STOPPED, SERVICE_ACCEPT_STOP, c.exitCode, 0, 0)) << c.code;
        EXPECT_EQ(reports[4], record(SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0, 0, 0));
        EXPECT_EQ(errors_.str(), c.errors);
        // Each failed start adds exactly two entries to the event log.
        EXPECT_EQ(eventLog_.events().size() - events, 2u);
    }
}

// -install and -remove in a unit directory of the test's own, for a tree
// laid out by scripts/layout whose program stands in for the running one.
class ServiceInstallTest : public ::testing::Test {
protected:
    // The fake systemctl appends its arguments to a file "ran" next to it. Since PATH starts with
    // bin_, any call to systemctl reaches it, and the tests check that bin_ holds only the script.
    ServiceInstallTest() {
        // A systemctl that leaves a mark, should anything run it.
        const std::string script = bin_.write("systemctl", "#!/bin/sh\necho \"$@\" >> '" + bin_.file("ran") + "'\n");
        ::chmod(script.c_str(), 0755);
        // Runs after every member is built, so the unit directory, PATH and unset variables are
        // already in force while the tree is laid out.
        layOut(tree_.path());
    }
    // Undoes the program path given to SystemInfo by layOut.
    ~ServiceInstallTest() override { Ulmaro::SystemInfo::resetForTesting(); }

    // A tree at the path, whose program the system facts take for the running one.
    bool layOut(const std::string& root) {
        int32_t exitCode = -1;
        // The layout script is given the built server program to place in the tree.
        ScopedEnvironment binary("ULMARO_SERVER_BIN", ULMARO_SERVER_PROGRAM);
        // The tree counts as laid out only when the script could be run and also exited with 0.
        // 47070 is the port it writes into the configuration; the low-port case looks for that
        // text.
        const bool laidOut = Ulmaro::Platform::runProgram({std::string(ULMARO_SOURCE_DIR) + "/scripts/layout", root, "47070"},
                                                          exitCode) == 0 &&
                             exitCode == 0;
        // From here on, install and remove take root/bin/ulmaro_server for the running program and
        // so treat this tree as their own.
        Ulmaro::SystemInfo::resetForTesting(root + "/bin/ulmaro_server");
        // root_ keeps a trailing slash; tests that need the bare path drop it with pop_back.
        root_ = root + "/";
        return laidOut;
    }

    // Clears both streams so each call is checked on its own output, and prepends the program
    // name. The factory returns null, since install and remove build no core.
    int run(std::vector<const char*> arguments) {
        output_.str("");
        errors_.str("");
        ServiceHost host([](bool) -> std::unique_ptr<Ulmaro::SupervisedCore> { return nullptr; }, output_, errors_);
        arguments.insert(arguments.begin(), "ulmaro_server");
        return host.programEntry(static_cast<int>(arguments.size()), arguments.data());
    }
    std::string unitPath() const { return units_.file(SystemdUnit::kUnitName); }
    std::string unit() const { return TempDir::read(unitPath()); }

    // units_ and bin_ are declared before the ScopedEnvironment members that read their paths,
    // because members are built in declaration order.
    TempDir units_;
    TempDir bin_;
    TempDir tree_;
    std::string root_;
    UlmaroTest::TempRegistry registry_;
    // Points the unit directory variable at units_, so -install writes there and not into the
    // system's own directory.
    ScopedEnvironment unitDirectory_{SystemdUnit::kDirectoryVariable, units_.path()};
    ScopedEnvironment path_{"PATH", bin_.path() + ":/usr/bin:/bin"};
    // The README's variables unset: the unit spells every directory out itself.
    ScopedEnvironment installDir_{"UlmaroInstallDir", std::nullopt};
    ScopedEnvironment confDir_{"UlmaroConfDir", std::nullopt};
    ScopedEnvironment oldInstallDir_{"InstallDir", std::nullopt};
    ScopedEnvironment lockDir_{"ULMARO_LOCK_DIR", std::nullopt};
    std::ostringstream output_;
    std::ostringstream errors_;
};

// The output of a systemd-analyze command on the unit, its error output
// included; nullopt where systemd-analyze cannot be run.
std::optional<std::string> analyze(const std::vector<std::string>& command, int32_t& exitCode) {
    // Each word is wrapped in single quotes so paths with spaces reach systemd-analyze whole.
    std::string shell = "systemd-analyze";
    for (const std::string& word : command) shell += " '" + word + "'";
    std::string output;
    // The shell exits with 127 when systemd-analyze is not on PATH, and 2>&1 folds its errors into
    // the output. nullopt comes back when the shell cannot run or the exit code is 127.
    if (Ulmaro::Platform::runProgram({"/bin/sh", "-c", "command -v systemd-analyze >/dev/null || exit 127; " + shell + " 2>&1"},
                                     exitCode, &output) != 0 ||
        exitCode == 127) {
        return std::nullopt;
    }
    return output;
}

TEST_F(ServiceInstallTest, InstallsOnceAndRemovesWithoutSystemctl) {
    ASSERT_EQ(run({"-install"}), 0) << errors_.str();
    // rfind with position 0 only matches at the start, so the output must begin with the installed
    // line.
    EXPECT_EQ(output_.str().rfind("Ulmaro Core Server installed: " + unitPath() + "\n", 0), 0u) << output_.str();
    EXPECT_NE(output_.str().find("systemctl enable UlmaroServer.service"), std::string::npos);
    const std::string text = unit();
    // The bare root, without its trailing slash, for WorkingDirectory.
    std::string root = root_;
    root.pop_back();
    // Each expected line ends in a newline, so a value is matched whole and not as a prefix of a
    // longer one.
    for (const std::string& line :
         {std::string("Description=Ulmaro Core Server\n"), "Documentation=file:" + root_ + "README.md\n",
          std::string("Type=notify\n"), std::string("NotifyAccess=main\n"),
          "ExecStart=\"" + root_ + "bin/ulmaro_server\"\n",
          // A reload checks first: a broken file fails it, and the server is not disturbed.
          "ExecReload=\"" + root_ + "bin/ulmaro_server\" --check-config\nExecReload=/bin/kill -HUP $MAINPID\n",
          std::string("RestartPreventExitStatus=78\n"), std::string("UMask=0027\n"),
          "Environment=\"UlmaroInstallDir=" + root_ + "\"\n", "Environment=\"InstallDir=" + root_ + "\"\n",
          "Environment=\"UlmaroConfDir=" + root_ + "Configuration/\"\n",
          "Environment=\"ULMARO_REGISTRY=" + registry_.path() + "\"\n",
          "Environment=\"ULMARO_LOCK_DIR=" + root_ + "run\"\n",
          // Absolute and unquoted, as systemd wants it.
          "WorkingDirectory=" + root + "\n", std::string("KillMode=mixed\n"), std::string("TimeoutStopSec=300\n"),
          std::string("WatchdogSec=300\n"), std::string("Restart=on-failure\n"), std::string("RuntimeDirectory=ulmaro\n"),
          std::string("NoNewPrivileges=yes\n"), std::string("ProtectSystem=strict\n"),
          "ReadWritePaths=-" + root_ + " -" + registry_.path() + "/\n",
          // A tree below /tmp would be hidden by a private one.
          std::string("PrivateTmp=no\n"), std::string("ProtectHome=yes\n"), std::string("CapabilityBoundingSet=\n"),
          std::string("RestrictAddressFamilies=AF_INET AF_UNIX\n"), std::string("SystemCallFilter=@system-service\n"),
          std::string("WantedBy=multi-user.target\n")}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    }
    // Without --user or --group the unit names no account, so the service runs as root.
    EXPECT_EQ(text.find("\nUser="), std::string::npos);
    EXPECT_EQ(text.find("\nGroup="), std::string::npos);
    // The resource store named is no default that systemd would make.
    EXPECT_EQ(text.find("\nStateDirectory="), std::string::npos);
    // Every placeholder filled in ("=@system-service" is systemd's own).
    EXPECT_EQ(text.find("=@"), text.find("=@system-service"));
    EXPECT_EQ(text.find("=@", text.find("=@system-service") + 1), std::string::npos);
    EXPECT_EQ(units_.names(), std::vector<std::string>{SystemdUnit::kUnitName});
    // The key of the README's stop file, made in the unit's resource store.
    EXPECT_TRUE(std::filesystem::is_directory(registry_.path() + "/HKEY_LOCAL_MACHINE/SOFTWARE/Ulmaro/Server"));

    // A second install leaves the unit as it is, and says what to do; --force replaces it.
    EXPECT_EQ(run({"/install"}), 1);
    EXPECT_EQ(errors_.str(), "-install: " + unitPath() + " exists; run -remove first, or -install --force\n");
    EXPECT_EQ(unit(), text);
    EXPECT_EQ(units_.names(), std::vector<std::string>{SystemdUnit::kUnitName});
    // Overwrites the unit so the forced install can be seen writing the same text back.
    std::ofstream(unitPath(), std::ios::trunc) << "edited\n";
    EXPECT_EQ(run({"--install", "--force"}), 0) << errors_.str();
    EXPECT_EQ(unit(), text);
    EXPECT_EQ(units_.names(), std::vector<std::string>{SystemdUnit::kUnitName});

    EXPECT_EQ(run({"-remove"}), 0) << errors_.str();
    EXPECT_EQ(output_.str(), "Ulmaro Core Server removed: " + unitPath() + "\n");
    EXPECT_TRUE(units_.names().empty());

    // The second remove, in capitals, fails with 1 and names the missing file.
    EXPECT_EQ(run({"--REMOVE"}), 1);
    EXPECT_EQ(errors_.str(),
              "-remove: " + unitPath() + ": No such file or directory (ENOENT); the service is not installed there\n");
    // bin_ still holds only the script, so "ran" was never written: no install or remove ran
    // systemctl.
    EXPECT_TRUE(bin_.names() == std::vector<std::string>{"systemctl"}) << "systemctl was run";
}

// systemd accepts every unit -install writes, and finds it well hardened:
// as root and as another user, in a plain tree and in one whose path needs
// quoting, with a port below 1024.
TEST_F(ServiceInstallTest, SystemdAcceptsTheUnitAndFindsItHardened) {
    struct Case {
        const char* user;
        const char* group;
        const char* tree;
        bool lowPort;
    };
    // Root and the daemon account, each in a plain tree and in a tree whose name has a space and a
    // percent sign; the low-port cases use the quoted tree.
    const Case cases[] = {{"", "", "tree", false}, {"daemon", "daemon", "tree", false}, {"", "", "the tree 100%", true},
                          {"daemon", "", "the tree 100%", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " in \"" + c.tree + "\"");
        // The fourth case lays out "the tree 100%" again, and its configuration from the third
        // case already says "443".
        ASSERT_TRUE(layOut(tree_.file(c.tree)));
        if (c.lowPort) {
            const std::string conf = root_ + "Configuration/server.conf";
            std::string text = TempDir::read(conf);
            // A tree laid out again keeps its configuration.
            if (const size_t at = text.find("\"47070\""); at != std::string::npos) text.replace(at, 7, "\"443\"");
            std::ofstream(conf, std::ios::trunc) << text;
        }
        std::vector<const char*> arguments{"-install"};
        if (*c.user != '\0') arguments.insert(arguments.end(), {"--user", c.user});
        if (*c.group != '\0') arguments.insert(arguments.end(), {"--group", c.group});
        ASSERT_EQ(run(arguments), 0) << errors_.str();
        const std::string text = unit();
        // A User line, or a Group line, appears exactly when its option was given.
        EXPECT_EQ(text.find(std::string("\nUser=") + c.user + "\n") != std::string::npos, *c.user != '\0');
        EXPECT_EQ(text.find(std::string("\nGroup=") + c.group + "\n") != std::string::npos, *c.group != '\0');
        // The bounding set holds CAP_NET_BIND_SERVICE only for the port below 1024 and is empty
        // otherwise.
        EXPECT_NE(text.find(std::string("CapabilityBoundingSet=") + (c.lowPort ? "CAP_NET_BIND_SERVICE\n" : "\n")),
                  std::string::npos);
        // Ambient capabilities are granted only when the low port is run under another account;
        // the root case leaves them empty.
        EXPECT_NE(text.find(std::string("AmbientCapabilities=") +
                            (c.lowPort && *c.user != '\0' ? "CAP_NET_BIND_SERVICE\n" : "\n")),
                  std::string::npos);
        EXPECT_EQ(output_.str().find("It runs as daemon") != std::string::npos, *c.user != '\0');

        int32_t exitCode = -1;
        const std::optional<std::string> verified = analyze({"verify", unitPath()}, exitCode);
        // GTEST_SKIP returns from the test, so the remaining cases are not run either.
        if (!verified) GTEST_SKIP() << "no systemd-analyze here";
        EXPECT_EQ(exitCode, 0) << *verified << text;
        // Besides exiting with 0, verify must print nothing, warnings included.
        EXPECT_EQ(*verified, "") << text;

        // systemd-analyze was already found by verify, so a missing answer here is a failure and
        // not a skip.
        const std::optional<std::string> security = analyze({"security", "--offline=true", unitPath()}, exitCode);
        ASSERT_TRUE(security.has_value());
        const std::string overall = "Overall exposure level for UlmaroServer.service: ";
        const size_t at = security->find(overall);
        ASSERT_NE(at, std::string::npos) << *security;
        // strtod reads the number that follows the label; a label followed by "2.1" gives 2.1.
        const double exposure = std::strtod(security->c_str() + at + overall.size(), nullptr);
        EXPECT_GT(exposure, 0.0) << *security;
        EXPECT_LE(exposure, 4.0) << *security;
        RecordProperty(std::string("exposure") + (*c.user != '\0' ? "_user" : "_root"), std::to_string(exposure));

        // Removing the unit lets the next case install without hitting the "exists" error.
        ASSERT_EQ(run({"-remove"}), 0) << errors_.str();
    }
}

// The account, its group and what it must own, said as a command to run.
TEST_F(ServiceInstallTest, ARunAsAnotherAccountSaysWhatItMustOwn) {
    // With ULMARO_REGISTRY unset, the unit falls back to the tree's own registry directory.
    ScopedEnvironment treeStore("ULMARO_REGISTRY", std::nullopt);
    ASSERT_EQ(run({"-install", "--user", "daemon", "--group", "daemon"}), 0) << errors_.str();
    std::string root = root_;
    root.pop_back();
    // The command names Configuration, Log, registry, run and data in that order, with the given
    // user and group.
    EXPECT_NE(output_.str().find("It runs as daemon (group daemon), which must own what it writes:\n    chown -R daemon:daemon " +
                                 root + "/Configuration " + root + "/Log " + root + "/registry " + root + "/run " + root + "/data\n"),
              std::string::npos)
        << output_.str();
    const std::string text = unit();
    EXPECT_NE(text.find("\nUser=daemon\nGroup=daemon\n"), std::string::npos) << text;
    // The tree's own store, which systemd need not make.
    EXPECT_NE(text.find("Environment=\"ULMARO_REGISTRY=" + root_ + "registry\"\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("\nStateDirectory="), std::string::npos) << text;
    ASSERT_EQ(run({"-remove"}), 0) << errors_.str();

    // A tree without a store of its own: the default, which systemd makes, not -install.
    const bool defaultStoreWasThere = std::filesystem::exists("/var/lib/ulmaro");
    // With the tree's registry gone, the unit has to name the default store and ask systemd to
    // make it.
    std::filesystem::remove_all(root_ + "registry");
    ASSERT_EQ(run({"-install"}), 0) << errors_.str();
    EXPECT_NE(unit().find("Environment=\"ULMARO_REGISTRY=/var/lib/ulmaro/registry\"\n"), std::string::npos) << unit();
    EXPECT_NE(unit().find("\nStateDirectory=ulmaro\n"), std::string::npos) << unit();
    if (!defaultStoreWasThere) {
        EXPECT_FALSE(std::filesystem::exists("/var/lib/ulmaro"));
    }
}

// Configured directories outside the tree: writable under the unit's
// read-only system, and in the command that gives the account what it writes.
TEST_F(ServiceInstallTest, ConfiguredDirectoriesOutsideTheTreeAreWritableAndOwned) {
    TempDir outside;
    const std::string conf = root_ + "Configuration/server.conf";
    std::string text = TempDir::read(conf);
    // Points both incoming directories of the laid-out configuration at a spool outside the tree.
    for (const char* name : {"incoming", "incoming_save"}) {
        const std::string from = "\"${root}data/" + std::string(name) + "/\"";
        ASSERT_NE(text.find(from), std::string::npos) << from;
        text.replace(text.find(from), from.size(), "\"" + outside.path() + "/spool/" + name + "/\"");
    }
    std::ofstream(conf, std::ios::trunc) << text;
    ScopedEnvironment treeStore("ULMARO_REGISTRY", std::nullopt);
    ASSERT_EQ(run({"-install", "--user", "daemon", "--group", "daemon"}), 0) << errors_.str();
    std::string root = root_;
    root.pop_back();
    // The read-write list gives the tree, then each outside directory, each prefixed with '-'.
    EXPECT_NE(unit().find("\nReadWritePaths=-" + root_ + " -" + outside.path() + "/spool/incoming/ -" + outside.path() +
                          "/spool/incoming_save/\n"),
              std::string::npos)
        << unit();
    // The outside directories are listed after run and before data in the chown command.
    EXPECT_NE(output_.str().find("chown -R daemon:daemon " + root + "/Configuration " + root + "/Log " + root +
                                 "/registry " + root + "/run " + outside.path() + "/spool/incoming " + outside.path() +
                                 "/spool/incoming_save " + root + "/data\n"),
              std::string::npos)
        << output_.str();
}

TEST_F(ServiceInstallTest, WhatCannotBeInstalledSaysWhy) {
    // An account that is not there: noted for a unit written for elsewhere, a failure for this machine.
    EXPECT_EQ(run({"-install", "--user", "no-such-account-here", "--group", "no-such-group-here"}), 0);
    EXPECT_NE(output_.str().find("-install: there is no user account \"no-such-account-here\" here (not in the password "
                                 "database); make it first"),
              std::string::npos)
        << output_.str();
    EXPECT_NE(output_.str().find("-install: there is no group \"no-such-group-here\" here (not in the group database)"),
              std::string::npos)
        << output_.str();
    EXPECT_NE(output_.str().find("; it must exist before the service starts\n"), std::string::npos) << output_.str();
    EXPECT_EQ(run({"-remove"}), 0);
    {
        // With the variable unset, the unit is meant for this machine, and a missing account fails
        // the install with 1 before systemctl is reached.
        ScopedEnvironment thisMachine(SystemdUnit::kDirectoryVariable, std::nullopt);
        EXPECT_EQ(run({"-install", "--user", "no-such-account-here"}), 1);
        EXPECT_EQ(errors_.str().rfind("-install: there is no user account \"no-such-account-here\" here", 0), 0u)
            << errors_.str();
        EXPECT_TRUE(bin_.names() == std::vector<std::string>{"systemctl"}) << "systemctl was run";
    }

    // A program outside any tree, without the variables: no installation directory.
    TempDir elsewhere;
    // The program lies outside any tree and UlmaroInstallDir is unset, so no installation
    // directory can be found. The working directory is moved there for the call and moved back
    // before the checks.
    Ulmaro::SystemInfo::resetForTesting(elsewhere.file("bin/ulmaro_server"));
    ScopedEnvironment noDirectory("UlmaroInstallDir", std::nullopt);
    const std::string previous = Ulmaro::FileOps::getCurrentDirectory();
    EXPECT_EQ(::chdir(elsewhere.path().c_str()), 0);
    EXPECT_EQ(run({"-install"}), 1);
    EXPECT_EQ(::chdir(previous.c_str()), 0);
    EXPECT_EQ(errors_.str(),
              "-install: the installation directory is not known: run the tree's bin/ulmaro_server "
              "-install, or set UlmaroInstallDir\n");
    EXPECT_TRUE(units_.names().empty());

    // Names a unit directory that does not exist. layOut sets the program back into the tree
    // first, so the only failure left is the write.
    ScopedEnvironment missing(SystemdUnit::kDirectoryVariable, units_.file("missing"));
    layOut(tree_.path());
    EXPECT_EQ(run({"-install"}), 1);
    EXPECT_EQ(errors_.str(), "-install: cannot write the unit into " + units_.file("missing") +
                                 ": No such file or directory (ENOENT) (the directory that ULMARO_SYSTEMD_DIR names)\n");
    EXPECT_EQ(output_.str(), "");
}

// quote wraps the value in double quotes, escapes '"' and '\' with a backslash and doubles '%'.
// The flag decides whether '$' is doubled: "100%$HOME" gives "100%%$$HOME" with it and
// "100%%$HOME" without.
TEST(SystemdUnitQuote, EscapesWhatSystemdWouldRead) {
    EXPECT_EQ(SystemdUnit::quote("/opt/ulmaro server/bin", true), "\"/opt/ulmaro server/bin\"");
    EXPECT_EQ(SystemdUnit::quote("a\"b\\c", true), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(SystemdUnit::quote("100%$HOME", true), "\"100%%$$HOME\"");
    EXPECT_EQ(SystemdUnit::quote("100%$HOME", false), "\"100%%$HOME\"");
}

}  // namespace
