/*
 * Checks the Network interface over real loopback and local sockets. It covers error text, name
 * lookup, connect and its timeout, send and receive at the end of a stream or after a reset peer,
 * listening and accepting, and the process setup done before networking. Addresses are 32-bit
 * values in host order, paired with a port in Ipv4Address. Every call returns 0 or an errno-style
 * code and reports its result through out parameters.
 */
#include "platform/Network.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "platform/FileSystem.h"
#include "support/SocketPair.h"
#include "support/TempDir.h"

namespace {

using namespace Ulmaro::Platform;
using UlmaroTest::LoopbackListener;
using UlmaroTest::SocketPair;

constexpr uint32_t kLoopback = 0x7F000001;

TEST(NetworkTest, FailuresAreDescribedByTheirTextAndName) {
    // Each description is the system text followed by the code's name in parentheses.
    EXPECT_EQ(socketErrorDescription(EMFILE), "Too many open files (EMFILE)");
    EXPECT_EQ(socketErrorDescription(ECONNRESET), "Connection reset by peer (ECONNRESET)");
    // getaddrinfo codes are accepted here as well as errno values.
    EXPECT_EQ(socketErrorDescription(EAI_NONAME), "Name or service not known (EAI_NONAME)");
    EXPECT_EQ(socketErrorDescription(EAI_AGAIN), "Temporary failure in name resolution (EAI_AGAIN)");
    EXPECT_TRUE(isNoNameError(EAI_NONAME));
    // EAI_NONAME and EAI_NODATA count as a missing name. A temporary lookup failure does not, and
    // neither does an ordinary errno.
    EXPECT_TRUE(isNoNameError(EAI_NODATA));
    EXPECT_FALSE(isNoNameError(EAI_AGAIN));
    EXPECT_FALSE(isNoNameError(ENOENT));
}

TEST(NetworkTest, ResolvesTheLoopbackNamesWithoutTheNetwork) {
    uint32_t address = 0;
    ASSERT_EQ(currentNetwork().resolveHost("127.0.0.1", address), 0);
    EXPECT_EQ(address, kLoopback);
    address = 0;
    ASSERT_EQ(currentNetwork().resolveHost("localhost", address), 0);
    EXPECT_EQ(address >> 24, 127u);
    EXPECT_EQ(dottedAddress(kLoopback), "127.0.0.1");
    // The bytes from the top down: 0xC0 is 192, 0xA8 is 168, 0x0A is 10 and 0x01 is 1.
    EXPECT_EQ(dottedAddress(0xC0A80A01), "192.168.10.1");
}

TEST(NetworkTest, SocketsAreClosedOnExec) {
    int fd = -1;
    ASSERT_EQ(currentNetwork().openStreamSocket(fd), 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(currentNetwork().setNoDelay(fd), 0);
    EXPECT_EQ(currentNetwork().setReuseAddress(fd), 0);
    EXPECT_EQ(currentNetwork().close(fd), 0);
}

TEST(NetworkTest, ConnectsOrReportsARefusal) {
    Network& network = currentNetwork();
    LoopbackListener listener;
    int fd = -1;
    ASSERT_EQ(network.openStreamSocket(fd), 0);
    // The last argument is the connect timeout.
    ASSERT_EQ(network.connect(fd, Ipv4Address{kLoopback, listener.port()}, 5000), 0);
    const int accepted = listener.accept();
    ASSERT_GE(accepted, 0);
    // Back in blocking mode after the connect.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    size_t sent = 0;
    ASSERT_EQ(network.send(fd, "abc", 3, sent), 0);
    EXPECT_EQ(sent, 3u);
    EXPECT_EQ(SocketPair::readUpTo(accepted, 3), "abc");
    ::close(accepted);
    network.close(fd);

    // Once the listener is closed, nothing accepts on its port, so the same address gives
    // ECONNREFUSED.
    listener.close();
    ASSERT_EQ(network.openStreamSocket(fd), 0);
    EXPECT_EQ(network.connect(fd, Ipv4Address{kLoopback, listener.port()}, 5000),
              ECONNREFUSED);
    network.close(fd);
}

TEST(NetworkTest, AGonePeerIsAnErrorNotASignal) {
    SocketPair pair;
    // The second end is reset, so the first end's sends soon fail.
    pair.resetSecond();
    Network& network = currentNetwork();
    const std::string block(65536, 'x');
    int32_t error = 0;
    // Early sends can succeed while the data still fits in the buffers, so the loop keeps sending
    // blocks until a send reports an error, up to 100 tries.
    for (int i = 0; i < 100 && error == 0; ++i) {
        size_t sent = 0;
        error = network.send(pair.first(), block.data(), block.size(), sent);
    }
    // The reset comes back as ECONNRESET; the process must not be killed by a signal.
    EXPECT_EQ(error, ECONNRESET);
}

TEST(NetworkTest, ReceivesUntilTheEndThenZero) {
    SocketPair pair(SocketPair::Kind::Local);
    ASSERT_TRUE(SocketPair::writeAll(pair.second(), "hello"));
    pair.closeSecond();
    char buffer[16];
    size_t got = 0;
    ASSERT_EQ(currentNetwork().receive(pair.first(), buffer, sizeof buffer, got), 0);
    EXPECT_EQ(std::string(buffer, got), "hello");
    ASSERT_EQ(currentNetwork().receive(pair.first(), buffer, sizeof buffer, got), 0);
    // After the peer closes and its data has been read, receive returns 0 with zero bytes.
    EXPECT_EQ(got, 0u);
}

TEST(NetworkTest, ATakeOfWhatArrivedNeverWaits) {
    SocketPair pair(SocketPair::Kind::Local);
    char buffer[16];
    size_t got = 0;
    bool none = false;
    // Nothing there yet: the blocking socket is not waited on.
    ASSERT_EQ(currentNetwork().receiveArrived(pair.first(), buffer, sizeof buffer, got, none), 0);
    EXPECT_TRUE(none);
    EXPECT_EQ(got, 0u);
    ASSERT_TRUE(SocketPair::writeAll(pair.second(), "hello"));
    ASSERT_EQ(currentNetwork().receiveArrived(pair.first(), buffer, sizeof buffer, got, none), 0);
    EXPECT_FALSE(none);
    EXPECT_EQ(std::string(buffer, got), "hello");
    // The peer's end is something that arrived: zero bytes, not "none".
    pair.closeSecond();
    ASSERT_EQ(currentNetwork().receiveArrived(pair.first(), buffer, sizeof buffer, got, none), 0);
    EXPECT_FALSE(none);
    EXPECT_EQ(got, 0u);
}

TEST(NetworkTest, ATimedOutReceiveIsATimeOut) {
    SocketPair pair(SocketPair::Kind::Local);
    // What SO_RCVTIMEO gives on expiry, without waiting for it.
    ASSERT_EQ(::fcntl(pair.first(), F_SETFL, O_NONBLOCK), 0);
    char buffer[4];
    size_t got = 0;
    // The nonblocking socket has nothing to read, and receive must report that as ETIMEDOUT, just
    // as it would when a receive timeout expires.
    EXPECT_EQ(currentNetwork().receive(pair.first(), buffer, sizeof buffer, got), ETIMEDOUT);
    // The idle timeout is only set, and the call must succeed.
    EXPECT_EQ(currentNetwork().setIdleTimeout(pair.second(), 600), 0);
}

TEST(NetworkTest, AShutdownWakesABlockedReceive) {
    SocketPair pair;
    ASSERT_EQ(currentNetwork().shutdown(pair.first()), 0);
    char buffer[4];
    // Set to a nonzero value so the check below proves that receive wrote zero.
    size_t got = 7;
    EXPECT_EQ(currentNetwork().receive(pair.first(), buffer, sizeof buffer, got), 0);
    EXPECT_EQ(got, 0u);
}

TEST(NetworkTest, ClosedDescriptorsAreNotSockets) {
    size_t sent = 0;
    // Passing kNoSocket must give EBADF rather than any other error.
    EXPECT_EQ(currentNetwork().send(kNoSocket, "x", 1, sent), EBADF);
}

}  // namespace

namespace {

TEST(NetworkTest, ListensOnAChosenPortAndAcceptsWithThePeer) {
    Network& network = currentNetwork();
    int listener = kNoSocket;
    ASSERT_EQ(network.openStreamSocket(listener), 0);
    EXPECT_EQ(network.setReuseAddress(listener), 0);
    // Binding to address 0 and port 0 means any local address and a port chosen by the kernel.
    // localPort reads back which port that was.
    ASSERT_EQ(network.bind(listener, Ipv4Address{0, 0}), 0);
    ASSERT_EQ(network.listen(listener), 0);
    uint16_t port = 0;
    ASSERT_EQ(network.localPort(listener, port), 0);
    EXPECT_NE(port, 0);

    bool ready = true;
    // Nothing is waiting to be accepted, so the short wait ends with ready false and still returns
    // 0.
    EXPECT_EQ(network.waitReadable(listener, 10, ready), 0);
    EXPECT_FALSE(ready);

    int client = kNoSocket;
    ASSERT_EQ(network.openStreamSocket(client), 0);
    ASSERT_EQ(network.connect(client, Ipv4Address{kLoopback, port}, 1000), 0);
    EXPECT_EQ(network.waitReadable(listener, 1000, ready), 0);
    EXPECT_TRUE(ready);
    int accepted = kNoSocket;
    Ipv4Address peer;
    // accept also fills in the peer's address and port.
    ASSERT_EQ(network.accept(listener, accepted, peer), 0);
    EXPECT_EQ(peer.address, kLoopback);
    EXPECT_NE(peer.port, 0);
    EXPECT_NE(::fcntl(accepted, F_GETFD) & FD_CLOEXEC, 0);

    // Shutting the accepted socket down ends the connection for the peer.
    EXPECT_EQ(network.shutdown(accepted), 0);
    char byte = 0;
    size_t received = 1;
    EXPECT_EQ(network.receive(client, &byte, 1, received), 0);
    EXPECT_EQ(received, 0u);

    // A port another socket listens on is taken, address reuse or not.
    int second = kNoSocket;
    ASSERT_EQ(network.openStreamSocket(second), 0);
    EXPECT_EQ(network.setReuseAddress(second), 0);
    // Setting address reuse does not let a second socket bind a port that another socket is
    // listening on.
    EXPECT_EQ(network.bind(second, Ipv4Address{0, port}), EADDRINUSE);
    for (const int fd : {listener, client, accepted, second}) network.close(fd);
}

TEST(NetworkTest, AShutListeningSocketFailsItsAccept) {
    Network& network = currentNetwork();
    int listener = kNoSocket;
    ASSERT_EQ(network.openStreamSocket(listener), 0);
    ASSERT_EQ(network.bind(listener, Ipv4Address{0, 0}), 0);
    ASSERT_EQ(network.listen(listener), 0);
    // Shutting down a listening socket makes it readable, but accepting on it then fails with
    // EINVAL.
    EXPECT_EQ(network.shutdown(listener), 0);
    bool ready = false;
    EXPECT_EQ(network.waitReadable(listener, 1000, ready), 0);
    EXPECT_TRUE(ready);
    int accepted = kNoSocket;
    Ipv4Address peer;
    EXPECT_EQ(network.accept(listener, accepted, peer), EINVAL);
    network.close(listener);
}

TEST(NetworkTest, PreparingForNetworkingRaisesTheDescriptorLimit) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    int error = 0;
    EXPECT_TRUE(prepareProcessForNetworking(error));
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    // The soft limit is raised up to the hard limit.
    EXPECT_EQ(after.rlim_cur, after.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &before);
}

// Serves the kernel's range of outgoing ports from a file of the test, and
// installs itself for its lifetime.
class PortRangeFileSystem : public PosixFileSystem {
public:
    // Installs itself at construction and keeps the file system it replaced. The destructor puts
    // that one back, which is why copying is deleted.
    explicit PortRangeFileSystem(std::string file) : file_(std::move(file)), previous_(installFileSystem(this)) {}
    ~PortRangeFileSystem() override { installFileSystem(previous_); }
    PortRangeFileSystem(const PortRangeFileSystem&) = delete;
    PortRangeFileSystem& operator=(const PortRangeFileSystem&) = delete;

