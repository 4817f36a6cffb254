// Forwarding from an edge server to a central server against what the
// central server takes straight from its agents (scripts/bench ForwardBench).
// Release server programs in trees on disk (bench/ServerTree.h), all on
// loopback, with the shipped settings: a central server and three edges that
// run the shipped forwarding job (dist/examples/forward.jobs), one with
// "upstream-connections" 1 (how an edge forwarded before it could use
// several), one with the default (8) and one with 32. 2,000 data files of 4 KiB lie in an
// edge's incoming directory under the names it gives them with
// "protocol.incoming.tag-in-name"; one request starts the job, which runs
// again at once while it sends files ("repeat-while-busy"), timed until the
// edge holds none (it deletes a file only once the central server
// acknowledged it). Against it, 50 concurrent agents upload the same number
// of files straight to the central server in protocol version 2. A round
// measures every way one after the other, so that all see the same load of
// the machine; the ratios are the medians of the rounds'.
// The files are synced before the clock runs, so that the servers' syncs do
// not write back what this bench wrote. Targets: forwarding over the default
// connections at least 0.8 of the 50 agents' files/s, and at least ten times
// forwarding over one connection; 32 connections show what more bring.
//
// In TLS: the central server also has a TLS port that requires a client
// certificate (made with the openssl command in the run), and a further edge
// forwards to it over the default connections, in rounds that forward in the
// clear and in TLS one after the other, so that both see the same load of
// the machine (a forward of 2,000 files lasts about a second). Target: the
// median of the rounds' ratios at least 0.8. Handshakes: rounds of 2,000
// connections from 32 threads over plain connections and in TLS in turn,
// each TLS one a handshake that resumes the session of an earlier one (as
// the connections of a forward do), each with a ping and its answer.
// Target: the median round at least 2,000 TLS connections a second. The
// central server's processor time a connection of each kind is shown too,
// which the load of the machine changes less than the rates.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "EdgeTier.h"
#include "ServerTree.h"
#include "ServerProbes.h"
#include "platform/Network.h"
#include "platform/TlsConnection.h"
#include "platform/TlsContext.h"
#include "support/UploadClient.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 2000;
constexpr int kDefaultConnections = 8;
constexpr int kAgents = 50;
constexpr size_t kFileSize = 4096;
constexpr char kTag[] = "FL_TY_W2K_PRC";

using UlmaroBench::makeEdge;
using UlmaroBench::startFirstJob;
using UlmaroBench::switchOffCommonLines;

size_t filesIn(const std::string& directory) { return UlmaroBench::regularFilesUnder(directory); }

// The servers, and the files of each way.
class Bench {
public:
    Bench() {
        // Started before the edges take ports, so that each has its own.
        switchOffCommonLines(central_);
        keys_ = central_.root() + "/keys";
        fs::create_directories(keys_);
        makeCertificates(keys_);
        // Past the central server's port, which is not bound yet.
        tlsPort_ = serveTls(central_, keys_);
        central_.start();
        content_.assign(kFileSize, 'x');
        fs::create_directories(central_.root() + "/agents");
    }

