#include "network/ProtocolHandler.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "common/DateTime.h"
#include "common/FileException.h"
#include "common/FileFactory.h"
#include "common/FileUtils.h"
#include "common/InventoryOps.h"
#include "common/JobException.h"
#include "common/LocalTimeZone.h"
#include "common/ProtocolException.h"
#include "common/Resources.h"
#include "common/Sleep.h"
#include "common/StopRequest.h"
#include "common/StringUtils.h"
#include "common/SystemInfo.h"
#include "cron/Cron.h"
#include "cron/JobSpec.h"
#include "logger/ConfReader.h"
#include "logger/LoggerUnit.h"
#include "network/ConnectionRegistry.h"
#include "network/Protocol.h"
#include "network/ProtocolLog.h"
#include "network/SocketHandle.h"
#include "network/SocketOps.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/LocalTime.h"
#include "platform/Network.h"

namespace Ulmaro {

using ProtocolLog::debug;

namespace {

constexpr char kUnknownVersion[] = "UNKNOWN";
constexpr char kConfDirectoryKey[] = "Ulmaro.directories.conf";
constexpr size_t kLongestZoneName = 24;
constexpr uint32_t kStopWaitStepMilliseconds = 10;

// The process-wide state of the class beside the registry's slots. Lives for
// the whole process: threads of a core that is gone may still look at it.
struct SharedState {
    std::atomic<bool> instance{false};
    std::atomic<bool> statusCheckDisabled{false};
    ConnectionRegistry connections;

