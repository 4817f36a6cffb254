// Feeds arbitrary bytes, as a sequence of peers connecting and going away,
// to the listener's accept loop: the limit of connections served at once,
// the share of one address, the allow list, a reload of the settings while
// connections stay, and accepts that run out of descriptors. The first byte
// is the listener's settings; each further one a peer connecting from one of
// eight addresses (and, for some, an accept that finds no descriptor), a
// connection served ending, or a reload. Each step waits until the listener
// has decided (a connection served, or closed at once), so every input runs
// the same way every time. Whatever the order, a connection is served
// exactly when a model of the limits says it may be, each refusal is counted
// under its reason before the peer can see the close, the connections
// counted are those still served, and every connection is closed once, and
// only once. The network is in memory (no socket, no port) and a served
// connection's session is held open until its step lets it go.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FuzzSupport.h"
#include "common/AddressBlocks.h"
#include "common/ServerMetrics.h"
#include "common/ThreadInstance.h"
#include "network/Listener.h"
#include "network/Protocol.h"
#include "network/ProtocolSettings.h"
#include "network/Session.h"
#include "network/SocketHandle.h"

namespace {

using Refusal = Ulmaro::ServerMetrics::ConnectionRefusal;

// A wait this long for the listener counts as a hang.
constexpr auto kHang = std::chrono::seconds(10);
constexpr size_t kMostSteps = 256;
// The stop's time-out as the platform clock counts it (each of its pauses of 50 counts 1 here).
constexpr uint32_t kStopMilliseconds = 500000;

// The pauses of a thread's stop, which polls every 50 ms, take 1 ms.
class ShortSleepClock : public Ulmaro::Platform::SystemClock {
public:
    void sleepMilliseconds(uint32_t milliseconds) override {
        SystemClock::sleepMilliseconds(milliseconds > 0 ? 1 : 0);
    }
};

// The listening socket, the spare descriptor and the connections, all in
// memory: the descriptors are numbers no real one reaches. A connection
// waits in a queue of one until the listener takes it.
class PeersNetwork : public Ulmaro::Platform::PosixNetwork {
public:
    static constexpr int kListening = 1 << 21;
    static constexpr int kSpare = kListening + 1;
    static constexpr int kFirstClient = kListening + 2;

