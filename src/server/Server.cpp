#include "server/Server.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "common/CoreException.h"
#include "common/InventoryOps.h"
#include "common/ServerMetrics.h"
#include "common/FileException.h"
#include "common/FileOps.h"
#include "common/FileUtils.h"
#include "common/JobException.h"
#include "common/ProcessInstance.h"
#include "common/ProductVersion.h"
#include "common/ProtocolException.h"
#include "common/Resources.h"
#include "common/Sleep.h"
#include "common/StopRequest.h"
#include "common/StringUtils.h"
#include "common/SystemInfo.h"
#include "common/TimeSpan.h"
#include "common/CronException.h"
#include "cron/Cron.h"
#include "cron/CronProcessValues.h"
#include "cron/JobRandom.h"
#include "logger/ConfReader.h"
#include "logger/LogMessengerDirect.h"
#include "logger/LoggerBase.h"
#include "logger/LoggerCentre.h"
#include "logger/LoggerUnit.h"
#include "logger/ParamStream.h"
#include "network/ConnectionRegistry.h"
#include "network/NetworkSettings.h"
#include "network/PeerAccess.h"
#include "network/ProtocolHandler.h"
#include "network/ProtocolRegistry.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/Network.h"
#include "server/CheckedConfiguration.h"
#include "server/ClientInfoStore.h"
#include "server/ConfigCheck.h"
#include "server/ConfigDiff.h"
#include "server/ConfigurationBuilder.h"
#include "server/CoreSupervisor.h"
#include "server/ReloadReport.h"
#include "server/DataReception.h"
#include "server/ClientListing.h"
#include "server/ConnectionListing.h"
#include "server/MetricsEndpoint.h"
#include "server/PortAdvice.h"
#include "server/SafePath.h"
#include "server/ServerFunctions.h"
#include "server/ServerProtocolHandler.h"