    std::mutex mutex;  // guards the members below
    SmartPointer<SocketHandle> listener;
    std::shared_ptr<const HandlerMap> handlers;
    ProtocolHandler::ReconfigureHook reconfigure;
    ProtocolHandler::RestartHook restart;
};

SharedState& state() {
    static SharedState* shared = new SharedState();
    return *shared;
}

ParamStream number(int32_t value) {
    ParamStream params;
    params.appendInt(value);
    return params;
}

// An Integer of the configuration, or the fallback when the key or the
// reader is missing.
int32_t configuredInteger(const char* key, int32_t fallback) {
    const SmartPointer<ConfReader> reader = ProtocolHandler::findConfReader();
    int32_t value = fallback;
    if (reader.isNull() || reader->getInteger(key, value) != ConfReader::CONF_OK) return fallback;
    return value;
}

// Accept failures after which the listening socket is of no further use.
bool isListenerBroken(int32_t code) {
    return code == Platform::SocketError::kNotSocket || code == Platform::SocketError::kInvalid ||
           code == Platform::SocketError::kOperationNotSupported;
}

// Shortages that clear as connections end.
bool isShortage(int32_t code) {
    return code == Platform::SocketError::kTooManyFiles || code == Platform::SocketError::kNoBuffers;
}

// Creates, prepares, binds and registers the listening socket; an empty
// handle (after the report) when it cannot.
SmartPointer<SocketHandle> openListener(uint16_t port) {
    std::unique_ptr<SocketHandle> socket(new (std::nothrow) SocketHandle());
    if (!socket) {
        debug(1, "listenForConnections: OUT OF MEMORY");
        return SmartPointer<SocketHandle>();
    }
    socket->setName("Listener");
    socket->setPort(port);
    debug(5, "listenForConnections: Socket created");
    int fd = Platform::kNoSocket;
    const int32_t openResult = Platform::currentNetwork().openStreamSocket(fd);
    if (openResult != 0) {
        ProtocolLog::error(8, number(openResult + 100000));
        debug(1, "listenForConnections: Unable to create socket");
        return SmartPointer<SocketHandle>();
    }
    socket->setSocket(fd);
    const int32_t options = SocketOps::setListenerOptions(*socket);
    if (options != 0) {
        ProtocolLog::error(8, number(options));
        debug(1, "listenForConnections: Unable to prepare for listen");
        return SmartPointer<SocketHandle>();
    }
    debug(5, "listenForConnections: Prepared to listen for connections");
    const int32_t attempts =
        configuredInteger("protocol.network.connection.max-retries", ProtocolHandler::kDefaultBindAttempts);
    int32_t failed = 0;
    while (failed < attempts) {
        debug(5, "listenForConnections: Trying to bind the socket");
        const int32_t code = Platform::currentNetwork().bind(fd, Platform::Ipv4Address{0, port});
        if (code == 0) break;
        ++failed;
        debug(1, "listenForConnections: Failed to bind the socket after the " + std::to_string(failed) +
                     " attempts. WSA error: " + std::to_string(code));
        sleepMilliseconds(ProtocolHandler::kBindPauseMilliseconds);
        if (isStopRequested()) return SmartPointer<SocketHandle>();
    }
    // Without an attempt Linux would listen on a port of its own choosing.
    if (attempts <= 0 || failed == attempts) {
        ParamStream params;
        params.appendString(socket->getHost()).appendInt(attempts);
        ProtocolLog::error(19, params);
        return SmartPointer<SocketHandle>();
    }
    const int32_t listenResult = Platform::currentNetwork().listen(fd);
    if (listenResult != 0) {
        ProtocolLog::error(43, number(listenResult));
        return SmartPointer<SocketHandle>();
    }
    uint16_t bound = 0;
    if (Platform::currentNetwork().localPort(fd, bound) == 0) socket->setPort(bound);
    SmartPointer<SocketHandle> handle = ProtocolHandler::registerListener(socket.release());
    debug(5, "listenForConnections: Initialization phase finished");
    return handle;
}

// Hands an accepted connection to a thread of its own; a connection that
// gets none is closed.
void serveConnection(int fd, const Platform::Ipv4Address& peer, uint32_t idleSeconds) {
    std::unique_ptr<SocketHandle> client(new SocketHandle());
    client->setSocket(fd);
    const std::string name = client->getName();
    client->setName("Client" + name.substr(name.size() - 4));
    client->setAddress(peer);
    client->setHost(Platform::dottedAddress(peer.address));
    Platform::currentNetwork().setNoDelay(fd);
    SocketOps::setIdleTimeout(*client, idleSeconds);
    if (ProtocolLog::wants(3)) {
        debug(3, "listenForConnections: Accepted connection from host " + quoted(client->getHost()));
    }
    auto* cell = new SocketHandle*(client.get());
    try {
        const SmartPointer<ThreadInstance> thread(new ThreadInstance(&ProtocolHandler::handleConnection, cell));
        state().connections.addThread(thread);
        thread->execute();
    } catch (JobException& e) {
        delete cell;
        ProtocolLog::error(54, ProtocolLog::text(e.getCodeText()));
        debug(1, e.getFullText());
        return;
    } catch (std::bad_alloc&) {
        delete cell;
        ProtocolLog::error(53);
        return;
    }
    client.release();
    debug(5, "listenForConnections: Started a connection handler thread");
}

// Waits for the next connection, looking at the stop flag between waits.
// False when the thread was asked to stop; code gets a failure of the wait.
bool awaitConnection(int fd, int32_t& code) {
    for (;;) {
        bool ready = false;
        {
            // A forced end shuts the socket down, which ends the wait at once.
            const Platform::ThreadWakeUp wakeUp = SocketOps::wakeUpFor(fd);
            code = Platform::currentNetwork().waitReadable(fd, ProtocolHandler::kAcceptPollMilliseconds, ready);
        }
        if (isStopRequested()) return false;
        if (code != 0 || ready) return true;
    }
}

void acceptConnections(const SocketHandle& listener) {
    int32_t idleSeconds = configuredInteger("protocol.network.connection.idle-timeout",
                                            ProtocolHandler::kDefaultIdleTimeoutSeconds);
    if (idleSeconds < 0) idleSeconds = ProtocolHandler::kDefaultIdleTimeoutSeconds;
    const int fd = listener.getSocket();
    for (;;) {
        debug(4, "listenForConnections: Preparing to listen for connections");
        debug(4, "listenForConnections: Listening for connections (blocking thread until a connection is made)");
        int32_t code = 0;
        if (!awaitConnection(fd, code)) return;
        int client = Platform::kNoSocket;
        Platform::Ipv4Address peer;
        if (code == 0) {
            // The connection may be gone again before it is taken, and the accept then blocks.
            const Platform::ThreadWakeUp wakeUp = SocketOps::wakeUpFor(fd);
            code = Platform::currentNetwork().accept(fd, client, peer);
        }
        if (code != 0) {
            if (isStopRequested()) return;
            const std::string text = std::to_string(code);
            debug(1, "listenForConnections: Invalid socket, error code: " + text);
            if (isListenerBroken(code)) {
                ProtocolLog::fatal(1, ProtocolLog::text(text));
                return;
            }
            // One connection failed, or descriptors or memory ran short: both pass.
            ProtocolLog::error(1, ProtocolLog::text(text));
            sleepMilliseconds(isShortage(code) ? ProtocolHandler::kShortageRetryMilliseconds
                                               : ProtocolHandler::kAcceptRetryMilliseconds);
            continue;
        }
        serveConnection(client, peer, static_cast<uint32_t>(idleSeconds));
        state().connections.sweepThreads();
    }
}

// Reports the end of a conversation by what ended it.
void reportConversationEnd(const std::string& prefix, const SocketHandle& socket, const ProtocolException& e) {
    const std::string host = socket.getHost();
    switch (e.getCode()) {
        case ProtocolException::PR_SOCKET_CLOSED: debug(3, prefix + "Host " + quoted(host) + " closed the connection."); return;
        // The core is gone: there is no one left to tell.
        case ProtocolException::PR_MISSING_LOGGER: return;
        case ProtocolException::PR_TYPE: {
            ParamStream params;
            params.appendString(e.getExtraText()).appendString(host);
            ProtocolLog::warning(3, params);
            break;
        }
        case ProtocolException::PR_INVALID_JOB_NO: break;
        default: ProtocolLog::error(2, ProtocolLog::text(host)); break;
    }
    if (ProtocolLog::wants(1)) debug(1, prefix + e.getFullText());
}

std::string peerText(const char* peer) { return quoted(peer != nullptr ? peer : ""); }

// Acknowledges, then sends the text made after the acknowledgement.
void answerWithText(Protocol* protocol, const char* reply, const char* peer, std::string (*makeText)(),
                    const char* what) {
    ProtocolHandler::acknowledge(protocol, reply, peer, false);
    const std::string text = makeText();
    if (ProtocolLog::wants(3)) debug(3, std::string(what) + " to host " + peerText(peer));
    protocol->sendString(text);
}

// A Bool of the configuration; false when it is missing.
bool configuredSwitch(const char* key) {
    bool value = false;
    return ProtocolHandler::getConfReaderHandle()->getBool(key, value) == ConfReader::CONF_OK && value;
}

// The jobs by next run, earliest first, equal times in the order given. The
// times are read once: the cron's thread may move them while this sorts.
Cron::JobList byNextRun(const Cron::JobList& jobs) {
    std::vector<std::pair<int32_t, SmartPointer<JobSpec>>> timed;
    timed.reserve(jobs.size());
    for (const SmartPointer<JobSpec>& job : jobs) timed.emplace_back(job->getNextRunSeconds(), job);
    std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Cron::JobList sorted;
    sorted.reserve(timed.size());
    for (auto& entry : timed) sorted.push_back(std::move(entry.second));
    return sorted;
}

// The active jobs as the listing numbers them and a start by number counts them.
Cron::JobList activeJobsOf(Cron& cron) { return byNextRun(cron.listCronTab(true, false, false)); }

// A section header: two hyphens, the title, hyphens up to 52 characters.
std::string sectionHeader(const std::string& title) {
    std::string header = "--" + title;
    header.resize(52, '-');
    return header + "\n";
}

std::string scheduleLine(const JobSpec& job) {
    return job.getNextRun().toLocalString(false, true) + " " + job.getPeriod().toString() + " " +
           job.getDescription() + "\n";
}

std::string nameLine(const JobSpec& job) { return "   -" + job.getName() + " (" + job.getDescription() + ")\n"; }

}  // namespace

// The slots live for the whole process: threads left over from a core that
// is gone may still look at them while the process ends.
HandleSlot& ProtocolHandler::loggerSlot() {
    static HandleSlot* slot = new HandleSlot("the protocol logger");
    return *slot;
}

HandleSlot& ProtocolHandler::cronSlot() {
    static HandleSlot* slot = new HandleSlot("the cron");
    return *slot;
}

HandleSlot& ProtocolHandler::confReaderSlot() {
    static HandleSlot* slot = new HandleSlot("the configuration reader");
    return *slot;
}

void ProtocolHandler::setLogger(const SmartPointer<LoggerUnit>& logger) { loggerSlot().store(logger); }

bool ProtocolHandler::hasLogger() { return loggerSlot().isValid(); }

LoggerUnit* ProtocolHandler::getLogger() { return static_cast<LoggerUnit*>(loggerSlot().waitBox()->object()); }

SmartPointer<LoggerUnit> ProtocolHandler::getLoggerHandle() { return loggerSlot().wait<LoggerUnit>(); }

SmartPointer<LoggerUnit> ProtocolHandler::findLogger() { return loggerSlot().peek<LoggerUnit>(); }

void ProtocolHandler::setConfReader(const SmartPointer<ConfReader>& reader) { confReaderSlot().store(reader); }

ConfReader* ProtocolHandler::getConfReader() {
    return static_cast<ConfReader*>(confReaderSlot().waitBox()->object());
}

SmartPointer<ConfReader> ProtocolHandler::getConfReaderHandle() { return confReaderSlot().wait<ConfReader>(); }

SmartPointer<ConfReader> ProtocolHandler::findConfReader() { return confReaderSlot().peek<ConfReader>(); }

void ProtocolHandler::setCron(const SmartPointer<Cron>& cron) { cronSlot().store(cron); }

Cron* ProtocolHandler::getCron() { return static_cast<Cron*>(cronSlot().waitBox()->object()); }

SmartPointer<Cron> ProtocolHandler::getCronHandle() { return cronSlot().wait<Cron>(); }

SmartPointer<Cron> ProtocolHandler::findCron() { return cronSlot().peek<Cron>(); }

void ProtocolHandler::releaseCron() { cronSlot().release(); }

void ProtocolHandler::releaseConfReader() { confReaderSlot().release(); }

void ProtocolHandler::releaseLogger() { loggerSlot().release(); }

HandleSlot& ProtocolHandler::handlerLoggerSlot() {
    static HandleSlot* slot = new HandleSlot("the handler logger");
    return *slot;
}

ProtocolHandler::ProtocolHandler(const SmartPointer<Cron>& cron, const SmartPointer<ConfReader>& reader,
                                 const SmartPointer<LoggerUnit>& logger)
    : ProtocolHandler(&cron, reader, logger) {}

ProtocolHandler::ProtocolHandler(const SmartPointer<ConfReader>& reader, const SmartPointer<LoggerUnit>& logger)
    : ProtocolHandler(nullptr, reader, logger) {}

ProtocolHandler::ProtocolHandler(const SmartPointer<Cron>* cron, const SmartPointer<ConfReader>& reader,
                                 const SmartPointer<LoggerUnit>& logger) {
    // Both checks before the flag, so a failure leaves nothing behind.
    if (state().instance.load()) ULMARO_THROW(ProtocolException, ProtocolException::PR_MULTIPLE, "");
    if (!hasLogger()) ULMARO_THROW(ProtocolException, ProtocolException::PR_MISSING_LOGGER, "");
    bool expected = false;
    if (!state().instance.compare_exchange_strong(expected, true)) {
        ULMARO_THROW(ProtocolException, ProtocolException::PR_MULTIPLE, "");
    }
    try {
        if (cron != nullptr) setCron(*cron);
        setConfReader(reader);
        handlerLoggerSlot().store(logger);
        checkListenerStatus();
    } catch (...) {
        state().instance.store(false);
        throw;
    }
    debug(1, "ProtocolHandler: Created protocol handler.");
}

ProtocolHandler::~ProtocolHandler() {
    state().instance.store(false);
    try {
        debug(4, "ProtocolHandler: Destroyed instance.");
    } catch (...) {
        // A destructor has no one to tell.
    }
}

bool ProtocolHandler::initNetworking() {
    int error = 0;
    if (!Platform::prepareProcessForNetworking(error)) {
        debug(1, "ProtocolHandler: The limit of open descriptors could not be raised (errno " + std::to_string(error) +
                     ")");
    }
    debug(1, "ProtocolHandler: Initialized networking.");
    return true;
}

void ProtocolHandler::terminateNetworking() {
    stopConnections(kTerminateWaitMilliseconds);
    if (!hasLogger()) return;
    debug(1, "ProtocolHandler: Terminated networking.");
    reset();
}

void ProtocolHandler::reset() {
    SmartPointer<SocketHandle> listener;
    {
        std::lock_guard<std::mutex> hold(state().mutex);
        state().reconfigure = nullptr;
        state().restart = nullptr;
        listener = std::move(state().listener);
        state().listener = SmartPointer<SocketHandle>();
    }
    releaseCron();
    releaseConfReader();
    handlerLoggerSlot().release();
    listener.release();
    debug(1, "ProtocolHandler: Reset.");
    releaseLogger();
}

SmartPointer<SocketHandle> ProtocolHandler::registerListener(SocketHandle* socket) {
    const SmartPointer<SocketHandle> handle(socket);
    SmartPointer<SocketHandle> previous;
    {
        std::lock_guard<std::mutex> hold(state().mutex);
        previous = state().listener;
        state().listener = handle;
    }
    // The previous socket closes outside the lock.
    previous.release();
    debug(1, "ProtocolHandler: Registered listener socket " + quoted(socket->getName()) + ".");
    return handle;
}

void ProtocolHandler::closeListener() {
    SmartPointer<SocketHandle> listener;
    {
        std::lock_guard<std::mutex> hold(state().mutex);
        listener = state().listener;
        state().listener = SmartPointer<SocketHandle>();
    }
    if (listener.isNull()) return;
    debug(1, "ProtocolHandler: Closing listener socket " + quoted(listener->getName()) + ".");
    // The socket closes when its last holder, perhaps the listener thread, lets go.
    listener.release();
}

uint16_t ProtocolHandler::getListenerPort() {
    std::lock_guard<std::mutex> hold(state().mutex);
    return state().listener.isNull() ? 0 : state().listener->getPort();
}

void ProtocolHandler::checkListenerStatus() {
    try {
        const SmartPointer<ConfReader> reader = findConfReader();
        bool disabled = false;
        if (!reader.isNull() &&
            reader->getBool("protocol.network.connection.disable-status-check", disabled) == ConfReader::CONF_OK) {
            state().statusCheckDisabled.store(disabled);
        }
        if (state().statusCheckDisabled.load()) {
            debug(1, "ProtocolHandler::checkListenerStatus: Network listener status check will be disabled.");
        } else {
            debug(1, "ProtocolHandler::checkListenerStatus: Network listener status check is enabled. (default)");
        }
    } catch (Exception& e) {
        debug(1, "ProtocolHandler::checkListenerStatus: Failed to get value from path: Network listener status "
                 "check is enabled. (" + e.getFullText() + ")");
    }
}

bool ProtocolHandler::isStatusCheckDisabled() { return state().statusCheckDisabled.load(); }

void ProtocolHandler::checkListener() {
    InventoryOps::HostFacts facts;
    InventoryOps::getHostFacts(facts);
    std::string host = facts.hostName;
    uint32_t address = 0;
    // The listener binds every address: a host without a name entry is still reached.
    if (host.empty() || Platform::currentNetwork().resolveHost(host, address) != 0) host = "127.0.0.1";
    uint16_t port = 0;
    int32_t code = getConfReaderHandle()->getNetworkPort("protocol.network.server-port", port);
    SocketHandle socket;
    socket.setHost(host);
    socket.setPort(port);
    if (code == ConfReader::CONF_OK) code = SocketOps::connect(socket);
    if (code != 0) {
        const std::string text = "Unable to open connection to listener thread. Error code " + std::to_string(code);
        debug(1, text);
        ULMARO_THROW(ProtocolException, ProtocolException::PR_SEND, text);
    }
    Protocol protocol(&socket);
    protocol.sendType("STATUS_CHECK_");
}

void ProtocolHandler::setHandlerMap(HandlerMap handlers) {
    auto snapshot = std::make_shared<const HandlerMap>(std::move(handlers));
    std::lock_guard<std::mutex> hold(state().mutex);
    state().handlers = std::move(snapshot);
}

std::shared_ptr<const HandlerMap> ProtocolHandler::getHandlerMap() {
    std::lock_guard<std::mutex> hold(state().mutex);
    return state().handlers;
}

int32_t ProtocolHandler::listenForConnections(void* portCell) {
    try {
        uint16_t port = 0;
        {
            const std::unique_ptr<uint16_t> cell(static_cast<uint16_t*>(portCell));
            port = *cell;
        }
        debug(2, "listenForConnections: Initialization phase started.");
        debug(3, "   Using port number: " + std::to_string(port));
        // The thread's own handle: the socket stays open while it is polled,
        // whatever another thread does with the registered one.
        const SmartPointer<SocketHandle> listener = openListener(port);
        if (!listener.isNull()) acceptConnections(*listener);
    } catch (ProtocolException& e) {
        // Released under a running listener: its core is gone.
        if (e.getCode() == ProtocolException::PR_MISSING_LOGGER) return -1;
        try {
            ProtocolLog::error(81);
            ProtocolLog::error(82, ProtocolLog::text("Listen, Except=unknown"));
        } catch (...) {
            // The core went away while reporting.
        }
    } catch (std::bad_alloc&) {
        try {
            ProtocolLog::error(53);
            ProtocolLog::error(82, ProtocolLog::text("Listen, Except=std::bad_alloc"));
        } catch (...) {
            // The core went away while reporting.
        }
    } catch (...) {
        try {
            ProtocolLog::error(81);
            ProtocolLog::error(82, ProtocolLog::text("Listen, Except=unknown"));
        } catch (...) {
            // The core went away while reporting.
        }
    }
    return -1;
}

int32_t ProtocolHandler::handleConnection(void* socketCell) {
    const uint32_t n = state().connections.nextConnectionNumber();
    std::unique_ptr<SocketHandle> socket;
    {
        const std::unique_ptr<SocketHandle*> cell(static_cast<SocketHandle**>(socketCell));
        socket.reset(*cell);
    }
    try {
        const std::string prefix = "handleConnection#" + std::to_string(n) + ": ";
        // The peer's name goes into its host text, and so into what is
        // recorded for the client, only at this debug level.
        if (LoggerUnit::getDebugLevel() >= 4) socket->resolvePeerName();
        if (ProtocolLog::wants(3)) debug(3, prefix + "Handling connection from host " + quoted(socket->getHost()));
        Protocol protocol(socket.get());
        // Registered while the conversation runs; removed before the socket closes.
        struct Registration {
            explicit Registration(const SocketHandle* s) : socket(s) { state().connections.addConnection(s); }
            ~Registration() { state().connections.removeConnection(socket); }
            Registration(const Registration&) = delete;
            Registration& operator=(const Registration&) = delete;
            const SocketHandle* socket;
        } registration(socket.get());
        if (ProtocolLog::wants(5)) debug(5, prefix + "Running protocol");
        try {
            protocol.run(getHandlerMap(), socket.get());
        } catch (ProtocolException& e) {
            reportConversationEnd(prefix, *socket, e);
        } catch (...) {
            ProtocolLog::error(2, ProtocolLog::text(socket->getHost()));
            debug(1, prefix + "Unknown error");
        }
    } catch (...) {
        // The reports need the core's logging handle; once it is released
        // the thread ends quietly.
    }
    return 0;
}

SmartPointer<ThreadInstance> ProtocolHandler::startListener(uint16_t port) {
    auto* cell = new uint16_t(port);
    SmartPointer<ThreadInstance> thread;
    try {
        thread = SmartPointer<ThreadInstance>(new ThreadInstance(&ProtocolHandler::listenForConnections, cell));
        thread->execute();
    } catch (...) {
        // Not started: the cell is still ours.
        delete cell;
        throw;
    }
    return thread;
}

void ProtocolHandler::addConnectionThread(const SmartPointer<ThreadInstance>& thread) {
    state().connections.addThread(thread);
}

ConnectionRegistry& ProtocolHandler::connectionThreads() { return state().connections; }

uint32_t ProtocolHandler::connectionCounter() { return state().connections.lastConnectionNumber(); }

size_t ProtocolHandler::stopConnections(uint32_t timeoutMilliseconds) {
    Platform::Clock& clock = Platform::currentClock();
    const int64_t deadline = clock.monotonicMilliseconds() + timeoutMilliseconds;
    for (;;) {
        // Again at every step: a connection accepted meanwhile ends as well.
        state().connections.shutDownConnections();
        const size_t left = state().connections.connectionCount();
        if (left == 0) return 0;
        if (clock.monotonicMilliseconds() >= deadline) {
            debug(1, "ProtocolHandler::stopConnections: " + std::to_string(left) + " connection(s) still open.");
            return left;
        }
        sleepMilliseconds(kStopWaitStepMilliseconds);
    }
}

void ProtocolHandler::setReconfigureHook(ReconfigureHook hook) {
    std::lock_guard<std::mutex> hold(state().mutex);
    state().reconfigure = std::move(hook);
}

void ProtocolHandler::setRestartHook(RestartHook hook) {
    std::lock_guard<std::mutex> hold(state().mutex);
    state().restart = std::move(hook);
}

bool ProtocolHandler::acknowledge(Protocol* protocol, const char* reply, const char* peer, bool throwOn) {
    try {
        protocol->sendType(reply);
        return true;
    } catch (ProtocolException& e) {
        e.addTrace(__FILE__, __LINE__);
        ParamStream params;
        params.appendString(reply).appendString(peer != nullptr ? peer : "");
        ProtocolLog::error(44, params);
        if (ProtocolLog::wants(1)) debug(1, e.getFullText());
        if (throwOn) throw;
        return false;
    }
}

bool ProtocolHandler::handlePing(Protocol* protocol, const char*, const char* peer) {
    acknowledge(protocol, "PING_ACK_____", peer, false);
    if (ProtocolLog::wants(3)) debug(3, "Was pinged by host " + peerText(peer));
    return false;
}

bool ProtocolHandler::handleVersionRequest(Protocol* protocol, const char*, const char* peer) {
    acknowledge(protocol, "CMD_VRGET_ACK", peer, false);
    const std::string version = getInstallVersion();
    if (ProtocolLog::wants(3)) debug(3, "Sending version (" + version + ") to host " + peerText(peer));
    protocol->sendString("Ulmaro Resources, version " + version + "\non a " + SystemInfo::getArch() + "-" +
                         SystemInfo::getOs() + " computer.");
    return false;
}

bool ProtocolHandler::handleDateRequest(Protocol* protocol, const char*, const char* peer) {
    answerWithText(protocol, "CMD_DAGET_ACK", peer, &ProtocolHandler::getDateText, "Sending my date");
    return false;
}

bool ProtocolHandler::handleCronTabRequest(Protocol* protocol, const char*, const char* peer) {
    answerWithText(protocol, "CMD_CRGET_ACK", peer, &ProtocolHandler::getCronTab, "Sending cron tab");
    return false;
}

bool ProtocolHandler::handleStartJobRequest(Protocol* protocol, const char*, const char* peer) {
    uint32_t index = 0;
    try {
        // Counted from 0; a negative number is read as a large one, out of range.
        index = static_cast<uint32_t>(protocol->receiveScalar());
    } catch (ProtocolException& e) {
        e.addTrace(__FILE__, __LINE__);
        ProtocolLog::error(7, ProtocolLog::text(peer != nullptr ? peer : ""));
        if (ProtocolLog::wants(1)) debug(1, e.getFullText());
        throw;
    }
    bool started = false;
    try {
        started = runJobByNumber(index);
    } catch (ProtocolException& e) {
        e.addTrace(__FILE__, __LINE__);
        throw;
    }
    if (started) {
        acknowledge(protocol, "CMD_ST_NR_ACK", peer, true);
        return false;
    }
    acknowledge(protocol, "CMD_ST_NR_NAC", peer, false);
    ULMARO_THROW(ProtocolException, ProtocolException::PR_INVALID_JOB_NO, "");
}

bool ProtocolHandler::handleReconfigureRequest(Protocol* protocol, const char*, const char* peer) {
    acknowledge(protocol, "CMD_HUP_D_ACK", peer, false);
    debug(1, "Reconfiguring ...");
    ReconfigureHook hook;
    {
        std::lock_guard<std::mutex> hold(state().mutex);
        hook = state().reconfigure;
    }
    // Logging (1), and the job definitions and jobs (2).
    if (hook) {
        hook(1 | 2);
    } else {
        debug(1, "ProtocolHandler: No server to reconfigure.");
    }
    return false;
}

bool ProtocolHandler::handleRestartRequest(Protocol* protocol, const char*, const char* peer) {
    // A failed acknowledgement ends the conversation before anything restarts.
    acknowledge(protocol, "CMD_RST_D_ACK", peer, true);
    if (ProtocolLog::wants(1)) debug(1, "Received restart request from host " + peerText(peer));
    ProtocolLog::notice(21);
    RestartHook hook;
    {
        std::lock_guard<std::mutex> hold(state().mutex);
        hook = state().restart;
    }
    if (hook) {
        hook();
    } else {
        debug(1, "ProtocolHandler: No server to restart.");
    }
    return false;
}

std::string ProtocolHandler::getCronTab() {
    const bool showInactive = configuredSwitch("protocol.crontab.show-inactive");
    const bool showRemoved = configuredSwitch("protocol.crontab.show-removed");
    // One handle for the whole listing: the cron stays while it is read.
    const SmartPointer<Cron> cron = getCronHandle();
    std::string text;
    const Cron::JobList active = activeJobsOf(*cron);
    if (!active.empty()) {
        text += sectionHeader("Active jobs");
        for (size_t i = 0; i < active.size(); ++i) text += std::to_string(i) + ": " + scheduleLine(*active[i]);
        text += "\n";
    }
    if (showInactive) {
        const Cron::JobList inactive = byNextRun(cron->listCronTab(false, true, false));
        if (!inactive.empty()) {
            text += sectionHeader("Inactive jobs");
            for (const SmartPointer<JobSpec>& job : inactive) text += "   " + scheduleLine(*job);
            text += "\n";
        }
    }
    const Cron::JobList special = byNextRun(cron->listCronTab(false, false, true));
    if (!special.empty()) {
        text += sectionHeader("Special jobs");
        for (const SmartPointer<JobSpec>& job : special) text += nameLine(*job);
        text += "\n";
    }
    if (showRemoved) {
        const Cron::JobList removed = cron->getRemovedJobs();
        if (!removed.empty()) {
            text += sectionHeader("Jobs not starting again");
            for (const SmartPointer<JobSpec>& job : removed) text += nameLine(*job);
            text += "\n";
        }
    }
    if (text.empty()) text = sectionHeader("No jobs");
    return text;
}

bool ProtocolHandler::runJobByNumber(uint32_t index) {
    const SmartPointer<Cron> cron = getCronHandle();
    const Cron::JobList active = activeJobsOf(*cron);
    if (index >= active.size()) {
        if (ProtocolLog::wants(2)) {
            debug(2, "Was requested to start job no. " + std::to_string(index) + ", but there are only " +
                         std::to_string(active.size()) + " active jobs.");
        }
        return false;
    }
    // Names are unique: starting by name starts the listed job.
    const std::string name = active[index]->getName();
    if (ProtocolLog::wants(4)) debug(4, "Running job no. " + std::to_string(index) + " (" + name + "), as requested.");
    const int32_t status = cron->runJob(name);
    if (status == 21) return true;
    ProtocolLog::error(12, ProtocolLog::text(name));
    if (ProtocolLog::wants(1)) {
        debug(1, "Cron: Unable to run job " + std::to_string(index) + ". Job status=" + std::to_string(status) + ".");
    }
    ULMARO_THROW(ProtocolException, ProtocolException::PR_CANNOT_RUN, name);
}

std::string ProtocolHandler::getInstallVersion() {
    std::string version;
    if (getResource("InstallVersion", version) == 0) return version;
    std::string directory;
    if (getConfReaderHandle()->getDirName(kConfDirectoryKey, directory) != ConfReader::CONF_OK) {
        ProtocolLog::error(14, ProtocolLog::text(kConfDirectoryKey));
        return kUnknownVersion;
    }
    const std::string path = directory + "version";
    try {
        SmartPointer<FileBase> file = FileFactory::getFile(path);
        file->open(FileBase::ACCESS_READ);
        file->readBlock(version, static_cast<int64_t>(FileUtils::getFileSize(path)));
        file->close();
    } catch (FileException& e) {
        e.addTrace(__FILE__, __LINE__);
        ProtocolLog::error(56, ProtocolLog::text(e.getCodeText()));
        return kUnknownVersion;
    } catch (...) {
        ProtocolLog::error(56, ProtocolLog::text(kUnknownVersion));
        return kUnknownVersion;
    }
    // Blanks, line ends and control characters; as signed bytes, 0x80 to 0xFF too.
    while (!version.empty() && static_cast<int8_t>(version.back()) <= 32) version.pop_back();
    return version;
}

std::string ProtocolHandler::getDateText() {
    const int64_t seconds = Platform::currentClock().realtimeSeconds();
    const DateTime now(static_cast<int32_t>(seconds));
    std::string zone = Platform::localZoneAbbreviation(seconds);
    if (zone.empty() || zone.size() >= kLongestZoneName) zone = "undef";
    const TimeZoneRule rule = localTimeZoneRule();
    const int32_t daylightMinutes = rule.isDaylightSaving(now) ? rule.daylightOffset / 60 : 0;
    std::string tz;
    if (!Platform::getExactEnvironmentVariable("TZ", tz)) tz = "undef";
    return now.toLocalString(false, true) + " (" + zone + ") -- DST=" + std::to_string(daylightMinutes) +
           " TZ=" + tz + " epoch=" + std::to_string(seconds);
}

}  // namespace Ulmaro
