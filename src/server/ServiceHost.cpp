/*
 * Serves as the program's entry: programEntry turns the parsed options into one command, where
 * install writes a systemd unit, checks the accounts it names and enables it, remove stops,
 * disables and deletes that unit, and the other commands print and return. A plain run goes
 * through serviceMain, which starts the signal watcher and reports each state change through
 * status_ before handing the process to the supervisor. The supervisor is built with a reference
 * to serviceStopRequested_, so a stop signal reaches it only by the flag that stopService sets.
 * Every systemctl call goes through one helper that runs the program and turns failures into
 * messages on the error stream.
 */
#include "server/ServiceHost.h"

#include <cerrno>
#include <csignal>
#include <ostream>

#include "common/ProductVersion.h"
#include "common/StringUtils.h"
#include "common/Sleep.h"
#include "common/SystemInfo.h"
#include "logger/LoggerAgentFile.h"
#include "platform/Environment.h"
#include "platform/ErrorText.h"
#include "platform/FileSystem.h"
#include "platform/HostInfo.h"
#include "platform/KeyStore.h"
#include "platform/ProcessInfo.h"
#include "platform/ProgramRun.h"
#include "platform/UserAccount.h"
#include "server/ClientListing.h"
#include "server/CheckedConfiguration.h"
#include "server/ConfigCheck.h"
#include "server/ConfigKeyTable.h"
#include "server/ProgramOptions.h"
#include "server/SystemdUnit.h"

