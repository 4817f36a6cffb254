/*
 * A test double for the platform network that puts itself in place of the network in use for its
 * lifetime and passes each call on to that network unless a rule or a preset answer decides it.
 * Almost every call first goes through check, which counts it and may return a rule's code. Name
 * look-ups then consult the added answers. Waits and timed receives go through simulatedWait,
 * which uses fake time once simulateWaits has supplied a clock. All shared state sits under
 * mutex_, and the lock is released before the wrapped network or the peer callback runs, so that
 * callback may call back into this object.
 */
#include "support/FaultyNetwork.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "support/FakeClock.h"

namespace UlmaroTest {

using Ulmaro::Platform::currentNetwork;
using Ulmaro::Platform::installNetwork;

// inner_ is declared before previous_, so it is initialized first and takes the network in use
// before installNetwork replaces it with this object. Reordering those members would change what
// inner_ refers to.
FaultyNetwork::FaultyNetwork() : inner_(currentNetwork()), previous_(installNetwork(this)) {}

// Puts back the network that was replaced at construction. Nested wrappers therefore have to be
// destroyed in reverse order of creation.
FaultyNetwork::~FaultyNetwork() { installNetwork(previous_); }

void FaultyNetwork::fail(NetworkCall call, int32_t code, int times, int skip) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Rules are kept in the order they were added, and check scans them in that order, so an
    // earlier rule for the same call takes precedence.
    rules_.push_back(Rule{call, code, times, skip});
}

void FaultyNetwork::addHost(const std::string& name, uint32_t address) {
    std::lock_guard<std::mutex> hold(mutex_);
    hosts_[name] = address;
}

void FaultyNetwork::addReverseName(uint32_t address, const std::string& name) {
    std::lock_guard<std::mutex> hold(mutex_);
    reverseNames_[address] = name;
}

int FaultyNetwork::count(NetworkCall call) const {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto found = counts_.find(call);
    return found == counts_.end() ? 0 : found->second;
}

std::vector<uint32_t> FaultyNetwork::idleTimeouts() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return idleTimeouts_;
}

void FaultyNetwork::simulateWaits(FakeClock& clock, int64_t stepMilliseconds, std::function<void(int64_t now)> peer) {
    std::lock_guard<std::mutex> hold(mutex_);
    clock_ = &clock;
    step_ = std::max<int64_t>(1, stepMilliseconds);
    peer_ = std::move(peer);
}

// Counts the call even when a rule fails it. A rule whose times is 0 is spent. A rule that still
// has skip left uses up one skip and lets the scan continue, so a later rule may still fail this
// same call. kForever (-1) is never decremented. Example: with fail(Send, EPIPE, 2, 1), the first
// send passes, the second and third return EPIPE, and the fourth passes.
int32_t FaultyNetwork::check(NetworkCall call) {
    std::lock_guard<std::mutex> hold(mutex_);
    ++counts_[call];
    for (Rule& rule : rules_) {
        if (rule.call != call || rule.times == 0) continue;
        if (rule.skip > 0) {
            --rule.skip;
            continue;
        }
        if (rule.times > 0) --rule.times;
        return rule.code;
    }
    return 0;
}

// A failing rule wins over an added answer, and an added answer wins over the real resolver. The
// lock is dropped before the wrapped network is asked.
int32_t FaultyNetwork::resolveHost(const std::string& host, uint32_t& address) {
    if (const int32_t code = check(NetworkCall::ResolveHost)) return code;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        const auto found = hosts_.find(host);
        if (found != hosts_.end()) {
            address = found->second;
            return 0;
        }
    }
    return inner_.resolveHost(host, address);
}

int32_t FaultyNetwork::resolveAddress(uint32_t address, std::string& name) {
    if (const int32_t code = check(NetworkCall::ResolveAddress)) return code;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        const auto found = reverseNames_.find(address);
        if (found != reverseNames_.end()) {
            name = found->second;
            return 0;
        }
    }
    return inner_.resolveAddress(address, name);
}

int32_t FaultyNetwork::openStreamSocket(int& fd) {
    if (const int32_t code = check(NetworkCall::Open)) return code;
    return inner_.openStreamSocket(fd);
}