namespace Ulmaro {

std::atomic<bool> Server::restartRequested{false};
std::atomic<bool> Server::listenerRestartRequested{false};
std::atomic<bool> Server::reloadRequested{false};

namespace {

const char* const kLineEnd = "\r\n";

// The process-wide objects a core builds. Copies are taken under the mutex
// and used outside it, so a holder keeps its object alive while it works.
struct CoreHandles {
    SmartPointer<LoggerCentre> centre;
    SmartPointer<ConfReader> reader;
    SmartPointer<LoggerBase> base;
    SmartPointer<LoggerUnit> unit;
    SmartPointer<LoggerUnit> execInfo;
    SmartPointer<Cron> cron;
    // What the reader was last built from, job definitions included.
    std::shared_ptr<const CheckedConfiguration> configuration;
};

std::mutex& handlesMutex() {
    static std::mutex mutex;  // guards handles()
    return mutex;
}

CoreHandles& handles() {
    static CoreHandles* shared = new CoreHandles();  // outlives every thread left over
    return *shared;
}

CoreHandles snapshot() {
    std::lock_guard<std::mutex> hold(handlesMutex());
    return handles();
}

// Serialises configure: two builders never run at once.
std::mutex& configureMutex() {
    static std::mutex mutex;  // guards nothing but the run of configure
    return mutex;
}

void coded(int32_t severity, int32_t number, const ParamStream* params = nullptr) {
    SmartPointer<LoggerUnit> unit = snapshot().unit;
    if (unit.isNull()) return;
    switch (severity) {
        case 0:
            params ? unit->notice(number, *params) : unit->notice(number);
            break;
        case 1:
            params ? unit->warning(number, *params) : unit->warning(number);
            break;
        case 2:
            params ? unit->error(number, *params) : unit->error(number);
            break;
        case 3:
            params ? unit->critical(number, *params) : unit->critical(number);
            break;
        default:
            params ? unit->fatal(number, *params) : unit->fatal(number);
            break;
    }
}

enum Severity { NOTICE, WARNING, ERROR, CRITICAL, FATAL };

void codedText(Severity severity, int32_t number, const std::string& text) {
    ParamStream params;
    params.appendString(text);
    coded(severity, number, &params);
}

// The access lists are read again at every configuration.
void reloadNetworkSettings(const ConfReader& reader) {
    // Whether lists were ever put in force in this process.
    static std::atomic<bool> applied{false};
    std::string error;
    if (!NetworkSettings::check(reader, error)) {
        // Before the first lists the configuration check of the start reports it, with its line.
        if (applied.load()) codedText(ERROR, Server::MSG_NETWORK_SETTING_KEPT, error);
        return;
    }
    PeerAccess::reload(reader, error);
    applied.store(true);
}

bool isRunning(const SmartPointer<ThreadInstance>& thread) {
    if (thread.isNull()) return false;
    try {
        return thread->getStatus() == JobInstance::STATUS_RUNNING;
    } catch (...) {
        return false;
    }
}

}  // namespace

Server::Server() : Server(ServerSettings()) {}

Server::Server(ServerSettings settings) : settings_(std::move(settings)) {}

void Server::debug(int32_t level, const std::string& text) {
    if (level > LoggerUnit::getDebugLevel()) return;
    SmartPointer<LoggerUnit> unit = snapshot().unit;
    if (!unit.isNull()) unit->debug(level, text);
}

SmartPointer<ConfReader> Server::confReaderForTesting() { return snapshot().reader; }

SmartPointer<Cron> Server::cronForTesting() { return snapshot().cron; }

void Server::startUp() {
    startStage1();
    startStage2();
    startStage3();
    applyMetrics();
    census_.start();
    started_ = true;
    announceStart();
}

void Server::startStage1() {
    JobRandom::seed(static_cast<uint32_t>(Platform::currentClock().realtimeMilliseconds() / 1000));

    instanceLock_ = SmartPointer<Monopoly>(new Monopoly(kInstanceLockName));
    if (!instanceLock_->enforce()) {
        // Not ours: the destructor must not give it back.
        instanceLock_.release();
        ULMARO_THROW(CoreException, CoreException::CO_INSTANCE, "");
    }

    buildLoggingChain();

    SystemInfo::initialise();
    if (!FileOps::exists(SystemInfo::getInstallDir())) {
        ULMARO_THROW(CoreException, CoreException::CO_INSTALLDIR, SystemInfo::getInstallDir());
    }
    // Only the first core of the process clears an old "shutdown"; one written
    // while this process runs must stop it, also in a rebuild loop.
    if (settings_.firstCore && setResource("signal", "") != 0) {
        ULMARO_THROW(CoreException, CoreException::CO_CLEAR_SIGNAL, "");
    }

    {
        std::lock_guard<std::mutex> hold(handlesMutex());
        CoreHandles& shared = handles();
        shared.unit = SmartPointer<LoggerUnit>(new LoggerUnit(shared.centre, kModuleId));
        shared.execInfo = SmartPointer<LoggerUnit>(new LoggerUnit(shared.centre, kExecInfoModuleId));
    }
    debug(1, "Created logger for the ExecInfo module.");
    debug(1, std::string("Stage 1 of Server startup is completed. Logger is online.") + kLineEnd);
}

void Server::buildLoggingChain() {
    SmartPointer<LogMessengerDirect> messenger(settings_.makeMessenger ? settings_.makeMessenger()
                                                                       : new LogMessengerDirect());
    SmartPointer<LoggerCentre> centre(new LoggerCentre(kLoggerSourceId, SmartPointer<LogMessenger>(messenger)));
    SmartPointer<ConfReader> reader(new ConfReader(centre));
    SmartPointer<LoggerBase> base(new LoggerBase(centre, reader));
    messenger->setLoggerBase(base);
    std::lock_guard<std::mutex> hold(handlesMutex());
    CoreHandles& shared = handles();
    shared.centre = centre;
    shared.reader = reader;
    shared.base = base;
}

void Server::startStage2() {
    debug(1, "Running stage 2 of Server startup...");
    ServerFunctions::initialize();
    debug(2, "Initialized functions.");
    // The first core's start stops on a configuration with errors.
    std::vector<ConfigCheck::Finding> refusal;
    if (!configure(0, settings_.firstCore ? &refusal : nullptr)) {
        if (!refusal.empty()) refuseConfiguration(refusal);
        coded(FATAL, MSG_NOT_CONFIGURED);
        ULMARO_THROW(CoreException, CoreException::CO_CONFIG, "");
    }
    ReloadReport::started();
    debug(2, "Configured.");
    SmartPointer<LoggerBase> base = snapshot().base;
    if (!base.isNull()) {
        base->loadMessages();
        debug(2, "Loaded messages.");
        base->configure();
    }
    createDirectories();
    checkPort();
    debug(1, std::string("Stage 2 of Server startup is completed. Configuration is read.") + kLineEnd);
}

void Server::refuseConfiguration(const std::vector<ConfigCheck::Finding>& findings) {
    // Before the catalogue is loaded: the findings travel as plain text.
    for (const ConfigCheck::Finding& finding : findings) debug(1, "Server: " + finding.toString());
    std::string text = ConfigCheck::text(findings);
    text.pop_back();
    ULMARO_THROW(CoreException, CoreException::CO_CONFIG_ERRORS, text);
}

uint16_t Server::configuredPort() {
    SmartPointer<ConfReader> reader = snapshot().reader;
    uint16_t port = 0;
    if (reader.isNull() || reader->getNetworkPort(kPortKey, port) != ConfReader::CONF_OK) return 0;
    return port;
}

void Server::checkPort() {
    if (configuredPort() == 0) {
        codedText(FATAL, MSG_NO_PORT, kPortKey);
        ULMARO_THROW(CoreException, CoreException::CO_READ_CONFIG,
                     std::string("No usable network port in \"") + kPortKey + "\".");
    }
}

std::string Server::confDirectoryOf() {
    std::string directory = SystemInfo::getConfigurationDir();
    FileUtils::normalisePath(directory);
    return directory;
}

bool Server::configure(int32_t flags, std::vector<ConfigCheck::Finding>* refusal) {
    std::lock_guard<std::mutex> one(configureMutex());
    debug(2, "Server: (Re)configuring...");
    SystemInfo::initialise();
    const std::string installDirectory = SystemInfo::getInstallDir();
    if (!FileOps::exists(installDirectory)) {
        ULMARO_THROW(CoreException, CoreException::CO_INSTALLDIR, installDirectory);
    }
    const std::string confDirectory = confDirectoryOf();
    if (!runConfigurationBuilder(installDirectory, confDirectory)) return false;
    // Read once: the bytes checked are the bytes applied, whatever happens
    // to the files meanwhile.
    const std::shared_ptr<const CheckedConfiguration> checked =
        CheckedConfiguration::read(ConfigCheck::serverConfPath(), false);
    if (refusal != nullptr && !checked->findings().empty()) {
        // A file with errors is not read at all: the running configuration stays whole.
        *refusal = checked->findings();
        return false;
    }
    SmartPointer<ConfReader> reader = snapshot().reader;
    if (!checked->readable()) {
        // The reader keeps what it holds.
        codedText(ERROR, MSG_CONFIGURATION, checked->findings().front().text);
        debug(1, "Server: " + checked->findings().front().toString());
    } else if (!reader.isNull()) {
        reader->buildTreeFromText(checked->path(), checked->text());
        std::lock_guard<std::mutex> hold(handlesMutex());
        handles().configuration = checked;
    }
    debug(2, "Server: Configuration read. Updating...");
    if (!reader.isNull()) reloadNetworkSettings(*reader);
    const CoreHandles shared = snapshot();
    if ((flags & 1) != 0 && !shared.base.isNull()) shared.base->configure();
    if ((flags & 2) != 0 && !shared.cron.isNull()) {
        configureJobDefinitions(*shared.cron);
        shared.cron->configureJobs();
    }
    if (flags != 0) applyMetrics();
    debug(3, "Server: Finished (re)configuring.");
    return true;
}

void Server::configureJobDefinitions(Cron& cron) {
    const std::shared_ptr<const CheckedConfiguration> checked = snapshot().configuration;
    // The text that was checked, not the file as it is now.
    if (checked && checked->jobs().read) {
        cron.parseJobDefinitions(checked->jobs().text, checked->jobs().path);
    } else {
        cron.configureJobDefinitions();
    }
}

bool Server::runConfigurationBuilder(const std::string& installDirectory, const std::string& confDirectory) {
    // The service manager's watchdog is kept alive however long the builder takes.
    return ConfigurationBuilder(snapshot().unit, [] { CoreSupervisor::keepAlive(); }).run(installDirectory, confDirectory);
}

void Server::createDirectories() {
    SmartPointer<ConfReader> reader = snapshot().reader;
    if (reader.isNull()) return;
    std::vector<std::string> names;
    try {
        reader->getSubObjects(kDirectoriesKey, names);
    } catch (...) {
        codedText(ERROR, MSG_LIST_DIRECTORIES, kDirectoriesKey);
    }
    int32_t failures = 0;
    for (const std::string& name : names) {
        const std::string key = std::string(kDirectoriesKey) + "." + name;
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
            coded(FATAL, MSG_DIRECTORY, &params);
            ++failures;
        }
    }
    if (failures > 0) {
        ParamStream params;
        params.appendInt(failures);
        coded(FATAL, MSG_DIRECTORIES, &params);
        ULMARO_THROW(CoreException, CoreException::CO_ERRORS, longToString(failures) + " directories");
    }
    if (settings_.firstCore) {
        // Working files of uploads a crash cut short never become data files.
        std::string incoming;
        std::string licenseStatus;
        reader->getDirName(kIncomingDirectoryKey, incoming);
        reader->getDirName(kLicenseStatusDirectoryKey, licenseStatus);
        DataReception::removeStaleWorkingFiles(incoming, licenseStatus);
    }
}

