#include "server/Reloader.h"

#include <utility>

#include "common/CoreException.h"
#include "common/DOMNode.h"
#include "common/FileOps.h"
#include "common/FileUtils.h"
#include "common/SmartPointer.h"
#include "common/SystemInfo.h"
#include "cron/Cron.h"
#include "logger/ConfReader.h"
#include "logger/LoggerBase.h"
#include "logger/LoggerUnit.h"
#include "logger/ParamStream.h"
#include "logger/ServerMessages.h"
#include "platform/MutexLock.h"
#include "server/ApplyReport.h"
#include "server/CheckedConfiguration.h"
#include "server/ConfigDiff.h"
#include "server/ConfigurationBuilder.h"
#include "server/Core.h"
#include "server/CoreHandOver.h"
#include "server/CoreSupervisor.h"
#include "server/ReloadReport.h"

namespace Ulmaro {

Reloader::Reloader(std::shared_ptr<Core> core, std::shared_ptr<CoreHandOver> handOver, bool firstCore,
                   Applier& applier, Source source)
    : core_(std::move(core)),
      handOver_(std::move(handOver)),
      firstCore_(firstCore),
      applier_(applier),
      source_(std::move(source)) {}

void Reloader::debug(int32_t level, const std::string& text) const {
    const SmartPointer<LoggerUnit> unit = core_->serverUnit();
    if (!unit.isNull()) unit->debug(level, text);
}

std::string Reloader::confDirectory() {
    std::string directory = SystemInfo::getConfigurationDir();
    FileUtils::normalisePath(directory);
    return directory;
}

Reloader::Source Reloader::throughBuilder(std::shared_ptr<Core> core) {
    return [core = std::move(core)]() -> std::shared_ptr<const CheckedConfiguration> {
        const SmartPointer<LoggerUnit> unit = core->serverUnit();
        if (!unit.isNull()) unit->debug(2, "Server: (Re)configuring...");
        SystemInfo::initialise();
        const std::string installDirectory = SystemInfo::getInstallDir();
        if (!FileOps::exists(installDirectory)) {
            ULMARO_THROW(CoreException, CoreException::CO_INSTALLDIR, installDirectory);
        }
        // The service manager's watchdog is kept alive however long the builder takes.
        if (!ConfigurationBuilder(unit, [] { CoreSupervisor::keepAlive(); }).run(installDirectory, confDirectory())) {
            return nullptr;
        }
        // Read once: the bytes checked are the bytes applied, whatever happens
        // to the files meanwhile.
        return CheckedConfiguration::read(ConfigCheck::serverConfPath(), false);
    };
}

void Reloader::refuseConfiguration(const std::vector<ConfigCheck::Finding>& findings) const {
    // Before the catalogue is loaded: the findings travel as plain text.
    for (const ConfigCheck::Finding& finding : findings) debug(1, "Server: " + finding.toString());
    std::string text = ConfigCheck::text(findings);
    text.pop_back();
    ULMARO_THROW(CoreException, CoreException::CO_CONFIG_ERRORS, text);
}

bool Reloader::configure(int32_t flags, std::vector<ConfigCheck::Finding>* refusal) {
    ApplyReport report;
    return configure(flags, refusal, report);
}

bool Reloader::configure(int32_t flags, std::vector<ConfigCheck::Finding>* refusal, ApplyReport& report) {
    Platform::MutexLock one(readMutex_);
    const std::shared_ptr<const CheckedConfiguration> checked = source_();
    if (!checked) return false;
    if (refusal != nullptr && !checked->findings().empty()) {
        // A file with errors is not read at all: the running configuration stays whole.
        *refusal = checked->findings();
        return false;
    }
    apply(checked, flags, report);
    return true;
}

bool Reloader::configureStart(std::string& keptBecause) {
    Platform::MutexLock one(readMutex_);
    std::shared_ptr<const CheckedConfiguration> checked = source_();
    if (!checked) return false;
    const std::vector<ConfigCheck::Finding>& findings = checked->findings();
    const std::shared_ptr<const CheckedConfiguration> before = handOver_->configurationInForce();
    if (findings.empty()) {
        ReloadReport::started(core_->metrics());
    } else if (firstCore_) {
        refuseConfiguration(findings);
    } else if (before) {
        // A rebuild does not stop on the file, nor take it half: the
        // configuration in force stays, as after a reload that failed.
        keptBecause = ReloadReport::refusalText(findings);
        for (const ConfigCheck::Finding& finding : findings) debug(1, "Server: " + finding.toString());
        checked = before;
    }
    ApplyReport report;
    apply(checked, 0, report);
    return true;
}

void Reloader::apply(const std::shared_ptr<const CheckedConfiguration>& checked, int32_t flags,
                     ApplyReport& report) {
    std::shared_ptr<const CheckedConfiguration> inForce;
    if (!checked->readable()) {
        // The reader keeps what it holds.
        const SmartPointer<LoggerUnit> unit = core_->serverUnit();
        if (!unit.isNull()) {
            ParamStream params;
            params.appendString(checked->findings().front().text);
            // Each reload that keeps the configuration in force says so.
            unit->errorEachTime(ServerMessages::CONFIGURATION_FAILED, params);
        }
        debug(1, "Server: " + checked->findings().front().toString());
    } else if (!core_->configuration().isNull()) {
        // The core makes a new reader of these bytes; the one before stays
        // whole with whoever still reads it.
        inForce = checked;
        if (checked->findings().empty()) handOver_->keepConfiguration(checked);
    }
    debug(2, "Server: Configuration read. Updating...");
    core_->apply(inForce, flags, report);
    applier_.applySettings(report);
    if (flags != 0) applier_.applyMetrics();
    debug(3, "Server: Finished (re)configuring.");
}

void Reloader::reload() {
    const int32_t number = ++reloads_;
    const std::string path = ConfigCheck::serverConfPath();
    const SmartPointer<ConfReader> reader = core_->configuration();
    // The tree in force until now, for the keys that change.
    const std::shared_ptr<const DOMNode> before = reader.isNull() ? nullptr : reader->getTree();
    std::vector<ConfigCheck::Finding> refusal;
    ApplyReport report;
    if (!configure(1 | 2, &refusal, report)) {
        // Every failure is told, also one just like the last.
        const SmartPointer<LoggerUnit> unit = core_->serverUnit();
        ReloadReport::failed(core_->metrics(), unit.get(), number,
                             refusal.empty() ? "the configuration builder failed (see its CRITICAL message)"
                                             : ReloadReport::refusalText(refusal));
        for (const ConfigCheck::Finding& finding : refusal) debug(1, "Server: " + finding.toString());
        return;
    }
    const SmartPointer<ConfReader> after = core_->configuration();
    const std::vector<ConfigDiff::Change> changes =
        ConfigDiff::between(before.get(), after.isNull() ? nullptr : after->getTree().get());
    applier_.applyPorts(report);
    const std::string metrics = core_->metricsEndpoint().listening();
    report.metrics = "metrics " + (metrics.empty() ? std::string("off") : metrics);
    const SmartPointer<LoggerUnit> unit = core_->serverUnit();
    ReloadReport::applied(core_->metrics(), unit.get(), number, path, changes, report.text());
}

}  // namespace Ulmaro
