// Connections against the Release server program in a tree on disk
// (scripts/bench ConnectionBench). The client side runs in this process,
// which raises its own descriptor limit; 127.0.0.2 and up are its source
// addresses, so that each phase has ports of its own.
//  1. 10,000 idle connections, on a quiet machine and beside 8 CPU-bound
//     threads. Opened as fast as they go: the accept rate (connections whose
//     thread runs, per second), against a bare accept loop with a default
//     thread per connection measured the same way. Opened at 2,000/s: whether
//     the server keeps up, PINGs on fresh connections meanwhile, and the
//     server's threads, resident memory and descriptors before, while held
//     and 60 s after they closed. Targets: 2,000/s or more, PING p99 at most
//     50 ms, at most 150 MiB while held, descriptors at most connections +
//     100, and 60 s after at most twice the memory before. The server allows
//     10,100 connections, so that the PINGs find room beside the 10,000.
//  2. Storms of 3,000 connections opened in 0.2 s each: PING p99 meanwhile.
//  3. 1,000 peers each sending a byte of a tag every 2 s with "idle-timeout"
//     3: all closed within 10 s; PINGs answered meanwhile.
//  4. 200 clients uploading 20 files of 4 KiB each in version 2: connections
//     served at once, files/s and p99 latency per file, against 200 raw
//     connections to threads that store each file with the same syncs.
//  5. The stack a connection thread uses on the deepest conversation: loops
//     nested to the cap and a gzip file received into gzip storage at debug
//     level 5, against the stack connection threads get.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "ServerTree.h"
#include "common/Exception.h"
#include "network/Protocol.h"
#include "network/Session.h"
#include "support/UploadClient.h"

namespace {

using Steady = std::chrono::steady_clock;
using UlmaroBench::connectTo;
using UlmaroBench::readAll;
using UlmaroBench::writeAll;

// Connections held in each idle run; idleConnections waits until the target process shows this
// many new threads.
constexpr int kIdle = 10000;
// Connections per second in the paced runs: 10,000 at 2,000/s take about 5 s to open.
constexpr double kPacedRate = 2000;
// Each storm spreads 3,000 connects over 0.2 s, one about every 67 µs, and ten storms run back to
// back.
constexpr int kStorm = 3000;
constexpr double kStormSeconds = 0.2;
constexpr int kStorms = 10;
// Peers in the trickle phase, all from the one source address kTrickleFrom.
constexpr int kTricklers = 1000;
// 200 uploaders each send the same 20 files, 4,000 files per run; BM_RawUploads checks that it got
// exactly that many latencies.
constexpr int kUploaders = 200;
constexpr int kFilesPerUploader = 20;
constexpr size_t kFileSize = 4096;
// Spinning threads in the forked neighbour process for the busy variants.
constexpr int kBusyThreads = 8;
// Seconds the paced runs wait after closing their connections before the last snapshot.
constexpr int kSettleSeconds = 60;
// Both arrays hold 13 characters plus a terminator; every exchange sends, reads and compares
// exactly 13 bytes.
constexpr char kPing[] = "PING_REQ_____";
constexpr char kPong[] = "PING_ACK_____";
// The tag sent before each file in the upload and deepest-stack phases.
constexpr char kTag[] = "FL_TY_W2K_PRC";

// Source addresses: the pings, and one per phase.
constexpr uint32_t kPingFrom = 0x7F000002;
constexpr uint32_t kIdleFrom = 0x7F000003;
constexpr uint32_t kPacedFrom = 0x7F000007;
constexpr uint32_t kBareFrom = 0x7F000004;
constexpr uint32_t kStormFrom = 0x7F000005;
constexpr uint32_t kTrickleFrom = 0x7F000030;

double millisecondsSince(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// Sorts a copy of the values. The index is floor(fraction × n) capped at n − 1, so with 250 values
// 0.99 picks index 247, and with 100 values or fewer it picks the maximum. Empty input gives −1,
// which the reporter prints as it stands.
double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())))];
}

// Counts the entries of /proc/<pid>/fd, one per open descriptor of that process; the directory
// iterator throws if the process is gone.
int openDescriptors(pid_t pid) {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++count;
    }
    return count;
}

// Threads, resident memory and descriptors of a process at one moment.
struct Snapshot {
    long threads = 0;
    double residentMiB = 0;
    int descriptors = 0;

    // VmRSS is read in KiB, so dividing by 1024 gives MiB.
    static Snapshot of(pid_t pid) {
        return Snapshot{UlmaroTest::processStatusField(pid, "Threads"),
                        static_cast<double>(UlmaroTest::processStatusField(pid, "VmRSS")) / 1024.0, openDescriptors(pid)};
    }
};