void Server::startStage3() {
    debug(1, "Running stage 3 of Server startup...");
    const CoreHandles shared = snapshot();
    ProtocolHandler::setLogger(SmartPointer<LoggerUnit>(new LoggerUnit(shared.centre, kProtocolModuleId)));
    ProtocolHandler::initNetworking();
    // Done on the supervisor's thread, where the listener is moved.
    ProtocolHandler::setReconfigureHook([](int32_t) {
        Server::requestReload();
        return true;
    });
    ProtocolHandler::setRestartHook([] { Server::requestRestart(); });
    createCron();
    snapshot().cron->start();
    // The first start binds its port before it says it is ready; later
    // listener failures are the watchdog's.
    if (settings_.firstCore) requireFreePort(configuredPort());
    startListener();
    if (settings_.firstCore) awaitListening();
    restartRequested.store(false);
    prepareClientInfo();
    startWriter();
    debug(1, std::string("Stage 3 of Server startup is completed. Server is up and running.") + kLineEnd);
}

void Server::prepareClientInfo() {
    SmartPointer<ConfReader> reader = snapshot().reader;
    std::string directory;
    if (reader.isNull() || reader->getDirName(kConfDirectoryKey, directory) != ConfReader::CONF_OK ||
        directory.empty()) {
        // Never a name relative to the working directory.
        codedText(ERROR, MSG_NO_CONF_DIRECTORY, kConfDirectoryKey);
        return;
    }
    FileUtils::appendSeparator(directory);
    const std::string path = directory + kClientInfoFileName;
    if (!FileOps::exists(path)) {
        bool temporaryCreated = false;
        // An existing file (one that came meanwhile) is never replaced.
        Platform::writeFileThroughTemporary(directory, path, "{}", 0640, false, temporaryCreated);
    }
    ClientInfoStore::process().parseClientInfoJson(path);
}

