#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Network.h"

namespace UlmaroTest {

class FakeClock;

enum class NetworkCall {
    ResolveHost,
    ResolveAddress,
    Open,
    SetOption,
    Connect,
    Send,
    Receive,
    Shutdown,
    Close,
    Bind,
    Listen,
    WaitReadable,
    Accept,
    LocalPort,
    LocalAddress,
    Reserve,
};

// Wraps the network in use and installs itself for its lifetime. Rules make
// chosen calls fail with an errno value (a resolver number for look-ups); name look-ups can be given
// their answers; everything else passes through.
class FaultyNetwork : public Ulmaro::Platform::Network {
public:
    static constexpr int kForever = -1;

    FaultyNetwork();
    ~FaultyNetwork() override;
    FaultyNetwork(const FaultyNetwork&) = delete;
    FaultyNetwork& operator=(const FaultyNetwork&) = delete;

    // The first `skip` matching calls pass, then `times` of them fail.
    void fail(NetworkCall call, int32_t code, int times = kForever, int skip = 0);
    void addHost(const std::string& name, uint32_t address);
    // The next `times` sends without a wait send at most `bytes` bytes (a
    // peer that leaves its replies unread).
    void shortenSendsWithoutWait(size_t bytes, int times);
    void addReverseName(uint32_t address, const std::string& name);
    int count(NetworkCall call) const;
    // The seconds of every idle time-out set, in order.
    std::vector<uint32_t> idleTimeouts() const;
    // Lets waits for a readable socket pass in the clock's time instead of
    // real time: while nothing is there to read, the clock moves on in steps
    // and peer(now) runs after each, free to write to the other end; the
    // wait ends when bytes are there or its time has passed. For a test
    // whose peer works in that time, on the test's own thread.
    void simulateWaits(FakeClock& clock, int64_t stepMilliseconds, std::function<void(int64_t now)> peer);

    int32_t resolveHost(const std::string& host, uint32_t& address) override;
    int32_t resolveAddress(uint32_t address, std::string& name) override;
    int32_t openStreamSocket(int& fd) override;
    int32_t setNoDelay(int fd) override;
    int32_t setReuseAddress(int fd) override;
    int32_t setNonBlocking(int fd) override;
    int32_t setIdleTimeout(int fd, uint32_t seconds) override;
    int32_t connect(int fd, const Ulmaro::Platform::Ipv4Address& peer, uint32_t timeoutMilliseconds) override;
    int32_t send(int fd, const void* data, size_t count, size_t& sent) override;
    int32_t sendWithoutWait(int fd, const void* data, size_t count, size_t& sent) override;
    int32_t receive(int fd, void* buffer, size_t count, size_t& received) override;
    // A rule for Receive applies to a peek too; a wait for bytes is a WaitReadable.
    int32_t peek(int fd, void* buffer, size_t count, size_t& seen) override;
    int32_t waitArrived(int fd, size_t bytes, uint32_t timeoutMilliseconds, bool& ready) override;
    int32_t shutdown(int fd) override;
    int32_t shutdownReceive(int fd) override;
    int32_t close(int fd) override;
    int32_t bind(int fd, const Ulmaro::Platform::Ipv4Address& local) override;
    int32_t listen(int fd) override;
    int32_t waitReadable(int fd, uint32_t timeoutMilliseconds, bool& ready) override;
    // A rule for accept applies when a connection is waiting, so a test
    // connects to make the listener take one. For non-blocking sockets.
    int32_t accept(int fd, int& client, Ulmaro::Platform::Ipv4Address& peer) override;
    int32_t localPort(int fd, uint16_t& port) override;
    int32_t localAddress(int fd, Ulmaro::Platform::Ipv4Address& local) override;
    int32_t reserveDescriptor(int& fd) override;

private:
    struct Rule {
        NetworkCall call;
        int32_t code;
        int times;
        int skip;
    };

    // 0, or the code of a rule that makes this call fail.
    int32_t check(NetworkCall call);
    // A wait for the socket, in the fake clock's time once simulateWaits was called.
    int32_t simulatedWait(int fd, size_t bytes, uint32_t timeoutMilliseconds, bool& ready);

    Ulmaro::Platform::Network& inner_;
    Ulmaro::Platform::Network* const previous_;
    // Guards the rules, the look-up answers and the records below.
    mutable std::mutex mutex_;
    std::vector<Rule> rules_;
    std::map<std::string, uint32_t> hosts_;
    std::map<uint32_t, std::string> reverseNames_;
    std::map<NetworkCall, int> counts_;
    std::vector<uint32_t> idleTimeouts_;
    // The receive time-out set on each socket, in seconds.
    std::map<int, uint32_t> socketTimeouts_;
    size_t shortBytes_ = 0;
    int shortTimes_ = 0;
    FakeClock* clock_ = nullptr;
    int64_t step_ = 0;
    std::function<void(int64_t now)> peer_;
};

}  // namespace UlmaroTest
