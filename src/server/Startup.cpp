#include "server/Startup.h"

#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "common/ConfParser.h"
#include "common/ConfigException.h"
#include "common/CoreException.h"
#include "common/DOMNode.h"
#include "common/CronException.h"
#include "common/Exception.h"
#include "common/FileException.h"
#include "common/FileOps.h"
#include "common/FilePlain.h"
#include "common/FileUtils.h"
#include "common/ProductVersion.h"
#include "common/Resources.h"
#include "common/StringUtils.h"
#include "common/SystemInfo.h"
#include "cron/Cron.h"
#include "cron/JobRandom.h"
#include "logger/ConfReader.h"
#include "logger/ConfigKeys.h"
#include "logger/LogMessengerDirect.h"
#include "logger/LoggerBase.h"
#include "logger/LoggerCentre.h"
#include "logger/LoggerUnit.h"
#include "logger/ParamStream.h"
#include "logger/ServerMessages.h"
#include "platform/Clock.h"
#include "platform/NamedLock.h"
#include "platform/Network.h"
#include "server/ConfigCheck.h"
#include "server/Core.h"
#include "server/CoreHandOver.h"
#include "server/DataReception.h"
#include "server/ReloadReport.h"
#include "server/Reloader.h"
#include "server/SafePath.h"
#include "server/ServerFunctions.h"
#include "server/ServerSession.h"
#include "server/Settings.h"
#include "store/DurableReplace.h"

