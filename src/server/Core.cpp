/*
 * Holds the server's shared parts and the configuration they run on, and swaps in new settings on
 * a reload. make builds the core, then the cron that refers back to it, then hands the
 * configuration to logging and the cron. apply stores a checked configuration and its snapshot
 * under the mutex, hands the snapshot's reader on, then rebuilds the protocol settings, the
 * reception settings and the upload store. Getters take the mutex and return shared pointers, so a
 * caller keeps the snapshot it got while a reload swaps in a new one.
 */
#include "server/Core.h"

#include <utility>

#include "cron/Cron.h"
#include "logger/ConfReader.h"
#include "logger/LoggerBase.h"
#include "logger/LoggerCentre.h"
#include "logger/LoggerUnit.h"
#include "platform/MutexLock.h"
#include "server/ApplyReport.h"
#include "server/CheckedConfiguration.h"
#include "server/ProtocolSettingsReader.h"
#include "server/Settings.h"

namespace Ulmaro {

std::shared_ptr<Core> Core::make(Parts parts) {
    // Taken out before parts is moved into the core.
    CronMaker makeCron = std::move(parts.makeCron);
    std::shared_ptr<Core> core(new Core(std::move(parts)));
    // The cron's jobs run on this core, which they reach weakly: the core
    // is whole before anyone else sees it.
    if (makeCron) core->cron_ = makeCron(core);
    // The base and the cron get the snapshot's reader when there is one, else the reader given in
    // parts.
    core->handOn(core->configuration());
    return core;
}

// Metrics, the client-info store and TLS credentials not given in parts are made here. A store
// made here gets the metrics in use.
Core::Core(Parts parts)
    : services_(parts.services),
      metrics_(parts.metrics ? std::move(parts.metrics) : std::make_shared<ServerMetrics>()),
      clientInfo_(parts.clientInfo ? std::move(parts.clientInfo)
                                   : std::make_shared<ClientInfoStore>(metrics_, services_)),
      tlsCredentials_(parts.tlsCredentials ? std::move(parts.tlsCredentials) : std::make_shared<TlsCredentials>()),
      centre_(std::move(parts.centre)),
      configuration_(std::move(parts.configuration)),
      base_(std::move(parts.base)),
      serverUnit_(std::move(parts.serverUnit)),
      execInfoUnit_(std::move(parts.execInfoUnit)),
      protocolUnit_(std::move(parts.protocolUnit)),
      endpoint_(metrics_),
      uploadAccounts_(std::make_shared<UploadAccounts>(services_)),
      reception_(std::make_shared<DataReception>(ProtocolLog(protocolUnit_), services_)),
      checked_(parts.checked),
      settings_(parts.checked ? snapshotOf(*parts.checked) : nullptr),
      protocolSettings_(std::make_shared<const ProtocolSettings>()),
      receptionSettings_(std::make_shared<const ReceptionSettings>()) {
    std::function<void(const std::string&)> cannotSync;
    std::shared_ptr<const Settings> settings;
    {
        // The upload store is built under the mutex, as every later rebuild is.
        Platform::MutexLock hold(mutex_);
        rebuildUploadStore();
        cannotSync = uploadStore_->cannotSyncTeller();
        settings = settings_;
    }
    // Attached outside the lock, with the client-info settings that Settings::orFrom takes from
    // the snapshot or from configuration_.
    clientInfo_->attach(ProtocolLog(protocolUnit_), Settings::orFrom(settings, configuration_.get())->clientInfo,
                        std::move(cannotSync));
}

Core::~Core() = default;

bool Core::stopCron(bool restarting) {
    // exchange makes the stop happen once. A second call, or a call without a cron, returns false
    // and does nothing.
    if (cron_.isNull() || cronStopped_.exchange(true)) return false;
    cron_->stop(restarting, true);
    cron_->clearJobStorage();
    return true;
}

void Core::apply(std::shared_ptr<const CheckedConfiguration> checked, int32_t flags, ApplyReport& report) {
    if (checked) {
        // Read before the lock: the snapshot is made whole, then swapped in.
        std::shared_ptr<const Settings> settings = snapshotOf(*checked);
        const SmartPointer<ConfReader> reader = settings->reader;
        {
            Platform::MutexLock hold(mutex_);
            checked_ = std::move(checked);
            settings_ = std::move(settings);
        }
        // handOn is skipped when the snapshot carries no reader.
        if (!reader.isNull()) handOn(reader);
    }
    applySettings(report.accessError);
    // Bit 1 of flags reconfigures logging and bit 2 the jobs; configured is reported only when
    // both bits are set.
    if ((flags & 1) != 0 && !base_.isNull()) base_->configure();
    if ((flags & 2) != 0) configureJobs();
    if ((flags & 3) == 3) report.configured = "logging and jobs configured";
    // Reads the reception settings that applySettings has just swapped in.
    report.storage = receptionSettings()->compressed ? "files stored gzip-compressed" : "files stored as sent";
}

void Core::configureJobs() {
    const SmartPointer<Cron> inService = cron();
    if (inService.isNull()) return;
    const std::shared_ptr<const CheckedConfiguration> checked = checkedConfiguration();
    // The text that was checked, not the file as it is now.
    if (checked && checked->jobs().read) {
        inService->parseJobDefinitions(checked->jobs().text, checked->jobs().path);
    } else {
        // Without a job-definitions text that was read, the cron reads its definitions itself.
        inService->configureJobDefinitions();
    }
    inService->configureJobs();
}

std::shared_ptr<const Settings> Core::snapshotOf(const CheckedConfiguration& checked) const {
    // An unreadable configuration gets a snapshot made from the checked configuration alone.
    if (!checked.readable()) return Settings::from(checked);
    // A reader of its own: the one before is never rebuilt under its readers.
    SmartPointer<ConfReader> reader(new ConfReader(centre_));
    // The reader builds its tree from the checked text, so it sees the bytes that were checked.
    reader->buildTreeFromText(checked.path(), checked.text());
    return Settings::from(checked, std::move(reader));
}

void Core::handOn(const SmartPointer<ConfReader>& reader) const {
    if (!base_.isNull()) base_->useConfiguration(reader);
    if (!cron_.isNull()) cron_->useConfiguration(reader);
}

SmartPointer<ConfReader> Core::configuration() const {
    Platform::MutexLock hold(mutex_);
    // The snapshot's reader comes first; otherwise the reader the core was given.
    if (settings_ && !settings_->reader.isNull()) return settings_->reader;
    return configuration_;
}

std::shared_ptr<const Settings> Core::settings() const {
    Platform::MutexLock hold(mutex_);
    return settings_;
}

std::shared_ptr<const CheckedConfiguration> Core::checkedConfiguration() const {
    Platform::MutexLock hold(mutex_);
    return checked_;
}

void Core::applySettings(std::string& accessError) {
    accessError.clear();
    // The bytes that were checked, as the server's settings read them; a
    // core given a reader alone (a test's) reads that.
    const std::shared_ptr<const CheckedConfiguration> checked = checkedConfiguration();
    const ConfReader* reader = checked && checked->readable() ? &checked->reader() : configuration_.get();
    if (reader == nullptr) return;
    // Never null: protocolSettings_ starts as a default object and is only replaced by new ones.
    const std::shared_ptr<const ProtocolSettings> previous = protocolSettings();
    auto protocol =
        std::make_shared<const ProtocolSettings>(ProtocolSettingsReader::read(*reader, *previous, accessError));
    auto reception = std::make_shared<const ReceptionSettings>(ReceptionSettings::read(*reader));
    // The client-info limits follow the current snapshot, or the given reader when there is none.
    clientInfo_->useLimits(Settings::orFrom(settings(), configuration_.get())->clientInfo);
    // The new settings and the upload store built from them are swapped in within one hold.
    Platform::MutexLock hold(mutex_);
    protocolSettings_ = std::move(protocol);
    receptionSettings_ = std::move(reception);
    rebuildUploadStore();
}

// The caller holds mutex_. The first build, with no store yet, makes new group commits.
void Core::rebuildUploadStore() {
    // The directories' group commits outlive a reload, as the accounts do.
    uploadStore_ = std::make_shared<UploadStore>(
        reception_->uploadSettings(*receptionSettings_), protocolUnit_, uploadAccounts_,
        uploadStore_ ? uploadStore_->sharedGroupCommits() : std::make_shared<GroupCommits>(services_));
}

std::shared_ptr<UploadStore> Core::uploadStore() const {
    Platform::MutexLock hold(mutex_);
    return uploadStore_;
}

std::shared_ptr<const ProtocolSettings> Core::protocolSettings() const {
    Platform::MutexLock hold(mutex_);
    return protocolSettings_;
}

std::shared_ptr<const ReceptionSettings> Core::receptionSettings() const {
    Platform::MutexLock hold(mutex_);
    return receptionSettings_;
}

void Core::makeListener(Listener::SessionMaker makeSession) {
    const ProtocolLog log = protocolLog();
    // The listener asks its core for the settings in force; it does not keep the core.
    auto listener = std::make_shared<Listener>(
        log,
        [core = weak_from_this()]() -> std::shared_ptr<const ProtocolSettings> {
            // The core is held weakly, so the getter returns null once the core is gone. The
            // credentials getter keeps the TLS credentials alive itself.
            const std::shared_ptr<Core> alive = core.lock();
            return alive ? alive->protocolSettings() : nullptr;
        },
        std::move(makeSession), [credentials = tlsCredentials_] { return credentials->current(); }, metrics_);
    // Replaces any listener made before.
    Platform::MutexLock hold(mutex_);
    listener_ = std::move(listener);
}

std::shared_ptr<Listener> Core::listener() const {
    Platform::MutexLock hold(mutex_);
    return listener_;
}

}  // namespace Ulmaro