void Server::createCron() {
    const CoreHandles shared = snapshot();
    // The executor and the built-ins are the cron's before it reads its jobs.
    ServerFunctions::registerJobFunctions();
    SmartPointer<Cron> cron;
    try {
        cron = SmartPointer<Cron>(new Cron(shared.centre, shared.reader));
    } catch (const CronException& e) {
        codedText(CRITICAL, MSG_NO_CRON, e.getCodeText());
    } catch (...) {
        codedText(CRITICAL, MSG_NO_CRON, "UNKNOWN");
    }
    // Nothing after this point can work without a cron.
    if (cron.isNull()) ULMARO_THROW(CoreException, CoreException::CO_CONFIG, "No cron.");
    {
        std::lock_guard<std::mutex> hold(handlesMutex());
        handles().cron = cron;
    }
    ownsCron_ = true;
    configureJobDefinitions(*cron);
    cron->configureJobs();
}

void Server::startListener() {
    const CoreHandles shared = snapshot();
    {
        // All state of the protocol side is static: the handler object goes
        // at once, and the thread lives on.
        ServerProtocolHandler handler(shared.cron, shared.reader, shared.execInfo);
        // A restart keeps the port served; a reconfiguration moves it (reload).
        if (listenPort_ == 0) {
            handler.start();
            listenPort_ = configuredPort();
        } else {
            handler.startOn(listenPort_);
        }
        listener_ = handler.getListenerThread();
    }
    listenerRestartRequested.store(false);
}