    // The edge of so many connections (8: the default), made at its first
    // use; -8 is the one that forwards in TLS.
    UlmaroBench::ServerTree& edge(int connections) {
        std::unique_ptr<UlmaroBench::ServerTree>& made = edges_[connections];
        if (!made && connections < 0) made = makeEdge(central_, 0, tlsPort_, keys_);
        if (!made) made = makeEdge(central_, connections == kDefaultConnections ? 0 : connections);
        return *made;
    }
    uint16_t tlsPort() const { return tlsPort_; }
    const std::string& keys() const { return keys_; }
    // The files in an edge's incoming directory, named as it names them.
    void placeAt(const UlmaroBench::ServerTree& edge) const {
        for (int n = 0; n < kFiles; ++n) {
            std::ofstream(edge.incoming() + "/data-" + kTag + "-20261212-1-" + std::to_string(n) + ".in",
                          std::ios::binary)
                << content_;
        }
    }
    // The same files in the agents' directory, a share for each.
    std::vector<std::vector<std::string>> placeAtAgents() const {
        std::vector<std::vector<std::string>> shares(kAgents);
        for (int n = 0; n < kFiles; ++n) {
            shares[n % kAgents].push_back(central_.root() + "/agents/f" + std::to_string(n));
            std::ofstream(shares[n % kAgents].back(), std::ios::binary) << content_;
        }
        return shares;
    }
    // The central server's files of a run go aside, not away, until the
    // end: thousands of inodes freed just before the next run would have
    // its file creations search past them (ext4 does not reuse an inode
    // freed moments ago), a cost of the bench, not of the server.
    void clearCentral() {
        const std::string aside = central_.root() + "/taken";
        fs::create_directories(aside);
        std::vector<fs::path> taken;
        for (const auto& entry : fs::recursive_directory_iterator(central_.incoming())) {
            if (entry.is_regular_file()) taken.push_back(entry.path());
        }
        for (const fs::path& path : taken) fs::rename(path, aside + "/" + std::to_string(aside_++));
    }
    size_t atCentral() const { return filesIn(central_.incoming()); }
    uint16_t centralPort() const { return central_.port(); }
    pid_t centralPid() const { return central_.pid(); }

private:
    UlmaroBench::ServerTree central_;
    std::string keys_;
    uint16_t tlsPort_ = 0;
    std::map<int, std::unique_ptr<UlmaroBench::ServerTree>> edges_;
    std::string content_;
    uint64_t aside_ = 0;
};

Bench& bench() {
    static Bench instance;
    return instance;
}

// The files deleted from a directory from its making on, told by the kernel:
// reading the directory while the edge forwards would hold its lock against
// the edge's own deletions (a scan of 2,000 names takes over a millisecond).
class Deletions {
public:
    explicit Deletions(const std::string& directory) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, directory.c_str(), IN_DELETE | IN_MOVED_FROM) < 0) {
            throw std::runtime_error("inotify");
        }
    }
    ~Deletions() { ::close(fd_); }
    Deletions(const Deletions&) = delete;
    Deletions& operator=(const Deletions&) = delete;

    // The count after waiting at most the time for more.
    size_t awaitMore(int milliseconds) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, milliseconds) <= 0) return count_;
        alignas(inotify_event) char events[16384];
        for (ssize_t got; (got = ::read(fd_, events, sizeof events)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                if ((event->mask & IN_Q_OVERFLOW) != 0) throw std::runtime_error("inotify queue overflow");
                count_ += (event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0 ? 1 : 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return count_;
    }

private:
    const int fd_;
    size_t count_ = 0;
};

// One forward of the files placed at the edge, whose deletions are watched
// from before the start; false when they did not all arrive.
bool forwardAll(Bench& b, UlmaroBench::ServerTree& edge, Deletions& deletions) {
    // A run of an earlier iteration still ending takes none of these: it is
    // past their type. Its lock ends a new run at once, so a request that
    // moved nothing is made again.
    using Clock = std::chrono::steady_clock;
    size_t gone = 0;
    auto asked = Clock::now() - std::chrono::seconds(1);
    auto moved = asked;
    const auto end = Clock::now() + std::chrono::minutes(10);
    while (gone < static_cast<size_t>(kFiles) && Clock::now() < end) {
        const auto now = Clock::now();
        if (now - moved >= std::chrono::milliseconds(500) && now - asked >= std::chrono::milliseconds(500)) {
            startFirstJob(edge.port());
            asked = now;
        }
        const size_t count = deletions.awaitMore(5);
        if (count != gone) moved = Clock::now();
        gone = count;
    }
    return filesIn(edge.incoming()) == 0 && b.atCentral() == static_cast<size_t>(kFiles);
}

// One forward from the edge, timed in seconds; negative when the files did
// not all arrive.
double forwardTimed(Bench& b, UlmaroBench::ServerTree& edge) {
    b.clearCentral();
    // Watched from before they are there: the last run of the forward
    // before, started again while it was sending, may already take some.
    Deletions deletions(edge.incoming());
    b.placeAt(edge);
    // The files this bench wrote reach the disk before the clock runs: the
    // servers' syncs would otherwise write them back in the run.
    ::sync();
    const auto start = std::chrono::steady_clock::now();
    const bool arrived = forwardAll(b, edge, deletions);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return arrived ? seconds : -1;
}

// The middle of the values.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    return values.size() % 2 != 0 ? values[half] : (values[half - 1] + values[half]) / 2;
}

