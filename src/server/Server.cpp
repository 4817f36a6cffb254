/*
 * Runs one server core. The constructor wires the settings, the hand-over, the Core, the metrics,
 * the listener ports, the watchdog, the reloader and the start-up helper. startUp runs the three
 * start-up stages, then the metrics pages and the incoming census, and marks the core started
 * before announcing its ports. Reloader and Startup call back into the apply, listener and writer
 * methods. The watchdog gets lambdas over the ports, cron, writer and listener restart. The
 * destructor stops the parts in a fixed order, and every log line goes through the core's server
 * unit, skipped when that unit is null.
 */
#include "server/Server.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "common/CoreException.h"
#include "common/FileUtils.h"
#include "common/Resources.h"
#include "common/ServerMetrics.h"
#include "common/ShutdownSignal.h"
#include "common/StringUtils.h"
#include "common/TimeSpan.h"
#include "cron/Cron.h"
#include "logger/ConfigKeys.h"
#include "logger/LoggerBase.h"
#include "logger/LoggerCentre.h"
#include "logger/LoggerUnit.h"
#include "logger/ParamStream.h"
#include "logger/ServerMessages.h"
#include "network/Listener.h"
#include "platform/Clock.h"
#include "server/ApplyReport.h"
#include "server/ClientInfoStore.h"
#include "server/ConfigCheck.h"
#include "server/Core.h"
#include "server/MetricsPages.h"
#include "server/Reloader.h"
#include "server/SafePath.h"
#include "server/ServerFunctions.h"
#include "server/Settings.h"
#include "server/SiblingPrograms.h"
#include "server/Startup.h"
#include "server/Watchdog.h"

