#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "common/ServerMetrics.h"
#include "server/SupervisedCore.h"

namespace Ulmaro {

// Creates, starts, watches and recreates the server core for the whole life
// of the service, on the thread that calls superviseCore. Ends on a stop
// request, on the resource "signal" saying "shutdown", or when an exception
// escapes a core. Used from one thread; the stop flag may be set from any.
class CoreSupervisor {
public:
    static constexpr int32_t kExitStopped = 0;
    static constexpr int32_t kExitFailed = 20;
    // The configuration has errors (sysexits' EX_CONFIG): the unit does not
    // start the server again until it is mended.
    static constexpr int32_t kExitConfig = 78;
    static constexpr int32_t kFirstStatusCheckCycles = 120;
    static constexpr int32_t kStatusCheckCycles = 3600;
    static constexpr uint32_t kTickMs = 1000;
    static constexpr uint32_t kRebuildPauseMs = 5000;

    // stopRequested must outlive the supervisor. errorOutput takes the text
    // of an exception that ended it. The health and the rebuilds show in the
    // metrics given (the program's, which its cores count into too), else
    // in metrics of its own.
    CoreSupervisor(CoreFactory factory, const std::atomic<bool>& stopRequested, std::ostream& errorOutput,
                   std::shared_ptr<ServerMetrics> metrics = nullptr);
    CoreSupervisor(const CoreSupervisor&) = delete;
    CoreSupervisor& operator=(const CoreSupervisor&) = delete;

    // The supervisor loop. 0 after a stop request or "signal" (also when the
    // stop cut a start-up short); 78 when the configuration has errors (a
    // check's findings, no usable port); 20 when an exception ended it otherwise,
    // its text then on the error output and in syslog. Tells the
    // service manager READY=1 once the first core has started, WATCHDOG=1 at
    // every cycle (when it watches), and RELOADING=1, READY=1 around a reload.
    int32_t superviseCore();
    // Waits one cycle (1000 ms); false, at once, when a stop was requested;
    // true, at once, when a reload was asked for.
    bool supervisorTick();
    // The current core reads its configuration again in the next cycle. Any thread.
    void requestReload() { reloadRequested_.store(true); }

    // The text of the exception being handled (inside a catch block), for an
    // administrator: its extra text, then its description; no trace.
    static std::string currentExceptionText();
    // The exit code of the exception being handled: kExitConfig for a
    // configuration with errors, else kExitFailed.
    static int32_t currentExceptionExitCode();
    // Tells the service manager the state lines (nothing without one).
    static void notify(const std::string& state);
    // WATCHDOG=1 when the service manager watches the process; from any
    // thread, also from whatever waits long on the supervisor's (the
    // configuration builder).
    static void keepAlive();
    // An exception ended the service: its text on the error output and each
    // of its lines as an error event.
    static void reportFailure(std::ostream& errorOutput, const std::string& text);

private:
    // Waits up to the given time, keeping the watchdog alive; false, at
    // once, when a stop was requested or (with watchSignal) "signal" says
    // "shutdown"; true, at once, with untilReload when a reload was asked for.
    bool wait(uint32_t milliseconds, bool watchSignal, bool untilReload = false);
    bool shutdownWanted(bool watchSignal) const;
    void reloadIfAsked(SupervisedCore& core);

    CoreFactory factory_;
    const std::shared_ptr<ServerMetrics> metrics_;
    const std::atomic<bool>& stopRequested_;
    std::ostream& errorOutput_;
    bool firstCore_ = true;
    std::atomic<bool> reloadRequested_{false};
};

}  // namespace Ulmaro
