// The listener under load, in one run (scripts/bench ListenerBench):
//  1. capacity: 2,000 connections, each sending one tag, waiting for the
//     answer and then staying open and idle; the latency from connect to
//     answer, and the serving process's threads and resident memory with all
//     of them open (targets: all served, at most 200 MiB);
//  2. request rate: 50 connections sending that tag back to back, beside a
//     raw loopback echo server with a thread per connection driven by the same
//     client code (target: at least 70 % of the echo's rate).
// Both servers run in child processes forked before any thread starts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "logger/ConfReader.h"
#include "logger/LogMessenger.h"
#include "logger/LoggerCentre.h"
#include "logger/LoggerUnit.h"
#include "network/Listener.h"
#include "network/Protocol.h"
#include "network/ProtocolSettings.h"
#include "network/Session.h"
#include "platform/Network.h"

namespace {

using Steady = std::chrono::steady_clock;

// Every client sends these bytes; the listener answers with kAnswer and the echo server returns
// them unchanged, and drive counts any 13 bytes received as an answer.
constexpr char kTag[] = "BENCH_PING___";
constexpr char kAnswer[] = "BENCH_PONG___";
// Both tags are 13 characters without the terminator; every byte count is checked against this
// length.
constexpr size_t kTagLength = 13;
// 2000 connections stay open together for the capacity step; 50 drive the rate step for 3 seconds
// against the listener and again against the echo server.
constexpr int kCapacityConnections = 2000;
constexpr int kRateConnections = 50;
constexpr double kRateSeconds = 3.0;

// Drops every log message so the listener child does no logging output.
class NullMessenger : public Ulmaro::LogMessenger {
public:
    bool deliver(const std::string&) override { return true; }
};

// _Exit ends the process at once without destructors or atexit handlers, in the parent as in a
// forked child; status 2 tells it apart from the 1 of too few answers.
[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::_Exit(2);
}

// Runs the server in a child; the child writes its port into the pipe and
// serves until it is killed.
template <class Serve>
pid_t forkServer(Serve serve, uint16_t& port) {
    // The pipe carries the port as two raw bytes in host order; the parent's read blocks until the
    // child has written it, so the server is listening before any client connects.
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) fail("pipe");
    const pid_t child = ::fork();
    if (child < 0) fail("fork");
    // The child closes the read end and never returns into the caller's code: both serve functions
    // loop forever or fail, and _Exit follows if one ever comes back.
    if (child == 0) {
        ::close(pipeEnds[0]);
        serve(pipeEnds[1]);
        std::_Exit(0);
    }
    ::close(pipeEnds[1]);
    // A short read, including 0 when the child dies before writing, stops the parent with "server
    // start".
    if (::read(pipeEnds[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) fail("server start");
    ::close(pipeEnds[0]);
    return child;
}

// A session that answers the benchmark's tag and goes on.
class BenchSession : public Ulmaro::Session {
public:
    using Session::Session;

    // Sends the answer tag and reports success; the argument is ignored.
    bool answer(const char*) {
        protocol().sendType(kAnswer);
        return true;
    }

protected:
    // The kTag key maps to one static entry whose handler is answer; every other key goes to the
    // base lookup.
    const HandlerEntry* findHandler(const std::string& key) const override {
        // The static entry is built once, on the first lookup, and shared by all sessions on every
        // thread.
        static const HandlerEntry kAnswering{static_cast<Handler>(&BenchSession::answer), false};
        return key == kTag ? &kAnswering : Session::findHandler(key);
    }
};

void serveListener(int reportPort) {
    using namespace Ulmaro;
    // The centre and the protocol log live until the child is killed, since serveListener never
    // returns.
    const SmartPointer<LoggerCentre> centre(new LoggerCentre(27, SmartPointer<LogMessenger>(new NullMessenger())));
    const ProtocolLog log(SmartPointer<LoggerUnit>(new LoggerUnit(centre, 3)));
    LoggerUnit::setDebugLevel(1);
    int error = 0;
    Platform::prepareProcessForNetworking(error);
    // Every connection comes from one address: the capacity is measured, not one address's share.
    ProtocolSettings unshared;
    unshared.maxConnectionsPerAddress = 0;
    // One immutable settings object is shared by the settings supplier and by every session the
    // factory makes.
    const auto settings = std::make_shared<const ProtocolSettings>(unshared);
    const auto listener = std::make_shared<Listener>(
        log, [settings] { return settings; },
        [settings](Protocol& protocol) -> std::unique_ptr<Session> {
            // Each accepted connection gets a BenchSession over its Protocol with the shared
            // settings.
            return std::make_unique<BenchSession>(protocol, settings);
        });
    const SmartPointer<ThreadInstance> thread = listener->start(Platform::Ipv4Address{0, 0});
    // The port is polled every millisecond until the listener has bound, and only then reported,
    // so the parent never receives 0.
    uint16_t port = 0;
    while ((port = listener->port()) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (::write(reportPort, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) fail("report");
    // The listener's threads do the serving; this thread waits for signals until the parent's
    // SIGKILL.
    for (;;) ::pause();
}

// Reads exactly 13 bytes, looping over short reads, and sends them back; a closed or failed
// connection, or a short send, closes the descriptor and ends the thread.
void echo(int fd) {
    char buffer[kTagLength];
    for (;;) {
        size_t got = 0;
        while (got < kTagLength) {
            const ssize_t n = ::recv(fd, buffer + got, kTagLength - got, 0);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            got += static_cast<size_t>(n);
        }
        if (::send(fd, buffer, kTagLength, MSG_NOSIGNAL) != static_cast<ssize_t>(kTagLength)) {
            ::close(fd);
            return;
        }
    }
}

// The zeroed address means any interface and port 0, so the kernel picks the port that getsockname
// then reads back.
void serveEcho(int reportPort) {
    int error = 0;
    Ulmaro::Platform::prepareProcessForNetworking(error);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, SOMAXCONN) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fail("echo listener");
    }
    const uint16_t port = ntohs(address.sin_port);
    if (::write(reportPort, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) fail("report");
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is retried rather than ending the server.
        if (fd < 0) continue;
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // One detached thread per connection, so the 50 rate clients run on 50 echo threads.
        std::thread(echo, fd).detach();
    }
}

// One client connection driven by the poll loop.
struct Connection {
    // fd is the non-blocking socket; sent and received count bytes of the current tag and answer,
    // each from 0 to 13.
    int fd = -1;
    Steady::time_point started;
    size_t sent = 0;
    size_t received = 0;
    bool connected = false;
    // Set at the first full answer; until then the connection counts as open in drive.
    bool answered = false;
};

int openConnection(uint16_t port) {
    // Non-blocking, so connect returns EINPROGRESS at once and 2000 connections can be started
    // before any is accepted; poll reports POLLOUT once the connect completes.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) fail("socket");
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Any connect error other than EINPROGRESS stops the whole process.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        fail("connect");
    }
    return fd;
}

// Drives the connections: each sends the tag and waits for 13 bytes back;
// repeat sends again after each answer. Returns when every connection has
// its first answer (repeat false) or the time is up (repeat true); the
// number of answers.
uint64_t drive(std::vector<Connection>& connections, bool repeat, double seconds,
               std::vector<double>* latencies) {
    // The deadline bounds a step that would otherwise wait forever for a lost answer.
    const Steady::time_point end = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                                         std::chrono::duration<double>(seconds));
    std::vector<pollfd> entries(connections.size());
    uint64_t answers = 0;
    size_t open = connections.size();
    char buffer[kTagLength];
    // Without repeat the loop ends as soon as open reaches 0; with repeat it runs until the
    // deadline whatever open is.
    while (Steady::now() < end && (repeat || open > 0)) {
        for (size_t i = 0; i < connections.size(); ++i) {
            const Connection& c = connections[i];
            short events = 0;
            // A connection waits to write until its 13 bytes are out, then to read; an answered
            // one in a single-round drive gets no events, though poll still reports an error or
            // hangup on it, which stops the run.
            if (!c.answered || repeat) events = c.sent < kTagLength ? POLLOUT : POLLIN;
            entries[i] = pollfd{c.fd, events, 0};
        }
        // The 100 ms timeout lets the deadline be checked even when nothing is ready.
        if (::poll(entries.data(), entries.size(), 100) < 0) fail("poll");
        for (size_t i = 0; i < connections.size(); ++i) {
            Connection& c = connections[i];
            if (entries[i].revents == 0) continue;
            if ((entries[i].revents & (POLLERR | POLLHUP)) != 0) fail("connection lost");
            // A partial send only advances sent; the rest goes on a later pass.
            if (c.sent < kTagLength && (entries[i].revents & POLLOUT) != 0) {
                const ssize_t n = ::send(c.fd, kTag + c.sent, kTagLength - c.sent, MSG_NOSIGNAL);
                if (n > 0) c.sent += static_cast<size_t>(n);
            } else if ((entries[i].revents & POLLIN) != 0) {
                // Asking for at most 13 − received bytes keeps one answer's bytes from running
                // into the next.
                const ssize_t n = ::recv(c.fd, buffer, kTagLength - c.received, 0);
                // A return of 0 means the server closed the connection, which stops the run like
                // an error.
                if (n <= 0) fail("answer");
                c.received += static_cast<size_t>(n);
                if (c.received == kTagLength) {
                    ++answers;
                    if (!c.answered && latencies != nullptr) {
                        // The latency runs from the started stamp, set before connect, to the last
                        // byte of the first answer.
                        latencies->push_back(std::chrono::duration<double, std::milli>(Steady::now() - c.started).count());
                    }
                    if (!c.answered) --open;
                    c.answered = true;
                    c.sent = 0;
                    c.received = 0;
                    // In a single-round drive sent is set to 13, so this connection does not send
                    // again.
                    if (!repeat) c.sent = kTagLength;
                }
            }
        }
    }
    return answers;
}

