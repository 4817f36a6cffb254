#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/ServerMetrics.h"
#include "common/SmartPointer.h"
#include "cron/Cron.h"
#include "logger/ConfReader.h"
#include "logger/LoggerBase.h"
#include "logger/LoggerCentre.h"
#include "logger/LoggerUnit.h"
#include "network/Listener.h"
#include "network/ProtocolLog.h"
#include "network/ProtocolSettings.h"
#include "network/TlsCredentials.h"
#include "platform/Mutex.h"
#include "platform/PlatformServices.h"
#include "server/ClientInfoStore.h"
#include "server/DataReception.h"
#include "server/JobLog.h"
#include "server/MetricsEndpoint.h"
#include "server/ReceptionSettings.h"
#include "store/UploadStore.h"

namespace Ulmaro {

class CheckedConfiguration;
class ApplyReport;
struct Settings;

// The parts of one server core, made by its start-up and gone with it: the
// configuration and the settings read from it, the logging chain and the
// module logging units, the cron, the client-info store, the metrics and
// their pages, the reception of uploads with the store they go to, and the
// listener.
// It is handed down to whatever works for the core (the listener, each
// session, each job run), never looked up; those share it, so a thread left
// over after the core's shutdown still finds it whole.
//
// Made whole (make): every part is given, or made, before anyone else sees
// the core, and kept for its life. What a reload changes (the configuration
// in force, the settings read from it, the store of uploads) is replaced
// whole under the core's lock; the listener is made once, at the start.
//
// The parts go in the reverse order of their declaration below, which is
// the shutdown's once the server has stopped the threads: the listener, the
// store of uploads and the reception, the settings, the cron, the metrics
// pages, the logging units, the logging base, the configuration reader and
// the logging centre, then what the program handed over (TLS credentials,
// client-info store, metrics). The server stops the cron, the listener and
// the writer, and detaches the client-info store, before it lets go.
//
// Also what the core's threads tell each other: a client's restart and
// reload requests, the listener's answer to a status check, and the stop of
// job launches after a restart request.
//
// Made and held as a shared object. Safe from any thread.
class Core : public std::enable_shared_from_this<Core> {
public:
    // Makes the core's cron, whose jobs run on the core: they reach it
    // through the weak pointer given, so the cron never keeps it.
    using CronMaker = std::function<SmartPointer<Cron>(const std::weak_ptr<Core>&)>;

    // What a core is made of. Null parts are made empty: no logging, no
    // cron, new metrics, client-info store and TLS credentials.
    struct Parts {
        // The logging chain and the configuration reader it reads until a
        // configuration is applied (each brings a reader of its own).
        SmartPointer<LoggerCentre> centre;
        SmartPointer<ConfReader> configuration;
        SmartPointer<LoggerBase> base;
        // The server's unit (module 31) and the ExecInfo unit (module 7), held
        // for the core's life; nothing logs through the latter.
        SmartPointer<LoggerUnit> serverUnit;
        SmartPointer<LoggerUnit> execInfoUnit;
        // The protocol side's unit (module 3), which the listener, the
        // sessions, the job runs and the client-info store log to.
        SmartPointer<LoggerUnit> protocolUnit;
        // Empty: a core without a cron (one whose jobs never run).
        CronMaker makeCron;
        // The configuration in force, job definitions included; null before the first.
        std::shared_ptr<const CheckedConfiguration> checked;
        // The store of the client-info records, the TLS port's certificate
        // and key in force, and the metrics: the program's, so that they
        // outlive a rebuild.
        std::shared_ptr<ClientInfoStore> clientInfo;
        std::shared_ptr<TlsCredentials> tlsCredentials;
        std::shared_ptr<ServerMetrics> metrics;
        // The file system and clock its uploads are stored and timed
        // through: the process's unless given (a test's own).
        Platform::PlatformServices services;
    };

    static std::shared_ptr<Core> make(Parts parts);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Gives the core's parts their share of a configuration, in this order:
    // the server's settings (made from checked and swapped in whole; null
    // keeps the ones in force), the access lists and the reception settings
    // (and with them the store of uploads), then with flags the logging (1)
    // and the job definitions and jobs (2). What each did goes into report;
    // access lists that cannot be used keep the ones in force
    // (report.accessError says why). checked is what the reader was last
    // built from, job definitions included.
    void apply(std::shared_ptr<const CheckedConfiguration> checked, int32_t flags, ApplyReport& report);
    // The job definitions of the configuration in force (the text that was
    // checked, else the file as it is now), then the cron's jobs. Without a
    // cron in service, nothing.
    void configureJobs();
    std::shared_ptr<const CheckedConfiguration> checkedConfiguration() const;
    // The server's settings of the configuration in force; null before the first.
    std::shared_ptr<const Settings> settings() const;

