#include "network/ConnectionRegistry.h"

#include <limits>

#include "network/ProtocolLog.h"
#include "network/SocketHandle.h"
#include "platform/Network.h"

namespace Ulmaro {

void ConnectionRegistry::addThread(const SmartPointer<ThreadInstance>& thread) {
    std::lock_guard<std::mutex> hold(threadsMutex_);
    threads_.push_back(thread);
}

size_t ConnectionRegistry::sweepThreads() {
    std::vector<SmartPointer<ThreadInstance>> finished;
    {
        std::lock_guard<std::mutex> hold(threadsMutex_);
        for (auto entry = threads_.begin(); entry != threads_.end();) {
            bool running = false;
            if (!entry->isNull()) {
                try {
                    running = (*entry)->getStatus() == JobInstance::STATUS_RUNNING;
                } catch (...) {
                    // A status that cannot be read is no running thread.
                }
            }
            if (running) {
                ++entry;
            } else {
                finished.push_back(*entry);
                entry = threads_.erase(entry);
            }
        }
    }
    // Outside the lock: the last handle of a thread lets go of it here.
    for (size_t i = 0; i < finished.size(); ++i) {
        ProtocolLog::debug(5, "listenForConnections: Erased a finished connection handler thread.");
    }
    return finished.size();
}

size_t ConnectionRegistry::threadCount() const {
    std::lock_guard<std::mutex> hold(threadsMutex_);
    return threads_.size();
}

uint32_t ConnectionRegistry::nextConnectionNumber() {
    uint32_t current = counter_.load(std::memory_order_relaxed);
    for (;;) {
        uint32_t next = current + 1;
        if (next == std::numeric_limits<uint32_t>::max()) next = 1;
        if (counter_.compare_exchange_weak(current, next, std::memory_order_relaxed)) return next;
    }
}

bool ConnectionRegistry::addConnection(const SocketHandle* socket) {
    int copy = Platform::kNoSocket;
    if (!socket->isOpen() || Platform::currentNetwork().duplicate(socket->getSocket(), copy) != 0) return false;
    std::lock_guard<std::mutex> hold(connectionsMutex_);
    connections_[socket] = copy;
    return true;
}

void ConnectionRegistry::removeConnection(const SocketHandle* socket) {
    int copy = Platform::kNoSocket;
    {
        std::lock_guard<std::mutex> hold(connectionsMutex_);
        const auto found = connections_.find(socket);
        if (found == connections_.end()) return;
        copy = found->second;
        connections_.erase(found);
    }
    Platform::currentNetwork().close(copy);
}

size_t ConnectionRegistry::connectionCount() const {
    std::lock_guard<std::mutex> hold(connectionsMutex_);
    return connections_.size();
}

void ConnectionRegistry::shutDownConnections() {
    std::lock_guard<std::mutex> hold(connectionsMutex_);
    for (const auto& [socket, copy] : connections_) Platform::currentNetwork().shutdown(copy);
}

}  // namespace Ulmaro
