#include "server/Server.h"

#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "common/CoreException.h"
#include "common/FileUtils.h"
#include "common/Resources.h"
#include "common/ServerMetrics.h"
#include "common/ShutdownSignal.h"
#include "common/Sleep.h"
#include "common/StringUtils.h"
#include "common/TimeSpan.h"
#include "cron/Cron.h"
#include "logger/ConfReader.h"
#include "logger/ConfigKeys.h"
#include "logger/LoggerBase.h"
#include "logger/LoggerCentre.h"
#include "logger/LoggerUnit.h"
#include "logger/ParamStream.h"
#include "logger/ServerMessages.h"
#include "network/Listener.h"
#include "network/NetworkSettings.h"
#include "network/TlsSettingsReader.h"
#include "platform/Clock.h"
#include "platform/Network.h"
#include "server/ClientInfoStore.h"
#include "server/ClientListing.h"
#include "server/ConfigCheck.h"
#include "server/ConnectionListing.h"
#include "server/Core.h"
#include "server/MetricsEndpoint.h"
#include "server/PortAdvice.h"
#include "server/Reloader.h"
#include "server/SafePath.h"
#include "server/ServerFunctions.h"
#include "server/Settings.h"
#include "server/SiblingPrograms.h"
#include "server/Startup.h"
#include "server/Watchdog.h"

