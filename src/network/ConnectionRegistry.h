#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/ServerMetrics.h"
#include "common/SmartPointer.h"
#include "common/ThreadInstance.h"
#include "network/ConnectionActivity.h"
#include "network/ProtocolLog.h"
#include "platform/Mutex.h"

namespace Ulmaro {

// The connections being served and their threads. Safe to use from any
// thread.
//
// Each accepted connection is entered with its descriptor before its thread
// starts, and the registry owns the descriptor from then on: stop shuts it
// down under the registry's lock, and the connection takes it out under
// that lock before closing it, so no live connection escapes a stop and none
// is reached after its descriptor was closed (and perhaps reused). The close
// itself runs outside the lock. A connection's thread gives its place
// back as it ends; the listener then lets go of ended threads without
// looking at the others.
class ConnectionRegistry {
    struct Connection {
        int fd;
        SmartPointer<ThreadInstance> thread;
        std::shared_ptr<const ConnectionActivity> activity;
        // The peer's IPv4 address, host order.
        uint32_t address;
    };

public:
    // A connection's place, from add until its thread has ended and been collected.
    using Place = std::list<Connection>::iterator;

    // The open connections count into the metrics given, else into metrics of its own.
    explicit ConnectionRegistry(ProtocolLog log = ProtocolLog(), std::shared_ptr<ServerMetrics> metrics = nullptr);
    ConnectionRegistry(const ConnectionRegistry&) = delete;
    ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

    // Enters an accepted connection's descriptor (taken over), with what it
    // shows of itself while open (may be empty) and its peer's address.
    Place add(int fd, std::shared_ptr<const ConnectionActivity> activity = nullptr, uint32_t address = 0);
    // The thread serving the connection; before it starts, so that it cannot
    // end unseen.
    void attachThread(Place place, const SmartPointer<ThreadInstance>& thread);
    // Closes the connection's descriptor: 0, or the error number the close
    // reported (the descriptor is gone all the same). Closing twice does nothing.
    int32_t closeSocket(Place place);
    // The connection is done: its descriptor is closed if still open, and its
    // thread waits to be collected. The last thing a connection's thread
    // does with the registry.
    void finish(Place place);
    // Lets go of the threads of finished connections that have ended; the
    // cost grows with those alone. Returns how many.
    size_t collectEnded();
    // Connections entered and not yet finished: all, and those of one peer address.
    size_t connectionCount() const;
    size_t connectionCount(uint32_t address) const;
    // What the connections entered with an activity and not yet finished
    // show, oldest first.
    std::vector<std::shared_ptr<const ConnectionActivity>> openConnections() const;
    // Shuts every open connection down: blocked receives and sends return
    // and the conversations end.
    void shutDownConnections();

    // Threads held: those of connections not yet collected.
    size_t threadCount() const;

    // The next connection number: 1 up to one below the largest unsigned
    // 32-bit value, then 1 again.
    uint32_t nextConnectionNumber();
    // The number the last connection took; 0 before the first.
    uint32_t lastConnectionNumber() const { return counter_.load(std::memory_order_relaxed); }

private:
    const ProtocolLog log_;
    const std::shared_ptr<ServerMetrics> metrics_;
    mutable Platform::Mutex connectionsMutex_;  // guards live_, ended_ and perAddress_
    std::list<Connection> live_ GUARDED_BY(connectionsMutex_);
    std::list<Connection> ended_ GUARDED_BY(connectionsMutex_);
    // The live connections of each address that has one.
    std::unordered_map<uint32_t, size_t> perAddress_ GUARDED_BY(connectionsMutex_);
    std::atomic<uint32_t> counter_{0};
};

}  // namespace Ulmaro