namespace Ulmaro {

namespace {

// Larger than any server.conf; a larger file is left to the read proper.
constexpr int64_t kLargestLayoutLook = 4 << 20;

// A coded message of the server's unit with one text parameter.
using CodedLog = bool (LoggerUnit::*)(int32_t, ParamStream);
void withText(const SmartPointer<LoggerUnit>& unit, CodedLog log, int32_t number, const std::string& text) {
    if (unit.isNull()) return;
    ParamStream params;
    params.appendString(text);
    ((*unit).*log)(number, params);
}

// The value of the first log.<key> of a parsed server.conf; fallback without one.
std::string logValue(const DOMNode& root, const char* key, const char* fallback) {
    for (const DOMNode* section = root.getFirstChild(); section != nullptr; section = section->getNextSibling()) {
        if (section->getName() != "log") continue;
        for (const DOMNode* entry = section->getFirstChild(); entry != nullptr; entry = entry->getNextSibling()) {
            if (entry->getName() == key) return entry->getValue();
        }
        break;
    }
    return fallback;
}

// The start-up file is written before the configuration is read: a first
// look at server.conf gives it the line format and clock of the other files.
// Whatever is wrong with the file is told by the read proper.
void presetLineLayout() {
    std::string text;
    try {
        FilePlain file(ConfigCheck::serverConfPath());
        file.open(FileBase::ACCESS_READ);
        const auto size = static_cast<int64_t>(file.getOpenSize());
        if (size > kLargestLayoutLook) return;
        file.readBlock(text, size);
    } catch (const FileException&) {
        return;
    }
    DOMNode root("Root");
    ConfParser parser(text);
    try {
        parser.parseInto(root);
    } catch (const ConfigException&) {
        // The entries before the fault are there.
    }
    LoggerBase::setLayout(logValue(root, "format", "classic"), logValue(root, "time", "local"));
}

}  // namespace

Startup::Startup(std::shared_ptr<Core> core, const ServerSettings& settings, Reloader& reloader, Threads& threads)
    : core_(std::move(core)), settings_(settings), reloader_(reloader), threads_(threads) {}

void Startup::debug(int32_t level, const std::string& text) const {
    const SmartPointer<LoggerUnit> unit = core_->serverUnit();
    if (!unit.isNull()) unit->debug(level, text);
}

uint16_t Startup::configuredPort(const Core& core) {
    const std::shared_ptr<const Settings> settings = core.settings();
    return settings ? settings->network.plainPort : 0;
}

uint16_t Startup::configuredTlsPort(const Core& core) {
    const std::shared_ptr<const Settings> settings = core.settings();
    return settings ? settings->network.tlsPort : 0;
}

void Startup::stage1() {
    JobRandom::seed(static_cast<uint32_t>(Platform::currentClock().realtimeMilliseconds() / 1000));
    // Before the lock: without a tree its directory would be a guess as well.
    if (SystemInfo::getConfigurationDir().empty()) {
        ULMARO_THROW(CoreException, CoreException::CO_READ_CONFIG, ConfigCheck::noConfigurationDirectory());
    }

    instanceLock_ = SmartPointer<Monopoly>(new Monopoly(kInstanceLockName));
    if (!instanceLock_->enforce()) {
        // Not ours: the destructor must not give it back.
        instanceLock_.release();
        const int64_t holder = Platform::lockHolder(kInstanceLockName);
        ULMARO_THROW(CoreException, CoreException::CO_INSTANCE,
                     "The lock directory \"" + Platform::lockDirectory() + "\" is held" +
                         (holder > 0 ? " by process " + std::to_string(holder) : std::string()) +
                         ": one server per lock directory; another tree's server needs its own (ULMARO_LOCK_DIR).");
    }

    SystemInfo::initialise();
    if (!FileOps::exists(SystemInfo::getInstallDir())) {
        ULMARO_THROW(CoreException, CoreException::CO_INSTALLDIR, SystemInfo::getInstallDir());
    }
    // The builder's messages come before the configuration names the
    // catalogue's directory: the installation's own catalogue serves until
    // then (a package keeps it there, not beside server.conf).
    if (const SmartPointer<LoggerBase> base = core_->loggerBase(); !base.isNull()) {
        std::string installed = SystemInfo::getInstallDir();
        FileUtils::appendSeparator(installed);
        if (!base->loadCatalogue(installed + "Configuration")) base->loadCatalogue(SystemInfo::getConfigurationDir());
    }
    // Only the first core of the process clears an old "shutdown"; one written
    // while this process runs must stop it, also in a rebuild loop.
    if (settings_.firstCore && setResource("signal", "") != 0) {
        ULMARO_THROW(CoreException, CoreException::CO_CLEAR_SIGNAL, "");
    }

    debug(1, "Created logger for the ExecInfo module.");
    debug(1, "Stage 1 of Server startup is completed. Logger is online.");
}

Core::Parts Startup::parts(const ServerSettings& settings, const CoreHandOver& handOver) {
    presetLineLayout();
    SmartPointer<LogMessengerDirect> messenger(settings.makeMessenger ? settings.makeMessenger()
                                                                      : new LogMessengerDirect());
    Core::Parts parts;
    parts.centre = SmartPointer<LoggerCentre>(new LoggerCentre(kLoggerSourceId, SmartPointer<LogMessenger>(messenger)));
    parts.configuration = SmartPointer<ConfReader>(new ConfReader(parts.centre));
    parts.base = SmartPointer<LoggerBase>(new LoggerBase(parts.centre, parts.configuration));
    messenger->setLoggerBase(parts.base);
    parts.serverUnit = SmartPointer<LoggerUnit>(new LoggerUnit(parts.centre, kModuleId));
    parts.execInfoUnit = SmartPointer<LoggerUnit>(new LoggerUnit(parts.centre, kExecInfoModuleId));
    parts.protocolUnit = SmartPointer<LoggerUnit>(new LoggerUnit(parts.centre, kProtocolModuleId));
    // The executor and the built-ins are the cron's before it reads its jobs.
    // The previous core's cycle: the cycles count on across a rebuild.
    parts.services = Platform::PlatformServices::process();
    parts.makeCron = [centre = parts.centre, configuration = parts.configuration, unit = parts.serverUnit,
                      metrics = handOver.metrics, cycle = handOver.cronCycle,
                      services = parts.services](const std::weak_ptr<Core>& core) {
        SmartPointer<Cron> cron;
        try {
            cron = SmartPointer<Cron>(
                new Cron(centre, configuration, ServerFunctions::jobFunctions(core), metrics, cycle, services));
        } catch (const CronException& e) {
            withText(unit, &LoggerUnit::critical, ServerMessages::NO_CRON, e.getCodeText());
        } catch (const Exception&) {
            withText(unit, &LoggerUnit::critical, ServerMessages::NO_CRON, "UNKNOWN");
        } catch (const std::exception&) {
            withText(unit, &LoggerUnit::critical, ServerMessages::NO_CRON, "UNKNOWN");
        }
        return cron;
    };
    parts.clientInfo = handOver.clientInfo;
    parts.tlsCredentials = handOver.tlsCredentials;
    parts.metrics = handOver.metrics;
    return parts;
}

void Startup::stage2() {
    debug(1, "Running stage 2 of Server startup...");
    ServerFunctions::initialize(*core_);
    debug(2, "Initialized functions.");
    std::string keptBecause;
    if (!reloader_.configureStart(keptBecause)) {
        const SmartPointer<LoggerUnit> unit = core_->serverUnit();
        if (!unit.isNull()) unit->fatal(ServerMessages::NOT_CONFIGURED);
        ULMARO_THROW(CoreException, CoreException::CO_CONFIG, "");
    }
    debug(2, "Configured.");
    SmartPointer<LoggerBase> base = core_->loggerBase();
    if (!base.isNull()) {
        base->loadMessages();
        debug(2, "Loaded messages.");
        base->configure();
    }
    // Told once the log files are those of the configuration.
    if (!keptBecause.empty()) ReloadReport::kept(core_->metrics(), core_->serverUnit().get(), keptBecause);
    createDirectories();
    checkPort();
    debug(1, "Stage 2 of Server startup is completed. Configuration is read.");
}

void Startup::checkPort() {
    // server-port "0": the TLS port alone.
    if (configuredPort(*core_) == 0 && configuredTlsPort(*core_) == 0) {
        withText(core_->serverUnit(), &LoggerUnit::fatal, ServerMessages::NO_PORT,
                 ConfigKeys::kProtocolNetworkServerPort);
        ULMARO_THROW(CoreException, CoreException::CO_READ_CONFIG,
                     std::string("No usable network port in \"") + ConfigKeys::kProtocolNetworkServerPort + "\".");
    }
}

void Startup::createDirectories() {
    SmartPointer<ConfReader> reader = core_->configuration();
    if (reader.isNull()) return;
    const SmartPointer<LoggerUnit> unit = core_->serverUnit();
    std::vector<std::string> names;
    try {
        reader->getSubObjects(ConfigKeys::kUlmaroDirectories, names);
    } catch (const Exception&) {
        withText(unit, &LoggerUnit::error, ServerMessages::LIST_DIRECTORIES, ConfigKeys::kUlmaroDirectories);
    } catch (const std::exception&) {
        withText(unit, &LoggerUnit::error, ServerMessages::LIST_DIRECTORIES, ConfigKeys::kUlmaroDirectories);
    }
    int32_t failures = 0;
    for (const std::string& name : names) {
        const std::string key = std::string(ConfigKeys::kUlmaroDirectories) + "." + name;
        std::string path;
        reader->getDirName(key, path);
        FileUtils::appendSeparator(path);
        FileUtils::normalisePath(path);
        FileUtils::stripTrailingSeparators(path);
        // A file of that name is no directory: the server would refuse every upload into it.
        if (FileUtils::makeDirectories(path) && SafePath::isDirectory(path)) continue;
        if (!FileUtils::makeDirectory(path) || !SafePath::isDirectory(path)) {
            ParamStream params;
            params.appendString(key).appendString(path);
            if (!unit.isNull()) unit->fatal(ServerMessages::DIRECTORY_NOT_CREATED, params);
            ++failures;
        }
    }
    if (failures > 0) {
        ParamStream params;
        params.appendInt(failures);
        if (!unit.isNull()) unit->fatal(ServerMessages::DIRECTORIES_NOT_CREATED, params);
        ULMARO_THROW(CoreException, CoreException::CO_ERRORS, longToString(failures) + " directories");
    }
    if (settings_.firstCore) {
        // Working files of uploads a crash cut short never become data files.
        std::string incoming;
        std::string licenseStatus;
        reader->getDirName(ConfigKeys::kUlmaroDirectoriesIncoming, incoming);
        reader->getDirName(ConfigKeys::ulmaroDirectories("licensestatus"), licenseStatus);
        core_->reception()->removeStaleWorkingFiles(incoming, licenseStatus);
    }
}

void Startup::stage3() {
    debug(1, "Running stage 3 of Server startup...");
    const ProtocolLog log = core_->protocolLog();
    int error = 0;
    if (!Platform::prepareProcessForNetworking(error)) {
        log.debug(1, "ProtocolHandler: The limit of open descriptors could not be raised: " +
                         Platform::socketErrorDescription(error));
    }
    log.debug(1, "ProtocolHandler: Initialized networking.");
    core_->makeListener(ServerSession::sessionsOf(core_));
    configureCron();
    core_->cron()->start();
    // The first start binds its port before it says it is ready; later
    // listener failures are the watchdog's.
    if (settings_.firstCore) threads_.requireFreePorts();
    threads_.startListener();
    if (settings_.firstCore) threads_.awaitListening();
    core_->clearRestartRequest();
    prepareClientInfo();
    threads_.startWriter();
    debug(1, "Stage 3 of Server startup is completed. Server is up and running.");
}

void Startup::prepareClientInfo() {
    SmartPointer<ConfReader> reader = core_->configuration();
    std::string directory;
    if (reader.isNull() || reader->getDirName(ConfigKeys::kUlmaroDirectoriesConf, directory) != ConfReader::CONF_OK ||
        directory.empty()) {
        // Never a name relative to the working directory.
        withText(core_->serverUnit(), &LoggerUnit::error, ServerMessages::NO_CONF_DIRECTORY,
                 ConfigKeys::kUlmaroDirectoriesConf);
        return;
    }
    FileUtils::appendSeparator(directory);
    const std::string path = directory + kClientInfoFileName;
    if (!FileOps::exists(path)) {
        DurableReplaceOptions options;
        options.permissions = 0640;
        // An existing file (one that came meanwhile) is never replaced.
        options.replace = false;
        options.cannotSync = core_->uploadStore()->cannotSyncTeller();
        // Without a file the table starts empty, and the writer makes one later.
        durableReplace(path, "{}", options).ignoreError();
    }
    core_->clientInfo().parseClientInfoJson(path);
}

void Startup::configureCron() {
    const SmartPointer<Cron>& cron = core_->cron();
    // Nothing after this point can work without a cron (its making said why).
    if (cron.isNull()) ULMARO_THROW(CoreException, CoreException::CO_CONFIG, "No cron.");
    core_->configureJobs();
}

void Startup::announceStart(uint16_t port, uint16_t tlsPort) {
    std::string incoming;
    const SmartPointer<ConfReader> reader = core_->configuration();
    if (!reader.isNull()) reader->getDirName(ConfigKeys::kUlmaroDirectoriesIncoming, incoming);
    const std::string metrics = core_->metricsEndpoint().listening();
    const auto portText = [](uint16_t served) { return served == 0 ? std::string("off") : std::to_string(served); };
    ParamStream params;
    // The program's version, as --version and the log header say it.
    params.appendString(ProductVersion::text())
        .appendString(portText(port))
        .appendString(portText(tlsPort))
        .appendString(SystemInfo::getInstallDir())
        .appendString(Reloader::confDirectory())
        .appendString(incoming)
        .appendString(metrics.empty() ? "off" : metrics);
    const SmartPointer<LoggerUnit> unit = core_->serverUnit();
    if (!unit.isNull()) unit->notice(ServerMessages::STARTED, params);
}

void Startup::releaseInstanceLock() {
    if (!instanceLock_.isNull()) instanceLock_->relax();
    instanceLock_.release();
}

}  // namespace Ulmaro
