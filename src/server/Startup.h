#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/Monopoly.h"
#include "common/SmartPointer.h"

namespace Ulmaro {

class Core;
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

// The start of one server core, in three stages: (1) the instance lock, the
// logging chain and the server's units; (2) the configuration, the log
// files, the directories and the port check; (3) the protocol unit, the
// listener, the cron, the ports, the client-info file and its writer. Each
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

    void stage1();
    void buildLoggingChain();
    void stage2();
    void stage3();
    // Makes the configured directories; FATAL and CO_ERRORS for any that cannot be made.
    void createDirectories();
    // Makes a missing client-info file ("{}") and loads the file into the store.
    void prepareClientInfo();
    void createCron();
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