    const SmartPointer<LoggerCentre>& loggerCentre() const { return centre_; }
    // The reader of the configuration in force: the settings' own (see
    // Settings::reader), else the one the core was made with. A holder keeps
    // reading one whole configuration across reloads.
    SmartPointer<ConfReader> configuration() const;
    const SmartPointer<LoggerBase>& loggerBase() const { return base_; }
    const SmartPointer<LoggerUnit>& serverUnit() const { return serverUnit_; }
    ProtocolLog protocolLog() const { return ProtocolLog(protocolUnit_); }
    JobLog jobLog() const { return JobLog(protocolLog()); }
    // The cron in service: null for a core made without one, and once the
    // shutdown has stopped it.
    SmartPointer<Cron> cron() const { return cronStopped_.load() ? SmartPointer<Cron>() : cron_; }
    // Stops the cron for good (see Cron::stop; all runs killed) and takes it
    // out of service. The object stays the core's until the core goes: a job
    // run left over may still be in it. False without a cron in service.
    bool stopCron(bool restarting);

    ClientInfoStore& clientInfo() const { return *clientInfo_; }
    const std::shared_ptr<ClientInfoStore>& clientInfoStore() const { return clientInfo_; }
    ServerMetrics& metrics() const { return *metrics_; }
    const std::shared_ptr<ServerMetrics>& sharedMetrics() const { return metrics_; }
    MetricsEndpoint& metricsEndpoint() { return endpoint_; }
    TlsCredentials& tlsCredentials() const { return *tlsCredentials_; }
    // The file system, clock and network the core works through.
    const Platform::PlatformServices& services() const { return services_; }
    // The reception of uploads; made with the protocol unit, which it logs to.
    const std::shared_ptr<DataReception>& reception() const { return reception_; }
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
    explicit Core(Parts parts);
    // A store of the settings in force and the protocol unit; called with
    // mutex_ held.
    void rebuildUploadStore() REQUIRES(mutex_);
    // Settings of the checked bytes holding a new reader of them (none
    // when they could not be read).
    std::shared_ptr<const Settings> snapshotOf(const CheckedConfiguration& checked) const;
    // Gives the logging base and the cron the reader they read their own keys through.
    void handOn(const SmartPointer<ConfReader>& reader) const;

    const Platform::PlatformServices services_;
    // The program's.
    const std::shared_ptr<ServerMetrics> metrics_;
    const std::shared_ptr<ClientInfoStore> clientInfo_;
    const std::shared_ptr<TlsCredentials> tlsCredentials_;
    // The logging chain, then its units. The reader is the one the core was
    // made with, in force until a configuration is applied (a test's core
    // given a reader alone keeps it).
    const SmartPointer<LoggerCentre> centre_;
    const SmartPointer<ConfReader> configuration_;
    const SmartPointer<LoggerBase> base_;
    const SmartPointer<LoggerUnit> serverUnit_;
    const SmartPointer<LoggerUnit> execInfoUnit_;
    const SmartPointer<LoggerUnit> protocolUnit_;
    MetricsEndpoint endpoint_;
    // Made by make, before the core is handed to anyone; never changed after.
    SmartPointer<Cron> cron_;
    // What the uploads under way hold, whichever store they came from.
    const std::shared_ptr<UploadAccounts> uploadAccounts_;
    const std::shared_ptr<DataReception> reception_;

    mutable Platform::Mutex mutex_;  // guards the members below
    std::shared_ptr<const CheckedConfiguration> checked_ GUARDED_BY(mutex_);
    std::shared_ptr<const Settings> settings_ GUARDED_BY(mutex_);
    std::shared_ptr<const ProtocolSettings> protocolSettings_ GUARDED_BY(mutex_);
    std::shared_ptr<const ReceptionSettings> receptionSettings_ GUARDED_BY(mutex_);
    std::shared_ptr<UploadStore> uploadStore_ GUARDED_BY(mutex_);
    std::shared_ptr<Listener> listener_ GUARDED_BY(mutex_);

    std::atomic<bool> cronStopped_{false};
    std::atomic<bool> restartRequested_{false};
    std::atomic<bool> reloadRequested_{false};
    std::atomic<bool> listenerAlive_{false};
    std::atomic<bool> jobStopRequested_{false};
    std::atomic<int32_t> schedulerControlState_{2};
    std::atomic<int32_t> messageCentralControlState_{2};
};

}  // namespace Ulmaro
