#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/SmartPointer.h"
#include "common/ThreadInstance.h"
#include "network/Listener.h"

namespace Ulmaro {

class ApplyReport;
class Core;
struct CoreHandOver;

// The ports one core listens on (plain, TLS) and the listener thread of
// each: which ports are served, opened at the start, moved on a reload when
// the new one can be bound (else kept, with ERROR PORT_KEPT), and closed at
// the shutdown. The core's listener does the serving; this only decides
// where, and owns the threads.
//
// Used on the supervisor's thread only (the start, the watchdog's checks,
// the reloads and the shutdown all run there).
class ListenerPorts {
public:
    // How often the first start looks whether its listener listens.
    static constexpr uint32_t kListenWaitMs = 10;

    // stopRequested (may be null) ends awaitListening early.
    ListenerPorts(std::shared_ptr<Core> core, std::shared_ptr<CoreHandOver> handOver,
                  const std::atomic<bool>* stopRequested);
    ListenerPorts(const ListenerPorts&) = delete;
    ListenerPorts& operator=(const ListenerPorts&) = delete;
    // Lets go of the threads without stopping them: stop() is the shutdown's.
    ~ListenerPorts();

    // The listener thread of each port served; the configured ports at the
    // first start (CO_READ_CONFIG when there is none). A restart keeps the
    // ports served; only a reload moves them.
    void start();
    // Stops both threads and closes their sockets.
    void stop();
    // Whether a thread was started and not let go of since.
    bool wasStarted() const { return !plainThread_.isNull() || !tlsThread_.isNull(); }
    // Whether every port served has its thread running.
    bool isServing() const;

    // Moves the ports served to the configured ones (a plain port is never
    // switched off while the server runs); what was done, for the reload's
    // NOTICE, with tlsNote after the TLS port. WARNING LISTEN_ADDRESS_LATER
    // when only the listen address changed: it waits for a new listener, and
    // the report (when given) names its key among those waiting.
    std::string moveToConfigured(const std::string& tlsNote, ApplyReport* report = nullptr);

    // 0 when the port can be bound now as the listener would bind it (on
    // the listen address), else the error number. The port stays free.
    int32_t probe(uint16_t port);
    // Throws CO_PORT when a configured port cannot be bound now.
    void requireConfiguredFree();
    // Until the listener listens on every port served; throws CO_PORT when
    // a thread ended first. A stop request ends the wait.
    void awaitListening();
    // The address a listener started now binds: "protocol.network.listen-address",
    // or the one before when that is unusable (0: every address).
    uint32_t listenAddress();

    // The ports served; 0 for none.
    uint16_t plainPort() const { return plainPort_; }
    uint16_t tlsPort() const { return tlsPort_; }
    // Tests only.
    SmartPointer<ThreadInstance> plainThreadForTesting() const { return plainThread_; }

private:
    void startPort(Listener::Port which);
    void stopPort(Listener::Port which);
    std::string movePort(Listener::Port which, uint16_t wanted);
    // Throws CO_PORT, "port N: <why>", when the port cannot be bound.
    void requireFree(uint16_t port);
    void debug(int32_t level, const std::string& text) const;

    const std::shared_ptr<Core> core_;
    const std::shared_ptr<CoreHandOver> handOver_;
    const std::atomic<bool>* const stopRequested_;
    SmartPointer<ThreadInstance> plainThread_;
    SmartPointer<ThreadInstance> tlsThread_;
    uint16_t plainPort_ = 0;
    uint16_t tlsPort_ = 0;
};

}  // namespace Ulmaro
