#include "network/Listener.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "common/InventoryOps.h"
#include "common/JobException.h"
#include "common/ProtocolException.h"
#include "common/ReportThrottle.h"
#include "common/ServerMetrics.h"
#include "common/Sleep.h"
#include "common/StopRequest.h"
#include "common/StringUtils.h"
#include "logger/ConfReader.h"
#include "logger/LoggerUnit.h"
#include "network/ConnectionRegistry.h"
#include "network/PeerAccess.h"
#include "network/StatusCheckPasses.h"
#include "network/Protocol.h"
#include "network/ProtocolLog.h"
#include "network/ProtocolRegistry.h"
#include "network/SocketHandle.h"
#include "network/SocketOps.h"
#include "network/StormWatch.h"
#include "platform/Clock.h"
#include "platform/Memory.h"
#include "platform/Network.h"

namespace Ulmaro {

using ProtocolLog::debug;

namespace {

constexpr uint32_t kStopWaitStepMilliseconds = 10;

// The listener's process-wide state. Lives for the whole process: threads of
// a core that is gone may still look at it.
struct ListenerState {
    ConnectionRegistry connections;
    // Connections closed at once: over the limit, for want of descriptors,
    // and from peers outside the allow list.
    ReportThrottle overLimit;
    ReportThrottle outOfDescriptors;
    ReportThrottle notAllowed;
    // The status check's connections, let in past the allow list.
    StatusCheckPasses statusChecks;