namespace Ulmaro {

namespace {

const char* const kLineEnd = "\r\n";

enum Severity { NOTICE, WARNING, ERROR, CRITICAL, FATAL };

bool isRunning(const SmartPointer<ThreadInstance>& thread) {
    if (thread.isNull()) return false;
    try {
        return thread->getStatus() == JobInstance::STATUS_RUNNING;
    } catch (...) {
        return false;
    }
}

}  // namespace

Server::Server() : Server(ServerSettings()) {}

Server::Server(ServerSettings settings)
    : settings_(std::move(settings)),
      handOver_(settings_.handOver ? settings_.handOver : std::make_shared<CoreHandOver>()),
      core_(std::make_shared<Core>(handOver_->clientInfo, handOver_->tlsCredentials, handOver_->metrics)),
      metrics_(core_->metrics()),
      watchdog_(core_, Watchdog::Watched{
                           [this] {
                               return (listenPort_ == 0 || isRunning(listener_)) &&
                                      (tlsPort_ == 0 || isRunning(tlsListener_));
                           },
                           [this] { return cronRunning(); }, [this] { return isRunning(writer_); },
                           [this] {
                               stopListener();
                               startListener();
                           },
                           [this] { return configuredPort(); }}),
      reloader_(core_, handOver_, settings_.firstCore, *this, Reloader::throughBuilder(core_)),
      startup_(core_, settings_, reloader_, *this) {}

void Server::debug(int32_t level, const std::string& text) const {
    if (level > LoggerUnit::getDebugLevel()) return;
    SmartPointer<LoggerUnit> unit = core_->serverUnit();
    if (!unit.isNull()) unit->debug(level, text);
}

void Server::coded(int32_t severity, int32_t number, const ParamStream* params) const {
    SmartPointer<LoggerUnit> unit = core_->serverUnit();
    if (unit.isNull()) return;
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

void Server::startUp() {
    startStage1();
    startStage2();
    startStage3();
    applyMetrics();
    census_.start(metrics_.registry());
    started_ = true;
    startup_.announceStart(listenPort_, tlsPort_);
}

void Server::startStage1() { startup_.stage1(); }

void Server::startStage2() { startup_.stage2(); }

void Server::startStage3() { startup_.stage3(); }

void Server::prepareClientInfo() { startup_.prepareClientInfo(); }

uint16_t Server::configuredPort() const { return Startup::configuredPort(*core_); }

uint16_t Server::configuredTlsPort() const { return Startup::configuredTlsPort(*core_); }

void Server::requireFreePorts() {
    requireFreePort(configuredPort());
    requireFreePort(configuredTlsPort());
}

bool Server::configure(int32_t flags, std::vector<ConfigCheck::Finding>* refusal) {
    return reloader_.configure(flags, refusal);
}

void Server::applySettings() {
    applyTls();
    std::string error;
    core_->applySettings(error);
    if (error.empty()) {
        accessListsApplied_.store(true);
        return;
    }
    // Before the first lists the configuration check of the start reports it, with its line.
    if (accessListsApplied_.load() || !settings_.firstCore) {
        codedText(ERROR, ServerMessages::NETWORK_SETTING_KEPT, error);
    }
}

void Server::applyTls() {
    const SmartPointer<ConfReader> reader = core_->configuration();
    if (reader.isNull()) return;
    uint16_t port = 0;
    Platform::TlsSettings settings;
    std::string error;
    bool changed = false;
    TlsCredentials& credentials = core_->tlsCredentials();
    if (TlsSettingsReader::readListener(*reader, port, settings, error) &&
        (port == 0 || credentials.load(settings, error, changed))) {
        const std::shared_ptr<const Platform::TlsContext> inForce = credentials.current();
        tlsApplied_ = port == 0 || !inForce ? std::string() : "TLS certificate " + inForce->certificateSummary();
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
    params.appendString(error).appendString(inForce ? "the ones in force stay"
                                                    : "the TLS port refuses every connection until they can be used");
    coded(ERROR, ServerMessages::TLS_FILES_REFUSED, &params);
    tlsApplied_ = inForce ? "TLS certificate " + inForce->certificateSummary() + " kept (see its ERROR)"
                          : "no TLS certificate (see its ERROR)";
}

void Server::startListener() {
    const ProtocolLog log = core_->protocolLog();
    log.debug(3, "Starting ServerProtocolHandler");
    // A restart keeps the ports served; a reconfiguration moves them (reload).
    if (listenPort_ == 0 && tlsPort_ == 0) {
        listenPort_ = configuredPort();
        tlsPort_ = configuredTlsPort();
        // Port 0 would listen where no client looks.
        if (listenPort_ == 0 && tlsPort_ == 0) {
            ULMARO_THROW(CoreException, CoreException::CO_READ_CONFIG, ConfigKeys::kProtocolNetworkServerPort);
        }
    }
    if (listenPort_ != 0) startPort(Listener::Port::Plain);
    if (tlsPort_ != 0) startPort(Listener::Port::Tls);
}

void Server::startPort(Listener::Port which) {
    const uint32_t address = listenAddress();
    handOver_->listenAddress.store(address);
    const bool tls = which == Listener::Port::Tls;
    (tls ? tlsListener_ : listener_) =
        core_->listener()->start(Platform::Ipv4Address{address, tls ? tlsPort_ : listenPort_}, which);
}

uint32_t Server::listenAddress() {
    const SmartPointer<ConfReader> reader = core_->configuration();
    uint32_t address = 0;
    std::string error;
    // The first start refuses such a value; a later listener keeps the
    // address before it, as every address would be wider than asked for.
    if (reader.isNull() || !NetworkSettings::readListenAddress(*reader, address, error)) {
        core_->protocolLog().debug(1, "ServerProtocolHandler: " + error + "; listening on the address before it");
        return handOver_->listenAddress.load();
    }
    return address;
}

void Server::applyMetrics() {
    SmartPointer<ConfReader> reader = core_->configuration();
    if (reader.isNull()) return;
    std::string listen;
    const int32_t found = reader->getString(ConfigKeys::kMetricsListen, listen, true);
    if (found == ConfReader::CONF_NOT_FOUND) {
        uint16_t port = 0;
        reader->getNetworkPort(ConfigKeys::kProtocolNetworkServerPort, port);
        // Beside the TLS port on a server without a plain one.
        listen = MetricsEndpoint::defaultListen(port != 0 ? port : configuredTlsPort());
    } else if (found != ConfReader::CONF_OK) {
        codedText(ERROR, ServerMessages::NO_METRICS,
                  std::string(ConfigKeys::kMetricsListen) + " is not a String value");
        return;
    }
    const std::string failure = core_->metricsEndpoint().apply(listen);
    if (!failure.empty()) codedText(ERROR, ServerMessages::NO_METRICS, failure);
    applyMetricsPages(*reader);
    // Read at each scrape, so that an alert compares the free bytes with the
    // reserve in force; it holds the core without keeping it.
    const std::weak_ptr<Core> core = core_;
    metrics_.registry().gaugeFunction(
        "ulmaro_incoming_reserve_bytes", "Bytes a received file must leave free on its volume.", [core] {
            const std::shared_ptr<Core> alive = core.lock();
            const std::shared_ptr<const ReceptionSettings> settings = alive ? alive->receptionSettings() : nullptr;
            return static_cast<double>(settings ? settings->minFreeSpace : ReceptionSettings::kDefaultMinFreeSpace);
        });
}

void Server::applyMetricsPages(const ConfReader& reader) {
    std::string text;
    std::vector<std::string> names;
    std::string reason;
    if (reader.getString(ConfigKeys::kMetricsPages, text, true) == ConfReader::CONF_OK &&
        !MetricsEndpoint::parsePages(text, names, reason)) {
        codedText(ERROR, ServerMessages::NO_METRICS, std::string(ConfigKeys::kMetricsPages) + ": " + reason);
        names.clear();
    }
    // The pages are the core's, which owns the endpoint: they hold it without keeping it.
    const std::weak_ptr<Core> core = core_;
    std::map<std::string, MetricsEndpoint::Page> pages;
    for (const std::string& name : names) {
        if (name == "clients") {
            pages["/clients"] = [core] {
                const std::shared_ptr<Core> alive = core.lock();
                return ClientListing::json(
                    ClientListing::fromRecords(alive ? alive->clientInfo().records() : std::map<std::string, ClientInfo>()));
            };
        } else if (name == "connections") {
            pages["/connections"] = [core] {
                const std::shared_ptr<Core> alive = core.lock();
                const std::shared_ptr<Listener> listener = alive ? alive->listener() : nullptr;
                if (!listener) return ConnectionListing::json({});
                return ConnectionListing::json(listener->connections().openConnections(),
                                               [&alive](const std::string& address) {
                                                   return alive->clientInfo().hostAt(address);
                                               });
            };
        }
    }
    core_->metricsEndpoint().setPages(std::move(pages));
}

namespace {

// "3 d 04:05:06", or "04:05:06" under a day.
std::string durationText(int64_t seconds) {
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

int32_t Server::probePort(uint16_t port) {
    Platform::Network& network = Platform::currentNetwork();
    int fd = Platform::kNoSocket;
    int32_t code = network.openStreamSocket(fd);
    if (code != 0) return code;
    // Bound as the listener binds it: on its address, and a port in TIME_WAIT is free.
    code = network.setReuseAddress(fd);
    const uint32_t address = listenAddress();
    if (code == 0) code = network.bind(fd, Platform::Ipv4Address{address, port});
    network.close(fd);
    return code;
}

void Server::requireFreePort(uint16_t port) {
    if (port == 0) return;
    if (const int32_t code = probePort(port); code != 0) {
        ULMARO_THROW(
            CoreException, CoreException::CO_PORT,
            PortAdvice::text(port, code, ConfigKeys::kProtocolNetworkServerPort, ConfigCheck::serverConfPath()));
    }
}

void Server::awaitListening() {
    const std::shared_ptr<Listener> listener = core_->listener();
    const auto listening = [&](Listener::Port which, uint16_t port, const SmartPointer<ThreadInstance>& thread) {
        if (port == 0 || listener->port(which) != 0) return true;
        if (!isRunning(thread)) {
            ULMARO_THROW(CoreException, CoreException::CO_PORT,
                         "port " + std::to_string(port) + ": the listener ended before it listened (see the log)");
        }
        return false;
    };
    while (!listening(Listener::Port::Plain, listenPort_, listener_) ||
           !listening(Listener::Port::Tls, tlsPort_, tlsListener_)) {
        // A stop ends the wait; the supervisor sees it next.
        if (settings_.stopRequested != nullptr && settings_.stopRequested->load()) return;
        sleepMilliseconds(kListenWaitMs);
    }
}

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
    if (!settings || settings->directories.incoming.empty()) return {};
    const std::string& incoming = settings->directories.incoming;
    std::vector<std::string> directories{incoming};
    if (SafePath::isDirectory(incoming + "archiver")) directories.push_back(incoming + "archiver");
    return directories;
}

bool Server::takeReloadRequest() { return core_->takeReloadRequest(); }

std::string Server::statusText() {
    std::string text = listenPort_ == 0 ? std::string() : "Listening on port " + std::to_string(listenPort_);
    if (tlsPort_ != 0) text += (text.empty() ? "Listening on TLS port " : ", TLS port ") + std::to_string(tlsPort_);
    return text;
}

void Server::reload() { reloader_.reload(); }

std::string Server::applyPorts() {
    std::string applied;
    const uint16_t serving = listenPort_;
    // A plain port is not switched off while the server runs.
    const uint16_t wanted = configuredPort();
    applied += movePort(Listener::Port::Plain, wanted == 0 ? serving : wanted);
    const bool moved = listenPort_ != serving;
    const uint16_t wantedTls = configuredTlsPort();
    if (tlsPort_ != 0 || wantedTls != 0) {
        applied += movePort(Listener::Port::Tls, wantedTls);
        if (!tlsApplied_.empty()) applied += ", " + tlsApplied_;
    }
    // The address is read only when the listener is built, as it was just now
    // for a new port; otherwise a new one waits for that, and says so.
    const uint32_t address = listenAddress();
    const Listener::Port first = listenPort_ != 0 ? Listener::Port::Plain : Listener::Port::Tls;
    if (!moved && address != core_->listener()->address(first)) {
        codedText(WARNING, ServerMessages::LISTEN_ADDRESS_LATER,
                  address == 0 ? std::string("every address") : Platform::dottedAddress(address));
    }
    return applied;
}

std::string Server::movePort(Listener::Port which, uint16_t wanted) {
    const bool tls = which == Listener::Port::Tls;
    uint16_t& serving = tls ? tlsPort_ : listenPort_;
    const std::string name = tls ? ", TLS port " : ", port ";
    if (wanted == serving) return serving == 0 ? std::string() : name + std::to_string(serving);
    if (wanted != 0) {
        if (const int32_t code = probePort(wanted); code != 0) {
            ParamStream params;
            params.appendInt(wanted).appendString(Platform::socketErrorDescription(code)).appendInt(serving);
            coded(ERROR, ServerMessages::PORT_KEPT, &params);
            return name + std::to_string(serving) + " kept (" + std::to_string(wanted) + " cannot be bound)";
        }
    }
    const uint16_t before = serving;
    stopPort(which);
    serving = wanted;
    if (wanted == 0) return name + "closed (was " + std::to_string(before) + ")";
    startPort(which);
    return name + std::to_string(wanted) + (before == 0 ? std::string() : " (was " + std::to_string(before) + ")");
}

int32_t Server::monitor() { return watchdog_.monitor(); }

int32_t Server::StatusCheck() { return watchdog_.StatusCheck(); }

bool Server::reportServerStatus(int32_t aliveCount) { return watchdog_.reportServerStatus(aliveCount); }

bool Server::isCronAlive() { return watchdog_.isCronAlive(); }

void Server::requestListenerRestart() { watchdog_.requestListenerRestart(); }

bool Server::cronRunning() const {
    SmartPointer<Cron> cron = core_->cron();
    if (cron.isNull()) return false;
    try {
        return cron->getThreadStatus() == JobInstance::STATUS_RUNNING;
    } catch (...) {
        return false;
    }
}

void Server::stopThread(SmartPointer<ThreadInstance>& thread, const char* trying, const char* exitText,
                        const char* ended) {
    if (thread.isNull()) return;
    debug(1, trying);
    thread->requestStop();
    int32_t exitCode = 0;
    thread->getExitCode(exitCode);
    ParamStream params;
    params.appendInt(exitCode).appendInt(thread->getStatus());
    SmartPointer<LoggerUnit> unit = core_->serverUnit();
    if (!unit.isNull()) unit->debug(5, exitText, params);
    debug(1, ended);
    thread.release();
}

void Server::stopListener() {
    stopPort(Listener::Port::Plain);
    stopPort(Listener::Port::Tls);
}

void Server::stopPort(Listener::Port which) {
    SmartPointer<ThreadInstance>& thread = which == Listener::Port::Tls ? tlsListener_ : listener_;
    if (thread.isNull()) return;
    stopThread(thread, "Server: Trying to stop the network listener...",
               "Server: Listener thread exited with code %i and status %i.", "Server: Ended network listener.");
    debug(4, "Server: Closing listener socket...");
    core_->listener()->close(which);
    debug(4, "Server: Closed listener socket.");
}

void Server::stopWriter() {
    stopThread(writer_, "Server: Trying to stop the clientinfo writer...",
               "Server: Writer thread exited with code %i and status %i.", "Server: Ended clientinfo writer.");
}

void Server::stopCron() {
    SmartPointer<Cron> cron = core_->takeCron();
    if (cron.isNull()) return;
    debug(1, "Server: Trying to stop cron...");
    cron->stop(core_->isRestartRequested(), true);
    cron->clearJobStorage();
    // Released, never destroyed early: a job thread left over may still hold it.
    cron.release();
}

void Server::performFinalTransmission() {
    std::string value;
    if (getResource("Final_Data_Transmit", value) != 0 || toLowerCopy(value) != "yes") return;
    // A core that never made its cron has no jobs to run and never waits for one.
    if (core_->cron().isNull()) {
        codedText(WARNING, ServerMessages::NO_FINAL_TRANSMISSION, kFinalJobName);
        return;
    }
    debug(1, "Server: Performing a final transmission of data to the server...");
    ServerFunctions::runJobByName(core_, kFinalJobName);
}

Server::~Server() {
    try {
        metrics_.healthy().set(0);
        announceStop();
        Platform::Clock& clock = Platform::currentClock();
        const int64_t started = clock.monotonicMilliseconds();
        debug(1, "Server: Destroying...");
        performFinalTransmission();
        stopCron();
        const bool listenerStarted = !listener_.isNull() || !tlsListener_.isNull();
        stopListener();
        const std::shared_ptr<Listener> listener = core_->listener();
        if (listenerStarted && listener) listener->stopConnections(kConnectionStopMs);
        core_->metricsEndpoint().stop();
        census_.stop();
        stopWriter();
        core_->takeConfiguration().release();
        if (listener) {
            // Whatever still runs lets go of the connections it served.
            listener->stopConnections(kTerminateWaitMs);
            core_->protocolLog().debug(1, "ProtocolHandler: Terminated networking.");
        }
        const int64_t tookSeconds = (clock.monotonicMilliseconds() - started) / 1000;
        {
            ParamStream params;
            params.appendString(TimeSpan(static_cast<int32_t>(tookSeconds)).toString());
            SmartPointer<LoggerUnit> unit = core_->serverUnit();
            if (!unit.isNull()) unit->debug(1, "Server: Shutdown took %s time.", params);
        }
        SmartPointer<LoggerBase> base;
        SmartPointer<LoggerCentre> centre;
        core_->releaseLogging(base, centre);
        if (!base.isNull()) base->terminate();
        base.release();
        centre.release();
        startup_.releaseInstanceLock();
        listener_.release();
        tlsListener_.release();
        writer_.release();
    } catch (...) {
        // A destructor lets nothing escape.
    }
}

}  // namespace Ulmaro
