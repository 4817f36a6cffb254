#include "network/Listener.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "common/InventoryOps.h"
#include "common/JobException.h"
#include "common/ProtocolException.h"
#include "common/ServerMetrics.h"
#include "common/Sleep.h"
#include "common/StopRequest.h"
#include "common/StringUtils.h"
#include "logger/LoggerUnit.h"
#include "logger/ProtocolMessages.h"
#include "network/Protocol.h"
#include "network/Session.h"
#include "network/SocketHandle.h"
#include "network/SocketOps.h"
#include "network/StormWatch.h"
#include "network/TlsAcceptor.h"
#include "platform/Clock.h"
#include "platform/Memory.h"
#include "platform/Mutex.h"
#include "platform/MutexLock.h"
#include "platform/Network.h"

namespace Ulmaro {

namespace {

constexpr uint32_t kStopWaitStepMilliseconds = 10;

// A failure of the network layer as the coded messages give it.
ParamStream failure(int32_t code) { return ProtocolLog::text(Platform::socketErrorDescription(code)); }

// Accept failures after which the listening socket is of no further use.
bool isListenerBroken(int32_t code) {
    return code == ENOTSOCK || code == EBADF || code == EINVAL || code == EOPNOTSUPP;
}

// Shortages that clear as connections end.
bool isShortage(int32_t code) {
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

// The spare descriptor, closed when the listener ends.
class SpareDescriptor {
public:
    explicit SpareDescriptor(const ProtocolLog& log) {
        if (Platform::currentNetwork().reserveDescriptor(fd) != 0) {
            fd = Platform::kNoSocket;
            log.debug(1, "listenForConnections: No spare descriptor could be kept");
        }
    }
    ~SpareDescriptor() {
        if (fd != Platform::kNoSocket) Platform::currentNetwork().close(fd);
    }
    SpareDescriptor(const SpareDescriptor&) = delete;
    SpareDescriptor& operator=(const SpareDescriptor&) = delete;

    int fd = Platform::kNoSocket;
};

// What a thread of the listener holds of it, while it runs and only then:
// its handle (kept in the registry until collected) or a connection's job
// (kept by the connection threads until taken) would otherwise keep the
// listener, and the listener them.
class Lease {
public:
    explicit Lease(std::shared_ptr<Listener> listener) : listener_(std::move(listener)) {}
    std::shared_ptr<Listener> take() {
        Platform::MutexLock hold(mutex_);
        return std::move(listener_);
    }

private:
    Platform::Mutex mutex_;  // guards listener_
    std::shared_ptr<Listener> listener_ GUARDED_BY(mutex_);
};

}  // namespace

// The accept loop of one listener thread, with what it keeps between
// connections.
class Listener::Acceptor {
public:
    // The settings must not be null.
    Acceptor(Listener& listener, const SocketHandle& socket, std::shared_ptr<const ProtocolSettings> settings,
             Port which)
        : listener_(listener),
          log_(listener.log_),
          tls_(which == Port::Tls),
          fd_(socket.getSocket()),
          settings_(std::move(settings)),
          limit_(connectionLimit(settings_->maxConnections)),
          spare_(log_) {}

    void run() {
        for (;;) {
            if (log_.wants(4)) {
                log_.debug(4, "listenForConnections: Preparing to listen for connections");
                log_.debug(4, "listenForConnections: Listening for connections (blocking thread until a connection "
                              "is made)");
            }
            int32_t code = 0;
            if (!awaitConnection(code)) return;
            // Every connection waiting is taken before the next wait, a bounded
            // number at a time so that a stop is seen in a storm too.
            for (int32_t taken = 0; code == 0 && taken < kAcceptBatch; ++taken) code = takeConnection();
            tidyUp();
            // Nothing more is waiting.
            if (code == 0 || code == EAGAIN || code == EWOULDBLOCK) continue;
            if (isStopRequested()) return;
            const std::string text = Platform::socketErrorDescription(code);
            log_.debug(1, "listenForConnections: Invalid socket: " + text);
            if (isListenerBroken(code)) {
                log_.fatal(ProtocolMessages::ACCEPT_FAILED, ProtocolLog::text(text));
                return;
            }
            // One connection failed, or descriptors or memory ran short (and the
            // spare could not help): both pass.
            log_.error(ProtocolMessages::ACCEPT_FAILED, ProtocolLog::text(text));
            sleepMilliseconds(isShortage(code) ? kShortageRetryMilliseconds : kAcceptRetryMilliseconds);
        }
    }

private:
    // "protocol.network.max-connections", within the descriptors the process
    // may open less those kept for files and logs.
    size_t connectionLimit(int32_t configured) const {
        const uint64_t descriptors = Platform::descriptorLimit();
        const uint64_t room = descriptors > kDescriptorReserve * 2 ? descriptors - kDescriptorReserve : descriptors / 2;
        const size_t limit = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(configured), room));
        if (log_.wants(1)) {
            log_.debug(1, "listenForConnections: At most " + std::to_string(limit) + " connections at once" +
                              (limit < static_cast<size_t>(configured)
                                   ? " (" + std::to_string(descriptors) + " descriptors allowed)"
                                   : std::string()));
        }
        return std::max<size_t>(limit, 1);
    }