void Server::applyMetrics() {
    SmartPointer<ConfReader> reader = snapshot().reader;
    if (reader.isNull()) return;
    std::string listen;
    const int32_t found = reader->getString(MetricsEndpoint::kListenKey, listen, true);
    if (found == ConfReader::CONF_NOT_FOUND) {
        uint16_t port = 0;
        reader->getNetworkPort(kPortKey, port);
        listen = MetricsEndpoint::defaultListen(port);
    } else if (found != ConfReader::CONF_OK) {
        codedText(ERROR, MSG_NO_METRICS, std::string(MetricsEndpoint::kListenKey) + " is not a String value");
        return;
    }
    const std::string failure = MetricsEndpoint::process().apply(listen);
    if (!failure.empty()) codedText(ERROR, MSG_NO_METRICS, failure);
    applyMetricsPages(*reader);
}

void Server::applyMetricsPages(const ConfReader& reader) {
    std::string text;
    std::vector<std::string> names;
    std::string reason;
    if (reader.getString(MetricsEndpoint::kPagesKey, text, true) == ConfReader::CONF_OK &&
        !MetricsEndpoint::parsePages(text, names, reason)) {
        codedText(ERROR, MSG_NO_METRICS, std::string(MetricsEndpoint::kPagesKey) + ": " + reason);
        names.clear();
    }
    std::map<std::string, MetricsEndpoint::Page> pages;
    for (const std::string& name : names) {
        if (name == "clients") {
            pages["/clients"] = [] {
                return ClientListing::json(ClientListing::fromRecords(ClientInfoStore::process().records()));
            };
        } else if (name == "connections") {
            pages["/connections"] = [] {
                return ConnectionListing::json(ProtocolHandler::connectionThreads().openConnections());
            };
        }
    }
    MetricsEndpoint::process().setPages(std::move(pages));
}

void Server::announceStart() {
    std::string incoming;
    uint16_t port = 0;
    const SmartPointer<ConfReader> reader = snapshot().reader;
    if (!reader.isNull()) {
        reader->getDirName(kIncomingDirectoryKey, incoming);
        reader->getNetworkPort(kPortKey, port);
    }
    const std::string metrics = MetricsEndpoint::process().listening();
    ParamStream params;
    // The program's version, as --version and the log header say it.
    params.appendString(ProductVersion::text())
        .appendInt(port)
        .appendString(SystemInfo::getInstallDir())
        .appendString(confDirectoryOf())
        .appendString(incoming)
        .appendString(metrics.empty() ? "off" : metrics);
    coded(NOTICE, MSG_STARTED, &params);
}

namespace {

// "3 d 04:05:06", or "04:05:06" under a day.
std::string durationText(int64_t seconds) {
    const long long rest = seconds % 86400;
    char clock[32];
    std::snprintf(clock, sizeof clock, "%02lld:%02lld:%02lld", rest / 3600, rest / 60 % 60, rest % 60);
    const int64_t days = seconds / 86400;
    return days > 0 ? std::to_string(days) + " d " + clock : std::string(clock);
}

}  // namespace

void Server::announceStop() {
    std::string reason;
    const std::atomic<bool>* stop = settings_.stopRequested;
    if (stop != nullptr && stop->load()) {
        reason = "the service was asked to stop";
    } else if (InventoryOps::isShutdownSignalled()) {
        reason = "\"signal\" says shutdown";
    } else if (!started_) {
        reason = "the start-up failed";
    } else if (!giveUpReason_.empty()) {
        reason = "rebuild, " + giveUpReason_;
    } else {
        reason = "the supervisor ended";
    }
    ParamStream params;
    params.appendString(reason)
        .appendString(durationText(static_cast<int64_t>(ServerMetrics::uptimeSeconds())))
        .appendUInt64(ServerMetrics::filesStored());
    coded(NOTICE, MSG_STOPPING, &params);
}

