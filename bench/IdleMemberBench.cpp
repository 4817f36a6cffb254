// The Release server program in a tree on disk, shipped settings (scripts/bench
// IdleMemberBench): what one silent batch costs the writers beside it.
//
// N writers (10 and 50) upload 100 files of 4 KiB each in protocol version 2,
// one connection each, the directory's group commit shared. Runs alternate
// between the writers alone and the writers beside one idle member: a
// connection that opened a batch, stored one small file and stays silent
// (as a client that stalls, or an agent whose next file crawls over a slow
// link). Files/s of the median runs, and their ratio. Goal: the idle member
// costs at most 5 % (ratio at least 0.95).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "ServerTree.h"
#include "network/CheckSum.h"
#include "support/UploadClient.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFilesPerClient = 100;
constexpr size_t kFileSize = 4096;
constexpr int kPairs = 5;
constexpr double kGoal = 0.95;
constexpr char kTag[] = "FL_TY_W2K_PRC";

using UlmaroBench::connectTo;
using UlmaroBench::readAll;
using UlmaroBench::writeAll;

std::string scalar(uint32_t value) {
    const uint32_t big = htonl(value);
    return std::string(reinterpret_cast<const char*>(&big), sizeof big);
}

// Opens a batch, stores one file in it and stays: the descriptor, or -1.
int idleMember(uint16_t port) {
    const int fd = connectTo(port);
    if (fd < 0) return -1;
    const std::string content(kFileSize, 'i');
    const std::string checksum = std::to_string(Ulmaro::CheckSum::of(content));
    char reply[13];
    char ok[6];
    // "OK" and the acknowledgement.
    char stored[6 + 13];
    const std::string sum = scalar(static_cast<uint32_t>(checksum.size())) + checksum;
    const std::string size = scalar(static_cast<uint32_t>(content.size()));
    const bool done = writeAll(fd, "FL_TR_BG2_REQ", 13) && readAll(fd, reply, 13) && writeAll(fd, kTag, 13) &&
                      readAll(fd, reply, 13) && std::string(reply, 13) == "FL_GO_ON_____" &&
                      writeAll(fd, sum.data(), sum.size()) && readAll(fd, ok, sizeof ok) &&
                      writeAll(fd, size.data(), size.size()) && writeAll(fd, content.data(), content.size()) &&
                      readAll(fd, stored, sizeof stored) && std::string(stored + 4, 2) == "OK";
    if (!done) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class Tree {
public:
    explicit Tree(int writers) {
        const std::string root = tree_.root();
        fs::create_directories(root + "/clients");
        const std::string content(kFileSize, 'x');
        for (int client = 0; client < writers; ++client) {
            std::vector<std::string> paths;
            for (int n = 0; n < kFilesPerClient; ++n) {
                paths.push_back(root + "/clients/c" + std::to_string(client) + "-" + std::to_string(n));
                std::ofstream(paths.back(), std::ios::binary) << content;
            }
            batches_.push_back(std::move(paths));
        }
        tree_.start();
    }

    // One run of every writer at once: files/s, or 0 when an upload failed.
    double run() {
        for (const auto& entry : fs::directory_iterator(tree_.incoming())) fs::remove_all(entry.path());
        ::sync();
        const UlmaroTest::UploadClient client("127.0.0.1", tree_.port());
        std::vector<int32_t> results(batches_.size(), -1);
        const auto started = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (size_t n = 0; n < batches_.size(); ++n) {
            threads.emplace_back([&, n] { results[n] = client.upload(batches_[n], kTag, 2); });
        }
        for (std::thread& thread : threads) thread.join();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        for (int32_t result : results) {
            if (result != 0) return 0;
        }
        return static_cast<double>(batches_.size() * kFilesPerClient) / took;
    }

    uint16_t port() const { return tree_.port(); }

private:
    UlmaroBench::ServerTree tree_;
    std::vector<std::vector<std::string>> batches_;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Argument: the writers.
void BM_IdleMember(benchmark::State& state) {
    const auto writers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Tree tree(writers);
        std::vector<double> alone;
        std::vector<double> beside;
        bool failed = false;
        for (int pair = 0; pair < kPairs && !failed; ++pair) {
            alone.push_back(tree.run());
            const int idle = idleMember(tree.port());
            failed = idle < 0;
            beside.push_back(tree.run());
            if (idle >= 0) ::close(idle);
            failed = failed || alone.back() == 0 || beside.back() == 0;
        }
        if (failed) {
            state.SkipWithError("an upload failed");
            return;
        }
        const double ratio = median(beside) / median(alone);
        state.counters["alone_files_per_s"] = median(alone);
        state.counters["beside_idle_files_per_s"] = median(beside);
        state.counters["ratio"] = ratio;
        std::printf("%d writers: %.0f files/s alone, %.0f beside one idle member (ratio %.3f; goal at least %.2f: "
                    "%s)\n",
                    writers, median(alone), median(beside), ratio, kGoal, ratio >= kGoal ? "met" : "missed");
    }
}

BENCHMARK(BM_IdleMember)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::ConsoleReporter reporter;
    return UlmaroBench::runBenchmarks(argc, argv, reporter);
}