namespace Ulmaro {

namespace {

constexpr uint32_t kStartWaitHintMs = 3000;
// The pause between two "is-active" queries while remove waits for the stop; with the limit below
// the wait lasts at most about 400 seconds.
constexpr uint32_t kStopPollMs = 1000;
// Longer than the unit's stop time-out, after which systemd kills the service.
constexpr int kStopPollLimit = 400;

// "unknown" and an empty state are not stopped states here; the callers test for them on their
// own.
bool isStoppedState(const std::string& state) { return state == "inactive" || state == "failed"; }

// The name the program was started under, without its directory.
std::string programName(const std::string& path) {
    // For "/opt/bin/ulmaro_server" the name is "ulmaro_server"; a path ending in '/' leaves an
    // empty name and takes the fallback.
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.empty() ? "ulmaro_server" : name;
}

}  // namespace

// Whether standard output is a terminal is read once, here, and used only for the hint a bare run
// prints.
ServiceHost::ServiceHost(CoreFactory factory, std::ostream& output, std::ostream& errorOutput,
                         std::shared_ptr<ServerMetrics> metrics)
    : output_(output),
      errorOutput_(errorOutput),
      supervisor_(std::move(factory), serviceStopRequested_, errorOutput, std::move(metrics)),
      outputIsTerminal_(Platform::isStandardOutputTerminal()) {}

// Returns the first nonzero error: the stop signals are blocked only after the environment
// variable was set.
int ServiceHost::prepareProcess() {
    if (int error = Platform::setEnvironmentVariable("UlmaroModuleType", "Server"); error != 0) return error;
    return Platform::StopSignalWatcher::blockStopSignals();
}

int ServiceHost::programEntry(int argc, const char* const* argv) {
    // An empty argv, or one whose first entry is null, names the program "ulmaro_server" in every
    // message.
    const std::string name = argc > 0 && argv != nullptr && argv[0] != nullptr ? programName(argv[0]) : "ulmaro_server";
    // Each command but Run returns its own exit code here without starting the service.
    const ProgramOptions options = ProgramOptions::parse(argc, argv);
    switch (options.command) {
        case ProgramOptions::Command::Install:
            return installService(options.user, options.group, options.force);
        case ProgramOptions::Command::Remove:
            return removeService();
        case ProgramOptions::Command::Help:
            output_ << ProgramOptions::usage(name);
            return kExitOk;
        case ProgramOptions::Command::Version:
            output_ << name << " " << ProductVersion::text() << "\n";
            return kExitOk;
        case ProgramOptions::Command::Clients:
            return ClientListing::print(output_, errorOutput_, options.json) ? kExitOk : kExitCommandFailed;
        case ProgramOptions::Command::CheckConfig:
            return checkConfiguration();
        case ProgramOptions::Command::ConfigKeys:
            // A table that did not read would make a manual without keys.
            if (!ConfigKeyTable::fault().empty()) {
                errorOutput_ << name << ": the built-in key table: " << ConfigKeyTable::fault() << "\n";
                return kExitCommandFailed;
            }
            output_ << ConfigKeyTable::scdoc();
            return kExitOk;
        // The parser's message comes first, then the full usage, and the exit code is the parser's
        // own usage code.
        case ProgramOptions::Command::UsageError:
            errorOutput_ << name << ": " << options.error << "\n" << ProgramOptions::usage(name);
            return ProgramOptions::kExitUsage;
        case ProgramOptions::Command::Run:
            break;
    }
    // A person at a terminal who typed the name alone learns of the service commands.
    if (!options.anyArgument && outputIsTerminal_) {
        output_ << kDisplayName << " -install  to install the service\n";
        output_ << kDisplayName << " -remove   to remove the service\n";
        output_.flush();
    }
    // The service's exit code becomes the process's exit code.
    return serviceMain();
}

std::string ServiceHost::lastErrorText(int error) { return Platform::errorDescription(error); }

int ServiceHost::checkConfiguration() {
    // Without a configuration directory there is no file to read, so the check fails with the
    // configuration exit code before reading.
    if (SystemInfo::getConfigurationDir().empty()) {
        errorOutput_ << ConfigCheck::noConfigurationDirectory() << "\n";
        return CoreSupervisor::kExitConfig;
    }
    const std::string path = ConfigCheck::serverConfPath();
    const std::shared_ptr<const CheckedConfiguration> checked = CheckedConfiguration::read(path, true);
    // Hints go to standard output and never fail the check; only findings, printed on the error
    // stream, make it fail.
    for (const ConfigCheck::Finding& hint : checked->hints()) output_ << "hint: " << hint.toString() << "\n";
    const std::vector<ConfigCheck::Finding>& findings = checked->findings();
    if (!findings.empty()) {
        errorOutput_ << ConfigCheck::text(findings);
        return CoreSupervisor::kExitConfig;
    }
    output_ << path << ": no errors\n";
    return kExitOk;
}

// Runs in order: the program's path, the unit directory, the accounts, the unit's settings, the
// write, the resource key, then enabling; each failure before the write returns at once.
int ServiceHost::installService(const std::string& user, const std::string& group, bool force) {
    std::string programPath;
    if (!Platform::readProgramPath(programPath)) {
        errorOutput_ << "-install: the program's own path cannot be read from /proc/self/exe; run the tree's "
                        "bin/ulmaro_server -install\n";
        return kExitCommandFailed;
    }
    bool customDirectory = false;
    const std::string unitDirectory = SystemdUnit::directory(customDirectory);
    const std::string unitPath = SystemdUnit::unitPath(unitDirectory);
    uint32_t id = 0;
    // A user or group is checked only when one was given; with a custom unit directory a missing
    // one is a note and the install goes on.
    if (!user.empty() &&
        !isThere("user account", user, Platform::findUserAccount(user, id), "password",
                 "\"systemd-sysusers\" and the sysusers.d file of dist/systemd, or \"useradd --system " + user + "\"",
                 customDirectory)) {
        return kExitCommandFailed;
    }
    if (!group.empty() &&
        !isThere("group", group, Platform::findGroup(group, id), "group", "\"groupadd --system " + group + "\"",
                 customDirectory)) {
        return kExitCommandFailed;
    }
    SystemdUnit::Settings settings;
    if (const Status found = SystemdUnit::settingsFor(programPath, user, group, settings); !found.ok()) {
        errorOutput_ << "-install: " << found.message() << "\n";
        return kExitCommandFailed;
    }
    bool directoryUsable = false;
    // The error number EEXIST is read as a unit already there; otherwise directoryUsable decides
    // whether the directory or only the file is blamed.
    if (const Status written = SystemdUnit::write(unitDirectory, SystemdUnit::text(settings), force, directoryUsable);
        !written.ok()) {
        const int error = written.errorNumber();
        if (error == EEXIST) {
            errorOutput_ << "-install: " << unitPath << " exists; run -remove first, or -install --force\n";
        } else if (!directoryUsable) {
            errorOutput_ << "-install: cannot write the unit into " << unitDirectory << ": " << lastErrorText(error)
                         << (customDirectory ? " (the directory that ULMARO_SYSTEMD_DIR names)"
                                             : "; is this a machine that systemd manages, and are you root?")
                         << "\n";
        } else {
            errorOutput_ << "-install: cannot write " << unitPath << ": " << lastErrorText(error) << "\n";
        }
        return kExitCommandFailed;
    }
    output_ << kDisplayName << " installed: " << unitPath << "\n";
    // A key that cannot be made is only reported: the unit stays installed and the exit code stays
    // ok.
    makeResourceKey(settings);
    if (!user.empty()) {
        output_ << "It runs as " << user << (group.empty() ? "" : " (group " + group + ")")
                << ", which must own what it writes:\n    " << SystemdUnit::ownershipCommand(settings) << "\n";
    }
    // With a custom directory or no running systemd nothing is enabled; the install succeeds and
    // tells how to enable it by hand.
    if (customDirectory || !Platform::isSystemdRunning()) {
        output_ << "Enable it with \"systemctl daemon-reload\" and \"systemctl enable " << SystemdUnit::kUnitName
                << "\" where systemd manages the machine.\n";
        return kExitOk;
    }
    int32_t exitCode = 0;
    // The reload must come first so that systemd knows the new unit before "enable"; a failed
    // reload skips the enable.
    if (!systemctl({"daemon-reload"}, exitCode, nullptr) ||
        !systemctl({"enable", SystemdUnit::kUnitName}, exitCode, nullptr)) {
        return kExitCommandFailed;
    }
    return kExitOk;
}

bool ServiceHost::isThere(const char* kind, const std::string& name, int error, const char* database,
                          const std::string& maker, bool elsewhere) {
    // Returns true for no error; otherwise the message goes to standard output and true is
    // returned when elsewhere is set, or to the error stream with false.
    if (error == 0) return true;
    // A unit written for another machine (a package, an image) may name
    // accounts that are made only there: a note, not a failure.
    (elsewhere ? output_ : errorOutput_)
        << "-install: there is no " << kind << " " << quoted(name) << " here ("
        << (error == ENOENT ? "not in the " + std::string(database) + " database" : lastErrorText(error))
        << "); make it first, for example with " << maker
        << (elsewhere ? "; it must exist before the service starts" : "") << "\n";
    return elsewhere;
}

void ServiceHost::makeResourceKey(const SystemdUnit::Settings& settings) {
    std::string registry;
    // The last ULMARO_REGISTRY entry wins; without one the registry text stays empty.
    for (const auto& [name, value] : settings.environment) {
        if (name == "ULMARO_REGISTRY") registry = value;
    }
    // The default store is systemd's to make (StateDirectory=), and the
    // server's to fill at its first start: nothing outside the tree is made here.
    if (settings.stateDirectory) return;
    // The key that the README's stop file lies in, as an installer makes it.
    std::string keyDirectory;
    const int error = Platform::KeyStore(registry).openKey("HKEY_LOCAL_MACHINE", "SOFTWARE\\Ulmaro\\Server", true, keyDirectory);
    if (error != 0) {
        errorOutput_ << "-install: the resource key in " << registry << " cannot be made: " << lastErrorText(error)
                     << "; the server makes it at its first start\n";
    }
}

// Runs in order: the unit must exist, a managed service is stopped and disabled, the file is
// deleted, then systemd reloads.
int ServiceHost::removeService() {
    bool customDirectory = false;
    const std::string unitPath = SystemdUnit::unitPath(SystemdUnit::directory(customDirectory));
    Platform::FileSystem& fs = Platform::currentFileSystem();
    Platform::FileStatus unitStatus;
    if (int error = fs.pathStatus(unitPath, false, unitStatus); error != 0) {
        errorOutput_ << "-remove: " << unitPath << ": " << lastErrorText(error)
                     << (error == ENOENT ? "; the service is not installed there" : "")
                     << "\n";
        return kExitCommandFailed;
    }
    int result = kExitOk;
    // Only a unit in the default directory on a machine where systemd runs is stopped, disabled
    // and reloaded; otherwise the file is just deleted.
    const bool managed = !customDirectory && Platform::isSystemdRunning();
    int32_t exitCode = 0;
    if (managed) {
        std::string state = activeState();
        // A service that is not running gets no stop request and no "Stopping" line.
        if (!isStoppedState(state) && state != "unknown" &&
            systemctl({"stop", "--no-block", SystemdUnit::kUnitName}, exitCode, nullptr)) {
            output_ << "Stopping " << kDisplayName << ".";
            output_.flush();
            for (int polls = 0; polls < kStopPollLimit; ++polls) {
                sleepMilliseconds(kStopPollMs);
                state = activeState();
                // An empty state means "is-active" could not be run at all, so waiting longer
                // would tell nothing new.
                if (isStoppedState(state) || state.empty() || state == "unknown") break;
                output_ << ".";
                output_.flush();
            }
            // The verdict rests on the last state read: an empty or "unknown" state after the loop
            // prints "failed to stop".
            output_ << "\n" << kDisplayName << (isStoppedState(state) ? " stopped.\n" : " failed to stop.\n");
        }
        // A failed disable marks the result failed but does not keep the unit file from being
        // deleted.
        if (!systemctl({"disable", SystemdUnit::kUnitName}, exitCode, nullptr)) result = kExitCommandFailed;
    }
    if (int error = fs.remove(unitPath); error != 0) {
        errorOutput_ << "-remove: cannot delete " << unitPath << ": " << lastErrorText(error) << "\n";
        return kExitCommandFailed;
    }
    output_ << kDisplayName << " removed: " << unitPath << "\n";
    if (managed && !systemctl({"daemon-reload"}, exitCode, nullptr)) result = kExitCommandFailed;
    return result;
}

// The shown text joins the arguments, e.g. {"stop", "--no-block", unit} becomes "systemctl stop
// --no-block" plus the unit name.
bool ServiceHost::systemctl(const std::vector<std::string>& arguments, int32_t& exitCode, std::string* output) {
    std::vector<std::string> command{"systemctl"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string shown = "systemctl";
    for (const std::string& argument : arguments) shown += " " + argument;
    // Left at -1 when the program cannot be run, so a caller never reads the previous call's code.
    exitCode = -1;
    if (int error = Platform::runProgram(command, exitCode, output); error != 0) {
        errorOutput_ << quoted(shown) << " cannot be run: " << lastErrorText(error) << "\n";
        return false;
    }
    // A caller that captures the output gets a nonzero exit code as success and judges it itself,
    // as activeState does with "is-active".
    if (exitCode != 0 && output == nullptr) {
        errorOutput_ << quoted(shown) << " ended with exit code " << exitCode << " (its reason above)\n";
        return false;
    }
    return true;
}

std::string ServiceHost::activeState() {
    // "is-active" ends with 3 for every state but active; its text tells them apart.
    std::string state;
    int32_t exitCode = 0;
    if (!systemctl({"is-active", SystemdUnit::kUnitName}, exitCode, &state)) return "";
    while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) state.pop_back();
    return state;
}

int32_t ServiceHost::serviceMain() {
    // SIGHUP reads the configuration again; SIGUSR1 reopens the log files
    // only (after they were moved away); SIGTERM and SIGINT stop.
    const auto onSignal = [this](int signal) {
        switch (signal) {
            case SIGUSR1:
                LoggerAgentFile::reopenAll();
                return;
            case SIGHUP:
                reloadConfiguration();
                return;
            default:
                // Goes through the control handler, so a stop signal reports the stop as pending
                // and a second one is ignored.
                serviceControlHandler(SERVICE_CONTROL_STOP);
        }
    };
    if (int error = signalWatcher_.start(onSignal); error != 0) {
        // Without the signal thread nothing could stop the server in order.
        CoreSupervisor::reportFailure(errorOutput_, "Unable to watch the stop signals - " + lastErrorText(error));
        return CoreSupervisor::kExitFailed;
    }
    int32_t exitCode = 0;
    // The core runs only if the start-pending report went through; STOPPED is reported whatever
    // happened.
    if (updateSCMStatus(SERVICE_START_PENDING, 0, kStartWaitHintMs)) exitCode = serviceStart();
    updateSCMStatus(SERVICE_STOPPED, 0, 0);
    return exitCode;
}

void ServiceHost::serviceControlHandler(uint32_t control) {
    if (control == SERVICE_CONTROL_STOP) {
        // A second stop request returns here without reporting or notifying again.
        if (serviceStopRequested_.load()) return;
        updateSCMStatus(SERVICE_STOP_PENDING, 0, 0);
        // Tells the service manager that the stop has begun.
        CoreSupervisor::notify("STOPPING=1");
        stopService();
        return;
    }
    // Any other control only reports the current state again.
    updateSCMStatus(status_.current().currentState, 0, 0);
}

void ServiceHost::reloadConfiguration() { supervisor_.requestReload(); }

bool ServiceHost::updateSCMStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint) {
    return status_.report(state, exitCode, waitHint);
}

