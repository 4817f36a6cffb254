#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/SmartPointer.h"
#include "common/ThreadInstance.h"
#include "network/HandlerMap.h"
#include "platform/Network.h"
#include "platform/ThreadControl.h"

namespace Ulmaro {

class ConnectionRegistry;
class SocketHandle;

// The listener thread, which binds the port and accepts connections, and
// the connection threads, one per accepted connection, which dispatch
// through the handler table. Its state is process-wide: the table, the
// listener socket and the registry of connections. Callers reach it as
// ProtocolHandler's. Every member may be used from any thread.
class Listener {
public:
    // How often the listener tries to bind its port, and the pause between tries.
    static constexpr int32_t kDefaultBindAttempts = 5;
    static constexpr uint32_t kBindPauseMilliseconds = 5000;
    // The longest wait for a connection before the listener looks at its stop flag.
    static constexpr uint32_t kAcceptPollMilliseconds = 100;
    // Pauses after a failed accept: of one connection, and for a shortage of descriptors or memory.
    static constexpr uint32_t kAcceptRetryMilliseconds = 100;
    static constexpr uint32_t kShortageRetryMilliseconds = 500;
    // A silent peer's receive fails after this ("protocol.network.connection.idle-timeout").
    static constexpr int32_t kDefaultIdleTimeoutSeconds = 600;
    // "protocol.network.max-connections": connections served at once; one
    // more is accepted and closed at once.
    static constexpr int32_t kDefaultMaxConnections = 10000;
    // Descriptors kept for files and logs beside the connections.
    static constexpr uint64_t kDescriptorReserve = 100;
    // Connections taken from the queue before the listener looks at its stop flag again.
    static constexpr int32_t kAcceptBatch = 64;
    // The stack of a connection thread.
    static constexpr size_t kConnectionStackBytes = Platform::ThreadControl::kConnectionStackBytes;

    // Takes the bound, listening socket over as the listener socket and
    // returns a handle to it for the listener thread.
    static SmartPointer<SocketHandle> registerListener(SocketHandle* socket);
    static void closeListener();
    // The port the listener socket is bound to; 0 without one.
    static uint16_t getListenerPort();
    // The address it is bound to; 0 for every address, or without one.
    static uint32_t getListenerAddress();
    // Connects to the own port (the listener's, else the configured one) and
    // sends "STATUS_CHECK_", from the address it connects to and a port the
    // listener is told of first, so that the allow list lets this one
    // connection in. Throws PR_SEND when nothing can be reached.
    static void checkListener();

    // The table every connection dispatches through: set once, before the
    // listener starts, and only read afterwards.
    static void setHandlerMap(HandlerMap handlers);
    static std::shared_ptr<const HandlerMap> getHandlerMap();

    // The listener thread (argument: a heap cell holding the local address
    // and port, freed by the thread) and a connection thread (a heap cell
    // holding the accepted SocketHandle pointer). Both never throw.
    static int32_t listenForConnections(void* localCell);
    static int32_t handleConnection(void* socketCell);
    // A listener thread on the port (0: one the system chooses) of every
    // address, or of the one given, started.
    static SmartPointer<ThreadInstance> startListener(uint16_t port);
    static SmartPointer<ThreadInstance> startListener(const Platform::Ipv4Address& local);

    // The threads started on the protocol side; the client-info writer
    // joins them.
    static void addConnectionThread(const SmartPointer<ThreadInstance>& thread);
    static ConnectionRegistry& connectionThreads();
    // The number the last connection took (0 before the first).
    static uint32_t connectionCounter();
    // Shuts every live connection down and waits, one deadline for all,
    // until their threads let go of them. Returns how many are left.
    static size_t stopConnections(uint32_t timeoutMilliseconds);

protected:
    Listener() = default;
    ~Listener() = default;

    // Unregisters the listener socket without a report; the caller lets go of it.
    static SmartPointer<SocketHandle> takeListenerSocket();
};

}  // namespace Ulmaro