std::vector<Connection> connectAll(uint16_t port, int count) {
    std::vector<Connection> connections(static_cast<size_t>(count));
    for (Connection& c : connections) {
        c.started = Steady::now();
        c.fd = openConnection(port);
    }
    return connections;
}

void closeAll(std::vector<Connection>& connections) {
    for (Connection& c : connections) ::close(c.fd);
    connections.clear();
}

// Takes the sorted copy at index p × size, capped at the last; with 2000 values p 0.50 gives index
// 1000, 0.99 gives 1980 and 1.0 gives 2000, capped to 1999, the maximum. An empty list gives 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[index];
}

// A first round, with up to 10 s to finish, has every connection answered once before timing
// starts; resetting sent then lets the timed drive send again. The rate is answers over measured
// time, for example 90,000 answers in 3.0 s give 30,000/s.
double rate(uint16_t port) {
    std::vector<Connection> connections = connectAll(port, kRateConnections);
    drive(connections, false, 10.0, nullptr);
    for (Connection& c : connections) c.sent = 0;
    const Steady::time_point start = Steady::now();
    const uint64_t answers = drive(connections, true, kRateSeconds, nullptr);
    const double elapsed = std::chrono::duration<double>(Steady::now() - start).count();
    closeAll(connections);
    return static_cast<double>(answers) / elapsed;
}

}  // namespace