    // A peer connects; the next accept takes it (after failing once for
    // want of descriptors, when short). Returns its descriptor.
    int arrive(uint32_t address, bool shortOfDescriptors) {
        std::lock_guard<std::mutex> hold(mutex_);
        pending_ = next_++;
        pendingAddress_ = address;
        shortOnce_ = shortOfDescriptors;
        open_.insert(pending_);
        changed_.notify_all();
        return pending_;
    }
    // Until the listener is to stop, its waits end at once.
    void ending(bool on) {
        std::lock_guard<std::mutex> hold(mutex_);
        ending_ = on;
        changed_.notify_all();
    }
    // On a connection's thread: it is served; waits until let go.
    void serve(int fd) {
        std::unique_lock<std::mutex> hold(mutex_);
        served_.insert(fd);
        changed_.notify_all();
        if (!changed_.wait_for(hold, kHang, [&] { return released_.count(fd) == 1; })) std::abort();
    }
    void release(int fd) {
        std::lock_guard<std::mutex> hold(mutex_);
        released_.insert(fd);
        changed_.notify_all();
    }
    // Waits until the connection was served or closed at once; false after
    // kHang. Served tells which.
    // Refused then tells the refusals counted when it was closed.
    bool awaitDecision(int fd, bool& served, uint64_t& refused) {
        std::unique_lock<std::mutex> hold(mutex_);
        const bool decided =
            changed_.wait_for(hold, kHang, [&] { return open_.count(fd) == 0 || served_.count(fd) == 1; });
        served = served_.count(fd) == 1;
        refused = refusedAtClose_[fd];
        return decided;
    }
    // Waits until the connection was closed; false after kHang.
    bool awaitClosed(int fd) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, kHang, [&] { return open_.count(fd) == 0; });
    }
    // Waits until the listener keeps its spare descriptor, which it takes
    // after its settings: a reload before that would be its start's.
    bool awaitListening() {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, kHang, [&] { return spareHeld_; });
    }
    void startInput() {
        std::lock_guard<std::mutex> hold(mutex_);
        served_.clear();
        released_.clear();
        refusedAtClose_.clear();
    }
    // Descriptors closed more than once, and those still open (the spare and
    // the listening socket aside).
    bool closedTwice() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return closedTwice_;
    }
    size_t clientsOpen() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return open_.size();
    }
    bool spareHeld() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return spareHeld_;
    }

    int32_t resolveAddress(uint32_t, std::string&) override { return ENOENT; }
    int32_t openStreamSocket(int& fd) override {
        fd = kListening;
        return 0;
    }
    int32_t reserveDescriptor(int& fd) override {
        std::lock_guard<std::mutex> hold(mutex_);
        if (spareHeld_) closedTwice_ = true;
        spareHeld_ = true;
        changed_.notify_all();
        fd = kSpare;
        return 0;
    }
    int32_t setNoDelay(int fd) override { return ours(fd) ? 0 : PosixNetwork::setNoDelay(fd); }
    int32_t setReuseAddress(int fd) override { return ours(fd) ? 0 : PosixNetwork::setReuseAddress(fd); }
    int32_t setNonBlocking(int fd) override { return ours(fd) ? 0 : PosixNetwork::setNonBlocking(fd); }
    int32_t setIdleTimeout(int fd, uint32_t seconds) override {
        return ours(fd) ? 0 : PosixNetwork::setIdleTimeout(fd, seconds);
    }
    int32_t bind(int fd, const Ulmaro::Platform::Ipv4Address& local) override {
        return ours(fd) ? 0 : PosixNetwork::bind(fd, local);
    }
    int32_t listen(int fd) override { return ours(fd) ? 0 : PosixNetwork::listen(fd); }
    int32_t localPort(int fd, uint16_t& port) override {
        if (!ours(fd)) return PosixNetwork::localPort(fd, port);
        port = 4711;
        return 0;
    }
    int32_t shutdown(int fd) override { return ours(fd) ? 0 : PosixNetwork::shutdown(fd); }
    int32_t shutdownReceive(int fd) override { return ours(fd) ? 0 : PosixNetwork::shutdownReceive(fd); }
    int32_t waitReadable(int fd, uint32_t timeoutMilliseconds, bool& ready) override {
        if (fd != kListening) return PosixNetwork::waitReadable(fd, timeoutMilliseconds, ready);
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait_for(hold, std::chrono::milliseconds(timeoutMilliseconds),
                          [this] { return ending_ || pending_ != 0; });
        ready = pending_ != 0;
        return 0;
    }
    int32_t accept(int fd, int& client, Ulmaro::Platform::Ipv4Address& peer) override {
        if (fd != kListening) return PosixNetwork::accept(fd, client, peer);
        std::lock_guard<std::mutex> hold(mutex_);
        if (pending_ == 0) return EAGAIN;
        if (shortOnce_ && spareHeld_) {
            shortOnce_ = false;
            return EMFILE;
        }
        client = pending_;
        peer = Ulmaro::Platform::Ipv4Address{pendingAddress_, static_cast<uint16_t>(40000 + pending_ % 1000)};
        pending_ = 0;
        return 0;
    }
    int32_t close(int fd) override {
        if (!ours(fd)) return PosixNetwork::close(fd);
        std::lock_guard<std::mutex> hold(mutex_);
        if (fd == kSpare) {
            if (!spareHeld_) closedTwice_ = true;
            spareHeld_ = false;
        } else if (fd != kListening) {
            if (open_.erase(fd) == 0) closedTwice_ = true;
            // What a monitor reading the metrics as the peer sees the close finds.
            refusedAtClose_[fd] = refused ? refused() : 0;
        }
        changed_.notify_all();
        return 0;
    }

    // The refusals counted so far, of every reason.
    std::function<uint64_t()> refused;

private:
    static bool ours(int fd) { return fd >= kListening && fd < kListening + (1 << 20); }

    mutable std::mutex mutex_;  // guards the members below
    std::condition_variable changed_;
    int next_ = kFirstClient;
    int pending_ = 0;
    uint32_t pendingAddress_ = 0;
    bool shortOnce_ = false;
    bool ending_ = false;
    bool spareHeld_ = false;
    bool closedTwice_ = false;
    std::set<int> open_;
    std::set<int> served_;
    std::set<int> released_;
    std::map<int, uint64_t> refusedAtClose_;
};