namespace Ulmaro {

namespace {

enum Severity { NOTICE, WARNING, ERROR, CRITICAL, FATAL };

// A null handle counts as not running, so the watchdog can ask before the thread was ever started.
bool isRunning(const SmartPointer<ThreadInstance>& thread) {
    return !thread.isNull() && thread->getStatus() == JobInstance::STATUS_RUNNING;
}

// An ERROR each reload tells again while the cause lasts: the reload's own
// line points to it, so a repeat is never dropped.
void errorEachTime(const Core& core, int32_t number, ParamStream params) {
    const SmartPointer<LoggerUnit> unit = core.serverUnit();
    // Without a server unit, for example before logging is built, the message is dropped.
    if (!unit.isNull()) unit->errorEachTime(number, std::move(params));
}

}  // namespace

Server::Server() : Server(ServerSettings()) {}

// Members initialise in their declaration order, so core_ exists before metrics_, census_, ports_
// and the watchdog read it. A hand-over passed in the settings is shared; otherwise a fresh one is
// made. The watchdog's restart lambda stops the listener before starting it again.
Server::Server(ServerSettings settings)
    : settings_(std::move(settings)),
      handOver_(settings_.handOver ? settings_.handOver : std::make_shared<CoreHandOver>()),
      core_(Core::make(Startup::parts(settings_, *handOver_))),
      metrics_(core_->metrics()),
      ports_(core_, handOver_, settings_.stopRequested),
      watchdog_(core_, Watchdog::Watched{
                           [this] { return ports_.isServing(); },
                           [this] { return cronRunning(); }, [this] { return isRunning(writer_); },
                           [this] {
                               stopListener();
                               startListener();
                           },
                           [this] { return configuredPort(); }}),
      reloader_(core_, handOver_, settings_.firstCore, *this, Reloader::throughBuilder(core_)),
      startup_(core_, settings_, reloader_, *this) {}

void Server::debug(int32_t level, const std::string& text) const {
    // The level is compared first, so a suppressed debug line costs no unit lookup.
    if (level > LoggerUnit::getDebugLevel()) return;
    SmartPointer<LoggerUnit> unit = core_->serverUnit();
    if (!unit.isNull()) unit->debug(level, text);
}

void Server::coded(int32_t severity, int32_t number, const ParamStream* params) const {
    SmartPointer<LoggerUnit> unit = core_->serverUnit();
    if (unit.isNull()) return;
    // Any severity not matched below, FATAL included, is logged as fatal.
    switch (severity) {
        case NOTICE:
            params ? unit->notice(number, *params) : unit->notice(number);
            break;
        case WARNING:
            params ? unit->warning(number, *params) : unit->warning(number);
            break;
        case ERROR:
            params ? unit->error(number, *params) : unit->error(number);
            break;
        case CRITICAL:
            params ? unit->critical(number, *params) : unit->critical(number);
            break;
        default:
            params ? unit->fatal(number, *params) : unit->fatal(number);
            break;
    }
}

void Server::codedText(int32_t severity, int32_t number, const std::string& text) const {
    ParamStream params;
    params.appendString(text);
    coded(severity, number, &params);
}

// started_ is set only after every stage succeeded. applyTls and announceStop read it to tell a
// failed start-up from a running core.
void Server::startUp() {
    startStage1();
    startStage2();
    startStage3();
    applyMetrics();
    census_.start(metrics_.registry());
    started_ = true;
    startup_.announceStart(ports_.plainPort(), ports_.tlsPort());
}

void Server::startStage1() { startup_.stage1(); }

void Server::startStage2() { startup_.stage2(); }

void Server::startStage3() { startup_.stage3(); }

void Server::prepareClientInfo() { startup_.prepareClientInfo(); }

uint16_t Server::configuredPort() const { return Startup::configuredPort(*core_); }

uint16_t Server::configuredTlsPort() const { return Startup::configuredTlsPort(*core_); }

void Server::requireFreePorts() { ports_.requireConfiguredFree(); }

bool Server::configure(int32_t flags, std::vector<ConfigCheck::Finding>* refusal) {
    return reloader_.configure(flags, refusal);
}

void Server::applySettings(const ApplyReport& report) {
    applyTls();
    const std::string& error = report.accessError;
    // An empty access error means this core's lists are in force. Later reload errors are then
    // reported even on the first core.
    if (error.empty()) {
        accessListsApplied_.store(true);
        return;
    }
    // Before the first lists the configuration check of the start reports it, with its line.
    if (accessListsApplied_.load() || !settings_.firstCore) {
        ParamStream params;
        params.appendString(error);
        errorEachTime(*core_, ServerMessages::NETWORK_SETTING_KEPT, params);
    }
}

void Server::applyTls() {
    const std::shared_ptr<const Settings> snapshot = core_->settings();
    // Without a settings snapshot there is nothing to apply, and tlsApplied_ keeps its old text.
    if (!snapshot) return;
    const Settings::Tls& tls = snapshot->tls;
    std::string error = tls.error;
    bool changed = false;
    TlsCredentials& credentials = core_->tlsCredentials();
    // Port 0 means no TLS listener, so no files are loaded. Otherwise load fills error when the
    // files are refused.
    if (error.empty() && (tls.port == 0 || credentials.load(tls.listener, error, changed))) {
        const std::shared_ptr<const Platform::TlsContext> inForce = credentials.current();
        // Example: with TLS port 0, or with no context in force, the text is empty.
        tlsApplied_ = tls.port == 0 || !inForce ? std::string() : "TLS certificate " + inForce->certificateSummary();
        return;
    }
    const std::shared_ptr<const Platform::TlsContext> inForce = credentials.current();
    // The first start stops, before the message catalogue is loaded, as for
    // any other error of the configuration.
    if (!inForce && !started_ && settings_.firstCore) {
        ULMARO_THROW(CoreException, CoreException::CO_CONFIG_ERRORS,
                     ConfigCheck::serverConfPath() + ": " + ConfigKeys::kProtocolNetworkTlsCertificate +
                         ": cannot be used: " + error);
    }
    ParamStream params;
    // The second parameter tells the reader whether old credentials still serve the port.
    params.appendString(error).appendString(inForce ? "the ones in force stay"
                                                    : "the TLS port refuses every connection until they can be used");
    errorEachTime(*core_, ServerMessages::TLS_FILES_REFUSED, params);
    tlsApplied_ = inForce ? "TLS certificate " + inForce->certificateSummary() + " kept (see its ERROR)"
                          : "no TLS certificate (see its ERROR)";
}

void Server::startListener() { ports_.start(); }

void Server::applyMetrics() { MetricsPages::apply(core_); }

namespace {

// "3 d 04:05:06", or "04:05:06" under a day.
std::string durationText(int64_t seconds) {
    // Example: 273906 seconds gives 3 days, and the rest of 14706 seconds gives 04:05:06, so the
    // text is "3 d 04:05:06".
    const long long rest = seconds % 86400;
    char clock[32];
    std::snprintf(clock, sizeof clock, "%02lld:%02lld:%02lld", rest / 3600, rest / 60 % 60, rest % 60);
    const int64_t days = seconds / 86400;
    return days > 0 ? std::to_string(days) + " d " + clock : std::string(clock);
}

}  // namespace

void Server::announceStop() {
    std::string reason;
    const std::atomic<bool>* stop = settings_.stopRequested;
    // The first matching reason wins. An explicit stop request outranks a shutdown signal, which
    // outranks a failed start-up or a watchdog give-up.
    if (stop != nullptr && stop->load()) {
        reason = "the service was asked to stop";
    } else if (ShutdownSignal::isShutdownSignalled()) {
        reason = "\"signal\" says shutdown";
    } else if (!started_) {
        reason = "the start-up failed";
    } else if (!watchdog_.giveUpReason().empty()) {
        reason = "rebuild, " + watchdog_.giveUpReason();
    } else {
        reason = "the supervisor ended";
    }
    ParamStream params;
    params.appendString(reason)
        .appendString(durationText(static_cast<int64_t>(metrics_.uptimeSeconds())))
        .appendUInt64(metrics_.filesStored());
    coded(NOTICE, ServerMessages::STOPPING, &params);
}

void Server::awaitListening() { ports_.awaitListening(); }

void Server::startWriter() {
    // The writer asks for the directory at every cycle, of the core while it is there.
    writer_ = ClientInfoStore::startWriter(core_->clientInfoStore(), [core = std::weak_ptr<Core>(core_)] {
        const std::shared_ptr<Core> alive = core.lock();
        return alive ? SiblingPrograms::getDirectory(*alive, "conf") : std::string();
    });
}

std::vector<std::string> Server::incomingDirectories() const {
    // The census thread asks: the settings in force, never a reader a reload rebuilds.
    const std::shared_ptr<const Settings> settings = core_->settings();
    // No settings, or no incoming directory configured, gives an empty list, so the census counts
    // nothing.
    if (!settings || settings->directories.incoming.empty()) return {};
    const std::string& incoming = settings->directories.incoming;
    std::vector<std::string> directories{incoming};
    // The archiver path is "archiver" appended to the incoming path as it stands. It is listed
    // only when it exists as a directory, links followed.
    if (SafePath::isDirectory(incoming + "archiver")) directories.push_back(incoming + "archiver");
    return directories;
}

bool Server::takeReloadRequest() { return core_->takeReloadRequest(); }

std::string Server::statusText() {
    const uint16_t port = ports_.plainPort();
    const uint16_t tlsPort = ports_.tlsPort();
    // Example: ports 8080 and 8443 give "Listening on port 8080, TLS port 8443"; only 8443 gives
    // "Listening on TLS port 8443"; neither gives an empty text.
    std::string text = port == 0 ? std::string() : "Listening on port " + std::to_string(port);
    if (tlsPort != 0) text += (text.empty() ? "Listening on TLS port " : ", TLS port ") + std::to_string(tlsPort);
    return text;
}

void Server::reload() { reloader_.reload(); }

// tlsApplied_ from applyTls is passed along, so apply TLS before the ports to report the
// certificate now in force.
void Server::applyPorts(ApplyReport& report) { report.ports = ports_.moveToConfigured(tlsApplied_, &report); }

int32_t Server::monitor() { return watchdog_.monitor(); }

int32_t Server::StatusCheck() { return watchdog_.StatusCheck(); }

bool Server::reportServerStatus(int32_t aliveCount) { return watchdog_.reportServerStatus(aliveCount); }

bool Server::isCronAlive() { return watchdog_.isCronAlive(); }

void Server::requestListenerRestart() { watchdog_.requestListenerRestart(); }

bool Server::cronRunning() const {
    SmartPointer<Cron> cron = core_->cron();
    // A missing cron counts as not running for the watchdog.
    return !cron.isNull() && cron->getThreadStatus() == JobInstance::STATUS_RUNNING;
}

void Server::stopThread(SmartPointer<ThreadInstance>& thread, const char* trying, const char* exitText,
                        const char* ended) {
    // A thread never started is skipped without log lines.
    if (thread.isNull()) return;
    debug(1, trying);
    // requestStop comes before reading the exit code, so the logged code and status are those
    // after the stop request.
    thread->requestStop();
    int32_t exitCode = 0;
    thread->getExitCode(exitCode);
    ParamStream params;
    params.appendInt(exitCode).appendInt(thread->getStatus());
    SmartPointer<LoggerUnit> unit = core_->serverUnit();
    if (!unit.isNull()) unit->debug(5, exitText, params);
    debug(1, ended);
    // The handle is released, not destroyed, once the exit is logged.
    thread.release();
}

void Server::stopListener() { ports_.stop(); }

void Server::stopWriter() {
    stopThread(writer_, "Server: Trying to stop the clientinfo writer...",
               "Server: Writer thread exited with code %i and status %i.", "Server: Ended clientinfo writer.");
}

void Server::stopCron() {
    // stopCron is told whether a restart was requested, so the cron can end differently for a
    // restart.
    if (core_->cron().isNull()) return;
    debug(1, "Server: Trying to stop cron...");
    core_->stopCron(core_->isRestartRequested());
}

void Server::performFinalTransmission() {
    std::string value;
    // A missing resource, or any value other than "yes" in any letter case, turns the final
    // transmission off.
    if (getResource("Final_Data_Transmit", value) != 0 || toLowerCopy(value) != "yes") return;
    // A core that never started its cron has no jobs to run and never waits for one.
    const SmartPointer<Cron> cron = core_->cron();
    // A null cron or an unreadable thread status warns with the job name instead of trying to run
    // the job.
    if (cron.isNull() || cron->getThreadStatus() == JobInstance::STATUS_UNREADABLE) {
        codedText(WARNING, ServerMessages::NO_FINAL_TRANSMISSION, kFinalJobName);
        return;
    }
    debug(1, "Server: Performing a final transmission of data to the server...");
    ServerFunctions::runJobByName(core_, kFinalJobName);
}

Server::~Server() {
    try {
        // Health drops to 0 first, so the metrics show the core as going while it shuts down.
        metrics_.healthy().set(0);
        announceStop();
        Platform::Clock& clock = Platform::currentClock();
        const int64_t started = clock.monotonicMilliseconds();
        debug(1, "Server: Destroying...");
        // The final transmission runs before stopCron, while the cron and its job definitions are
        // still there.
        performFinalTransmission();
        stopCron();
        const bool listenerStarted = ports_.wasStarted();
        stopListener();
        const std::shared_ptr<Listener> listener = core_->listener();
        // Connections get the first grace period only when the ports were started; otherwise the
        // listener may hold none.
        if (listenerStarted && listener) listener->stopConnections(kConnectionStopMs);
        core_->metricsEndpoint().stop();
        census_.stop();
        // The writer stops after the census and the metrics endpoint, and before the final
        // connection wait.
        stopWriter();
        if (listener) {
            // Whatever still runs lets go of the connections it served.
            listener->stopConnections(kTerminateWaitMs);
            core_->protocolLog().debug(1, "ProtocolHandler: Terminated networking.");
        }
        // Whole seconds, truncated: 4999 ms gives 4.
        const int64_t tookSeconds = (clock.monotonicMilliseconds() - started) / 1000;
        {
            ParamStream params;
            params.appendString(TimeSpan(static_cast<int32_t>(tookSeconds)).toString());
            SmartPointer<LoggerUnit> unit = core_->serverUnit();
            if (!unit.isNull()) unit->debug(1, "Server: Shutdown took %s time.", params);
        }
        // The store is the program's: the next core attaches its own log and bounds.
        core_->clientInfo().attach(ProtocolLog(), ClientInfoStore::Limits{});
        // The logging chain ends near the very end, so every earlier step can still log.
        if (const SmartPointer<LoggerBase>& base = core_->loggerBase(); !base.isNull()) base->terminate();
        // The instance lock is released only after every part has stopped.
        startup_.releaseInstanceLock();
        writer_.release();
    } catch (...) {
        // A destructor lets nothing escape.
    }
}

}  // namespace Ulmaro