    std::mutex mutex;  // guards the members below
    SmartPointer<SocketHandle> listener;
    std::shared_ptr<const HandlerMap> handlers;
};

ListenerState& state() {
    static ListenerState* shared = new ListenerState();
    return *shared;
}

// A failure of the network layer as the coded messages give it.
ParamStream failure(int32_t code) { return ProtocolLog::text(Platform::socketErrorDescription(code)); }

// An Integer of the configuration, or the fallback when the key or the
// reader is missing.
int32_t configuredInteger(const char* key, int32_t fallback) {
    const SmartPointer<ConfReader> reader = ProtocolRegistry::findConfReader();
    int32_t value = fallback;
    if (reader.isNull() || reader->getInteger(key, value) != ConfReader::CONF_OK) return fallback;
    return value;
}

// Accept failures after which the listening socket is of no further use.
bool isListenerBroken(int32_t code) {
    return code == ENOTSOCK || code == EBADF || code == EINVAL || code == EOPNOTSUPP;
}

// Shortages that clear as connections end.
bool isShortage(int32_t code) {
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

// Creates, prepares, binds and registers the listening socket; an empty
// handle (after the report) when it cannot.
SmartPointer<SocketHandle> openListener(const Platform::Ipv4Address& local) {
    const uint16_t port = local.port;
    std::unique_ptr<SocketHandle> socket(new (std::nothrow) SocketHandle());
    if (!socket) {
        debug(1, "listenForConnections: OUT OF MEMORY");
        return SmartPointer<SocketHandle>();
    }
    socket->setName("Listener");
    socket->setPort(port);
    socket->setAddress(local);
    debug(5, "listenForConnections: Socket created");
    int fd = Platform::kNoSocket;
    const int32_t openResult = Platform::currentNetwork().openStreamSocket(fd);
    if (openResult != 0) {
        ProtocolLog::error(8, failure(openResult));
        debug(1, "listenForConnections: Unable to create socket");
        return SmartPointer<SocketHandle>();
    }
    socket->setSocket(fd);
    int32_t options = SocketOps::setListenerOptions(*socket);
    // Accepting never blocks: a connection gone before it is taken leaves no wait behind.
    if (options == 0) options = Platform::currentNetwork().setNonBlocking(fd);
    if (options != 0) {
        ProtocolLog::error(8, failure(options));
        debug(1, "listenForConnections: Unable to prepare for listen");
        return SmartPointer<SocketHandle>();
    }
    debug(5, "listenForConnections: Prepared to listen for connections");
    const int32_t attempts =
        configuredInteger("protocol.network.connection.max-retries", Listener::kDefaultBindAttempts);
    int32_t failed = 0;
    while (failed < attempts) {
        debug(5, "listenForConnections: Trying to bind the socket");
        const int32_t code = Platform::currentNetwork().bind(fd, local);
        if (code == 0) break;
        ++failed;
        debug(1, "listenForConnections: Failed to bind the socket after the " + std::to_string(failed) +
                     " attempts: " + Platform::socketErrorDescription(code));
        sleepMilliseconds(Listener::kBindPauseMilliseconds);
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
        ProtocolLog::error(43, failure(listenResult));
        return SmartPointer<SocketHandle>();
    }
    uint16_t bound = 0;
    if (Platform::currentNetwork().localPort(fd, bound) == 0) {
        socket->setPort(bound);
        socket->setAddress(Platform::Ipv4Address{local.address, bound});
    }
    // A pass announced to a listener before this one is no use to its check.
    state().statusChecks.clear();
    SmartPointer<SocketHandle> handle = Listener::registerListener(socket.release());
    debug(5, "listenForConnections: Initialization phase finished");
    return handle;
}

// What a connection thread is handed: its socket and its place in the registry.
struct ConnectionCell {
    SocketHandle* socket;
    ConnectionRegistry::Place place;
};

// Hands an accepted connection to a thread of its own, entered in the
// registry before the thread starts; a connection that gets none is closed.
void serveConnection(int fd, const Platform::Ipv4Address& peer, uint32_t idleSeconds) {
    ConnectionRegistry& registry = state().connections;
    std::shared_ptr<ConnectionActivity> activity;
    try {
        activity = std::make_shared<ConnectionActivity>(
            Platform::dottedAddress(peer.address) + ":" + std::to_string(peer.port),
            Platform::currentClock().realtimeSeconds());
    } catch (std::bad_alloc&) {
        // Served all the same; only the connections page misses it.
    }
    const ConnectionRegistry::Place place = registry.add(fd, activity);
    std::unique_ptr<SocketHandle> client;
    std::unique_ptr<ConnectionCell> cell;
    // Whatever fails before the thread runs, the connection is closed and its
    // place given back: the listener goes on and the count stays true.
    const auto abandon = [&] {
        cell.reset();
        client.reset();
        registry.finish(place);
    };
    try {
        client.reset(new SocketHandle());
        client->setSocket(fd);
        client->setActivity(std::move(activity));
        client->setCloser([&registry, place] { return registry.closeSocket(place); });
        const std::string name = client->getName();
        client->setName("Client" + name.substr(name.size() - 4));
        client->setAddress(peer);
        client->setHost(Platform::dottedAddress(peer.address));
        Platform::currentNetwork().setNoDelay(fd);
        SocketOps::setIdleTimeout(*client, idleSeconds);
        if (ProtocolLog::wants(3)) {
            debug(3, "listenForConnections: Accepted connection from host " + quoted(client->getHost()));
        }
        cell.reset(new ConnectionCell{client.get(), place});
        const SmartPointer<ThreadInstance> thread(new ThreadInstance(&Listener::handleConnection, cell.get()));
        thread->setStackSize(Listener::kConnectionStackBytes);
        registry.attachThread(place, thread);
        thread->execute();
    } catch (JobException& e) {
        abandon();
        ProtocolLog::error(54, ProtocolLog::text(e.getCodeText()));
        debug(1, e.getFullText());
        return;
    } catch (std::bad_alloc&) {
        abandon();
        ProtocolLog::error(53);
        return;
    }
    // The thread owns both now.
    cell.release();
    client.release();
    debug(5, "listenForConnections: Started a connection handler thread");
}

// Lets go of ended connection threads and, once a storm of connections has
// passed, of the memory they used.
void tidyUp(StormWatch& storm) {
    ConnectionRegistry& registry = state().connections;
    registry.collectEnded();
    if (storm.passed(registry.connectionCount(), Platform::currentClock().monotonicMilliseconds())) {
        Platform::returnFreeMemory();
        debug(3, "listenForConnections: A storm of connections has passed; free memory returned to the system");
    }
}

// Waits for the next connection, looking at the stop flag between waits and
// tidying up meanwhile. False when the thread was asked to stop; code gets a
// failure of the wait.
bool awaitConnection(int fd, StormWatch& storm, int32_t& code) {
    for (;;) {
        bool ready = false;
        {
            // A forced end shuts the socket down, which ends the wait at once.
            const Platform::ThreadWakeUp wakeUp = SocketOps::wakeUpFor(fd);
            code = Platform::currentNetwork().waitReadable(fd, Listener::kAcceptPollMilliseconds, ready);
        }
        if (isStopRequested()) return false;
        if (code != 0 || ready) return true;
        tidyUp(storm);
    }
}

// "protocol.network.max-connections", within the descriptors the process may
// open less those kept for files and logs.
size_t connectionLimit() {
    int32_t configured = configuredInteger("protocol.network.max-connections", Listener::kDefaultMaxConnections);
    if (configured <= 0) configured = Listener::kDefaultMaxConnections;
    const uint64_t descriptors = Platform::descriptorLimit();
    const uint64_t room = descriptors > Listener::kDescriptorReserve * 2 ? descriptors - Listener::kDescriptorReserve
                                                                       : descriptors / 2;
    const size_t limit = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(configured), room));
    if (ProtocolLog::wants(1)) {
        debug(1, "listenForConnections: At most " + std::to_string(limit) + " connections at once" +
                     (limit < static_cast<size_t>(configured)
                          ? " (" + std::to_string(descriptors) + " descriptors allowed)"
                          : std::string()));
    }
    return std::max<size_t>(limit, 1);
}

// Counts a connection closed at once and reports it through the throttle:
// coded WARNING number with the first parameter, then the counts.
void reportClosedAtOnce(ReportThrottle& throttle, ServerMetrics::ConnectionRefusal reason, int32_t number,
                        const ParamStream& first) {
    ServerMetrics::connectionsRefused(reason).add();
    uint64_t since = 0;
    uint64_t total = 0;
    if (!throttle.count(since, total)) return;
    ParamStream params = first;
    params.appendInt(static_cast<int32_t>(std::min<uint64_t>(since, INT32_MAX)))
        .appendInt(static_cast<int32_t>(std::min<uint64_t>(total, INT32_MAX)));
    ProtocolLog::warning(number, params);
}

// Out of descriptors: the spare makes room to take the waiting connection and
// close it, so that the queue drains and the listener is never deaf. The
// spare is taken back afterwards. True when a connection was taken.
bool drainWithSpare(int fd, int& spare, int32_t cause) {
    Platform::Network& network = Platform::currentNetwork();
    if (spare != Platform::kNoSocket) {
        network.close(spare);
        spare = Platform::kNoSocket;
    }
    int client = Platform::kNoSocket;
    Platform::Ipv4Address peer;
    const int32_t code = network.accept(fd, client, peer);
    if (code == 0) network.close(client);
    if (network.reserveDescriptor(spare) != 0) spare = Platform::kNoSocket;
    if (code != 0) return false;
    ServerMetrics::connectionsAccepted().add();
    reportClosedAtOnce(state().outOfDescriptors, ServerMetrics::ConnectionRefusal::NoDescriptors, 93,
                       ProtocolLog::text(Platform::socketErrorDescription(cause)));
    return true;
}

// Whether an accepted peer may stay: it is in the allow list, or it is the
// server's own status check, which announced its source address and port.
// Any other process of this host is a peer like every other.
bool isAllowed(const Platform::Ipv4Address& peer) {
    // The pass is used up first, so that none is left for a later peer.
    return state().statusChecks.take(peer) || PeerAccess::mayConnect(peer.address);
}

// Takes one waiting connection: served, or closed at once when the peer is
// not allowed or over the limit. 0, or the error of the accept.
int32_t takeConnection(int fd, int& spare, size_t limit, uint32_t idleSeconds) {
    Platform::Network& network = Platform::currentNetwork();
    int client = Platform::kNoSocket;
    Platform::Ipv4Address peer;
    int32_t code = 0;
    {
        const Platform::ThreadWakeUp wakeUp = SocketOps::wakeUpFor(fd);
        code = network.accept(fd, client, peer);
    }
    if (code == EMFILE || code == ENFILE) return drainWithSpare(fd, spare, code) ? 0 : code;
    if (code != 0) return code;
    ServerMetrics::connectionsAccepted().add();
    // Closed before anything is spent on it: no thread, no byte read.
    if (!isAllowed(peer)) {
        // Counted before the peer can see the close.
        reportClosedAtOnce(state().notAllowed, ServerMetrics::ConnectionRefusal::NotAllowed, 96,
                           ProtocolLog::text(Platform::dottedAddress(peer.address)));
        network.close(client);
        return 0;
    }
    if (state().connections.connectionCount() >= limit) {
        ParamStream params;
        params.appendInt(static_cast<int32_t>(std::min<size_t>(limit, INT32_MAX)));
        // Counted before the peer can see the close.
        reportClosedAtOnce(state().overLimit, ServerMetrics::ConnectionRefusal::OverLimit, 92, params);
        network.close(client);
        return 0;
    }
    serveConnection(client, peer, idleSeconds);
    return 0;
}

// The spare descriptor, closed when the listener ends.
class SpareDescriptor {
public:
    SpareDescriptor() {
        if (Platform::currentNetwork().reserveDescriptor(fd) != 0) {
            fd = Platform::kNoSocket;
            debug(1, "listenForConnections: No spare descriptor could be kept");
        }
    }
    ~SpareDescriptor() {
        if (fd != Platform::kNoSocket) Platform::currentNetwork().close(fd);
    }
    SpareDescriptor(const SpareDescriptor&) = delete;
    SpareDescriptor& operator=(const SpareDescriptor&) = delete;