// The settings a connection takes when accepted; replaced by a reload.
struct Settings {
    std::mutex mutex;  // guards current
    std::shared_ptr<const Ulmaro::ProtocolSettings> current;

    void set(int32_t most, int32_t perAddress, bool someOnly) {
        auto settings = std::make_shared<Ulmaro::ProtocolSettings>();
        settings->maxConnections = most;
        settings->maxConnectionsPerAddress = perAddress;
        settings->bindAttempts = 1;
        std::string error;
        // The lower half of the eight addresses only, or every address.
        if (!Ulmaro::AddressBlocks::parse(someOnly ? "10.0.0.0/30" : "", settings->access.allow, error)) std::abort();
        std::lock_guard<std::mutex> hold(mutex);
        current = std::move(settings);
    }
    std::shared_ptr<const Ulmaro::ProtocolSettings> get() {
        std::lock_guard<std::mutex> hold(mutex);
        return current;
    }
};

struct Setting {
    Setting() {
        Ulmaro::Platform::installClock(&clock);
        Ulmaro::Platform::installNetwork(&network);
        network.refused = [this] {
            uint64_t all = 0;
            for (const Refusal reason :
                 {Refusal::NotAllowed, Refusal::OverLimit, Refusal::NoDescriptors, Refusal::OverAddressLimit}) {
                all += metrics->connectionsRefused(reason).value();
            }
            return all;
        };
        settings.set(1, 0, false);
        listener = std::make_shared<Ulmaro::Listener>(
            UlmaroFuzz::quietLogging(0).log, [this] { return settings.get(); },
            [this](Ulmaro::Protocol& protocol) -> std::unique_ptr<Ulmaro::Session> {
                network.serve(protocol.getSocket()->getSocket());
                return nullptr;
            },
            nullptr, metrics);
    }

    ShortSleepClock clock;
    PeersNetwork network;
    Settings settings;
    std::shared_ptr<Ulmaro::ServerMetrics> metrics = std::make_shared<Ulmaro::ServerMetrics>();
    std::shared_ptr<Ulmaro::Listener> listener;
    // The listener thread and the limit of all it took when it started. A
    // thread start and stop for every input took most of the run: one that
    // runs with the input's limit serves it, and starts as a new one would.
    Ulmaro::SmartPointer<Ulmaro::ThreadInstance> thread;
    size_t most = 0;
};

// A listener with the limit of all given, which it takes when it starts;
// settings holds it.
void listenWith(Setting& s, size_t most) {
    if (!s.thread.isNull() && s.most == most) return;
    if (!s.thread.isNull()) {
        s.network.ending(true);
        // Asked, as the server asks at its end; a forced end would be a hang.
        s.thread->stop(false, 0, kStopMilliseconds);
        if (!s.thread->hasThreadEnded() || s.network.spareHeld()) std::abort();
        s.network.ending(false);
    }
    s.most = most;
    s.thread = s.listener->start(Ulmaro::Platform::Ipv4Address{0, 4711}, Ulmaro::Listener::Port::Plain);
    if (!s.network.awaitListening()) std::abort();
}

// What the limits say of the connections served.
struct Model {
    size_t most = 0;
    int32_t perAddress = 0;
    bool someOnly = false;
    std::vector<int> served;  // descriptors, in the order served
    std::map<int, uint32_t> addressOf;
    std::map<uint32_t, size_t> perAddressCount;
    uint64_t refused[4] = {};
};

uint64_t refusedCount(Ulmaro::ServerMetrics& metrics, Refusal reason) {
    return metrics.connectionsRefused(reason).value();
}

