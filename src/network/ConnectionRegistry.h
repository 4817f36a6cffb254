#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <map>
#include <vector>

#include "common/SmartPointer.h"
#include "common/ThreadInstance.h"

namespace Ulmaro {

class SocketHandle;

// The threads started on the protocol side and the connections being
// served, so that finished threads can be swept and live connections shut
// down at the end of a core. Safe to use from any thread.
class ConnectionRegistry {
public:
    ConnectionRegistry() = default;
    ConnectionRegistry(const ConnectionRegistry&) = delete;
    ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

    void addThread(const SmartPointer<ThreadInstance>& thread);
    // Erases every thread that no longer runs; a handle whose thread another
    // holder destroyed is erased without being looked at. Returns how many.
    size_t sweepThreads();
    size_t threadCount() const;

    // The next connection number: 1 up to one below the largest unsigned
    // 32-bit value, then 1 again.
    uint32_t nextConnectionNumber();
    // The number the last connection took; 0 before the first.
    uint32_t lastConnectionNumber() const { return counter_.load(std::memory_order_relaxed); }

    // A connection is registered while its conversation runs. The registry
    // shuts it down through a descriptor of its own, so it never reaches a
    // descriptor the conversation closed (and the system perhaps reused).
    // False when the socket could not be registered.
    bool addConnection(const SocketHandle* socket);
    void removeConnection(const SocketHandle* socket);
    size_t connectionCount() const;
    // Shuts every registered connection's socket down: blocked receives and
    // sends return and the conversations end.
    void shutDownConnections();

private:
    mutable std::mutex threadsMutex_;  // guards threads_
    std::vector<SmartPointer<ThreadInstance>> threads_;
    mutable std::mutex connectionsMutex_;  // guards connections_
    // Each live connection with the registry's own descriptor of its socket.
    std::map<const SocketHandle*, int> connections_;
    std::atomic<uint32_t> counter_{0};
};

}  // namespace Ulmaro