// Only sets the flag; the supervisor, which holds a reference to it, is what ends the core.
void ServiceHost::stopService() { serviceStopRequested_.store(true); }

int32_t ServiceHost::serviceStart() {
    // A failed report returns 0 without running the core.
    if (!updateSCMStatus(SERVICE_START_PENDING, 0, kStartWaitHintMs)) return 0;
    if (!updateSCMStatus(SERVICE_RUNNING, 0, 0)) return 0;
    int32_t exitCode = 0;
    try {
        exitCode = runCore();
    } catch (...) {
        const std::string text = CoreSupervisor::currentExceptionText();
        // An exception after a stop request counts as part of the stop and ends with the stopped
        // code, not reported as a failure.
        if (serviceStopRequested_.load()) {
            exitCode = CoreSupervisor::kExitStopped;
        } else {
            CoreSupervisor::reportFailure(errorOutput_, text);
            // Otherwise the exception's text is reported and its kind chooses the exit code.
            exitCode = CoreSupervisor::currentExceptionExitCode();
        }
    }
    // The core's exit code goes with the STOPPED report; serviceMain reports STOPPED once more
    // after this returns.
    updateSCMStatus(SERVICE_STOPPED, static_cast<uint32_t>(exitCode), 0);
    return exitCode;
}

int32_t ServiceHost::runCore() { return supervisor_.superviseCore(); }

}  // namespace Ulmaro