// Waits until the listener's counts of connections, of all and of each
// address, are the model's. The registry gives a place back just after the
// connection's close, and says nothing when: this one wait polls.
void awaitCount(Setting& s, const Model& model) {
    const auto same = [&] {
        if (s.listener->connections().connectionCount() != model.served.size()) return false;
        for (const auto& [address, count] : model.perAddressCount) {
            if (s.listener->connections().connectionCount(address) != count) return false;
        }
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    while (!same()) {
        if (std::chrono::steady_clock::now() > deadline) std::abort();
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

void release(Setting& s, Model& model, size_t index) {
    const int fd = model.served[index];
    model.served.erase(model.served.begin() + static_cast<std::ptrdiff_t>(index));
    --model.perAddressCount[model.addressOf[fd]];
    s.network.release(fd);
    // Closed by the connection's end, and its place given back.
    if (!s.network.awaitClosed(fd)) std::abort();
    awaitCount(s, model);
}

void connect(Setting& s, Model& model, uint32_t address, bool short_) {
    const Refusal none = static_cast<Refusal>(-1);
    Refusal expected = none;
    if (short_) {
        expected = Refusal::NoDescriptors;
    } else if (model.someOnly && (address & 7) >= 4) {
        expected = Refusal::NotAllowed;
    } else if (model.served.size() >= model.most) {
        expected = Refusal::OverLimit;
    } else if (model.perAddress > 0 && model.perAddressCount[address] >= static_cast<size_t>(model.perAddress)) {
        expected = Refusal::OverAddressLimit;
    }
    const uint64_t before[4] = {refusedCount(*s.metrics, Refusal::NotAllowed), refusedCount(*s.metrics, Refusal::OverLimit),
                                refusedCount(*s.metrics, Refusal::NoDescriptors),
                                refusedCount(*s.metrics, Refusal::OverAddressLimit)};
    const int fd = s.network.arrive(address, short_);
    bool served = false;
    uint64_t refusedAtClose = 0;
    if (!s.network.awaitDecision(fd, served, refusedAtClose)) std::abort();
    // A refusal is counted before the peer can see its connection closed.
    if (!served && refusedAtClose != before[0] + before[1] + before[2] + before[3] + 1) std::abort();
    // Short of descriptors, the listener gave its spare for the connection and takes it back after.
    if (short_ && !s.network.awaitListening()) std::abort();
    if (served != (expected == none)) std::abort();
    for (int reason = 0; reason < 4; ++reason) {
        const uint64_t counted = refusedCount(*s.metrics, static_cast<Refusal>(reason)) - before[reason];
        if (counted != (static_cast<int>(expected) == reason ? 1u : 0u)) std::abort();
    }
    if (served) {
        model.served.push_back(fd);
        model.addressOf[fd] = address;
        ++model.perAddressCount[address];
    }
    awaitCount(s, model);
}

}  // namespace

int UlmaroFuzz::fuzzInput(const uint8_t* data, size_t size) {
    Setting& s = UlmaroFuzz::lasting<Setting>();
    if (size == 0) return 0;
    Ulmaro::LoggerUnit::setDebugLevel((data[0] & 0x80) != 0 ? 5 : 0);
    Model model;
    model.most = 1 + (data[0] & 7);
    model.perAddress = (data[0] >> 3) & 3;
    model.someOnly = (data[0] & 0x20) != 0;
    s.settings.set(static_cast<int32_t>(model.most), model.perAddress, model.someOnly);
    s.network.startInput();
    const uint64_t acceptedBefore = s.metrics->connectionsAccepted().value();
    uint64_t connects = 0;

    listenWith(s, model.most);
    for (size_t at = 1; at < size && at <= kMostSteps; ++at) {
        const uint8_t step = data[at];
        if (step < 0x80) {
            connect(s, model, 0x0A000000u | (step & 7), false);
            ++connects;
        } else if (step < 0xC0) {
            if (!model.served.empty()) release(s, model, (step & 0x3F) % model.served.size());
        } else if ((step & 0x20) != 0) {
            connect(s, model, 0x0A000000u | (step & 7), true);
            ++connects;
        } else {
            // A reload: the limit of all stays the listener's until it starts again.
            model.perAddress = step & 3;
            model.someOnly = (step & 4) != 0;
            s.settings.set(static_cast<int32_t>(model.most) + (step >> 3 & 3), model.perAddress, model.someOnly);
        }
    }
    while (!model.served.empty()) release(s, model, 0);

    if (s.metrics->connectionsAccepted().value() - acceptedBefore != connects) std::abort();
    // Every connection closed once; the listener took its spare back.
    if (s.network.closedTwice() || s.network.clientsOpen() != 0 || !s.network.spareHeld()) std::abort();
    return 0;
}
