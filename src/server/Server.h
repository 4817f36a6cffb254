#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Monopoly.h"
#include "common/SmartPointer.h"
#include "common/ThreadInstance.h"
#include "logger/ParamStream.h"
#include "network/Listener.h"
#include "platform/Mutex.h"
#include "server/ConfigCheck.h"
#include "server/ConfigurationBuilder.h"
#include "server/ListenerPorts.h"
#include "server/CoreHandOver.h"
#include "server/ReloadReport.h"
#include "server/Reloader.h"
#include "server/Startup.h"
#include "server/SupervisedCore.h"
#include "server/Watchdog.h"
#include "store/IncomingCensus.h"

namespace Ulmaro {

class ConfReader;
class Core;
class Cron;
class LogMessengerDirect;
class LoggerBase;
class LoggerCentre;
class LoggerUnit;

// The server core's life: builds its parts (the Core: instance lock,
// logging chain, configuration, cron, listener, client-info writer) in three
// stages, tells the supervisor whether it is healthy, and takes everything
// down again in its destructor. Made, watched and destroyed on the
// supervisor's thread; configure may run on any thread.
class Server : public SupervisedCore, private Reloader::Applier, private Startup::Threads {
public:
    static constexpr const char* kInstanceLockName = Startup::kInstanceLockName;
    static constexpr int32_t kModuleId = Startup::kModuleId;
    static constexpr int32_t kExecInfoModuleId = Startup::kExecInfoModuleId;
    static constexpr int32_t kProtocolModuleId = Startup::kProtocolModuleId;
    static constexpr int32_t kLoggerSourceId = Startup::kLoggerSourceId;
    static constexpr const char* kClientInfoFileName = Startup::kClientInfoFileName;
    static constexpr char kFinalJobName[] = "SendData";

    // The configuration builder: polled every 100 ms, stopped after 10 minutes.
    static constexpr int64_t kBuilderTimeoutMs = ConfigurationBuilder::kTimeoutMs;
    // How long the live connections get to end at the shutdown, all together.
    static constexpr uint32_t kConnectionStopMs = 2000;
    // How long the connections left after that get, before the core lets go of its parts.
    static constexpr uint32_t kTerminateWaitMs = 3000;

    Server();
    explicit Server(ServerSettings settings);
    // Shuts the core down in order, whatever part of it started. Never throws.
    ~Server() override;

    void startUp() override;
    // The start-up's (see Startup).
    void startStage1();
    void startStage2();
    void startStage3();
    void prepareClientInfo();
    // The reloader's (see Reloader::configure).
    bool configure(int32_t flags, std::vector<ConfigCheck::Finding>* refusal = nullptr);
    // The listener thread of each port, on the ports served (the configured
    // ones at the first start); CO_READ_CONFIG without any port.
    void startListener() override;
    void startWriter() override;
    // The port the listener serves; 0 before it started, or without a plain port.
    uint16_t listenPort() const { return ports_.plainPort(); }
    // The TLS port it serves; 0 without one.
    uint16_t tlsPort() const { return ports_.tlsPort(); }

    // The watchdog's (see Watchdog).
    int32_t monitor() override;
    int32_t StatusCheck() override;
    bool reportServerStatus(int32_t aliveCount) override;
    bool isCronAlive() override;
    void requestListenerRestart() override;

    // The reloader's (see Reloader::reload); a changed port is moved to when
    // it can be bound, else it stays, with ERROR PORT_KEPT.
    void reload() override;
    bool takeReloadRequest() override;
    std::string statusText() override;

    void stopListener();
    void stopWriter();
    void stopCron();
    void performFinalTransmission();

    // The parts of this core; the same object for its whole life.
    const std::shared_ptr<Core>& core() const { return core_; }

    // Tests only.
    SmartPointer<ThreadInstance> listenerForTesting() const { return ports_.plainThreadForTesting(); }
    SmartPointer<ThreadInstance> writerForTesting() const { return writer_; }
    bool isListenerRestartRequested() const { return watchdog_.isListenerRestartRequested(); }

private:
    void debug(int32_t level, const std::string& text) const;
    void coded(int32_t severity, int32_t number, const ParamStream* params = nullptr) const;
    void codedText(int32_t severity, int32_t number, const std::string& text) const;
    // See MetricsPages::apply.
    void applyMetrics() override;
    // The TLS files of the configuration (applyTls); ERROR 31 for access
    // lists of the report that cannot be used (after the first configuration).
    void applySettings(const ApplyReport& report) override;
    // Moves the ports served to the configured ones (see ListenerPorts).
    void applyPorts(ApplyReport& report) override;
    // Reads the TLS port's certificate and key again. Files that cannot be
    // used leave those in force, with ERROR TLS_FILES_REFUSED; with none in force yet they
    // stop the start (exit 78). tlsApplied_ says what is in force.
    void applyTls();
    // NOTICE STOPPING: why this core goes, the process's uptime and files stored.
    void announceStop();
    bool cronRunning() const;
    // "protocol.network.server-port" of the core's reader; 0 when there is none.
    uint16_t configuredPort() const;
    // "protocol.network.tls.port"; 0 when there is none.
    uint16_t configuredTlsPort() const;
    // Throws CO_PORT when a configured port cannot be bound now.
    void requireFreePorts() override;
    // Until the listener listens; throws CO_PORT when it ended first.
    void awaitListening() override;
    // Stops a watched thread; the handle is let go, never destroyed early.
    void stopThread(SmartPointer<ThreadInstance>& thread, const char* trying, const char* exitText,
                    const char* ended);

    // The incoming directory and its archiver directory where there is one,
    // as the protocol side's configuration names them now.
    std::vector<std::string> incomingDirectories() const;

    const ServerSettings settings_;
    const std::shared_ptr<CoreHandOver> handOver_;
    const std::shared_ptr<Core> core_;
    // The core's (the program's, handed over).
    ServerMetrics& metrics_;
    // Whether access lists were put in force by this core.
    std::atomic<bool> accessListsApplied_{false};
    // Counts the files waiting in incoming/ for the metrics.
    IncomingCensus census_{[this] { return incomingDirectories(); }, core_->services()};
    // The ports served and their listener threads.
    ListenerPorts ports_;
    SmartPointer<ThreadInstance> writer_;
    bool started_ = false;
    // Watches the threads above; built last of what it reads.
    Watchdog watchdog_;
    // Reads and applies the configuration, this server applying its share.
    Reloader reloader_;
    // Builds the core in three stages; holds the instance lock.
    Startup startup_;
    // The certificate in force on the TLS port, or why the files were refused.
    std::string tlsApplied_;
};

}  // namespace Ulmaro