// The rounds of the TLS comparisons, each measuring both ways one after the
// other, so that both see the same load of the machine; the ratio is the
// median of the rounds'.
constexpr int kPairs = 7;

// The rounds of a comparison of TLS with the clear: each way's rate and
// the ratio of each round.
struct Rounds {
    // A round of so many items each way, timed in seconds (not above 0: a
    // failure, which ends the benchmark with the text). False after a failure.
    bool add(benchmark::State& state, double items, double clearSeconds, double tlsSeconds, const char* failure) {
        if (clearSeconds <= 0 || tlsSeconds <= 0) {
            state.SkipWithError(failure);
            return false;
        }
        state.SetIterationTime(clearSeconds + tlsSeconds);
        clearRates.push_back(items / clearSeconds);
        tlsRates.push_back(items / tlsSeconds);
        ratios.push_back(clearSeconds / tlsSeconds);
        return true;
    }

    std::vector<double> clearRates;
    std::vector<double> tlsRates;
    std::vector<double> ratios;
};

// Forwarding over the default connections in TLS and in the clear, in turn.
void BM_ForwardTlsAgainstClear(benchmark::State& state) {
    Bench& b = bench();
    UlmaroBench::ServerTree& clear = b.edge(kDefaultConnections);
    UlmaroBench::ServerTree& tls = b.edge(-kDefaultConnections);
    Rounds rounds;
    for (auto _ : state) {
        const double clearSeconds = forwardTimed(b, clear);
        if (!rounds.add(state, kFiles, clearSeconds, forwardTimed(b, tls), "the files did not all arrive")) break;
    }
    const std::vector<double>& ratios = rounds.ratios;
    if (ratios.empty()) return;
    state.counters["clear_files_s"] = median(rounds.clearRates);
    state.counters["tls_files_s"] = median(rounds.tlsRates);
    state.counters["tls_over_clear"] = median(ratios);
    state.counters["lowest"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["highest"] = *std::max_element(ratios.begin(), ratios.end());
}

// The 50 agents upload the files straight to the central server, timed in
// seconds; negative when an upload failed or the files did not all arrive.
double agentsTimed(Bench& b) {
    const UlmaroTest::UploadClient client("127.0.0.1", b.centralPort());
    b.clearCentral();
    const std::vector<std::vector<std::string>> shares = b.placeAtAgents();
    ::sync();
    const auto start = std::chrono::steady_clock::now();
    std::atomic<int> failed{0};
    std::vector<std::thread> agents;
    for (const std::vector<std::string>& share : shares) {
        agents.emplace_back([&client, &share, &failed] {
            if (client.upload(share, kTag, 2, true) != 0) ++failed;
        });
    }
    for (std::thread& agent : agents) agent.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return failed.load() == 0 && b.atCentral() == static_cast<size_t>(kFiles) ? seconds : -1;
}

// The rounds of the comparison with the agents.
constexpr int kRounds = 5;
// The ways of a round: forwarding over 1, the default and 32 connections.
constexpr int kWays[] = {1, kDefaultConnections, 32};

// Rounds of forwarding over each of the ways and of the 50 agents, one after
// the other, so that all see the same load of the machine; each ratio is the
// median of the rounds'.
void BM_ForwardAgainstAgents(benchmark::State& state) {
    Bench& b = bench();
    std::map<std::string, std::vector<double>> rates;
    std::map<std::string, std::vector<double>> ratios;
    for (auto _ : state) {
        double seconds[std::size(kWays)];
        double total = 0;
        bool arrived = true;
        for (size_t way = 0; way < std::size(kWays) && arrived; ++way) {
            seconds[way] = forwardTimed(b, b.edge(kWays[way]));
            arrived = seconds[way] > 0;
            total += seconds[way];
        }
        const double agents = arrived ? agentsTimed(b) : -1;
        if (agents <= 0) {
            state.SkipWithError(arrived ? "an agent's upload failed" : "the files did not all arrive");
            break;
        }
        state.SetIterationTime(total + agents);
        for (size_t way = 0; way < std::size(kWays); ++way) {
            const std::string name = std::to_string(kWays[way]);
            rates[name].push_back(kFiles / seconds[way]);
            ratios[name + "_over_agents"].push_back(agents / seconds[way]);
            if (way > 0) ratios[name + "_over_1"].push_back(seconds[0] / seconds[way]);
        }
        rates["agents"].push_back(kFiles / agents);
    }
    for (const auto& [name, values] : rates) state.counters[name + "_files_s"] = median(values);
    for (const auto& [name, values] : ratios) {
        state.counters[name] = median(values);
        state.counters[name + "_lowest"] = *std::min_element(values.begin(), values.end());
        state.counters[name + "_highest"] = *std::max_element(values.begin(), values.end());
    }
}

// A ping over a new connection to the port, in TLS when a context is given.
// Connections of the TLS run that resumed a session, of those made.
std::atomic<int> tlsResumed{0};
std::atomic<int> tlsMade{0};

bool pingOnce(uint16_t port, const std::shared_ptr<const Ulmaro::Platform::TlsContext>& tls) {
    const int fd = UlmaroBench::connectTo(port);
    if (fd < 0) return false;
    bool answered = false;
    if (tls) {
        Ulmaro::Platform::TlsConnection connection(tls, fd);
        size_t count = 0;
        char reply[13];
        answered = connection.handshake(30000) == 0 && connection.send("PING_REQ_____", 13, count) == 0;
        ++tlsMade;
        if (answered && connection.resumed()) ++tlsResumed;
        size_t got = 0;
        while (answered && got < sizeof reply) {
            answered = connection.receive(reply + got, sizeof reply - got, count) == 0 && count > 0;
            got += count;
        }
        connection.close();
    } else {
        char reply[13];
        answered = UlmaroBench::writeAll(fd, "PING_REQ_____", 13) && UlmaroBench::readAll(fd, reply, sizeof reply);
    }
    ::close(fd);
    return answered;
}

constexpr int kConnections = 2000;
// Enough at once that the server, not the round trips of a few connecting
// threads, sets the pace: with 8 the plain connections ran 40 % slower, and
// 64 added nothing to 32.
constexpr int kConnectingThreads = 32;

// The processor time a process has used so far, in microseconds.
double processorMicroseconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The fields after the program's name, which may hold blanks: state is the 3rd, utime the 14th.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n >= 14) ticks += std::stod(field);
    }
    return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A round of kConnections pings over new connections from the connecting