    int fd = Platform::kNoSocket;
};

// "protocol.network.connection.idle-timeout" as the configuration holds it now.
uint32_t idleTimeoutSeconds() {
    const int32_t seconds =
        configuredInteger("protocol.network.connection.idle-timeout", Listener::kDefaultIdleTimeoutSeconds);
    return static_cast<uint32_t>(seconds < 0 ? Listener::kDefaultIdleTimeoutSeconds : seconds);
}

void acceptConnections(const SocketHandle& listener) {
    const size_t limit = connectionLimit();
    SpareDescriptor spare;
    StormWatch storm;
    const int fd = listener.getSocket();
    for (;;) {
        if (ProtocolLog::wants(4)) {
            debug(4, "listenForConnections: Preparing to listen for connections");
            debug(4, "listenForConnections: Listening for connections (blocking thread until a connection is made)");
        }
        int32_t code = 0;
        if (!awaitConnection(fd, storm, code)) return;
        // Read at each wake-up: a reload applies it to the connections that come after.
        const uint32_t idleSeconds = idleTimeoutSeconds();
        // Every connection waiting is taken before the next wait, a bounded
        // number at a time so that a stop is seen in a storm too.
        for (int32_t taken = 0; code == 0 && taken < Listener::kAcceptBatch; ++taken) {
            code = takeConnection(fd, spare.fd, limit, idleSeconds);
        }
        tidyUp(storm);
        // Nothing more is waiting.
        if (code == 0 || code == EAGAIN || code == EWOULDBLOCK) continue;
        if (isStopRequested()) return;
        const std::string text = Platform::socketErrorDescription(code);
        debug(1, "listenForConnections: Invalid socket: " + text);
        if (isListenerBroken(code)) {
            ProtocolLog::fatal(1, ProtocolLog::text(text));
            return;
        }
        // One connection failed, or descriptors or memory ran short (and the
        // spare could not help): both pass.
        ProtocolLog::error(1, ProtocolLog::text(text));
        sleepMilliseconds(isShortage(code) ? Listener::kShortageRetryMilliseconds : Listener::kAcceptRetryMilliseconds);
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
    // The coded line says what happened; where in the code is for debugging.
    if (ProtocolLog::wants(3)) debug(3, prefix + e.getFullText());
}

}  // namespace

SmartPointer<SocketHandle> Listener::registerListener(SocketHandle* socket) {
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

void Listener::closeListener() {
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

SmartPointer<SocketHandle> Listener::takeListenerSocket() {
    std::lock_guard<std::mutex> hold(state().mutex);
    SmartPointer<SocketHandle> listener = std::move(state().listener);
    state().listener = SmartPointer<SocketHandle>();
    return listener;
}

uint16_t Listener::getListenerPort() {
    std::lock_guard<std::mutex> hold(state().mutex);
    return state().listener.isNull() ? 0 : state().listener->getPort();
}

uint32_t Listener::getListenerAddress() {
    std::lock_guard<std::mutex> hold(state().mutex);
    return state().listener.isNull() ? 0 : state().listener->getAddress().address;
}

void Listener::checkListener() {
    uint32_t address = getListenerAddress();
    if (address == 0) {
        InventoryOps::HostFacts facts;
        InventoryOps::getHostFacts(facts);
        // The listener binds every address: a host without a name entry is still reached.
        if (facts.hostName.empty() || Platform::currentNetwork().resolveHost(facts.hostName, address) != 0) {
            address = 0x7F000001u;
        }
    }
    // The port the listener serves, which a reconfiguration that could not
    // move it keeps apart from the configured one.
    uint16_t port = getListenerPort();
    std::string failure;
    if (port == 0 && ProtocolRegistry::getConfReaderHandle()->getNetworkPort("protocol.network.server-port", port) !=
                         ConfReader::CONF_OK) {
        failure = "no port is configured";
    }
    SocketHandle socket;
    socket.setHost(Platform::dottedAddress(address));
    socket.setPort(port);
    // From the address it reaches, on a port the listener is told of before
    // the connection comes: it lets that one connection in, and no other.
    if (failure.empty()) {
        StatusCheckPasses& passes = state().statusChecks;
        Platform::Ipv4Address source;
        const auto announce = [&](const Platform::Ipv4Address& bound) {
            source = bound;
            passes.add(bound);
        };
        // The connect's result says which step failed, the thread's last error why.
        if (SocketOps::connect(socket, address, announce) != SocketOps::CONNECTED) {
            failure = SocketOps::getErrorText();
            if (source.port != 0) passes.take(source);
        }
    }
    if (!failure.empty()) {
        const std::string text = "Unable to open connection to listener thread: " + failure;
        debug(1, text);
        ULMARO_THROW(ProtocolException, ProtocolException::PR_SEND, text);
    }
    Protocol protocol(&socket);
    protocol.sendType("STATUS_CHECK_");
}

void Listener::setHandlerMap(HandlerMap handlers) {
    auto snapshot = std::make_shared<const HandlerMap>(std::move(handlers));
    std::lock_guard<std::mutex> hold(state().mutex);
    state().handlers = std::move(snapshot);
}

std::shared_ptr<const HandlerMap> Listener::getHandlerMap() {
    std::lock_guard<std::mutex> hold(state().mutex);
    return state().handlers;
}

int32_t Listener::listenForConnections(void* localCell) {
    try {
        Platform::Ipv4Address local;
        {
            const std::unique_ptr<Platform::Ipv4Address> cell(static_cast<Platform::Ipv4Address*>(localCell));
            local = *cell;
        }
        debug(2, "listenForConnections: Initialization phase started.");
        debug(3, "   Using port number: " + std::to_string(local.port));
        if (local.address != 0) debug(3, "   Using address: " + Platform::dottedAddress(local.address));
        // The thread's own handle: the socket stays open while it is polled,
        // whatever another thread does with the registered one.
        const SmartPointer<SocketHandle> listener = openListener(local);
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

int32_t Listener::handleConnection(void* socketCell) {
    ConnectionRegistry& registry = state().connections;
    const uint32_t n = registry.nextConnectionNumber();
    std::unique_ptr<SocketHandle> socket;
    ConnectionRegistry::Place place;
    {
        const std::unique_ptr<ConnectionCell> cell(static_cast<ConnectionCell*>(socketCell));
        socket.reset(cell->socket);
        place = cell->place;
    }
    try {
        const std::string prefix = "handleConnection#" + std::to_string(n) + ": ";
        // The peer's name goes into its host text, and so into what is
        // recorded for the client, only at this debug level.
        if (LoggerUnit::getDebugLevel() >= 4) socket->resolvePeerName();
        if (ProtocolLog::wants(3)) debug(3, prefix + "Handling connection from host " + quoted(socket->getHost()));
        Protocol protocol(socket.get());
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
    try {
        socket.reset();
    } catch (...) {
        // Only a log text can fail in there.
    }
    registry.finish(place);
    return 0;
}

SmartPointer<ThreadInstance> Listener::startListener(uint16_t port) {
    return startListener(Platform::Ipv4Address{0, port});
}

SmartPointer<ThreadInstance> Listener::startListener(const Platform::Ipv4Address& local) {
    auto* cell = new Platform::Ipv4Address(local);
    SmartPointer<ThreadInstance> thread;
    try {
        thread = SmartPointer<ThreadInstance>(new ThreadInstance(&Listener::listenForConnections, cell));
        thread->execute();
    } catch (...) {
        // Not started: the cell is still ours.
        delete cell;
        throw;
    }
    return thread;
}

void Listener::addConnectionThread(const SmartPointer<ThreadInstance>& thread) {
    state().connections.addThread(thread);
}

ConnectionRegistry& Listener::connectionThreads() { return state().connections; }

uint32_t Listener::connectionCounter() { return state().connections.lastConnectionNumber(); }

size_t Listener::stopConnections(uint32_t timeoutMilliseconds) {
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

}  // namespace Ulmaro
