// Forwarding from an edge server to a central server against uploading the
// same files to the central server directly (scripts/bench ForwardBench).
// Two Release server programs in trees on disk (bench/ServerTree.h), both on
// loopback: (a) 2,000 data files of 4 KiB lie in the edge's incoming
// directory under the names it gives them with
// "protocol.incoming.tag-in-name"; a request starts the shipped forwarding
// job (dist/examples/forward.jobs), timed until the edge holds none (it
// deletes a file only once the central server acknowledged it); (b) the
// batch sender uploads the same files to the central server in protocol
// version 2, deleting each once acknowledged, as the job's "sendfiles" does.
// Target: (a) reaches at least 0.8 of (b)'s files/s.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "ServerTree.h"
#include "support/EdgeConfiguration.h"
#include "support/UploadClient.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 2000;
constexpr size_t kFileSize = 4096;
constexpr char kTag[] = "FL_TY_W2K_PRC";

// Asks a server to start the first job of its crontab listing.
void startFirstJob(uint16_t port) {
    const int fd = UlmaroBench::connectTo(port);
    if (fd < 0) return;
    const std::string request = std::string("CMD_ST_NR_REQ") + std::string(4, '\0');
    char reply[13];
    if (UlmaroBench::writeAll(fd, request.data(), request.size())) UlmaroBench::readAll(fd, reply, sizeof reply);
    ::close(fd);
}

size_t filesIn(const std::string& directory) { return UlmaroBench::regularFilesUnder(directory); }

// No metrics pages, which two servers would want on neighbouring ports, and
// no transfer log, the same for both ways.
void switchOffCommonLines(const UlmaroBench::ServerTree& tree) {
    tree.editConfiguration("listen(String) = \"127.0.0.1:" + std::to_string(tree.port() + 1) + "\"",
                           "listen(String) = \"\"");
    tree.editConfiguration("transfers(Bool) = \"true\"", "transfers(Bool) = \"false\"");
}

// The two trees with their servers, and the client's files.
class Bench {
public:
    Bench() {
        // Started before the edge takes a port, so that each has its own.
        switchOffCommonLines(central_);
        central_.start();
        edge_ = std::make_unique<UlmaroBench::ServerTree>();
        switchOffCommonLines(*edge_);
        // The edge as the example says, its job started only by this bench.
        edge_->editConfiguration(UlmaroTest::EdgeConfiguration::kShippedSaveIncoming,
                                 UlmaroTest::EdgeConfiguration::saveIncoming());
        edge_->editConfiguration("server-port(NetworkPort) = \"" + std::to_string(edge_->port()) + "\" {}",
                                 "server-port(NetworkPort) = \"" + std::to_string(edge_->port()) + "\" {}\n" +
                                     "        server-name(String) = \"127.0.0.1\" {}\n" +
                                     "        upstream-port(NetworkPort) = \"" + std::to_string(central_.port()) +
                                     "\" {}");
        // The program is build/bench/bench/bench_ForwardBench in the source tree.
        const fs::path bench = fs::read_symlink("/proc/self/exe").parent_path();
        const fs::path source = bench.parent_path().parent_path().parent_path();
        fs::copy_file(source / "dist" / "examples" / "forward.jobs", edge_->root() + "/Configuration/forward.jobs");
        edge_->editConfiguration(UlmaroTest::EdgeConfiguration::kShippedJobs, UlmaroTest::EdgeConfiguration::jobs());
        edge_->start();
        content_.assign(kFileSize, 'x');
        fs::create_directories(central_.root() + "/client");
    }

    // The files in the edge's incoming directory, named as it names them.
    void placeAtEdge() const {
        for (int n = 0; n < kFiles; ++n) {
            std::ofstream(edge_->incoming() + "/data-" + kTag + "-20261212-1-" + std::to_string(n) + ".in",
                          std::ios::binary)
                << content_;
        }
    }
    // The same files in a client's directory.
    std::vector<std::string> placeAtClient() const {
        std::vector<std::string> paths;
        for (int n = 0; n < kFiles; ++n) {
            paths.push_back(central_.root() + "/client/f" + std::to_string(n));
            std::ofstream(paths.back(), std::ios::binary) << content_;
        }
        return paths;
    }
    void clearCentral() const {
        for (const auto& entry : fs::recursive_directory_iterator(central_.incoming())) {
            if (entry.is_regular_file()) fs::remove(entry.path());
        }
    }
    size_t atCentral() const { return filesIn(central_.incoming()); }
    size_t atEdge() const { return filesIn(edge_->incoming()); }
    uint16_t edgePort() const { return edge_->port(); }
    uint16_t centralPort() const { return central_.port(); }

private:
    UlmaroBench::ServerTree central_;
    std::unique_ptr<UlmaroBench::ServerTree> edge_;
    std::string content_;
};

Bench& bench() {
    static Bench instance;
    return instance;
}

void BM_Forward(benchmark::State& state) {
    Bench& b = bench();
    for (auto _ : state) {
        state.PauseTiming();
        b.clearCentral();
        b.placeAtEdge();
        state.ResumeTiming();
        // A run still ending after the last iteration takes none of these:
        // it is past their type. Its lock ends a new run at once, so a
        // request that moved nothing is made again.
        size_t left = kFiles;
        auto asked = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (left > 0 && std::chrono::steady_clock::now() < end) {
            const size_t now = b.atEdge();
            if (now == left && std::chrono::steady_clock::now() - asked >= std::chrono::milliseconds(500)) {
                startFirstJob(b.edgePort());
                asked = std::chrono::steady_clock::now();
            }
            left = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (left > 0 || b.atCentral() != static_cast<size_t>(kFiles)) {
            state.SkipWithError("the files did not all arrive");
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFiles);
}

void BM_Direct(benchmark::State& state) {
    Bench& b = bench();
    const UlmaroTest::UploadClient client("127.0.0.1", b.centralPort());
    for (auto _ : state) {
        state.PauseTiming();
        b.clearCentral();
        const std::vector<std::string> paths = b.placeAtClient();
        state.ResumeTiming();
        if (client.upload(paths, kTag, 2, true) != 0) state.SkipWithError("the upload failed");
        if (b.atCentral() != static_cast<size_t>(kFiles)) state.SkipWithError("the files did not all arrive");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFiles);
}

BENCHMARK(BM_Forward)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Direct)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

class RatioReporter : public UlmaroBench::TimesReporter {
public:
    void keep(const std::string& name, double time) override { times_[functionOf(name)] = time; }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto forward = times_.find("BM_Forward");
        const auto direct = times_.find("BM_Direct");
        if (forward == times_.end() || direct == times_.end()) {
            std::printf("forwarding: a run failed\n");
            return;
        }
        std::printf("\nFiles per second: edge to central %.0f, direct upload %.0f; forward / direct %.2f (target at "
                    "least 0.80)\n",
                    kFiles * 1000.0 / forward->second, kFiles * 1000.0 / direct->second,
                    direct->second / forward->second);
    }
};

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    return UlmaroBench::runBenchmarks(argc, argv, reporter);
}
