#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "platform/StopSignalWatcher.h"
#include "server/CoreSupervisor.h"
#include "server/ServiceStatus.h"
#include "server/SupervisedCore.h"
#include "server/SystemdUnit.h"

namespace Ulmaro {

// The program's entry: installs or removes the service, or runs the server
// in the foreground until a stop signal, the resource "signal" or a failure
// ends it. The stop signals play the service manager's stop request. One
// object per process, used from the main thread; the signal thread calls
// serviceControlHandler.
class ServiceHost {
public:
    static constexpr char kServiceName[] = "UlmaroServer";
    static constexpr char kDisplayName[] = "Ulmaro Core Server";
    static constexpr int kExitOk = 0;
    static constexpr int kExitCommandFailed = 1;

    // output and errorOutput are the console (tests give their own); the
    // supervisor shows the health and the rebuilds in the metrics given
    // (the program's), else in metrics of its own.
    ServiceHost(CoreFactory factory, std::ostream& output, std::ostream& errorOutput,
                std::shared_ptr<ServerMetrics> metrics = nullptr);
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    // Before any thread starts: marks the process as the server module and
    // blocks the stop signals, so that only the signal thread takes them.
    // 0 or the error number.
    static int prepareProcess();

    // The program entry (ProgramOptions); returns the process's exit code:
    // for the server 0 after a stop, 78 when its configuration has errors,
    // 20 after another failure; for -install and -remove 0, or 1 when they
    // failed; 0 after --help and --version; for --check-config 0, or 78 with
    // errors; 2 for a command line it does not understand (the usage on the
    // error output).
    int programEntry(int argc, const char* const* argv);

    // user: the account the service runs as, empty for root; group: its
    // group, empty for the account's own; force: a unit that is there is replaced.
    int installService(const std::string& user = "", const std::string& group = "", bool force = false);
    int removeService();
    // --check-config: the findings on the error output; 0 without any, else 78.
    int checkConfiguration();
    // The system's text and name of an errno value, "File exists (EEXIST)".
    static std::string lastErrorText(int error);

    // Takes the stop signals, reports start-up, runs the core and reports the
    // stop. Returns the exit code of the run.
    int32_t serviceMain();
    // SERVICE_CONTROL_STOP stops the service; any other control reports the state again.
    void serviceControlHandler(uint32_t control);
    // SIGHUP: the supervisor reads the configuration again at its next tick.
    void reloadConfiguration();
    bool updateSCMStatus(uint32_t state, uint32_t exitCode, uint32_t waitHint);
    // Asks the supervisor to end; a repeated request changes nothing.
    void stopService();
    int32_t serviceStart();
    int32_t runCore();

    const ServiceStatus& status() const { return status_; }
    // The stop request, for whatever waits long on the supervisor's thread.
    const std::atomic<bool>& stopRequestFlag() const { return serviceStopRequested_; }
    // Whether the output is a person's terminal, where a start without
    // options shows the service commands; the standard output's, at first.
    void setOutputIsTerminal(bool terminal) { outputIsTerminal_ = terminal; }
    // Tests only: the signal thread, to send it a signal.
    Platform::StopSignalWatcher& signalWatcherForTesting() { return signalWatcher_; }

private:
    bool systemctl(const std::vector<std::string>& arguments, int32_t& exitCode, std::string* output);
    // Whether the account's look-up found it (error 0); says what to do when
    // not, as a note when the unit is written for elsewhere (which counts as there).
    bool isThere(const char* kind, const std::string& name, int error, const char* database, const std::string& maker,
                 bool elsewhere);
    // Makes the server's resource key in the unit's resource store.
    void makeResourceKey(const SystemdUnit::Settings& settings);
    std::string activeState();

    std::ostream& output_;
    std::ostream& errorOutput_;
    ServiceStatus status_;
    std::atomic<bool> serviceStopRequested_{false};
    CoreSupervisor supervisor_;
    bool outputIsTerminal_;
    Platform::StopSignalWatcher signalWatcher_;
};

}  // namespace Ulmaro