// threads, to the port (in TLS when a context is given): its time in
// seconds, negative when one was not answered.
double connectionRound(uint16_t port, const std::shared_ptr<const Ulmaro::Platform::TlsContext>& tls) {
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < kConnectingThreads; ++t) {
        const int share = kConnections / kConnectingThreads + (t < kConnections % kConnectingThreads ? 1 : 0);
        threads.emplace_back([&, share] {
            for (int n = 0; n < share; ++n) {
                if (!pingOnce(port, tls)) ++failed;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return failed.load() == 0 ? seconds : -1;
}

// Rounds of plain connections and of TLS ones in turn.
void BM_Connections(benchmark::State& state) {
    Bench& b = bench();
    Ulmaro::Platform::TlsSettings settings;
    settings.role = Ulmaro::Platform::TlsSettings::Role::Client;
    settings.caFile = b.keys() + "/ca.pem";
    settings.certificateFile = b.keys() + "/edge.pem";
    settings.keyFile = b.keys() + "/edge-key.pem";
    settings.peerName = "127.0.0.1";
    std::string error;
    const std::shared_ptr<const Ulmaro::Platform::TlsContext> tls = Ulmaro::Platform::TlsContext::create(settings, error);
    // The session the others resume.
    if (!tls || !pingOnce(b.tlsPort(), tls)) {
        state.SkipWithError(("no TLS: " + error).c_str());
        return;
    }
    Rounds rounds;
    double plainUsed = 0;
    double tlsUsed = 0;
    for (auto _ : state) {
        const double before = processorMicroseconds(b.centralPid());
        const double plainSeconds = connectionRound(b.centralPort(), nullptr);
        const double between = processorMicroseconds(b.centralPid());
        const double tlsSeconds = connectionRound(b.tlsPort(), tls);
        plainUsed += between - before;
        tlsUsed += processorMicroseconds(b.centralPid()) - between;
        if (!rounds.add(state, kConnections, plainSeconds, tlsSeconds, "a connection was not answered")) break;
    }
    const std::vector<double>& tlsRates = rounds.tlsRates;
    if (tlsRates.empty()) return;
    const double connections = static_cast<double>(tlsRates.size()) * kConnections;
    state.counters["plain_per_s"] = median(rounds.clearRates);
    state.counters["tls_per_s"] = median(tlsRates);
    state.counters["tls_lowest"] = *std::min_element(tlsRates.begin(), tlsRates.end());
    state.counters["tls_highest"] = *std::max_element(tlsRates.begin(), tlsRates.end());
    state.counters["tls_over_plain"] = median(rounds.ratios);
    // What the server spends on a connection, whatever else the machine runs.
    state.counters["plain_server_us"] = plainUsed / connections;
    state.counters["tls_server_us"] = tlsUsed / connections;
}

BENCHMARK(BM_ForwardAgainstAgents)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRounds);
BENCHMARK(BM_ForwardTlsAgainstClear)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kPairs);
BENCHMARK(BM_Connections)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kPairs);