int32_t Server::probePort(uint16_t port) {
    Platform::Network& network = Platform::currentNetwork();
    int fd = Platform::kNoSocket;
    int32_t code = network.openStreamSocket(fd);
    if (code != 0) return code;
    // Bound as the listener binds it: on its address, and a port in TIME_WAIT is free.
    code = network.setReuseAddress(fd);
    const uint32_t address = ServerProtocolHandler::listenAddressOf(snapshot().reader);
    if (code == 0) code = network.bind(fd, Platform::Ipv4Address{address, port});
    network.close(fd);
    return code;
}

void Server::requireFreePort(uint16_t port) {
    if (port == 0) return;
    if (const int32_t code = probePort(port); code != 0) {
        ULMARO_THROW(CoreException, CoreException::CO_PORT,
                     PortAdvice::text(port, code, kPortKey, ConfigCheck::serverConfPath()));
    }
}

void Server::awaitListening() {
    while (ProtocolHandler::getListenerPort() == 0) {
        // A stop ends the wait; the supervisor sees it next.
        if (settings_.stopRequested != nullptr && settings_.stopRequested->load()) return;
        if (!isRunning(listener_)) {
            ULMARO_THROW(CoreException, CoreException::CO_PORT,
                         "port " + std::to_string(listenPort_) + ": the listener ended before it listened (see the log)");
        }
        sleepMilliseconds(kListenWaitMs);
    }
}

void Server::startWriter() { writer_ = ServerProtocolHandler::startClientInfoThread(); }

std::vector<std::string> Server::incomingDirectories() {
    const SmartPointer<ConfReader> reader = ProtocolRegistry::findConfReader();
    std::string incoming;
    if (reader.isNull() || reader->getDirName(kIncomingDirectoryKey, incoming) != ConfReader::CONF_OK ||
        incoming.empty()) {
        return {};
    }
    FileUtils::appendSeparator(incoming);
    std::vector<std::string> directories{incoming};
    if (SafePath::isDirectory(incoming + "archiver")) directories.push_back(incoming + "archiver");
    return directories;
}

void Server::requestReload() { reloadRequested.store(true); }

bool Server::takeReloadRequest() { return reloadRequested.exchange(false); }

std::string Server::statusText() {
    return listenPort_ == 0 ? std::string() : "Listening on port " + std::to_string(listenPort_);
}

void Server::reload() {
    const int32_t number = ++reloads_;
    const std::string path = ConfigCheck::serverConfPath();
    const SmartPointer<ConfReader> reader = snapshot().reader;
    // The tree in force until now, for the keys that change.
    const std::shared_ptr<const DOMNode> before = reader.isNull() ? nullptr : reader->getTree();
    std::vector<ConfigCheck::Finding> refusal;
    if (!configure(1 | 2, &refusal)) {
        // Every failure is told, also one just like the last.
        const SmartPointer<LoggerUnit> unit = snapshot().unit;
        ReloadReport::failed(unit.get(), number,
                             refusal.empty() ? "the configuration builder failed (see its CRITICAL message)"
                                             : ReloadReport::refusalText(refusal));
        for (const ConfigCheck::Finding& finding : refusal) debug(1, "Server: " + finding.toString());
        return;
    }
    const std::vector<ConfigDiff::Change> changes =
        ConfigDiff::between(before.get(), reader.isNull() ? nullptr : reader->getTree().get());
    std::string applied = "logging and jobs configured";
    const uint16_t wanted = configuredPort();
    const uint16_t serving = listenPort_;
    bool moved = false;
    if (wanted == 0 || wanted == serving) {
        applied += ", port " + std::to_string(serving);
    } else if (const int32_t code = probePort(wanted); code != 0) {
        ParamStream params;
        params.appendInt(wanted).appendString(Platform::socketErrorDescription(code)).appendInt(serving);
        coded(ERROR, MSG_PORT_KEPT, &params);
        applied += ", port " + std::to_string(serving) + " kept (" + std::to_string(wanted) + " cannot be bound)";
    } else {
        stopListener();
        listenPort_ = wanted;
        startListener();
        applied += ", port " + std::to_string(wanted) + " (was " + std::to_string(serving) + ")";
        moved = true;
    }
    // The address is read only when the listener is built, as it was just now
    // for a new port; otherwise a new one waits for that, and says so.
    const uint32_t address = ServerProtocolHandler::listenAddressOf(snapshot().reader);
    if (!moved && address != ProtocolHandler::getListenerAddress()) {
        codedText(WARNING, MSG_LISTEN_ADDRESS_LATER,
                  address == 0 ? std::string("every address") : Platform::dottedAddress(address));
    }
    applied += DataReception::isIncomingCompressed() ? ", files stored gzip-compressed" : ", files stored as sent";
    const std::string metrics = MetricsEndpoint::process().listening();
    applied += ", metrics " + (metrics.empty() ? std::string("off") : metrics);
    const SmartPointer<LoggerUnit> unit = snapshot().unit;
    ReloadReport::applied(unit.get(), number, path, changes, applied);
}

