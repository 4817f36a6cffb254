/*
 * Decides which plain and TLS ports one core's listener serves, and owns the listener thread of
 * each. start reads the configured ports once and starts a thread for each nonzero port through
 * the core's listener; awaitListening then polls until each one listens. stop asks each thread to
 * end and closes its socket. On a reload, moveToConfigured probes a wanted port with a throwaway
 * bind before it stops the old thread, so a busy port is kept rather than lost. The listen address
 * is stored in the hand-over, which also supplies the fallback when the configured address is
 * unusable.
 */
#include "server/ListenerPorts.h"

#include <utility>

#include "common/CoreException.h"
#include "common/Sleep.h"
#include "logger/ConfigKeys.h"
#include "logger/LoggerUnit.h"
#include "logger/ParamStream.h"
#include "logger/ServerMessages.h"
#include "platform/Network.h"
#include "server/ApplyReport.h"
#include "server/ConfigCheck.h"
#include "server/Core.h"
#include "server/CoreHandOver.h"
#include "server/PortAdvice.h"
#include "server/Settings.h"
#include "server/Startup.h"

namespace Ulmaro {

namespace {

bool isRunning(const SmartPointer<ThreadInstance>& thread) {
    return !thread.isNull() && thread->getStatus() == JobInstance::STATUS_RUNNING;
}

}  // namespace

ListenerPorts::ListenerPorts(std::shared_ptr<Core> core, std::shared_ptr<CoreHandOver> handOver,
                             const std::atomic<bool>* stopRequested)
    : core_(std::move(core)), handOver_(std::move(handOver)), stopRequested_(stopRequested) {}

ListenerPorts::~ListenerPorts() {
    // Let go of, never destroyed early: a thread left over may still run.
    plainThread_.release();
    tlsThread_.release();
}

void ListenerPorts::debug(int32_t level, const std::string& text) const {
    if (level > LoggerUnit::getDebugLevel()) return;
    const SmartPointer<LoggerUnit> unit = core_->serverUnit();
    if (!unit.isNull()) unit->debug(level, text);
}

void ListenerPorts::start() {
    core_->protocolLog().debug(3, "Starting ServerProtocolHandler");
    // Both ports are 0 only before anything was served; a restart keeps the ports a reload chose
    // instead of reading the configuration again.
    if (plainPort_ == 0 && tlsPort_ == 0) {
        plainPort_ = Startup::configuredPort(*core_);
        tlsPort_ = Startup::configuredTlsPort(*core_);
        // Port 0 would listen where no client looks.
        if (plainPort_ == 0 && tlsPort_ == 0) {
            ULMARO_THROW(CoreException, CoreException::CO_READ_CONFIG, ConfigKeys::kProtocolNetworkServerPort);
        }
    }
    if (plainPort_ != 0) startPort(Listener::Port::Plain);
    if (tlsPort_ != 0) startPort(Listener::Port::Tls);
}

void ListenerPorts::startPort(Listener::Port which) {
    const uint32_t address = listenAddress();
    // Stored so that a later listenAddress can fall back to the address this listener used.
    handOver_->listenAddress.store(address);
    const bool tls = which == Listener::Port::Tls;
    (tls ? tlsThread_ : plainThread_) =
        core_->listener()->start(Platform::Ipv4Address{address, tls ? tlsPort_ : plainPort_}, which);
}

void ListenerPorts::stop() {
    stopPort(Listener::Port::Plain);
    stopPort(Listener::Port::Tls);
}

void ListenerPorts::stopPort(Listener::Port which) {
    SmartPointer<ThreadInstance>& thread = which == Listener::Port::Tls ? tlsThread_ : plainThread_;
    if (thread.isNull()) return;
    debug(1, "Server: Trying to stop the network listener...");
    thread->requestStop();
    int32_t exitCode = 0;
    thread->getExitCode(exitCode);
    ParamStream params;
    params.appendInt(exitCode).appendInt(thread->getStatus());
    const SmartPointer<LoggerUnit> unit = core_->serverUnit();
    // The exit code and status are only logged at debug level 5; they do not change what follows.
    if (!unit.isNull()) unit->debug(5, "Server: Listener thread exited with code %i and status %i.", params);
    debug(1, "Server: Ended network listener.");
    // Let go of before the socket closes; from here on, wasStarted no longer counts this port.
    thread.release();
    debug(4, "Server: Closing listener socket...");
    core_->listener()->close(which);
    debug(4, "Server: Closed listener socket.");
}

bool ListenerPorts::isServing() const {
    // A port of 0 counts as served. For example, plain 4000 with its thread running and TLS 0
    // gives true, while a TLS port whose thread is not running gives false.
    return (plainPort_ == 0 || isRunning(plainThread_)) && (tlsPort_ == 0 || isRunning(tlsThread_));
}

uint32_t ListenerPorts::listenAddress() {
    const std::shared_ptr<const Settings> settings = core_->settings();
    // The first start refuses such a value; a later listener keeps the
    // address before it, as every address would be wider than asked for.
    if (!settings || !settings->network.listenAddressError.empty()) {
        core_->protocolLog().debug(1, "ServerProtocolHandler: " + (settings ? settings->network.listenAddressError : "") +
                                          "; listening on the address before it");
        return handOver_->listenAddress.load();
    }
    return settings->network.listenAddress;
}

int32_t ListenerPorts::probe(uint16_t port) {
    Platform::Network& network = Platform::currentNetwork();
    int fd = Platform::kNoSocket;
    int32_t code = network.openStreamSocket(fd);
    if (code != 0) return code;
    // Bound as the listener binds it: on its address, and a port in TIME_WAIT is free.
    code = network.setReuseAddress(fd);
    const uint32_t address = listenAddress();
    if (code == 0) code = network.bind(fd, Platform::Ipv4Address{address, port});
    // Closed whether the bind worked or not, so the probe leaves the port free for the real
    // listener. A failed setReuseAddress skips the bind and returns its own error.
    network.close(fd);
    return code;
}

void ListenerPorts::requireFree(uint16_t port) {
    // A port of 0 is not served, so there is nothing to check.
    if (port == 0) return;
    if (const int32_t code = probe(port); code != 0) {
        ULMARO_THROW(
            CoreException, CoreException::CO_PORT,
            PortAdvice::text(port, code, ConfigKeys::kProtocolNetworkServerPort, ConfigCheck::serverConfPath()));
    }
}

void ListenerPorts::requireConfiguredFree() {
    requireFree(Startup::configuredPort(*core_));
    requireFree(Startup::configuredTlsPort(*core_));
}

void ListenerPorts::awaitListening() {
    const std::shared_ptr<Listener> listener = core_->listener();
    const auto listening = [&](Listener::Port which, uint16_t port, const SmartPointer<ThreadInstance>& thread) {
        // A port counts as listening once the listener reports a nonzero port for it; an unserved
        // port (0) always counts.
        if (port == 0 || listener->port(which) != 0) return true;
        if (!isRunning(thread)) {
            ULMARO_THROW(CoreException, CoreException::CO_PORT,
                         "port " + std::to_string(port) + ": the listener ended before it listened (see the log)");
        }
        return false;
    };
    // Polls every kListenWaitMs with no time limit; only listening, a thread ending or a stop
    // request ends the loop.
    while (!listening(Listener::Port::Plain, plainPort_, plainThread_) ||
           !listening(Listener::Port::Tls, tlsPort_, tlsThread_)) {
        // A stop ends the wait; the supervisor sees it next.
        if (stopRequested_ != nullptr && stopRequested_->load()) return;
        sleepMilliseconds(kListenWaitMs);
    }
}

std::string ListenerPorts::moveToConfigured(const std::string& tlsNote, ApplyReport* report) {
    std::string applied;
    // Remembered to tell whether the plain port moved. Serving 4000 with 4000 still configured
    // leaves moved false, and only then is the address compared below.
    const uint16_t serving = plainPort_;
    // A plain port is not switched off while the server runs.
    const uint16_t wanted = Startup::configuredPort(*core_);
    // A configured 0 passes the current port, which movePort merely reports.
    applied += movePort(Listener::Port::Plain, wanted == 0 ? serving : wanted);
    const bool moved = plainPort_ != serving;
    const uint16_t wantedTls = Startup::configuredTlsPort(*core_);
    // The TLS port is handled only when one is served or wanted, so two zeros add nothing to the
    // text.
    if (tlsPort_ != 0 || wantedTls != 0) {
        applied += movePort(Listener::Port::Tls, wantedTls);
        if (!tlsNote.empty()) applied += ", " + tlsNote;
    }
    // The address is read only when the listener is built, as it was just now
    // for a new port; otherwise a new one waits for that, and says so.
    const uint32_t address = listenAddress();
    const Listener::Port first = plainPort_ != 0 ? Listener::Port::Plain : Listener::Port::Tls;
    // Compared on the first port served, which is TLS when no plain port is served. A moved plain
    // port was restarted on the current address, so no warning is needed then.
    if (!moved && address != core_->listener()->address(first)) {
        const SmartPointer<LoggerUnit> unit = core_->serverUnit();
        ParamStream params;
        params.appendString(address == 0 ? std::string("every address") : Platform::dottedAddress(address));
        if (!unit.isNull()) unit->warning(ServerMessages::LISTEN_ADDRESS_LATER, params);
        if (report != nullptr) report->waitsForRestart(ConfigKeys::kProtocolNetworkListenAddress);
    }
    return applied;
}

std::string ListenerPorts::movePort(Listener::Port which, uint16_t wanted) {
    const bool tls = which == Listener::Port::Tls;
    uint16_t& serving = tls ? tlsPort_ : plainPort_;
    const std::string name = tls ? ", TLS port " : ", port ";
    // The same port needs nothing: the result is ", port 4000" for it, or "" when both are 0.
    if (wanted == serving) return serving == 0 ? std::string() : name + std::to_string(serving);
    // A new port is probed first. When it cannot be bound, the old one keeps serving: wanted 4100
    // busy while 4000 serves gives ", port 4000 kept (4100 cannot be bound)".
    if (wanted != 0) {
        if (const int32_t code = probe(wanted); code != 0) {
            ParamStream params;
            params.appendInt(wanted).appendString(Platform::socketErrorDescription(code)).appendInt(serving);
            const SmartPointer<LoggerUnit> unit = core_->serverUnit();
            // Each reload that keeps the port says so, and its line points here.
            if (!unit.isNull()) unit->errorEachTime(ServerMessages::PORT_KEPT, params);
            return name + std::to_string(serving) + " kept (" + std::to_string(wanted) + " cannot be bound)";
        }
    }
    const uint16_t before = serving;
    // The old thread stops and its socket closes before the new port starts; in between, neither
    // port is served.
    stopPort(which);
    serving = wanted;
    // Reached only for TLS, since moveToConfigured never passes 0 for a plain port that serves.
    if (wanted == 0) return name + "closed (was " + std::to_string(before) + ")";
    startPort(which);
    // Moving from 4000 to 4100 gives ", port 4100 (was 4000)"; opening TLS from none gives ", TLS
    // port 4443".
    return name + std::to_string(wanted) + (before == 0 ? std::string() : " (was " + std::to_string(before) + ")");
}

}  // namespace Ulmaro