    // Lets go of ended connection threads and of those kept idle too long
    // and, once a storm of connections has passed, of the memory they used.
    void tidyUp() {
        ConnectionRegistry& registry = listener_.connections_;
        registry.collectEnded();
        listener_.threads_->retireIdle();
        if (storm_.passed(registry.connectionCount(), Platform::currentClock().monotonicMilliseconds())) {
            Platform::returnFreeMemory();
            log_.debug(3, "listenForConnections: A storm of connections has passed; free memory returned to the system");
        }
    }

    // Waits for the next connection, looking at the stop flag between waits and
    // tidying up meanwhile. False when the thread was asked to stop; code gets a
    // failure of the wait.
    bool awaitConnection(int32_t& code) {
        for (;;) {
            bool ready = false;
            {
                // A forced end shuts the socket down, which ends the wait at once.
                const Platform::ThreadWakeUp wakeUp = SocketOps::wakeUpFor(fd_);
                code = Platform::currentNetwork().waitReadable(fd_, kAcceptPollMilliseconds, ready);
            }
            if (isStopRequested()) return false;
            if (code != 0 || ready) return true;
            tidyUp();
        }
    }

    // Out of descriptors: the spare makes room to take the waiting connection and
    // close it, so that the queue drains and the listener is never deaf. The
    // spare is taken back afterwards. True when a connection was taken.
    bool drainWithSpare(int32_t cause) {
        Platform::Network& network = Platform::currentNetwork();
        if (spare_.fd != Platform::kNoSocket) {
            network.close(spare_.fd);
            spare_.fd = Platform::kNoSocket;
        }
        int client = Platform::kNoSocket;
        Platform::Ipv4Address peer;
        const int32_t code = network.accept(fd_, client, peer);
        if (code == 0) {
            // Counted before the peer can see the close, as every refusal is.
            listener_.metrics_->connectionsAccepted().add();
            listener_.reportClosedAtOnce(listener_.throttles_.outOfDescriptors,
                                         ServerMetrics::ConnectionRefusal::NoDescriptors,
                                         ProtocolMessages::OUT_OF_DESCRIPTORS,
                                         ProtocolLog::text(Platform::socketErrorDescription(cause)));
            network.close(client);
        }
        if (network.reserveDescriptor(spare_.fd) != 0) spare_.fd = Platform::kNoSocket;
        return code == 0;
    }

    // Whether an accepted peer may stay: it is in the allow list in force, or
    // it is the server's own status check, which announced its source
    // address and port (passed). Any other process of this host is a peer
    // like every other.
    bool isAllowed(const Platform::Ipv4Address& peer, bool& passed) const {
        // The pass is used up first, so that none is left for a later peer.
        passed = listener_.statusChecks_.take(peer);
        return passed || settings_->mayConnect(peer.address);
    }