class RatioReporter : public UlmaroBench::TimesReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        TimesReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            for (const auto& [name, counter] : run.counters) counters_[functionOf(run.benchmark_name())][name] = counter.value;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto connections = counters_.find("BM_Connections");
        if (connections != counters_.end()) {
            std::map<std::string, double>& c = connections->second;
            std::printf("connections with a ping a second (median of %d rounds): TLS with session resumption %.0f "
                        "(target at least 2000; rounds from %.0f to %.0f), plain %.0f; TLS / plain %.2f\n",
                        kPairs, c["tls_per_s"], c["tls_lowest"], c["tls_highest"], c["plain_per_s"],
                        c["tls_over_plain"]);
            std::printf("TLS connections that resumed a session: %d of %d\n", tlsResumed.load(), tlsMade.load());
        }
        const auto pairs = counters_.find("BM_ForwardTlsAgainstClear");
        if (pairs != counters_.end()) {
            std::map<std::string, double>& c = pairs->second;
            std::printf("forwarding over 8 connections (median of %d rounds) in TLS %.0f, in the clear %.0f: TLS / clear "
                        "%.2f (target at least 0.80; rounds from %.2f to %.2f)\n",
                        kPairs, c["tls_files_s"], c["clear_files_s"], c["tls_over_clear"], c["lowest"], c["highest"]);
        }
        const auto rounds = counters_.find("BM_ForwardAgainstAgents");
        if (rounds == counters_.end()) {
            std::printf("forwarding: a run failed\n");
            return;
        }
        std::map<std::string, double>& c = rounds->second;
        std::printf("\nFiles per second (median of %d rounds): edge to central over the default 8 connections %.0f, "
                    "over 1 connection %.0f; 50 agents straight to the central server %.0f\n",
                    kRounds, c["8_files_s"], c["1_files_s"], c["agents_files_s"]);
        std::printf("forward / 50 agents %.2f (target at least 0.80; rounds from %.2f to %.2f); 8 connections / 1 "
                    "connection %.1f (target at least 10; rounds from %.1f to %.1f)\n",
                    c["8_over_agents"], c["8_over_agents_lowest"], c["8_over_agents_highest"], c["8_over_1"],
                    c["8_over_1_lowest"], c["8_over_1_highest"]);
        std::printf("over 32 connections %.0f: / 50 agents %.2f, / 1 connection %.1f\n", c["32_files_s"],
                    c["32_over_agents"], c["32_over_1"]);
    }

private:
    // The counters of each benchmark function, by name.
    std::map<std::string, std::map<std::string, double>> counters_;
};

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    return UlmaroBench::runBenchmarks(argc, argv, reporter);
}