    int open(const std::string& path, uint32_t flags, uint32_t permissions, int& fd) override {
        // Only the kernel's port-range path is redirected; every other path goes to the real file
        // system.
        return PosixFileSystem::open(path == "/proc/sys/net/ipv4/ip_local_port_range" ? file_ : path, flags,
                                     permissions, fd);
    }

private:
    const std::string file_;
    FileSystem* const previous_;
};

TEST(NetworkTest, TheRangeOfOutgoingPortsIsReadThroughTheFileSystem) {
    const struct {
        const char* text;
        bool read;
        uint16_t low;
        uint16_t high;
    } cases[] = {
        {"32768\t60999\n", true, 32768, 60999},
        {"1024 1024", true, 1024, 1024},
        {"0 65535\n", true, 0, 65535},
        {"60999\t32768\n", false, 0, 0},
        {"32768\t65536\n", false, 0, 0},
        {"-1\t60999\n", false, 0, 0},
        {"32768\n", false, 0, 0},
        {"32768 60999 1\n", false, 0, 0},
        {"32768x 60999\n", false, 0, 0},
        {"", false, 0, 0},
    };
    UlmaroTest::TempDir dir;
    for (const auto& c : cases) {
        // A new instance for each case, so every case installs its own file and then restores the
        // file system.
        PortRangeFileSystem fs(dir.write("range", c.text));
        uint16_t low = 7;
        uint16_t high = 7;
        EXPECT_EQ(readEphemeralPortRange(low, high), c.read) << c.text;
        // 7 is a marker value: on failure the outputs must keep it, so a failed read leaves them
        // untouched.
        EXPECT_EQ(low, c.read ? c.low : 7) << c.text;
        EXPECT_EQ(high, c.read ? c.high : 7) << c.text;
    }
    // A file that does not exist also gives false.
    PortRangeFileSystem missing(dir.file("none"));
    uint16_t low = 0;
    uint16_t high = 0;
    EXPECT_FALSE(readEphemeralPortRange(low, high));
}

}  // namespace