    // Takes one waiting connection: served, or closed at once when the peer is
    // not allowed or over the limit. 0, or the error of the accept.
    int32_t takeConnection() {
        Platform::Network& network = Platform::currentNetwork();
        int client = Platform::kNoSocket;
        Platform::Ipv4Address peer;
        // The listening socket never blocks: only the wait for it needs a
        // wake-up on a forced end, and a stop is seen after the batch.
        const int32_t code = network.accept(fd_, client, peer);
        if (code == EMFILE || code == ENFILE) return drainWithSpare(code) ? 0 : code;
        if (code != 0) return code;
        listener_.metrics_->connectionsAccepted().add();
        // Taken once for each connection: a reload applies to those accepted after it.
        if (std::shared_ptr<const ProtocolSettings> now = listener_.settings_()) settings_ = std::move(now);
        // Closed before anything is spent on it: no thread, no byte read, no handshake.
        bool passed = false;
        if (!isAllowed(peer, passed)) {
            // Counted before the peer can see the close.
            listener_.reportClosedAtOnce(listener_.throttles_.notAllowed,
                                         ServerMetrics::ConnectionRefusal::NotAllowed,
                                         ProtocolMessages::OUTSIDE_ALLOW_LIST,
                                         ProtocolLog::text(Platform::dottedAddress(peer.address)));
            network.close(client);
            return 0;
        }
        if (listener_.connections_.connectionCount() >= limit_) {
            ParamStream params;
            params.appendInt(static_cast<int32_t>(std::min<size_t>(limit_, INT32_MAX)));
            // Counted before the peer can see the close.
            listener_.reportClosedAtOnce(listener_.throttles_.overLimit, ServerMetrics::ConnectionRefusal::OverLimit,
                                         ProtocolMessages::CONNECTIONS_AT_LIMIT, params);
            network.close(client);
            return 0;
        }
        // One address may not take every place: behind it may be one peer
        // holding connections open, and the others would wait outside.
        const int32_t perAddress = settings_->maxConnectionsPerAddress;
        if (!passed && perAddress > 0 &&
            listener_.connections_.connectionCount(peer.address) >= static_cast<size_t>(perAddress)) {
            ParamStream params;
            params.appendString(Platform::dottedAddress(peer.address)).appendInt(perAddress);
            listener_.reportClosedAtOnce(listener_.throttles_.overAddressLimit,
                                         ServerMetrics::ConnectionRefusal::OverAddressLimit,
                                         ProtocolMessages::ADDRESS_AT_LIMIT, params);
            network.close(client);
            return 0;
        }
        // The server's own status check speaks in clear on either port: its
        // source, bound by this process, is its proof.
        const bool tls = tls_ && !passed;
        listener_.serveConnection(client, peer, static_cast<uint32_t>(settings_->idleTimeoutSeconds),
                                  static_cast<uint32_t>(settings_->tlsHandshakeSeconds), tls,
                                  tls && listener_.tls_ ? listener_.tls_() : nullptr, limit_);
        return 0;
    }

    Listener& listener_;
    const ProtocolLog& log_;
    const bool tls_;
    const int fd_;
    // The settings in force when the last connection was accepted.
    std::shared_ptr<const ProtocolSettings> settings_;
    const size_t limit_;
    SpareDescriptor spare_;
    StormWatch storm_;
};

Listener::Listener(ProtocolLog log, SettingsSource settings, SessionMaker makeSession, TlsSource tls,
                   std::shared_ptr<ServerMetrics> metrics)
    : log_(std::move(log)),
      settings_(std::move(settings)),
      makeSession_(std::move(makeSession)),
      tls_(std::move(tls)),
      metrics_(metrics ? std::move(metrics) : std::make_shared<ServerMetrics>()),
      connections_(log_, metrics_),
      threads_(std::make_shared<ConnectionThreads>(kConnectionStackBytes)) {}

// The kept threads end; one serving a connection ends after it.
Listener::~Listener() { threads_->close(); }

