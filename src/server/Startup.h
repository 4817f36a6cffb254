#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/Monopoly.h"
#include "common/SmartPointer.h"
#include "server/Core.h"

namespace Ulmaro {

class LogMessengerDirect;
class Reloader;
struct CoreHandOver;

// How the supervisor makes a core.
struct ServerSettings {
    // Only the first core of the process clears "signal" and sweeps the
    // working files a crash left behind.
    bool firstCore = true;
    // The service's stop request: the builder's wait ends on it. May be null.
    const std::atomic<bool>* stopRequested = nullptr;
    // Tests: makes the messenger of the logging chain (one that also keeps
    // the records). Empty: a plain LogMessengerDirect.
    std::function<LogMessengerDirect*()> makeMessenger;
    // What the previous core left for this one (the same object for every
    // core of the program). Null: a core on its own.
    std::shared_ptr<CoreHandOver> handOver;
};

// The start of one server core. Its parts are made first, with the server
// (parts: the logging chain, the units, the cron, what the previous core
// handed over); then three stages: (1) the instance lock and the message
// catalogue; (2) the configuration, the log
// files, the directories and the port check; (3) the listener, the cron's
// jobs and its start, the ports, the client-info file and its writer. Each
// stage throws when the core cannot run; what it built stays for the
// server's destructor to take down. The ports and the writer are the
// server's, which it starts when asked (Threads).
//
// Used on the supervisor's thread only.
class Startup {
public:
    static constexpr char kInstanceLockName[] = "UlmaroServerService";
    static constexpr int32_t kModuleId = 31;
    static constexpr int32_t kExecInfoModuleId = 7;
    static constexpr int32_t kProtocolModuleId = 3;
    static constexpr int32_t kLoggerSourceId = 27;
    static constexpr char kClientInfoFileName[] = "ulmaro_client_info.json";

    // The threads the server starts for its core.
    class Threads {
    public:
        virtual ~Threads() = default;
        // Throws CO_PORT when a configured port cannot be bound now.
        virtual void requireFreePorts() = 0;
        virtual void startListener() = 0;
        // Until the listener listens on every port; throws CO_PORT when it ended first.
        virtual void awaitListening() = 0;
        virtual void startWriter() = 0;
    };

    Startup(std::shared_ptr<Core> core, const ServerSettings& settings, Reloader& reloader, Threads& threads);
    Startup(const Startup&) = delete;
    Startup& operator=(const Startup&) = delete;

    // The parts of a core: a logging chain that writes nowhere but the
    // start-up file until the configuration is read, the server's units, a
    // cron that counts its cycles on from the previous core's, and what the
    // previous core handed over. Nothing here runs a thread or takes a lock.
    static Core::Parts parts(const ServerSettings& settings, const CoreHandOver& handOver);

    void stage1();
    void stage2();
    void stage3();
    // Makes the configured directories; FATAL and CO_ERRORS for any that cannot be made.
    void createDirectories();
    // Makes a missing client-info file ("{}") and loads the file into the store.
    void prepareClientInfo();
    // The cron's job definitions and jobs; CO_CONFIG for a core that has no cron.
    void configureCron();
    // NOTICE STARTED: version, the ports served (0: "off"), directories, metrics address.
    void announceStart(uint16_t port, uint16_t tlsPort);
    // Gives the instance lock back when this start took it.
    void releaseInstanceLock();

    // "protocol.network.server-port" of the core's settings; 0 when there is none.
    static uint16_t configuredPort(const Core& core);
    // "protocol.network.tls.port" with usable TLS settings; 0 when there is none.
    static uint16_t configuredTlsPort(const Core& core);

private:
    void debug(int32_t level, const std::string& text) const;
    // FATAL NO_PORT and CO_READ_CONFIG without a usable port.
    void checkPort();

    const std::shared_ptr<Core> core_;
    const ServerSettings& settings_;
    Reloader& reloader_;
    Threads& threads_;
    SmartPointer<Monopoly> instanceLock_;
};

}  // namespace Ulmaro