int main() {
    int error = 0;
    Ulmaro::Platform::prepareProcessForNetworking(error);
    uint16_t listenerPort = 0;
    uint16_t echoPort = 0;
    // Each forkServer returns only once its child has reported a port, so both servers are ready
    // before the first connection.
    const pid_t listener = forkServer(serveListener, listenerPort);
    const pid_t echoServer = forkServer(serveEcho, echoPort);

    std::vector<double> latencies;
    // All 2000 connections are opened before polling starts, so the early latencies include the
    // time spent opening the later ones.
    std::vector<Connection> connections = connectAll(listenerPort, kCapacityConnections);
    // Up to 60 s for every first answer; the connections then stay open and idle for the
    // measurements below.
    drive(connections, false, 60.0, &latencies);
    // Every thread of an answered connection is running by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Fields read from the listener child's status while all connections are open; VmRSS is taken
    // as KiB and divided by 1024 below, so 150,000 KiB print as 146.5 MiB.
    const long threads = UlmaroTest::processStatusField(listener, "Threads");
    const long residentKiB = UlmaroTest::processStatusField(listener, "VmRSS");
    // The number of latencies is the number of connections answered within the deadline.
    std::printf("capacity: %zu of %d connections served\n", latencies.size(), kCapacityConnections);
    std::printf("  connect to answer: p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                percentile(latencies, 0.50), percentile(latencies, 0.90), percentile(latencies, 0.99),
                percentile(latencies, 1.0));
    std::printf("  listener process with all open: %ld threads, %.1f MiB resident (target at most 200 MiB)\n", threads,
                static_cast<double>(residentKiB) / 1024.0);
    // The pause gives the listener time to see the closes before the rate step starts.
    closeAll(connections);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // Listener and echo server are measured one after the other with the same client code, so only
    // the server differs between the two rates.
    const double listenerRate = rate(listenerPort);
    const double echoRate = rate(echoPort);
    std::printf("request rate over %d connections: listener %.0f/s, raw echo %.0f/s, ratio %.0f %% (target at least 70 %%)\n",
                kRateConnections, listenerRate, echoRate, 100.0 * listenerRate / echoRate);

    ::kill(listener, SIGKILL);
    ::kill(echoServer, SIGKILL);
    ::waitpid(listener, nullptr, 0);
    ::waitpid(echoServer, nullptr, 0);
    // Exit 1 when any connection went unanswered; the rate ratio affects the printout only.
    return latencies.size() == static_cast<size_t>(kCapacityConnections) ? 0 : 1;
}