SmartPointer<SocketHandle> Listener::openListener(const Platform::Ipv4Address& local,
                                                  const ProtocolSettings& settings, Port which) {
    const uint16_t port = local.port;
    std::unique_ptr<SocketHandle> socket(new (std::nothrow) SocketHandle(log_));
    if (!socket) {
        log_.debug(1, "listenForConnections: OUT OF MEMORY");
        return SmartPointer<SocketHandle>();
    }
    socket->setName(which == Port::Tls ? "TlsListener" : "Listener");
    socket->setPort(port);
    socket->setAddress(local);
    log_.debug(5, "listenForConnections: Socket created");
    int fd = Platform::kNoSocket;
    const int32_t openResult = Platform::currentNetwork().openStreamSocket(fd);
    if (openResult != 0) {
        log_.error(ProtocolMessages::LISTEN_SOCKET_FAILED, failure(openResult));
        log_.debug(1, "listenForConnections: Unable to create socket");
        return SmartPointer<SocketHandle>();
    }
    socket->setSocket(fd);
    int32_t options = SocketOps::setListenerOptions(*socket);
    // Accepting never blocks: a connection gone before it is taken leaves no wait behind.
    if (options == 0) options = Platform::currentNetwork().setNonBlocking(fd);
    if (options != 0) {
        log_.error(ProtocolMessages::LISTEN_SOCKET_FAILED, failure(options));
        log_.debug(1, "listenForConnections: Unable to prepare for listen");
        return SmartPointer<SocketHandle>();
    }
    log_.debug(5, "listenForConnections: Prepared to listen for connections");
    const int32_t attempts = settings.bindAttempts;
    int32_t failed = 0;
    while (failed < attempts) {
        log_.debug(5, "listenForConnections: Trying to bind the socket");
        const int32_t code = Platform::currentNetwork().bind(fd, local);
        if (code == 0) break;
        ++failed;
        log_.debug(1, "listenForConnections: Failed to bind the socket after the " + std::to_string(failed) +
                          " attempts: " + Platform::socketErrorDescription(code));
        sleepMilliseconds(kBindPauseMilliseconds);
        if (isStopRequested()) return SmartPointer<SocketHandle>();
    }
    // Without an attempt Linux would listen on a port of its own choosing.
    if (attempts <= 0 || failed == attempts) {
        ParamStream params;
        params.appendString(socket->getHost()).appendInt(attempts);
        log_.error(ProtocolMessages::BIND_FAILED, params);
        return SmartPointer<SocketHandle>();
    }
    const int32_t listenResult = Platform::currentNetwork().listen(fd);
    if (listenResult != 0) {
        log_.error(ProtocolMessages::CANNOT_LISTEN, failure(listenResult));
        return SmartPointer<SocketHandle>();
    }
    uint16_t bound = 0;
    if (Platform::currentNetwork().localPort(fd, bound) == 0) {
        socket->setPort(bound);
        socket->setAddress(Platform::Ipv4Address{local.address, bound});
    }
    // A pass announced to a listener before this one is no use to its check.
    statusChecks_.clear();
    const SmartPointer<SocketHandle> handle(socket.release());
    SmartPointer<SocketHandle> previous;
    {
        Platform::MutexLock hold(mutex_);
        previous = sockets_[static_cast<size_t>(which)];
        sockets_[static_cast<size_t>(which)] = handle;
    }
    // The previous socket closes outside the lock.
    previous.release();
    log_.debug(1, "ProtocolHandler: Registered listener socket " + quoted(handle->getName()) + ".");
    log_.debug(5, "listenForConnections: Initialization phase finished");
    return handle;
}

void Listener::serveConnection(int fd, const Platform::Ipv4Address& peer, uint32_t idleSeconds,
                               uint32_t handshakeSeconds, bool tls, std::shared_ptr<const Platform::TlsContext> context,
                               size_t limit) {
    std::shared_ptr<ConnectionActivity> activity;
    try {
        activity = std::make_shared<ConnectionActivity>(
            Platform::dottedAddress(peer.address) + ":" + std::to_string(peer.port),
            Platform::currentClock().realtimeSeconds());
    } catch (std::bad_alloc&) {
        // Served all the same; only the connections page misses it.
    }
    const ConnectionRegistry::Place place = connections_.add(fd, activity, peer.address);
    // The socket is made ready by the thread that serves it: the listener
    // only admits and hands over, so that the next connection waits on it
    // as little as may be.
    try {
        threads_->run(
            [lease = std::make_shared<Lease>(shared_from_this()), fd, peer, place, idleSeconds, handshakeSeconds, tls,
             context = std::move(context), activity = std::move(activity)]() mutable {
                const std::shared_ptr<Listener> self = lease->take();
                // The place, and with it the descriptor, is given back either way.
                if (!self) return;
                self->handleConnection(self->prepareConnection(fd, peer, place, idleSeconds, std::move(activity)),
                                       place, handshakeSeconds, tls, std::move(context));
            },
            limit);
    } catch (JobException& e) {
        connections_.finish(place);
        log_.error(ProtocolMessages::THREAD_NOT_STARTED, ProtocolLog::text(e.getCodeText()));
        log_.debug(1, e.getFullText());
        return;
    } catch (std::bad_alloc&) {
        // Whatever fails before the thread runs, the connection is closed and
        // its place given back: the listener goes on and the count stays true.
        connections_.finish(place);
        log_.error(ProtocolMessages::NO_MEMORY);
        return;
    }
    log_.debug(5, "listenForConnections: Handed the connection to a connection handler thread");
}

