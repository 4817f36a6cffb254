#include "server/Core.h"

#include <utility>

#include "cron/Cron.h"
#include "logger/ConfReader.h"
#include "logger/LoggerBase.h"
#include "logger/LoggerCentre.h"
#include "logger/LoggerUnit.h"
#include "platform/MutexLock.h"
#include "server/CheckedConfiguration.h"
#include "server/ProtocolSettingsReader.h"
#include "server/Settings.h"

namespace Ulmaro {

Core::Core(std::shared_ptr<ClientInfoStore> clientInfo, std::shared_ptr<TlsCredentials> tlsCredentials,
           std::shared_ptr<ServerMetrics> metrics)
    : metrics_(metrics ? std::move(metrics) : std::make_shared<ServerMetrics>()),
      clientInfo_(clientInfo ? std::move(clientInfo) : std::make_shared<ClientInfoStore>(metrics_)),
      uploadAccounts_(std::make_shared<UploadAccounts>()),
      tlsCredentials_(tlsCredentials ? std::move(tlsCredentials) : std::make_shared<TlsCredentials>()),
      endpoint_(metrics_),
      protocolSettings_(std::make_shared<const ProtocolSettings>()),
      receptionSettings_(std::make_shared<const ReceptionSettings>()),
      reception_(std::make_shared<DataReception>(ProtocolLog())) {
    rebuildUploadStore();
}

Core::~Core() = default;

void Core::setLoggingChain(const SmartPointer<LoggerCentre>& centre, const SmartPointer<ConfReader>& configuration,
                           const SmartPointer<LoggerBase>& base) {
    Platform::MutexLock hold(mutex_);
    centre_ = centre;
    configuration_ = configuration;
    base_ = base;
}

void Core::setServerUnits(const SmartPointer<LoggerUnit>& server, const SmartPointer<LoggerUnit>& execInfo) {
    Platform::MutexLock hold(mutex_);
    serverUnit_ = server;
    execInfoUnit_ = execInfo;
}

void Core::setProtocolUnit(const SmartPointer<LoggerUnit>& unit) {
    SmartPointer<ConfReader> configuration;
    std::function<void(const std::string&)> cannotSync;
    {
        Platform::MutexLock hold(mutex_);
        protocolUnit_ = unit;
        reception_ = std::make_shared<DataReception>(ProtocolLog(unit));
        configuration = configuration_;
        rebuildUploadStore();
        cannotSync = uploadStore_->cannotSyncTeller();
    }
    clientInfo_->attach(ProtocolLog(unit), configuration, std::move(cannotSync));
}

void Core::setCron(const SmartPointer<Cron>& cron) {
    Platform::MutexLock hold(mutex_);
    cron_ = cron;
}

void Core::setCheckedConfiguration(std::shared_ptr<const CheckedConfiguration> checked) {
    // Read before the lock: the snapshot is made whole, then swapped in.
    std::shared_ptr<const Settings> settings = checked ? Settings::from(*checked) : nullptr;
    Platform::MutexLock hold(mutex_);
    checked_ = std::move(checked);
    settings_ = std::move(settings);
}

std::shared_ptr<const Settings> Core::settings() const {
    Platform::MutexLock hold(mutex_);
    return settings_;
}

std::shared_ptr<const CheckedConfiguration> Core::checkedConfiguration() const {
    Platform::MutexLock hold(mutex_);
    return checked_;
}

SmartPointer<LoggerCentre> Core::loggerCentre() const {
    Platform::MutexLock hold(mutex_);
    return centre_;
}

SmartPointer<ConfReader> Core::configuration() const {
    Platform::MutexLock hold(mutex_);
    return configuration_;
}

SmartPointer<LoggerBase> Core::loggerBase() const {
    Platform::MutexLock hold(mutex_);
    return base_;
}

SmartPointer<LoggerUnit> Core::serverUnit() const {
    Platform::MutexLock hold(mutex_);
    return serverUnit_;
}

ProtocolLog Core::protocolLog() const {
    Platform::MutexLock hold(mutex_);
    return ProtocolLog(protocolUnit_);
}

SmartPointer<Cron> Core::cron() const {
    Platform::MutexLock hold(mutex_);
    return cron_;
}

SmartPointer<Cron> Core::takeCron() {
    Platform::MutexLock hold(mutex_);
    SmartPointer<Cron> cron = cron_;
    cron_ = SmartPointer<Cron>();
    return cron;
}

SmartPointer<ConfReader> Core::takeConfiguration() {
    Platform::MutexLock hold(mutex_);
    SmartPointer<ConfReader> configuration = configuration_;
    configuration_ = SmartPointer<ConfReader>();
    return configuration;
}

void Core::releaseLogging(SmartPointer<LoggerBase>& base, SmartPointer<LoggerCentre>& centre) {
    SmartPointer<LoggerUnit> server;
    SmartPointer<LoggerUnit> execInfo;
    SmartPointer<LoggerUnit> protocol;
    std::shared_ptr<DataReception> reception = std::make_shared<DataReception>(ProtocolLog());
    {
        Platform::MutexLock hold(mutex_);
        std::swap(server, serverUnit_);
        std::swap(execInfo, execInfoUnit_);
        std::swap(protocol, protocolUnit_);
        std::swap(base, base_);
        std::swap(centre, centre_);
        std::swap(reception, reception_);
        rebuildUploadStore();
    }
    // The units go outside the lock: their last holder may be here.
    clientInfo_->attach(ProtocolLog(), SmartPointer<ConfReader>());
}

std::shared_ptr<DataReception> Core::reception() const {
    Platform::MutexLock hold(mutex_);
    return reception_;
}

void Core::applySettings(std::string& accessError) {
    accessError.clear();
    // The bytes that were checked, as the server's settings read them; a
    // core given a reader alone (a test's) reads that.
    const std::shared_ptr<const CheckedConfiguration> checked = checkedConfiguration();
    const SmartPointer<ConfReader> live = configuration();
    const ConfReader* reader = checked && checked->readable() ? &checked->reader() : live.get();
    if (reader == nullptr) return;
    const std::shared_ptr<const ProtocolSettings> previous = protocolSettings();
    auto protocol =
        std::make_shared<const ProtocolSettings>(ProtocolSettingsReader::read(*reader, *previous, accessError));
    auto reception = std::make_shared<const ReceptionSettings>(ReceptionSettings::read(*reader));
    Platform::MutexLock hold(mutex_);
    protocolSettings_ = std::move(protocol);
    receptionSettings_ = std::move(reception);
    rebuildUploadStore();
}

void Core::rebuildUploadStore() {
    // The directories' group commits outlive a reload, as the accounts do.
    uploadStore_ = std::make_shared<UploadStore>(
        reception_->uploadSettings(*receptionSettings_), protocolUnit_, uploadAccounts_,
        uploadStore_ ? uploadStore_->sharedGroupCommits() : std::make_shared<GroupCommits>());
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
            const std::shared_ptr<Core> alive = core.lock();
            return alive ? alive->protocolSettings() : nullptr;
        },
        std::move(makeSession), [credentials = tlsCredentials_] { return credentials->current(); }, metrics_);
    Platform::MutexLock hold(mutex_);
    listener_ = std::move(listener);
}

std::shared_ptr<Listener> Core::listener() const {
    Platform::MutexLock hold(mutex_);
    return listener_;
}

}  // namespace Ulmaro
