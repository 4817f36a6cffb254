#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/ServerMetrics.h"
#include "common/SmartPointer.h"
#include "network/Listener.h"
#include "network/ProtocolLog.h"
#include "network/ProtocolSettings.h"
#include "network/TlsCredentials.h"
#include "platform/Mutex.h"
#include "server/ClientInfoStore.h"
#include "server/DataReception.h"
#include "server/JobLog.h"
#include "server/MetricsEndpoint.h"
#include "server/ReceptionSettings.h"
#include "store/UploadStore.h"

namespace Ulmaro {

class CheckedConfiguration;
class ConfReader;
class Cron;
class LoggerBase;
class LoggerCentre;
class LoggerUnit;
struct Settings;

// The parts of one server core, made by its start-up and gone with it: the
// configuration and the settings read from it, the logging chain and the
// module logging units, the cron, the client-info store, the metrics and
// their pages, the reception of uploads with the store they go to, and the
// listener.
// It is handed down to whatever works for the core (the listener, each
// session, each job run), never looked up; those share it, so a thread left
// over after the core's shutdown still finds it, its parts let go of.
//
// Also what the core's threads tell each other: a client's restart and
// reload requests, the listener's answer to a status check, and the stop of
// job launches after a restart request.
//
// Made and held as a shared object. Safe from any thread: the parts are set
// on the supervisor's thread and read from any, each under the core's lock
// and handed out as a copy.
class Core : public std::enable_shared_from_this<Core> {
public:
    // The store a core's client-info records live in, the TLS port's
    // certificate and key in force, and the metrics it counts into: the
    // given ones (the program's, so that they outlive a rebuild) or new ones.
    explicit Core(std::shared_ptr<ClientInfoStore> clientInfo = nullptr,
                  std::shared_ptr<TlsCredentials> tlsCredentials = nullptr,
                  std::shared_ptr<ServerMetrics> metrics = nullptr);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // The logging chain and the configuration reader it reads.
    void setLoggingChain(const SmartPointer<LoggerCentre>& centre, const SmartPointer<ConfReader>& configuration,
                         const SmartPointer<LoggerBase>& base);
    // The server's unit (module 31) and the ExecInfo unit (module 7), held
    // for the core's life; nothing logs through the latter.
    void setServerUnits(const SmartPointer<LoggerUnit>& server, const SmartPointer<LoggerUnit>& execInfo);
    // The protocol side's unit (module 3), which the listener, the sessions,
    // the job runs and the client-info store log to.
    void setProtocolUnit(const SmartPointer<LoggerUnit>& unit);
    void setCron(const SmartPointer<Cron>& cron);
    // What the reader was last built from, job definitions included; the
    // server's settings are made from it and replace the ones before whole.
    void setCheckedConfiguration(std::shared_ptr<const CheckedConfiguration> checked);
    std::shared_ptr<const CheckedConfiguration> checkedConfiguration() const;
    // The server's settings of the configuration in force; null before the first.
    std::shared_ptr<const Settings> settings() const;

    SmartPointer<LoggerCentre> loggerCentre() const;
    SmartPointer<ConfReader> configuration() const;
    SmartPointer<LoggerBase> loggerBase() const;
    SmartPointer<LoggerUnit> serverUnit() const;
    ProtocolLog protocolLog() const;
    JobLog jobLog() const { return JobLog(protocolLog()); }
    SmartPointer<Cron> cron() const;

    // Each lets go of its part and hands it to the caller, for the shutdown's order.
    SmartPointer<Cron> takeCron();
    SmartPointer<ConfReader> takeConfiguration();
    // Lets go of the logging chain and every unit; nothing logs through the
    // core afterwards.
    void releaseLogging(SmartPointer<LoggerBase>& base, SmartPointer<LoggerCentre>& centre);

    ClientInfoStore& clientInfo() const { return *clientInfo_; }
    const std::shared_ptr<ClientInfoStore>& clientInfoStore() const { return clientInfo_; }
    ServerMetrics& metrics() const { return *metrics_; }
    const std::shared_ptr<ServerMetrics>& sharedMetrics() const { return metrics_; }
    MetricsEndpoint& metricsEndpoint() { return endpoint_; }
    TlsCredentials& tlsCredentials() const { return *tlsCredentials_; }
    // The reception of uploads; made with the protocol unit, which it logs to.
    std::shared_ptr<DataReception> reception() const;
    // The store of uploads as the configuration in force gives it, logging
    // to the protocol unit; built anew with each configuration and each
    // unit, every one sharing the accounts of the uploads under way.
    std::shared_ptr<UploadStore> uploadStore() const;