std::unique_ptr<SocketHandle> Listener::prepareConnection(int fd, const Platform::Ipv4Address& peer,
                                                          ConnectionRegistry::Place place, uint32_t idleSeconds,
                                                          std::shared_ptr<ConnectionActivity> activity) {
    try {
        auto client = std::make_unique<SocketHandle>(log_);
        // The registry closes the descriptor, and the handle only through it.
        ConnectionRegistry& registry = connections_;
        client->setCloser([&registry, place] { return registry.closeSocket(place); });
        client->setSocket(fd);
        client->setActivity(std::move(activity));
        const std::string name = client->getName();
        client->setName("Client" + name.substr(name.size() - 4));
        client->setAddress(peer);
        client->setHost(Platform::dottedAddress(peer.address));
        Platform::currentNetwork().setNoDelay(fd);
        SocketOps::setIdleTimeout(*client, idleSeconds);
        if (log_.wants(3)) {
            log_.debug(3, "listenForConnections: Accepted connection from host " + quoted(client->getHost()));
        }
        return client;
    } catch (std::bad_alloc&) {
        try {
            log_.error(ProtocolMessages::NO_MEMORY);
        } catch (...) {
            // Nothing is left to tell it to.
        }
        return nullptr;
    }
}

void Listener::reportClosedAtOnce(ReportThrottle& throttle, ServerMetrics::ConnectionRefusal reason, int32_t number,
                                  const ParamStream& first) {
    metrics_->connectionsRefused(reason).add();
    uint64_t since = 0;
    uint64_t total = 0;
    if (!throttle.count(since, total)) return;
    ParamStream params = first;
    params.appendInt(static_cast<int32_t>(std::min<uint64_t>(since, INT32_MAX)))
        .appendInt(static_cast<int32_t>(std::min<uint64_t>(total, INT32_MAX)));
    log_.warning(number, params);
}

void Listener::close() {
    close(Port::Plain);
    close(Port::Tls);
}

void Listener::close(Port which) {
    SmartPointer<SocketHandle> listener;
    {
        Platform::MutexLock hold(mutex_);
        listener = sockets_[static_cast<size_t>(which)];
        sockets_[static_cast<size_t>(which)] = SmartPointer<SocketHandle>();
    }
    if (listener.isNull()) return;
    log_.debug(1, "ProtocolHandler: Closing listener socket " + quoted(listener->getName()) + ".");
    // The socket closes when its last holder, perhaps the listener thread, lets go.
    listener.release();
}

uint16_t Listener::port(Port which) const {
    Platform::MutexLock hold(mutex_);
    const SmartPointer<SocketHandle>& socket = sockets_[static_cast<size_t>(which)];
    return socket.isNull() ? 0 : socket->getPort();
}

uint32_t Listener::address(Port which) const {
    Platform::MutexLock hold(mutex_);
    const SmartPointer<SocketHandle>& socket = sockets_[static_cast<size_t>(which)];
    return socket.isNull() ? 0 : socket->getAddress().address;
}

void Listener::checkListener(uint16_t configuredPort) {
    // A server without a plain port is checked on its TLS port.
    const Port which = port() == 0 && configuredPort == 0 && port(Port::Tls) != 0 ? Port::Tls : Port::Plain;
    uint32_t address = this->address(which);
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
    uint16_t port = this->port(which);
    std::string failure;
    if (port == 0) port = configuredPort;
    if (port == 0) failure = "no port is configured";
    SocketHandle socket(log_);
    socket.setHost(Platform::dottedAddress(address));
    socket.setPort(port);
    // From the address it reaches, on a port the listener is told of before
    // the connection comes: it lets that one connection in, and no other.
    if (failure.empty()) {
        Platform::Ipv4Address source;
        const auto announce = [&](const Platform::Ipv4Address& bound) {
            source = bound;
            statusChecks_.add(bound);
        };
        // The connect's result says which step failed, the socket's last error why.
        if (SocketOps::connect(socket, address, announce) != SocketOps::CONNECTED) {
            failure = SocketOps::getErrorText(socket);
            if (source.port != 0) statusChecks_.take(source);
        }
    }
    if (!failure.empty()) {
        const std::string text = "Unable to open connection to listener thread: " + failure;
        log_.debug(1, text);
        ULMARO_THROW(ProtocolException, ProtocolException::PR_SEND, text);
    }
    Protocol protocol(&socket);
    protocol.sendType("STATUS_CHECK_");
}

