#include "network/ConnectionRegistry.h"

#include <limits>
#include <utility>

#include "common/ServerMetrics.h"
#include "platform/MutexLock.h"
#include "platform/Network.h"

namespace Ulmaro {

namespace {

// A thread that can be let go of: never started, ended, or destroyed by another holder.
bool hasEnded(const SmartPointer<ThreadInstance>& thread) {
    return thread.isNull() || thread->getStatus() != JobInstance::STATUS_RUNNING;
}

}  // namespace

ConnectionRegistry::ConnectionRegistry(ProtocolLog log, std::shared_ptr<ServerMetrics> metrics)
    : log_(std::move(log)), metrics_(metrics ? std::move(metrics) : std::make_shared<ServerMetrics>()) {}

ConnectionRegistry::Place ConnectionRegistry::add(int fd, std::shared_ptr<const ConnectionActivity> activity,
                                                  uint32_t address) {
    Place place;
    {
        Platform::MutexLock hold(connectionsMutex_);
        place = live_.insert(live_.end(),
                             Connection{fd, SmartPointer<ThreadInstance>(), std::move(activity), address});
        ++perAddress_[address];
    }
    metrics_->connectionsOpen().add();
    return place;
}

void ConnectionRegistry::attachThread(Place place, const SmartPointer<ThreadInstance>& thread) {
    Platform::MutexLock hold(connectionsMutex_);
    place->thread = thread;
}

int32_t ConnectionRegistry::closeSocket(Place place) {
    int fd = Platform::kNoSocket;
    {
        // Taken out under the lock, so that no stop reaches it from here on;
        // closed outside it, because a close sends the peer its end and
        // would hold up the listener's admission of the next connection.
        Platform::MutexLock hold(connectionsMutex_);
        fd = place->fd;
        place->fd = Platform::kNoSocket;
    }
    if (fd == Platform::kNoSocket) return 0;
    // Linux releases the descriptor even when close reports an error, and may
    // hand its number out again at once: it is never touched again.
    return Platform::currentNetwork().close(fd);
}

void ConnectionRegistry::finish(Place place) {
    // Still counted while it closes: its place is given back after.
    closeSocket(place);
    {
        Platform::MutexLock hold(connectionsMutex_);
        ended_.splice(ended_.end(), live_, place);
        const auto counted = perAddress_.find(place->address);
        if (counted != perAddress_.end() && --counted->second == 0) perAddress_.erase(counted);
    }
    metrics_->connectionsOpen().subtract();
}

size_t ConnectionRegistry::collectEnded() {
    std::list<Connection> collected;
    {
        Platform::MutexLock hold(connectionsMutex_);
        for (Place entry = ended_.begin(); entry != ended_.end();) {
            const Place next = std::next(entry);
            // A thread in its last steps after finishing is collected next time.
            if (hasEnded(entry->thread)) collected.splice(collected.end(), ended_, entry);
            entry = next;
        }
    }
    // Outside the lock: the last handle of a thread lets go of it here.
    const size_t count = collected.size();
    collected.clear();
    if (count > 0 && log_.wants(5)) {
        for (size_t i = 0; i < count; ++i) {
            log_.debug(5, "listenForConnections: Erased a finished connection handler thread.");
        }
    }
    return count;
}

size_t ConnectionRegistry::connectionCount() const {
    Platform::MutexLock hold(connectionsMutex_);
    return live_.size();
}

size_t ConnectionRegistry::connectionCount(uint32_t address) const {
    Platform::MutexLock hold(connectionsMutex_);
    const auto counted = perAddress_.find(address);
    return counted == perAddress_.end() ? 0 : counted->second;
}

std::vector<std::shared_ptr<const ConnectionActivity>> ConnectionRegistry::openConnections() const {
    std::vector<std::shared_ptr<const ConnectionActivity>> open;
    Platform::MutexLock hold(connectionsMutex_);
    open.reserve(live_.size());
    for (const Connection& connection : live_) {
        if (connection.activity) open.push_back(connection.activity);
    }
    return open;
}

void ConnectionRegistry::shutDownConnections() {
    Platform::MutexLock hold(connectionsMutex_);
    for (const Connection& connection : live_) {
        if (connection.fd != Platform::kNoSocket) Platform::currentNetwork().shutdown(connection.fd);
    }
}

size_t ConnectionRegistry::threadCount() const {
    Platform::MutexLock hold(connectionsMutex_);
    return live_.size() + ended_.size();
}

uint32_t ConnectionRegistry::nextConnectionNumber() {
    uint32_t current = counter_.load(std::memory_order_relaxed);
    for (;;) {
        uint32_t next = current + 1;
        if (next == std::numeric_limits<uint32_t>::max()) next = 1;
        if (counter_.compare_exchange_weak(current, next, std::memory_order_relaxed)) return next;
    }
}

}  // namespace Ulmaro
