#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/ReportThrottle.h"
#include "common/ServerMetrics.h"
#include "common/SmartPointer.h"
#include "common/ThreadInstance.h"
#include "network/ConnectionRegistry.h"
#include "network/ConnectionThreads.h"
#include "network/ProtocolLog.h"
#include "network/ProtocolSettings.h"
#include "network/StatusCheckPasses.h"
#include "platform/Mutex.h"
#include "platform/Network.h"
#include "platform/TlsContext.h"
#include "platform/ThreadControl.h"

namespace Ulmaro {

class Protocol;
class Session;
class SocketHandle;

// The listener of one server core: a thread for each of its ports (the
// plain one, and the TLS one where there is one) binds the port and accepts
// connections, and each accepted connection gets a thread of its own (one
// kept from an earlier connection where one waits) that serves the session
// the core makes for it, on the TLS port after the handshake. It owns the listening sockets and the registry of the
// connections served, which both ports share with their rules: the allow
// list, max-connections (of all and of one address) and the idle time-out.
//
// Made by its core and shared with its threads, so that a thread left over
// after the core has gone never reaches freed memory. Every member may be
// used from any thread.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    // The settings a listener or a connection takes when it starts.
    using SettingsSource = std::function<std::shared_ptr<const ProtocolSettings>()>;
    // The session of a new connection over its conversation; null when the
    // core is gone (the connection then closes).
    using SessionMaker = std::function<std::unique_ptr<Session>(Protocol& protocol)>;
    // The certificate and key in force on the TLS port, which a connection
    // takes when it is accepted; null while none can be used.
    using TlsSource = std::function<std::shared_ptr<const Platform::TlsContext>()>;
    // The ports a listener serves, each on a thread of its own.
    enum class Port { Plain, Tls };

    // The pause between two tries to bind the port.
    static constexpr uint32_t kBindPauseMilliseconds = 5000;
    // The longest wait for a connection before the listener looks at its stop flag.
    static constexpr uint32_t kAcceptPollMilliseconds = 100;
    // Pauses after a failed accept: of one connection, and for a shortage of descriptors or memory.
    static constexpr uint32_t kAcceptRetryMilliseconds = 100;
    static constexpr uint32_t kShortageRetryMilliseconds = 500;
    // Descriptors kept for files and logs beside the connections.
    static constexpr uint64_t kDescriptorReserve = 100;
    // Connections taken from the queue before the listener looks at its stop flag again.
    static constexpr int32_t kAcceptBatch = 64;
    // The stack of a connection thread.
    static constexpr size_t kConnectionStackBytes = Platform::ThreadControl::kConnectionStackBytes;

    // The connections count into the metrics given (the server's), else
    // into metrics of the listener's own.
    Listener(ProtocolLog log, SettingsSource settings, SessionMaker makeSession, TlsSource tls = nullptr,
             std::shared_ptr<ServerMetrics> metrics = nullptr);
    ~Listener();
    Listener(const Listener&) = delete;
    ServerMetrics& metrics() const { return *metrics_; }
    Listener& operator=(const Listener&) = delete;

    // A listener thread of the port on the address and port number (0: one
    // the system chooses), started. Throws JobException when no thread can
    // be made.
    SmartPointer<ThreadInstance> start(const Platform::Ipv4Address& local, Port which = Port::Plain);
    // Lets go of the listening socket of the port, or of both; it closes
    // when its listener thread lets go of it too.
    void close(Port which);
    void close();
    // The port number the port's listening socket is bound to; 0 without one.
    uint16_t port(Port which = Port::Plain) const;
    // The address it is bound to; 0 for every address, or without one.
    uint32_t address(Port which = Port::Plain) const;
    // Connects to the own port (the plain one, else the one given, else the
    // TLS one, where the check is served in clear) and
    // sends "STATUS_CHECK_", from the address it connects to and a port the
    // listener is told of first, so that the allow list lets this one
    // connection in. Throws PR_SEND when nothing can be reached.
    void checkListener(uint16_t configuredPort);

    ConnectionRegistry& connections() { return connections_; }
    // The threads that serve the connections, kept between them.
    const ConnectionThreads& threads() const { return *threads_; }
    // Shuts every live connection down and waits, one deadline for all,
    // until their threads let go of them. Returns how many are left.
    size_t stopConnections(uint32_t timeoutMilliseconds);

    const ProtocolLog& log() const { return log_; }

private:
    struct Throttles {
        // Connections closed at once: over the limit (of all, of one address), for want of
        // descriptors, and from peers outside the allow list.
        ReportThrottle overLimit;
        ReportThrottle overAddressLimit;
        ReportThrottle outOfDescriptors;
        ReportThrottle notAllowed;
    };
    class Acceptor;

    // The listener thread's body. Never throws.
    int32_t listenForConnections(const Platform::Ipv4Address& local, Port which);
    // A connection thread's body: the handshake of a TLS connection (with
    // the context it was accepted with; null when none was in force), then
    // the session. Never throws.
    int32_t handleConnection(std::unique_ptr<SocketHandle> socket, ConnectionRegistry::Place place,
                             uint32_t handshakeSeconds, bool tls, std::shared_ptr<const Platform::TlsContext> context);
    // The handle of an admitted connection, on its own thread: named, with
    // no delay and the idle time-out set; null (after the report) when there
    // is no memory for it.
    std::unique_ptr<SocketHandle> prepareConnection(int fd, const Platform::Ipv4Address& peer,
                                                    ConnectionRegistry::Place place, uint32_t idleSeconds,
                                                    std::shared_ptr<ConnectionActivity> activity);
    // Creates, prepares, binds and registers the port's listening socket; an
    // empty handle (after the report) when it cannot.
    SmartPointer<SocketHandle> openListener(const Platform::Ipv4Address& local, const ProtocolSettings& settings,
                                            Port which);
    // Hands an admitted connection to a thread of its own, of at most limit
    // connection threads.
    void serveConnection(int fd, const Platform::Ipv4Address& peer, uint32_t idleSeconds, uint32_t handshakeSeconds,
                         bool tls, std::shared_ptr<const Platform::TlsContext> context, size_t limit);
    // Counts a connection closed at once and reports it through the throttle.
    void reportClosedAtOnce(ReportThrottle& throttle, ServerMetrics::ConnectionRefusal reason, int32_t number,
                            const ParamStream& first);

    const ProtocolLog log_;
    const SettingsSource settings_;
    const SessionMaker makeSession_;
    const TlsSource tls_;
    const std::shared_ptr<ServerMetrics> metrics_;
    ConnectionRegistry connections_;
    const std::shared_ptr<ConnectionThreads> threads_;
    Throttles throttles_;
    // The status check's connections, let in past the allow list.
    StatusCheckPasses statusChecks_;
    mutable Platform::Mutex mutex_;  // guards sockets_
    // The listening sockets, by Port.
    SmartPointer<SocketHandle> sockets_[2] GUARDED_BY(mutex_);
};

}  // namespace Ulmaro