// Waits until the process runs at least that many threads; the time it took, or -1.
double waitForThreads(pid_t pid, long threads, Steady::time_point since, double limitSeconds) {
    // Polls every 0.5 ms. The seconds returned count from since, not from this call, so they
    // include the time spent opening the connections.
    const auto deadline = Steady::now() + std::chrono::duration<double>(limitSeconds);
    while (Steady::now() < deadline) {
        if (UlmaroTest::processStatusField(pid, "Threads") >= threads) return millisecondsSince(since) / 1000.0;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return -1;
}

// Polls every 10 ms until the thread count is back to threads or the limit passes; the caller gets
// no sign of which happened.
void waitForThreadsAtMost(pid_t pid, long threads, double limitSeconds) {
    const auto deadline = Steady::now() + std::chrono::duration<double>(limitSeconds);
    while (Steady::now() < deadline && UlmaroTest::processStatusField(pid, "Threads") > threads) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// PINGs on fresh connections every 10 ms while it lives, each timed from
// connect to answer.
class Pinger {
public:
    // The thread starts in the initializer, so stop_, milliseconds_ and failed_ are declared
    // before thread_ and are built before run reads them.
    explicit Pinger(uint16_t port) : thread_([this, port] { run(port); }) {}
    ~Pinger() { finish(); }

    // Can be called more than once; the destructor's call finds the thread already joined. p99,
    // answered and failed read fields the thread writes without a lock, and every caller here
    // reads them only after finish.
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    double p99() const { return percentile(milliseconds_, 0.99); }
    size_t answered() const { return milliseconds_.size(); }
    int failed() const { return failed_; }

private:
    // Each round connects from kPingFrom with a 30 s receive limit, sends the PING and checks the
    // answer. The time from before the connect to the answer is recorded; any failed step only
    // counts a failure.
    void run(uint16_t port) {
        while (!stop_) {
            const auto start = Steady::now();
            const int fd = connectTo(port, kPingFrom);
            char answer[13] = {};
            bool ok = fd >= 0;
            if (ok) {
                timeval limit{30, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                ok = writeAll(fd, kPing, 13) && readAll(fd, answer, 13) && std::memcmp(answer, kPong, 13) == 0;
            }
            if (fd >= 0) ::close(fd);
            if (ok) {
                milliseconds_.push_back(millisecondsSince(start));
            } else {
                ++failed_;
            }
            // At most about 100 rounds a second, fewer while answers are slow.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::atomic<bool> stop_{false};
    std::vector<double> milliseconds_;
    int failed_ = 0;
    std::thread thread_;
};

// CPU-bound threads in a child process, for as long as the object lives.
class BusyNeighbours {
public:
    // In the parent, fork returns and the constructor ends at once. The child spins its threads
    // and never returns from here; the destructor ends it with SIGKILL. If fork fails, child_ is
    // −1 and the destructor does nothing.
    explicit BusyNeighbours(int threads) {
        child_ = ::fork();
        if (child_ != 0) return;
        std::vector<std::thread> spinners;
        for (int n = 0; n < threads; ++n) {
            spinners.emplace_back([] {
                volatile uint64_t x = 1;
                // The assignment to a volatile keeps each thread spinning on the CPU.
                for (;;) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
            });
        }
        for (std::thread& spinner : spinners) spinner.join();
        ::_exit(0);
    }
    ~BusyNeighbours() {
        if (child_ <= 0) return;
        ::kill(child_, SIGKILL);
        int status = 0;
        ::waitpid(child_, &status, 0);
    }
    BusyNeighbours(const BusyNeighbours&) = delete;
    BusyNeighbours& operator=(const BusyNeighbours&) = delete;

private:
    pid_t child_ = -1;
};

// A bare accept loop in a child process with a thread of the default stack
// per connection, which answers a PING and holds the connection until the
// peer closes it.
class BareServer {
public:
    // listenOnLoopback fills port_ before the fork, so both processes know it. The child runs the
    // accept loop for good, and the parent closes its copy of the listener.
    BareServer() {
        const int listener = UlmaroBench::listenOnLoopback(4096, port_);
        pid_ = ::fork();
        if (pid_ == 0) {
            for (;;) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                // A failed accept, for one when descriptors run out, is tried again at once.
                if (fd < 0) continue;
                std::thread([fd] {
                    char tag[13];
                    // Answers only when the first 13 bytes are a PING, then reads until the peer
                    // closes, so each connection keeps its thread alive.
                    if (readAll(fd, tag, 13) && std::memcmp(tag, kPing, 13) == 0) writeAll(fd, kPong, 13);
                    while (::read(fd, tag, sizeof tag) > 0) {
                    }
                    ::close(fd);
                }).detach();
            }
        }
        ::close(listener);
    }
    // Kills and reaps the child; its detached threads and sockets end with it.
    ~BareServer() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    BareServer(const BareServer&) = delete;
    BareServer& operator=(const BareServer&) = delete;

    pid_t pid() const { return pid_; }
    uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// The tree with its server and the client files, shared by the phases.
class Bench {
public:
    // Raises the soft descriptor limit to the hard one, because this process holds 10,000 client
    // sockets besides the pinger's. SIGPIPE is ignored so that writing to a connection the server
    // closed returns an error instead of ending the bench.
    Bench() {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::signal(SIGPIPE, SIG_IGN);
        std::filesystem::create_directories(tree_.root() + "/clients");
        std::filesystem::create_directories(raw());
        // Twenty 4 KiB files of 'x', shared by every uploader and by both upload phases.
        const std::string content(kFileSize, 'x');
        for (int n = 0; n < kFilesPerUploader; ++n) {
            files_.push_back(tree_.root() + "/clients/f" + std::to_string(n));
            std::ofstream(files_.back(), std::ios::binary) << content;
        }
        // Every phase comes from one address or a few: the capacity is measured, not one address's share.
        tree_.editConfiguration("server-port(NetworkPort)",
                                "max-connections(Integer) = \"10100\" {}\n"
                                "        max-connections-per-address(Integer) = \"0\" {}\n        server-port(NetworkPort)");
        // Started only after the client files and the connection limits are in place. The phases
        // then share this one server and change it only through restartWith.
        tree_.start();
    }

    UlmaroBench::ServerTree& tree() { return tree_; }
    const std::vector<std::string>& files() const { return files_; }
    std::string raw() const { return tree_.root() + "/raw"; }
    // Runs the server anew with a configuration text replaced.
    void restartWith(const std::string& from, const std::string& to) {
        // The configuration is edited only while the server is stopped. The restarted process has
        // its own pid, so callers read tree().pid() and port() after restarting.
        tree_.stop();
        tree_.editConfiguration(from, to);
        tree_.start();
    }

private:
    UlmaroBench::ServerTree tree_;
    std::vector<std::string> files_;
};

// Built on first use by the first benchmark that needs the server; BM_IdleBare never calls it.
Bench& bench() {
    static Bench instance;
    return instance;
}

// What one run of many idle connections measured.
struct IdleRun {
    // Connections per second, counted from the first connect until the thread count showed them
    // all; 0 when that wait timed out.
    double acceptPerSecond = 0;
    double pingP99 = -1;
    size_t pings = 0;
    int pingFailures = 0;
    int refused = 0;
    // after stays zeroed when the run does not settle.
    Snapshot before;
    Snapshot held;
    Snapshot after;
};

// Opens count connections from the address, as fast as they go or at the
// rate given, and waits until the process runs a thread for each; then,
// when settle, closes them and looks again after kSettleSeconds.
IdleRun idleConnections(pid_t pid, uint16_t port, uint32_t from, int count, double rate, bool settle) {
    IdleRun run;
    run.before = Snapshot::of(pid);
    std::vector<int> connections;
    connections.reserve(static_cast<size_t>(count));
    {
        Pinger pinger(port);
        const auto start = Steady::now();
        for (int n = 0; n < count; ++n) {
            // Connection n waits until start + n/rate, so at 2,000/s the 10,000th is due at 4.9995
            // s; a rate of 0 means no waiting.
            if (rate > 0) std::this_thread::sleep_until(start + std::chrono::duration<double>(n / rate));
            const int fd = connectTo(port, from);
            // A failed connect counts as refused and lowers the number of threads waited for.
            if (fd < 0) {
                ++run.refused;
                continue;
            }
            connections.push_back(fd);
        }
        const double seconds = waitForThreads(pid, run.before.threads + count - run.refused, start, 120);
        // For example, 10,000 connections whose threads were all seen 4 s after start give
        // 2,500/s.
        run.acceptPerSecond = seconds > 0 ? static_cast<double>(connections.size()) / seconds : 0;
        // The pinger stops once every thread is seen, so the held snapshot does not count its
        // connections.
        pinger.finish();
        run.pingP99 = pinger.p99();
        run.pings = pinger.answered();
        run.pingFailures = pinger.failed();
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    run.held = Snapshot::of(pid);
    for (const int fd : connections) ::close(fd);
    // Paced runs close and then wait 60 s for the after snapshot. The other runs only wait up to
    // 60 s for the thread count to fall back to where it started.
    if (settle) {
        std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
        run.after = Snapshot::of(pid);
    } else {
        waitForThreadsAtMost(pid, run.before.threads, 60);
    }
    return run;
}

// Copies the run's figures into the counters; refused connections or failed PINGs then mark the
// run as failed.
void report(benchmark::State& state, const IdleRun& run) {
    state.counters["accept_per_s"] = run.acceptPerSecond;
    state.counters["ping_p99_ms"] = run.pingP99;
    state.counters["pings"] = static_cast<double>(run.pings);
    state.counters["threads_before"] = static_cast<double>(run.before.threads);
    state.counters["threads_held"] = static_cast<double>(run.held.threads);
    state.counters["threads_after"] = static_cast<double>(run.after.threads);
    state.counters["rss_before_MiB"] = run.before.residentMiB;
    state.counters["rss_held_MiB"] = run.held.residentMiB;
    state.counters["rss_after_MiB"] = run.after.residentMiB;
    state.counters["fds_before"] = run.before.descriptors;
    state.counters["fds_held"] = run.held.descriptors;
    if (run.refused > 0) state.SkipWithError(("connections refused: " + std::to_string(run.refused)).c_str());
    if (run.pingFailures > 0) state.SkipWithError(("PINGs failed: " + std::to_string(run.pingFailures)).c_str());
}

// The phases' results, for the reporter.
std::mutex resultsMutex;
// Keyed "server", "paced" or "bare" followed by "quiet" or "busy".
std::map<std::string, IdleRun> idleRuns;
struct UploadRun {
    double filesPerSecond = 0;
    double p99 = -1;
    // For the server, the peak thread count during the run minus the count before it; for the raw
    // baseline, simply kUploaders.
    long servedAtOnce = 0;
};
std::map<std::string, UploadRun> uploadRuns;
// Single named figures from the storm, trickle and stack phases; Finalize prints −1 for any that
// is missing.
std::map<std::string, double> figures;

// range(0) selects busy and range(1) selects paced. The registered argument pairs run paced quiet,
// fast quiet, paced busy, then fast busy.
void BM_IdleServer(benchmark::State& state) {
    Bench& b = bench();
    const bool busy = state.range(0) != 0;
    const bool paced = state.range(1) != 0;
    for (auto _ : state) {
        std::unique_ptr<BusyNeighbours> neighbours;
        // The neighbours' child lives for one iteration and is killed when the pointer is
        // destroyed at its end.
        if (busy) neighbours = std::make_unique<BusyNeighbours>(kBusyThreads);
        const uint32_t from = (paced ? kPacedFrom : kIdleFrom) + (busy ? 16 : 0);
        // Only paced runs open at a set rate and settle for the after snapshot.
        const IdleRun run =
            idleConnections(b.tree().pid(), b.tree().port(), from, kIdle, paced ? kPacedRate : 0, paced);
        report(state, run);
        std::lock_guard<std::mutex> hold(resultsMutex);
        idleRuns[std::string(paced ? "paced " : "server ") + (busy ? "busy" : "quiet")] = run;
    }
}

void BM_IdleBare(benchmark::State& state) {
    const bool busy = state.range(0) != 0;
    for (auto _ : state) {
        BareServer bare;
        std::unique_ptr<BusyNeighbours> neighbours;
        if (busy) neighbours = std::make_unique<BusyNeighbours>(kBusyThreads);
        // Never paced or settled: only the bare loop's accept rate and PING p99 are compared with
        // the server's.
        const IdleRun run = idleConnections(bare.pid(), bare.port(), kBareFrom + (busy ? 16 : 0), kIdle, 0, false);
        report(state, run);
        std::lock_guard<std::mutex> hold(resultsMutex);
        idleRuns[busy ? "bare busy" : "bare quiet"] = run;
    }
}

void BM_Storm(benchmark::State& state) {
    Bench& b = bench();
    const pid_t pid = b.tree().pid();
    const uint16_t port = b.tree().port();
    for (auto _ : state) {
        // Storms one after another, for PINGs enough to tell a p99.
        Pinger pinger(port);
        double taken = 0;
        int refused = 0;
        for (int storm = 0; storm < kStorms; ++storm) {
            // The thread count before each storm, so each storm waits only for its own
            // connections.
            const long before = UlmaroTest::processStatusField(pid, "Threads");
            std::vector<int> connections;
            const auto start = Steady::now();
            for (int n = 0; n < kStorm; ++n) {
                std::this_thread::sleep_until(start + std::chrono::duration<double>(kStormSeconds * n / kStorm));
                const int fd = connectTo(port, kStormFrom + static_cast<uint32_t>(storm));
                if (fd >= 0) connections.push_back(fd);
            }
            refused += kStorm - static_cast<int>(connections.size());
            // taken keeps the slowest storm; a timed-out storm yields −1 and leaves taken
            // unchanged.
            taken = std::max(taken, waitForThreads(pid, before + static_cast<long>(connections.size()), start, 60));
            for (const int fd : connections) ::close(fd);
            // Every storm is closed and drained back to the earlier thread count before the next
            // begins.
            waitForThreadsAtMost(pid, before, 60);
        }
        pinger.finish();
        state.counters["taken_s"] = taken;
        state.counters["ping_p99_ms"] = pinger.p99();
        state.counters["pings"] = static_cast<double>(pinger.answered());
        std::lock_guard<std::mutex> hold(resultsMutex);
        figures["storm ping p99"] = pinger.p99();
        figures["storm pings"] = static_cast<double>(pinger.answered());
        figures["storm taken s"] = taken;
        if (refused > 0) state.SkipWithError("connections refused");
        if (pinger.failed() > 0) state.SkipWithError("PINGs failed");
    }
}

void BM_Trickle(benchmark::State& state) {
    Bench& b = bench();
    // idle-timeout is set to 3 before any peer connects; the port is read after the restart.
    b.restartWith("idle-timeout(Integer) = \"600\"", "idle-timeout(Integer) = \"3\"");
    const uint16_t port = b.tree().port();
    for (auto _ : state) {
        std::vector<pollfd> peers;
        for (int n = 0; n < kTricklers; ++n) {
            // Connections that fail to open are left out of the peers and of the closed count.
            const int fd = connectTo(port, kTrickleFrom);
            if (fd >= 0) peers.push_back(pollfd{fd, POLLIN, 0});
        }
        Pinger pinger(port);
        const auto start = Steady::now();
        size_t open = peers.size();
        size_t sent = 0;
        double lastClosed = -1;
        // Ends once every peer is closed, or after 20 s.
        while (open > 0 && millisecondsSince(start) < 20000) {
            // A byte of the tag to each open peer, every 2 s.
            if (millisecondsSince(start) >= 2000.0 * static_cast<double>(sent) && sent < 13) {
                // Byte k of kPing goes out at 2k s for k from 0 to 12, so the thirteenth byte
                // would be due at 24 s, after the 20 s limit.
                for (pollfd& peer : peers) {
                    if (peer.fd >= 0) ::send(peer.fd, kPing + sent, 1, MSG_NOSIGNAL);
                }
                ++sent;
            }
            // The 50 ms poll timeout keeps the 2 s sending schedule checked while nothing arrives.
            if (::poll(peers.data(), peers.size(), 50) <= 0) continue;
            for (pollfd& peer : peers) {
                if (peer.fd < 0 || peer.revents == 0) continue;
                char byte = 0;
                // Any data a peer receives is read and ignored. A read of 0 or an error closes the
                // peer, and its fd is set to −1 so that poll skips it from then on.
                if (::recv(peer.fd, &byte, 1, MSG_DONTWAIT) > 0) continue;
                ::close(peer.fd);
                peer.fd = -1;
                --open;
                lastClosed = millisecondsSince(start) / 1000.0;
            }
        }
        pinger.finish();
        for (const pollfd& peer : peers) {
            if (peer.fd >= 0) ::close(peer.fd);
        }
        // Peers that opened minus those still open.
        state.counters["closed"] = static_cast<double>(peers.size() - open);
        state.counters["last_closed_s"] = lastClosed;
        state.counters["ping_p99_ms"] = pinger.p99();
        state.counters["pings"] = static_cast<double>(pinger.answered());
        std::lock_guard<std::mutex> hold(resultsMutex);
        figures["trickle closed"] = static_cast<double>(peers.size() - open);
        figures["trickle last closed s"] = lastClosed;
        figures["trickle ping p99"] = pinger.p99();
        if (open > 0) state.SkipWithError("trickling peers still open after 20 s");
        if (pinger.failed() > 0) state.SkipWithError("PINGs failed");
    }
    // Puts idle-timeout back to 600 for the phases that follow.
    b.restartWith("idle-timeout(Integer) = \"3\"", "idle-timeout(Integer) = \"600\"");
}

// The highest thread count of a process while it lives.
class ThreadPeak {
public:
    // Samples every 2 ms, so a peak shorter than that can be missed. stop_ and peak_ are declared
    // before thread_ so that they exist when the thread starts.
    explicit ThreadPeak(pid_t pid) : thread_([this, pid] {
        while (!stop_) {
            peak_ = std::max(peak_.load(), UlmaroTest::processStatusField(pid, "Threads"));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }) {}
    ~ThreadPeak() { finish(); }
    long finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread thread_;
};

void BM_ServerUploads(benchmark::State& state) {
    Bench& b = bench();
    const UlmaroTest::UploadClient client("127.0.0.1", b.tree().port());
    for (auto _ : state) {
        const long before = UlmaroTest::processStatusField(b.tree().pid(), "Threads");
        std::mutex mutex;
        std::vector<double> latencies;
        std::atomic<int> failures{0};
        // Sampling starts before the uploaders launch and stops only when finish is called after
        // they have all joined.
        ThreadPeak peak(b.tree().pid());
        const auto start = Steady::now();
        std::vector<std::thread> uploaders;
        for (int n = 0; n < kUploaders; ++n) {
            // Each uploader runs its own conversation: a begin request, then for each file the
            // tag, go-on, the file in version 2 and its acknowledgement, then an end request. A
            // file's latency runs from its tag to its acknowledgement.
            uploaders.emplace_back([&] {
                std::vector<double> mine;
                try {
                    Ulmaro::Protocol protocol;
                    if (!client.connect(protocol)) throw std::runtime_error("connect");
                    protocol.sendType("FL_TR_BG2_REQ");
                    protocol.expectType("FL_TR_BG2_ACK");
                    for (const std::string& file : b.files()) {
                        const auto sent = Steady::now();
                        protocol.sendType(kTag);
                        protocol.expectType("FL_GO_ON_____");
                        if (!protocol.sendFileV2(file)) throw std::runtime_error("refused");
                        protocol.expectType("FL_ACKNOWLEDZ");
                        mine.push_back(millisecondsSince(sent));
                    }
                    protocol.sendType("FL_TR_END_REQ");
                    protocol.expectType("FL_TR_END_ACK");
                } catch (...) {
                    ++failures;
                }
                std::lock_guard<std::mutex> hold(mutex);
                latencies.insert(latencies.end(), mine.begin(), mine.end());
            });
        }
        for (std::thread& uploader : uploaders) uploader.join();
        const double seconds = millisecondsSince(start) / 1000.0;
        // Only acknowledged files count, over the whole run's wall time: 4,000 files in 2 s gives
        // 2,000/s.
        const UploadRun run{static_cast<double>(latencies.size()) / seconds, percentile(latencies, 0.99),
                            peak.finish() - before};
        state.counters["files_per_s"] = run.filesPerSecond;
        state.counters["p99_ms"] = run.p99;
        state.counters["served_at_once"] = static_cast<double>(run.servedAtOnce);
        std::lock_guard<std::mutex> hold(resultsMutex);
        uploadRuns["server"] = run;
        if (failures > 0) state.SkipWithError(("uploads failed: " + std::to_string(failures.load())).c_str());
    }
}

void BM_RawUploads(benchmark::State& state) {
    Bench& b = bench();
    const std::string content(kFileSize, 'x');
    for (auto _ : state) {
        // A fresh raw directory for each iteration.
        std::filesystem::remove_all(b.raw());
        std::filesystem::create_directories(b.raw());
        uint16_t port = 0;
        // A backlog of kUploaders, so all 200 clients can queue before the acceptor reaches them.
        const int listener = UlmaroBench::listenOnLoopback(kUploaders, port);
        std::vector<std::thread> servers;
        std::thread acceptor([&] {
            for (int n = 0; n < kUploaders; ++n) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                // A failed accept ends the acceptor early, leaving fewer server threads.
                if (fd < 0) return;
                servers.emplace_back(UlmaroBench::serveRaw, fd, b.raw(), n);
            }
        });
        std::mutex mutex;
        std::vector<double> latencies;
        const auto start = Steady::now();
        std::vector<std::thread> clients;
        for (int n = 0; n < kUploaders; ++n) {
            clients.emplace_back([&] {
                std::vector<double> mine;
                const int fd = connectTo(port);
                // Each file goes out as a 4-byte size in host byte order and then the bytes, and a
                // 1-byte acknowledgement is read back.
                const uint32_t size = kFileSize;
                for (int file = 0; fd >= 0 && file < kFilesPerUploader; ++file) {
                    const auto sent = Steady::now();
                    char ack = 0;
                    if (!writeAll(fd, &size, sizeof size) || !writeAll(fd, content.data(), size) ||
                        !readAll(fd, &ack, 1)) {
                        break;
                    }
                    mine.push_back(millisecondsSince(sent));
                }
                if (fd >= 0) ::close(fd);
                std::lock_guard<std::mutex> hold(mutex);
                latencies.insert(latencies.end(), mine.begin(), mine.end());
            });
        }
        for (std::thread& thread : clients) thread.join();
        // Timed when the clients finish, before the acceptor and servers are joined.
        const double seconds = millisecondsSince(start) / 1000.0;
        acceptor.join();
        for (std::thread& thread : servers) thread.join();
        ::close(listener);
        state.counters["files_per_s"] = static_cast<double>(latencies.size()) / seconds;
        state.counters["p99_ms"] = percentile(latencies, 0.99);
        std::lock_guard<std::mutex> hold(resultsMutex);
        uploadRuns["raw"] = UploadRun{static_cast<double>(latencies.size()) / seconds, percentile(latencies, 0.99),
                                      kUploaders};
        // Every file must be acknowledged: 200 × 20 = 4,000 latencies.
        if (latencies.size() != static_cast<size_t>(kUploaders * kFilesPerUploader)) {
            state.SkipWithError("the baseline lost files");
        }
    }
}

// The resident KiB of the largest-used mapping of a connection thread's
// stack (a read-write mapping of the connection stack's size).
long deepestStackKiB(pid_t pid, long stackKiB) {
    // Each mapping header sets size and writability. A later Rss line counts only for read-write
    // mappings within 16 KiB of the stack size, which is 240 to 272 KiB for a 256 KiB stack. The
    // largest such Rss is returned, or −1 when none matches.
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    long size = 0;
    bool writable = false;
    long deepest = -1;
    while (std::getline(smaps, line)) {
        unsigned long from = 0;
        unsigned long to = 0;
        char permissions[8] = {};
        // %7s leaves room for the terminator in the 8-byte permissions buffer.
        if (std::sscanf(line.c_str(), "%lx-%lx %7s", &from, &to, permissions) == 3) {
            size = static_cast<long>((to - from) / 1024);
            writable = permissions[0] == 'r' && permissions[1] == 'w';
        } else if (line.rfind("Rss:", 0) == 0 && writable && size >= stackKiB - 16 && size <= stackKiB + 16) {
            deepest = std::max(deepest, std::strtol(line.c_str() + 4, nullptr, 10));
        }
    }
    return deepest;
}

void BM_DeepestStack(benchmark::State& state) {
    Bench& b = bench();
    // The connection stack size to compare against; Finalize divides by the same 256.
    constexpr long kStackKiB = 256;
    // Two restarts, each replacing one setting; they are undone in reverse order after the loop.
    b.restartWith("debug-level(Integer) = \"0\"", "debug-level(Integer) = \"5\"");
    b.restartWith("compression(String) = \"\"", "compression(String) = \"global=gzip\"");
    const std::string source = b.tree().root() + "/clients/deep.gz";
    {
        gzFile out = gzopen(source.c_str(), "wb");
        std::string content;
        // About 100,000 lines, roughly 3 MB of text, gzip-compressed into the file that is sent.
        for (int n = 0; n < 100000; ++n) content += "line " + std::to_string(n) + " of the deepest upload\n";
        gzwrite(out, content.data(), static_cast<unsigned>(content.size()));
        gzclose(out);
    }
    const UlmaroTest::UploadClient client("127.0.0.1", b.tree().port());
    for (auto _ : state) {
        long used = -1;
        try {
            Ulmaro::Protocol protocol;
            if (!client.connect(protocol)) throw std::runtime_error("connect");
            // The conversation's own loop and the openers' reach the cap.
            for (int n = 1; n < Ulmaro::Session::kMaxNestedLoops; ++n) {
                protocol.sendType("FL_TR_BG2_REQ");
                protocol.expectType("FL_TR_BG2_ACK");
            }
            protocol.sendType(kTag);
            protocol.expectType("FL_GO_ON_____");
            if (!protocol.sendFileV2(source)) throw std::runtime_error("refused");
            protocol.expectType("FL_ACKNOWLEDZ");
            // Read while the connection is still open, right after the acknowledgement, so the
            // thread and its stack mapping still exist.
            used = deepestStackKiB(b.tree().pid(), kStackKiB);
        } catch (...) {
            state.SkipWithError("the deepest conversation failed");
        }
        // Stays −1 when the conversation failed or no mapping matched.
        state.counters["stack_used_KiB"] = static_cast<double>(used);
        state.counters["stack_KiB"] = kStackKiB;
        std::lock_guard<std::mutex> hold(resultsMutex);
        figures["stack used KiB"] = static_cast<double>(used);
    }
    b.restartWith("compression(String) = \"global=gzip\"", "compression(String) = \"\"");
    b.restartWith("debug-level(Integer) = \"5\"", "debug-level(Integer) = \"0\"");
}

// Benchmarks run in the order registered: stack, bare idle, server idle, storms, trickle, then the
// two upload phases. Each phase that restarts the server restores its settings before the next.
BENCHMARK(BM_DeepestStack)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_IdleBare)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_IdleServer)
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_Storm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Trickle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ServerUploads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_RawUploads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

class Reporter : public UlmaroBench::TimesReporter {
public:
    // Holds resultsMutex while reading the shared result maps.
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::lock_guard<std::mutex> hold(resultsMutex);
        for (const char* load : {"quiet", "busy"}) {
            const auto server = idleRuns.find(std::string("server ") + load);
            const auto bare = idleRuns.find(std::string("bare ") + load);
            // Printed only when both the server and the bare run exist for that load. The bare
            // rate is floored at 1 in the ratio so that it never divides by zero.
            if (server != idleRuns.end() && bare != idleRuns.end()) {
                const IdleRun& s = server->second;
                std::printf("%d idle as fast as they go, %s: accepted %.0f/s (target >= 2000), bare accept loop "
                            "%.0f/s, ratio %.2f; PING p99 %.1f ms behind the queue (bare %.1f)\n",
                            kIdle, load, s.acceptPerSecond, bare->second.acceptPerSecond,
                            s.acceptPerSecond / std::max(1.0, bare->second.acceptPerSecond), s.pingP99,
                            bare->second.pingP99);
            }
            const auto paced = idleRuns.find(std::string("paced ") + load);
            if (paced == idleRuns.end()) continue;
            const IdleRun& p = paced->second;
            // The after target is twice the memory before. Descriptors per connection is (held −
            // before) / 10,000, so 10,100 more descriptors gives 1.01.
            std::printf("%d idle at %.0f/s, %s: taken at %.0f/s; PING p99 %.1f ms (target <= 50) over %zu; threads "
                        "%ld / %ld / %ld; resident %.1f / %.1f / %.1f MiB before / held / %d s after (targets: "
                        "held <= 150, after <= %.1f, ratio %.2f); descriptors %d / %d, %.2f per connection (target "
                        "<= connections + 100)\n",
                        kIdle, kPacedRate, load, p.acceptPerSecond, p.pingP99, p.pings, p.before.threads,
                        p.held.threads, p.after.threads, p.before.residentMiB, p.held.residentMiB, p.after.residentMiB,
                        kSettleSeconds, 2 * p.before.residentMiB, p.after.residentMiB / p.before.residentMiB,
                        p.before.descriptors, p.held.descriptors,
                        static_cast<double>(p.held.descriptors - p.before.descriptors) / kIdle);
        }
        // −1 marks a figure that its phase never recorded.
        const auto figure = [](const char* name) {
            const auto found = figures.find(name);
            return found == figures.end() ? -1.0 : found->second;
        };
        std::printf("%d storms of %d in %.1f s: PING p99 %.1f ms over %.0f, all taken after %.2f s at most\n",
                    kStorms, kStorm, kStormSeconds, figure("storm ping p99"), figure("storm pings"),
                    figure("storm taken s"));
        std::printf("%d trickling peers, idle-timeout 3: %.0f closed, the last after %.1f s (target <= 10); PING "
                    "p99 %.1f ms\n",
                    kTricklers, figure("trickle closed"), figure("trickle last closed s"), figure("trickle ping p99"));
        const auto server = uploadRuns.find("server");
        const auto raw = uploadRuns.find("raw");
        if (server != uploadRuns.end() && raw != uploadRuns.end()) {
            std::printf("%d uploaders x %d files of 4 KiB: %ld served at once, %.0f files/s, p99 %.1f ms; raw %.0f "
                        "files/s, p99 %.1f ms; ratio %.2f\n",
                        kUploaders, kFilesPerUploader, server->second.servedAtOnce, server->second.filesPerSecond,
                        server->second.p99, raw->second.filesPerSecond, raw->second.p99,
                        server->second.filesPerSecond / std::max(1.0, raw->second.filesPerSecond));
        }
        // A missing figure of −1 prints as −1 used and a ratio of −0.00.
        std::printf("deepest conversation's stack: %.0f KiB used of 256, ratio %.2f\n", figure("stack used KiB"),
                    figure("stack used KiB") / 256.0);
    }
};

}  // namespace

int main(int argc, char** argv) {
    Reporter reporter;
    return UlmaroBench::runBenchmarks(argc, argv, reporter);
}