    // Reads the settings of the checked configuration in force (of the
    // reader, for a core given none) for what starts from now on:
    // listeners, connections. Access lists that cannot be used keep the ones
    // in force; accessError then says why.
    void applySettings(std::string& accessError);
    std::shared_ptr<const ProtocolSettings> protocolSettings() const;
    std::shared_ptr<const ReceptionSettings> receptionSettings() const;

    // The listener, made once the protocol unit is set; the maker makes the
    // session of each connection. Its TLS port shows the credentials in force.
    void makeListener(Listener::SessionMaker makeSession);
    std::shared_ptr<Listener> listener() const;

    // A client asked for a restart; cleared when the core has started.
    void requestRestart() { restartRequested_.store(true); }
    bool isRestartRequested() const { return restartRequested_.load(); }
    void clearRestartRequest() { restartRequested_.store(false); }
    // A client asked for a reconfiguration; taken (and cleared) by the supervisor.
    void requestReload() { reloadRequested_.store(true); }
    bool takeReloadRequest() { return reloadRequested_.exchange(false); }
    // The listener answered a status check; cleared by the next check.
    void markListenerAlive() { listenerAlive_.store(true); }
    bool isListenerAlive() const { return listenerAlive_.load(); }
    void clearListenerAlive() { listenerAlive_.store(false); }
    // Set on a restart request: a job run that starts, and each launcher that
    // checks it, does nothing and succeeds.
    void stopJobs() { jobStopRequested_.store(true); }
    void resumeJobs() { jobStopRequested_.store(false); }
    bool areJobsStopped() const { return jobStopRequested_.load(); }

    // The state words of the scheduler's and the message central's
    // controllers: 0 controlling, 1 asked to stop, 2 returned (the start).
    std::atomic<int32_t>& schedulerControlState() { return schedulerControlState_; }
    std::atomic<int32_t>& messageCentralControlState() { return messageCentralControlState_; }

private:
    // A store of the settings in force and the protocol unit; called with
    // mutex_ held.
    void rebuildUploadStore() REQUIRES(mutex_);

    const std::shared_ptr<ServerMetrics> metrics_;
    const std::shared_ptr<ClientInfoStore> clientInfo_;
    // What the uploads under way hold, whichever store they came from.
    const std::shared_ptr<UploadAccounts> uploadAccounts_;
    const std::shared_ptr<TlsCredentials> tlsCredentials_;
    MetricsEndpoint endpoint_;

    mutable Platform::Mutex mutex_;  // guards the members below
    SmartPointer<LoggerCentre> centre_ GUARDED_BY(mutex_);
    SmartPointer<ConfReader> configuration_ GUARDED_BY(mutex_);
    SmartPointer<LoggerBase> base_ GUARDED_BY(mutex_);
    SmartPointer<LoggerUnit> serverUnit_ GUARDED_BY(mutex_);
    SmartPointer<LoggerUnit> execInfoUnit_ GUARDED_BY(mutex_);
    SmartPointer<LoggerUnit> protocolUnit_ GUARDED_BY(mutex_);
    SmartPointer<Cron> cron_ GUARDED_BY(mutex_);
    std::shared_ptr<const CheckedConfiguration> checked_ GUARDED_BY(mutex_);
    std::shared_ptr<const Settings> settings_ GUARDED_BY(mutex_);
    std::shared_ptr<const ProtocolSettings> protocolSettings_ GUARDED_BY(mutex_);
    std::shared_ptr<const ReceptionSettings> receptionSettings_ GUARDED_BY(mutex_);
    std::shared_ptr<Listener> listener_ GUARDED_BY(mutex_);
    std::shared_ptr<DataReception> reception_ GUARDED_BY(mutex_);
    std::shared_ptr<UploadStore> uploadStore_ GUARDED_BY(mutex_);

    std::atomic<bool> restartRequested_{false};
    std::atomic<bool> reloadRequested_{false};
    std::atomic<bool> listenerAlive_{false};
    std::atomic<bool> jobStopRequested_{false};
    std::atomic<int32_t> schedulerControlState_{2};
    std::atomic<int32_t> messageCentralControlState_{2};
};

}  // namespace Ulmaro