int32_t FaultyNetwork::setNoDelay(int fd) {
    if (const int32_t code = check(NetworkCall::SetOption)) return code;
    return inner_.setNoDelay(fd);
}

int32_t FaultyNetwork::setReuseAddress(int fd) {
    if (const int32_t code = check(NetworkCall::SetOption)) return code;
    return inner_.setReuseAddress(fd);
}

int32_t FaultyNetwork::setNonBlocking(int fd) {
    if (const int32_t code = check(NetworkCall::SetOption)) return code;
    return inner_.setNonBlocking(fd);
}

int32_t FaultyNetwork::setIdleTimeout(int fd, uint32_t seconds) {
    {
        // The seconds are recorded before check, so idleTimeouts() also lists settings that a rule
        // made fail.
        std::lock_guard<std::mutex> hold(mutex_);
        idleTimeouts_.push_back(seconds);
    }
    if (const int32_t code = check(NetworkCall::SetOption)) return code;
    const int32_t code = inner_.setIdleTimeout(fd, seconds);
    // Only a setting that succeeded is remembered for the socket, so receive simulates its
    // time-out only for sockets where the setting took.
    if (code == 0) {
        std::lock_guard<std::mutex> hold(mutex_);
        socketTimeouts_[fd] = seconds;
    }
    return code;
}

int32_t FaultyNetwork::connect(int fd, const Ulmaro::Platform::Ipv4Address& peer, uint32_t timeoutMilliseconds) {
    if (const int32_t code = check(NetworkCall::Connect)) return code;
    return inner_.connect(fd, peer, timeoutMilliseconds);
}

int32_t FaultyNetwork::send(int fd, const void* data, size_t count, size_t& sent) {
    if (const int32_t code = check(NetworkCall::Send)) return code;
    return inner_.send(fd, data, count, sent);
}

// Example: after shortenSendsWithoutWait(10, 2), the next two sends without a wait hand at most 10
// bytes of a 100-byte buffer to the network, and later ones are whole.
void FaultyNetwork::shortenSendsWithoutWait(size_t bytes, int times) {
    std::lock_guard<std::mutex> hold(mutex_);
    shortBytes_ = bytes;
    shortTimes_ = times;
}

int32_t FaultyNetwork::sendWithoutWait(int fd, const void* data, size_t count, size_t& sent) {
    if (const int32_t code = check(NetworkCall::Send)) return code;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // This runs after check, so a send that a rule fails does not use up a shortened send.
        if (shortTimes_ > 0) {
            --shortTimes_;
            count = std::min(count, shortBytes_);
        }
    }
    return inner_.sendWithoutWait(fd, data, count, sent);
}

int32_t FaultyNetwork::receive(int fd, void* buffer, size_t count, size_t& received) {
    if (const int32_t code = check(NetworkCall::Receive)) return code;
    // A socket's receive time-out passes in the clock's time too.
    uint32_t idleSeconds = 0;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        const auto found = socketTimeouts_.find(fd);
        // The time-out is simulated only when both a clock is set and the socket has a remembered
        // time-out. Otherwise the receive goes straight through.
        if (clock_ != nullptr && found != socketTimeouts_.end()) idleSeconds = found->second;
    }
    if (idleSeconds > 0) {
        bool ready = false;
        if (const int32_t code = simulatedWait(fd, 1, idleSeconds * 1000, ready)) return code;
        // Example: with a 5 s time-out and a 100 ms step, the clock advances up to 50 steps; if
        // nothing arrives in that time, the receive reports ETIMEDOUT without reading.
        if (!ready) return ETIMEDOUT;
    }
    return inner_.receive(fd, buffer, count, received);
}

int32_t FaultyNetwork::peek(int fd, void* buffer, size_t count, size_t& seen) {
    // seen is cleared before check, so a failed peek reports 0 bytes.
    seen = 0;
    if (const int32_t code = check(NetworkCall::Receive)) return code;
    return inner_.peek(fd, buffer, count, seen);
}

int32_t FaultyNetwork::waitArrived(int fd, size_t bytes, uint32_t timeoutMilliseconds, bool& ready) {
    ready = false;
    if (const int32_t code = check(NetworkCall::WaitReadable)) return code;
    return simulatedWait(fd, bytes, timeoutMilliseconds, ready);
}

