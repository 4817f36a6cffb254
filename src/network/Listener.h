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
#include "network/ProtocolLog.h"
#include "network/ProtocolSettings.h"
#include "network/StatusCheckPasses.h"
#include "platform/Mutex.h"
#include "platform/Network.h"
#include "platform/ThreadControl.h"

namespace Ulmaro {

class Protocol;
class Session;
class SocketHandle;

// The listener of one server core: its thread binds the port and accepts
// connections, and each accepted connection gets a thread of its own that
// serves the session the core makes for it. It owns the listening socket
// and the registry of the connections served.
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

    Listener(ProtocolLog log, SettingsSource settings, SessionMaker makeSession);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // A listener thread on the address and port (0: one the system
    // chooses), started. Throws JobException when no thread can be made.
    SmartPointer<ThreadInstance> start(const Platform::Ipv4Address& local);
    // Lets go of the listening socket; it closes when the listener thread
    // lets go of it too.
    void close();
    // The port the listening socket is bound to; 0 without one.
    uint16_t port() const;
    // The address it is bound to; 0 for every address, or without one.
    uint32_t address() const;
    // Connects to the own port (the listener's, else the one given) and
    // sends "STATUS_CHECK_", from the address it connects to and a port the
    // listener is told of first, so that the allow list lets this one
    // connection in. Throws PR_SEND when nothing can be reached.
    void checkListener(uint16_t configuredPort);

    ConnectionRegistry& connections() { return connections_; }
    // The number the last connection took (0 before the first).
    uint32_t connectionCounter() const { return connections_.lastConnectionNumber(); }
    // Shuts every live connection down and waits, one deadline for all,
    // until their threads let go of them. Returns how many are left.
    size_t stopConnections(uint32_t timeoutMilliseconds);

    const ProtocolLog& log() const { return log_; }

private:
    struct Throttles {
        // Connections closed at once: over the limit, for want of
        // descriptors, and from peers outside the allow list.
        ReportThrottle overLimit;
        ReportThrottle outOfDescriptors;
        ReportThrottle notAllowed;
    };
    class Acceptor;

    // The listener thread's body. Never throws.
    int32_t listenForConnections(const Platform::Ipv4Address& local);
    // A connection thread's body. Never throws.
    int32_t handleConnection(SocketHandle* socket, ConnectionRegistry::Place place);
    // Creates, prepares, binds and registers the listening socket; an empty
    // handle (after the report) when it cannot.
    SmartPointer<SocketHandle> openListener(const Platform::Ipv4Address& local, const ProtocolSettings& settings);
    // Hands an accepted connection to a thread of its own.
    void serveConnection(int fd, const Platform::Ipv4Address& peer, uint32_t idleSeconds);
    // Counts a connection closed at once and reports it through the throttle.
    void reportClosedAtOnce(ReportThrottle& throttle, ServerMetrics::ConnectionRefusal reason, int32_t number,
                            const ParamStream& first);

    const ProtocolLog log_;
    const SettingsSource settings_;
    const SessionMaker makeSession_;
    ConnectionRegistry connections_;
    Throttles throttles_;
    // The status check's connections, let in past the allow list.
    StatusCheckPasses statusChecks_;
    mutable Platform::Mutex mutex_;  // guards socket_
    SmartPointer<SocketHandle> socket_ GUARDED_BY(mutex_);
};

}  // namespace Ulmaro