int32_t Server::monitor() {
    const auto giveUp = [this](const char* reason, const std::string& text) {
        giveUpReason_ = reason;
        coded(NOTICE, MSG_REBUILD);
        debug(1, text);
        return 1;
    };
    if (!isRunning(listener_)) {
        return giveUp("the listener has died", std::string("The listener has died.") + kLineEnd);
    }
    if (!cronRunning()) {
        return giveUp("the main cron loop has died", std::string("The main cron loop has died.") + kLineEnd);
    }
    if (!isRunning(writer_)) {
        return giveUp("the client-info writer has died", std::string("The client-info writer has died.") + kLineEnd);
    }
    if (restartRequested.load()) {
        ServerFunctions::signalStop();
        return giveUp("a client asked for a restart", "Was signaled to restart.");
    }
    if (listenerRestartRequested.load()) {
        debug(1, "Was signaled to restart the listener thread.");
        stopListener();
        startListener();
    }
    return 0;
}

bool Server::cronRunning() {
    SmartPointer<Cron> cron = snapshot().cron;
    if (cron.isNull()) return false;
    try {
        return cron->getThreadStatus() == JobInstance::STATUS_RUNNING;
    } catch (...) {
        return false;
    }
}

int32_t Server::StatusCheck() {
    CronProcessValues::cronAlive.store(0);
    ServerProtocolHandler::listenerAlive.store(false);
    debug(2, "StatusCheck: Performing status check...");
    if (ProtocolHandler::isStatusCheckDisabled()) {
        debug(1, "StatusCheck: The check of the network listener is disabled; it is skipped.");
        ServerProtocolHandler::listenerAlive.store(true);
    } else {
        const uint32_t pauses[] = {kSecondTryPauseMs, kThirdTryPauseMs};
        for (int32_t attempt = 0;; ++attempt) {
            try {
                ProtocolHandler::checkListener();
                break;
            } catch (const ProtocolException&) {
                if (attempt == 2) {
                    codedText(WARNING, MSG_STATUS_CHECK_FAILED, kStatusCheckFailedText);
                    debug(1, kStatusCheckFailedText);
                    break;
                }
                sleepMilliseconds(pauses[attempt]);
            }
        }
    }
    bool cronSeen = false;
    bool listenerSeen = false;
    int32_t count = 0;
    for (int32_t waits = 0; count < 2 && waits < kAliveWaits; ++waits) {
        sleepMilliseconds(kAliveWaitMs);
        if (!cronSeen && isCronAlive()) {
            cronSeen = true;
            ++count;
        }
        if (!listenerSeen && ServerProtocolHandler::listenerAlive.load()) {
            listenerSeen = true;
            ++count;
        }
    }
    if (cronSeen) {
        debug(3, "StatusCheck: The Cron thread is functioning properly.");
    } else {
        debug(1, "StatusCheck: The Cron thread is not functioning properly.");
    }
    if (listenerSeen) {
        debug(3, "StatusCheck: The Network Listener thread is functioning properly.");
    } else {
        debug(1, "StatusCheck: The Network Listener thread is not functioning properly.");
    }
    return count;
}

bool Server::reportServerStatus(int32_t aliveCount) {
    const bool ok = aliveCount == 2;
    debug(2, ok ? "Server status: OK." : "Server status: FAIL.");
    if (!ok) giveUpReason_ = "the status check failed";
    return ok;
}