int32_t FaultyNetwork::shutdown(int fd) {
    if (const int32_t code = check(NetworkCall::Shutdown)) return code;
    return inner_.shutdown(fd);
}

int32_t FaultyNetwork::shutdownReceive(int fd) {
    if (const int32_t code = check(NetworkCall::Shutdown)) return code;
    return inner_.shutdownReceive(fd);
}

int32_t FaultyNetwork::close(int fd) {
    if (const int32_t code = check(NetworkCall::Close)) return code;
    return inner_.close(fd);
}

int32_t FaultyNetwork::bind(int fd, const Ulmaro::Platform::Ipv4Address& local) {
    if (const int32_t code = check(NetworkCall::Bind)) return code;
    return inner_.bind(fd, local);
}

int32_t FaultyNetwork::listen(int fd) {
    if (const int32_t code = check(NetworkCall::Listen)) return code;
    return inner_.listen(fd);
}

int32_t FaultyNetwork::waitReadable(int fd, uint32_t timeoutMilliseconds, bool& ready) {
    if (const int32_t code = check(NetworkCall::WaitReadable)) return code;
    return simulatedWait(fd, 1, timeoutMilliseconds, ready);
}

int32_t FaultyNetwork::simulatedWait(int fd, size_t bytes, uint32_t timeoutMilliseconds, bool& ready) {
    const auto wait = [&](uint32_t milliseconds) {
        // A wait for more than one byte uses waitArrived; a wait for one byte uses waitReadable.
        return bytes > 1 ? inner_.waitArrived(fd, bytes, milliseconds, ready)
                         : inner_.waitReadable(fd, milliseconds, ready);
    };
    FakeClock* clock = nullptr;
    int64_t step = 0;
    std::function<void(int64_t)> peer;
    {
        // The settings are copied so that the lock is free while the peer callback runs and writes
        // through this object.
        std::lock_guard<std::mutex> hold(mutex_);
        clock = clock_;
        step = step_;
        peer = peer_;
    }
    if (clock == nullptr) return wait(timeoutMilliseconds);
    int64_t waited = 0;
    for (;;) {
        const int32_t code = wait(0);
        // It polls with a zero time-out, then stops on an error, on readiness, or once the whole
        // time-out has passed. Example: a 250 ms time-out with 100 ms steps polls at 0, 100, 200
        // and 250 ms, advancing 100, 100 and 50. A zero time-out polls once.
        if (code != 0 || ready || waited >= int64_t{timeoutMilliseconds}) return code;
        const int64_t pause = std::min<int64_t>(step, int64_t{timeoutMilliseconds} - waited);
        clock->advance(pause);
        waited += pause;
        if (peer) peer(clock->monotonicMilliseconds());
    }
}

int32_t FaultyNetwork::accept(int fd, int& client, Ulmaro::Platform::Ipv4Address& peer) {
    // The listener's last look at an empty queue must not use up a rule
    // meant for the connection a test is about to make; what a non-blocking
    // accept finds there is EAGAIN.
    bool waiting = false;
    // The listener is polled directly on the wrapped network, so this poll is not counted as a
    // WaitReadable. When nothing is queued, the accept is counted, no rule is consulted, and
    // EAGAIN is returned. If the poll itself fails, the call falls through to the rules.
    if (inner_.waitReadable(fd, 0, waiting) == 0 && !waiting) {
        std::lock_guard<std::mutex> hold(mutex_);
        ++counts_[NetworkCall::Accept];
        return EAGAIN;
    }
    if (const int32_t code = check(NetworkCall::Accept)) return code;
    return inner_.accept(fd, client, peer);
}

int32_t FaultyNetwork::localPort(int fd, uint16_t& port) {
    if (const int32_t code = check(NetworkCall::LocalPort)) return code;
    return inner_.localPort(fd, port);
}

int32_t FaultyNetwork::localAddress(int fd, Ulmaro::Platform::Ipv4Address& local) {
    if (const int32_t code = check(NetworkCall::LocalAddress)) return code;
    return inner_.localAddress(fd, local);
}

int32_t FaultyNetwork::reserveDescriptor(int& fd) {
    if (const int32_t code = check(NetworkCall::Reserve)) return code;
    return inner_.reserveDescriptor(fd);
}

}  // namespace UlmaroTest
