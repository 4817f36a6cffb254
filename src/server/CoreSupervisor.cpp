#include "server/CoreSupervisor.h"

#include <algorithm>
#include <exception>
#include <ostream>

#include "common/CoreException.h"
#include "common/Exception.h"
#include "common/ServerMetrics.h"
#include "common/ShutdownSignal.h"
#include "common/StringUtils.h"
#include "platform/Clock.h"
#include "platform/EventSink.h"
#include "platform/ServiceNotifier.h"

namespace Ulmaro {

namespace {

// How finely waits look at the stop flag: a stop ends them about at once.
constexpr uint32_t kWaitStepMs = 50;

}  // namespace

CoreSupervisor::CoreSupervisor(CoreFactory factory, const std::atomic<bool>& stopRequested,
                               std::ostream& errorOutput, std::shared_ptr<ServerMetrics> metrics)
    : factory_(std::move(factory)),
      metrics_(metrics ? std::move(metrics) : std::make_shared<ServerMetrics>()),
      stopRequested_(stopRequested),
      errorOutput_(errorOutput) {}

int32_t CoreSupervisor::superviseCore() {
    std::unique_ptr<SupervisedCore> core;
    try {
        for (;;) {
            // A stop or "shutdown" that came meanwhile ends it before a new core
            // is built. An old "shutdown" is the first core's to clear.
            if (shutdownWanted(!firstCore_)) break;
            const bool firstCore = firstCore_;
            firstCore_ = false;
            metrics_->healthy().set(0);
            if (!firstCore) metrics_->coreRebuilds().add();
            core = factory_(firstCore);
            core->startUp();
            // The first core has bound its port by now: the service is up.
            if (firstCore) notify("READY=1\nSTATUS=" + core->statusText());
            keepAlive();

            int32_t countdown = kFirstStatusCheckCycles;
            int32_t lastMonitorResult = 0;
            bool quit = false;
            for (;;) {
                if (stopRequested_.load()) {
                    quit = true;
                    break;
                }
                lastMonitorResult = core->monitor();
                metrics_->healthy().set(lastMonitorResult == 0 ? 1 : 0);
                // Looked at in every cycle, also before a rebuild, so that a
                // "shutdown" takes effect in a rebuild loop too.
                if (ShutdownSignal::isShutdownSignalled()) {
                    quit = true;
                    break;
                }
                if (lastMonitorResult == 1) break;
                reloadIfAsked(*core);
                if (countdown == 0) {
                    countdown = kStatusCheckCycles;
                    if (!core->reportServerStatus(core->StatusCheck())) {
                        metrics_->healthy().set(0);
                        if (!core->isCronAlive()) break;
                        core->requestListenerRestart();
                    }
                }
                if (!supervisorTick()) {
                    quit = true;
                    break;
                }
                // A tick cut short by a reload request is no cycle of the count.
                if (!reloadRequested_.load()) --countdown;
            }
            metrics_->healthy().set(0);
            if (quit) notify("STOPPING=1");
            // Forgotten before it is destroyed, so that it is never destroyed twice.
            std::unique_ptr<SupervisedCore> doomed = std::move(core);
            keepAlive();
            doomed.reset();
            keepAlive();
            if (quit) break;
            if (lastMonitorResult == 1 && !wait(kRebuildPauseMs, true)) break;
        }
    } catch (...) {
        metrics_->healthy().set(0);
        const std::string text = currentExceptionText();
        const int32_t exitCode = currentExceptionExitCode();
        core.reset();
        if (stopRequested_.load()) return kExitStopped;
        reportFailure(errorOutput_, text);
        return exitCode;
    }
    return kExitStopped;
}

bool CoreSupervisor::supervisorTick() {
    keepAlive();
    // A reload asked for ends the wait: it runs at once, in the next cycle.
    return wait(kTickMs, false, true);
}

void CoreSupervisor::keepAlive() {
    Platform::ServiceNotifier& notifier = Platform::currentServiceNotifier();
    if (notifier.watchdogMicroseconds() > 0) notifier.notify("WATCHDOG=1");
}

void CoreSupervisor::reloadIfAsked(SupervisedCore& core) {
    // Both are taken, so neither is left for the next cycle.
    const bool asked = reloadRequested_.exchange(false);
    if (!core.takeReloadRequest() && !asked) return;
    notify("RELOADING=1");
    core.reload();
    notify("READY=1\nSTATUS=" + core.statusText());
}

void CoreSupervisor::notify(const std::string& state) { Platform::currentServiceNotifier().notify(state); }

bool CoreSupervisor::wait(uint32_t milliseconds, bool watchSignal, bool untilReload) {
    Platform::Clock& clock = Platform::currentClock();
    const int64_t end = clock.monotonicMilliseconds() + milliseconds;
    int64_t keptAlive = clock.monotonicMilliseconds();
    for (;;) {
        if (shutdownWanted(watchSignal)) return false;
        if (untilReload && reloadRequested_.load()) return true;
        const int64_t now = clock.monotonicMilliseconds();
        const int64_t left = end - now;
        if (left <= 0) return true;
        // A long wait (the pause before a new core) starves no watchdog.
        if (now - keptAlive >= kTickMs) {
            keepAlive();
            keptAlive = now;
        }
        clock.sleepMilliseconds(static_cast<uint32_t>(std::min<int64_t>(left, kWaitStepMs)));
    }
}

bool CoreSupervisor::shutdownWanted(bool watchSignal) const {
    return stopRequested_.load() || (watchSignal && ShutdownSignal::isShutdownSignalled());
}

std::string CoreSupervisor::currentExceptionText() {
    try {
        throw;
    } catch (const Exception& e) {
        // For an administrator: the particular cause first, then what it meant.
        const std::string extra = e.getExtraText();
        return extra.empty() ? e.describe() : extra + "\n" + e.describe();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "An unknown exception ended the server.";
    }
}

int32_t CoreSupervisor::currentExceptionExitCode() {
    try {
        throw;
    } catch (const CoreException& e) {
        const int32_t code = e.getCode();
        return code == CoreException::CO_CONFIG_ERRORS || code == CoreException::CO_READ_CONFIG ? kExitConfig
                                                                                                 : kExitFailed;
    } catch (...) {
        return kExitFailed;
    }
}

void CoreSupervisor::reportFailure(std::ostream& errorOutput, const std::string& text) {
    errorOutput << text << '\n';
    errorOutput.flush();
    // One event a line: each finding is a line of its own.
    std::string rest = text;
    while (!rest.empty()) {
        const std::string line = splitFirst(rest, '\n');
        if (!line.empty()) Platform::currentEventSink().report(Platform::EventType::Error, line);
    }
}

}  // namespace Ulmaro