bool Server::isCronAlive() { return CronProcessValues::cronAlive.load() != 0; }

void Server::requestListenerRestart() { listenerRestartRequested.store(true); }

void Server::requestRestart() { restartRequested.store(true); }

void Server::stopThread(SmartPointer<ThreadInstance>& thread, const char* trying, const char* exitText,
                        const char* ended) {
    if (thread.isNull()) return;
    debug(1, trying);
    thread->requestStop();
    int32_t exitCode = 0;
    thread->getExitCode(exitCode);
    ParamStream params;
    params.appendInt(exitCode).appendInt(thread->getStatus());
    SmartPointer<LoggerUnit> unit = snapshot().unit;
    if (!unit.isNull()) unit->debug(5, exitText, params);
    debug(1, ended);
    thread.release();
}

void Server::stopListener() {
    if (listener_.isNull()) return;
    stopThread(listener_, "Server: Trying to stop the network listener...",
               "Server: Listener thread exited with code %i and status %i.", "Server: Ended network listener.");
    debug(4, "Server: Closing listener socket...");
    ProtocolHandler::closeListener();
    debug(4, "Server: Closed listener socket.");
}

void Server::stopWriter() {
    stopThread(writer_, "Server: Trying to stop the clientinfo writer...",
               "Server: Writer thread exited with code %i and status %i.", "Server: Ended clientinfo writer.");
}

void Server::stopCron() {
    SmartPointer<Cron> cron;
    {
        std::lock_guard<std::mutex> hold(handlesMutex());
        cron = handles().cron;
        handles().cron.release();
    }
    if (cron.isNull()) return;
    debug(1, "Server: Trying to stop cron...");
    cron->stop(restartRequested.load(), true);
    Cron::clearJobStorage();
    ProtocolHandler::releaseCron();
    // Released, never destroyed early: a job thread left over may still hold it.
    cron.release();
    ownsCron_ = false;
}

void Server::performFinalTransmission() {
    std::string value;
    if (getResource("Final_Data_Transmit", value) != 0 || toLowerCopy(value) != "yes") return;
    // A core that never made its cron has no jobs to run and never waits for one.
    if (!ownsCron_ || ProtocolHandler::findCron().isNull()) {
        codedText(WARNING, MSG_NO_FINAL_TRANSMISSION, kFinalJobName);
        return;
    }
    debug(1, "Server: Performing a final transmission of data to the server...");
    ServerFunctions::runJobByName(kFinalJobName);
}

Server::~Server() {
    try {
        ServerMetrics::healthy().set(0);
        announceStop();
        Platform::Clock& clock = Platform::currentClock();
        const int64_t started = clock.monotonicMilliseconds();
        debug(1, "Server: Destroying...");
        performFinalTransmission();
        stopCron();
        const bool listenerStarted = !listener_.isNull();
        stopListener();
        if (listenerStarted) ProtocolHandler::stopConnections(kConnectionStopMs);
        MetricsEndpoint::process().stop();
        census_.stop();
        stopWriter();
        {
            std::lock_guard<std::mutex> hold(handlesMutex());
            handles().reader.release();
        }
        ProtocolHandler::releaseConfReader();
        if (ProtocolHandler::hasLogger()) ProtocolHandler::terminateNetworking();
        const int64_t tookSeconds = (clock.monotonicMilliseconds() - started) / 1000;
        {
            ParamStream params;
            params.appendString(TimeSpan(static_cast<int32_t>(tookSeconds)).toString());
            SmartPointer<LoggerUnit> unit = snapshot().unit;
            if (!unit.isNull()) unit->debug(1, "Server: Shutdown took %s time.", params);
        }
        CoreHandles dying;
        {
            std::lock_guard<std::mutex> hold(handlesMutex());
            std::swap(dying, handles());
        }
        dying.unit.release();
        dying.execInfo.release();
        if (!dying.base.isNull()) dying.base->terminate();
        dying.base.release();
        dying.centre.release();
        if (!instanceLock_.isNull()) instanceLock_->relax();
        instanceLock_.release();
        listener_.release();
        writer_.release();
    } catch (...) {
        // A destructor lets nothing escape.
    }
}

}  // namespace Ulmaro