int32_t Listener::listenForConnections(const Platform::Ipv4Address& local, Port which) {
    try {
        log_.debug(2, "listenForConnections: Initialization phase started.");
        log_.debug(3, "   Using port number: " + std::to_string(local.port));
        if (local.address != 0) log_.debug(3, "   Using address: " + Platform::dottedAddress(local.address));
        std::shared_ptr<const ProtocolSettings> settings = settings_();
        if (settings == nullptr) settings = std::make_shared<const ProtocolSettings>();
        // The thread's own handle: the socket stays open while it is polled,
        // whatever another thread does with the registered one.
        const SmartPointer<SocketHandle> listener = openListener(local, *settings, which);
        if (!listener.isNull()) Acceptor(*this, *listener, std::move(settings), which).run();
    } catch (std::bad_alloc&) {
        try {
            log_.error(ProtocolMessages::NO_MEMORY);
            log_.error(ProtocolMessages::UNEXPECTED_CONTEXT, ProtocolLog::text("Listen, Except=std::bad_alloc"));
        } catch (...) {
            // Nothing is left to tell it to.
        }
    } catch (...) {
        try {
            log_.error(ProtocolMessages::UNEXPECTED);
            log_.error(ProtocolMessages::UNEXPECTED_CONTEXT, ProtocolLog::text("Listen, Except=unknown"));
        } catch (...) {
            // Nothing is left to tell it to.
        }
    }
    return -1;
}

int32_t Listener::handleConnection(std::unique_ptr<SocketHandle> socket, ConnectionRegistry::Place place,
                                   uint32_t handshakeSeconds, bool tls,
                                   std::shared_ptr<const Platform::TlsContext> context) {
    if (!socket) {
        // Not made ready: it only closes.
        connections_.finish(place);
        return 0;
    }
    const uint32_t n = connections_.nextConnectionNumber();
    try {
        const std::string prefix = "handleConnection#" + std::to_string(n) + ": ";
        // The peer's name goes into its host text, and so into what is
        // recorded for the client, only at this debug level.
        if (LoggerUnit::getDebugLevel() >= 4) socket->resolvePeerName();
        if (log_.wants(3)) log_.debug(3, prefix + "Handling connection from host " + quoted(socket->getHost()));
        // A failed handshake is logged and counted there; the connection only closes.
        if (!tls || TlsAcceptor::accept(*socket, std::move(context), handshakeSeconds, *metrics_)) {
            Protocol protocol(socket.get());
            // Without a session the core is gone: the connection only closes.
            const std::unique_ptr<Session> session = makeSession_ ? makeSession_(protocol) : nullptr;
            if (session) {
                if (log_.wants(5)) log_.debug(5, prefix + "Running protocol");
                session->serve(prefix);
            }
        }
    } catch (...) {
        // A report that failed; the connection ends all the same.
    }
    try {
        socket.reset();
    } catch (...) {
        // Only a log text can fail in there.
    }
    connections_.finish(place);
    return 0;
}

SmartPointer<ThreadInstance> Listener::start(const Platform::Ipv4Address& local, Port which) {
    SmartPointer<ThreadInstance> thread(
        new ThreadInstance([lease = std::make_shared<Lease>(shared_from_this()), local, which] {
            const std::shared_ptr<Listener> self = lease->take();
            return self ? self->listenForConnections(local, which) : -1;
        }));
    thread->execute();
    return thread;
}

size_t Listener::stopConnections(uint32_t timeoutMilliseconds) {
    Platform::Clock& clock = Platform::currentClock();
    const int64_t deadline = clock.monotonicMilliseconds() + timeoutMilliseconds;
    for (;;) {
        // Again at every step: a connection accepted meanwhile ends as well.
        connections_.shutDownConnections();
        const size_t left = connections_.connectionCount();
        if (left == 0) return 0;
        if (clock.monotonicMilliseconds() >= deadline) {
            log_.debug(1, "ProtocolHandler::stopConnections: " + std::to_string(left) + " connection(s) still open.");
            return left;
        }
        sleepMilliseconds(kStopWaitStepMilliseconds);
    }
}

}  // namespace Ulmaro
