// What the client-info store costs the server program in memory, measured
// by its resident set (/proc/<pid>/status): 2,000 hellos of 16 KB, each
// naming a new host, against a baseline of the same hellos from one host
// (which only replace its record) sent to the same program just before. The
// hellos look like real ones: a few facts and long lists of jobs and patches.
// Also the bytes the store counts per host of 4 KiB hellos against
// "Ulmaro.clientinfo.max-bytes", and what 100,000 such hosts would count;
// then 2,000 hellos of 16 KB whose bulk is in their facts (a long "os").
#include <benchmark/benchmark.h>

#include "BenchMain.h"
#include "ServerTree.h"
#include "Hellos.h"

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace {

using UlmaroBench::connectTo;
using UlmaroBench::metric;
using UlmaroBench::ServerTree;

constexpr int kHellos = 2000;
constexpr size_t kHelloBytes = 16 * 1024;
constexpr size_t kSmallHelloBytes = 4 * 1024;
constexpr double kFleet = 100000;

// Sends the hello and waits until the server has taken it in: it closes the
// connection after recording it.
bool greet(uint16_t port, const std::string& hello) {
    const int fd = connectTo(port);
    if (fd < 0) return false;
    std::string message = "HEL_WLD3_REQ_";
    const auto length = static_cast<uint32_t>(hello.size());
    for (const int shift : {24, 16, 8, 0}) message += static_cast<char>((length >> shift) & 0xFF);
    message += hello;
    char reply[64];
    bool ok = UlmaroBench::writeAll(fd, message.data(), message.size()) && UlmaroBench::readAll(fd, reply, 13);
    while (ok && ::read(fd, reply, sizeof reply) > 0) {
    }
    ::close(fd);
    return ok;
}

struct Figures {
    double baselineKiB = 0;
    double newHostsKiB = 0;
    double sentKiB = 0;
    double countedPerSmallHost = 0;
    double residentPerSmallHost = 0;
    double factsKiB = 0;
    double factsSentKiB = 0;
};
Figures figures;

void BM_HelloMemory(benchmark::State& state) {
    for (auto _ : state) {
        ServerTree tree;
        // Every host from this one address is recorded.
        tree.editConfiguration("    compression(String) = \"\" {}\n",
                               "    compression(String) = \"\" {}\n    clientinfo() = \"\" {\n"
                               "        new-hosts-per-address(Integer) = \"0\" {}\n    }\n");
        tree.start();
        const auto metricsPort = static_cast<uint16_t>(tree.port() + 1);
        std::mt19937 random(42);
        bool ok = true;
        // Warm up: the threads and buffers any hello needs.
        for (int n = 0; ok && n < 100; ++n) ok = greet(tree.port(), helloOf("warm", kHelloBytes, random));
        const long start = UlmaroTest::processStatusField(tree.pid(), "VmRSS");
        double sent = 0;
        for (int n = 0; ok && n < kHellos; ++n) {
            const std::string hello = helloOf("same", kHelloBytes, random);
            sent += static_cast<double>(hello.size());
            ok = greet(tree.port(), hello);
        }
        const long afterBaseline = UlmaroTest::processStatusField(tree.pid(), "VmRSS");
        for (int n = 0; ok && n < kHellos; ++n) ok = greet(tree.port(), helloOf("host" + std::to_string(n), kHelloBytes, random));
        const long afterNewHosts = UlmaroTest::processStatusField(tree.pid(), "VmRSS");
        // The bytes counted per host of 4 KiB hellos.
        const double countedBefore = metric(metricsPort, "ulmaro_client_info_bytes");
        const long beforeSmall = UlmaroTest::processStatusField(tree.pid(), "VmRSS");
        for (int n = 0; ok && n < kHellos; ++n) {
            ok = greet(tree.port(), helloOf("small" + std::to_string(n), kSmallHelloBytes, random));
        }
        const double countedAfter = metric(metricsPort, "ulmaro_client_info_bytes");
        const long afterSmall = UlmaroTest::processStatusField(tree.pid(), "VmRSS");
        double factsSent = 0;
        for (int n = 0; ok && n < kHellos; ++n) {
            const std::string hello = factsHelloOf("facts" + std::to_string(n), kHelloBytes, random);
            factsSent += static_cast<double>(hello.size());
            ok = greet(tree.port(), hello);
        }
        const long afterFacts = UlmaroTest::processStatusField(tree.pid(), "VmRSS");
        tree.stop();
        if (!ok || countedBefore < 0 || countedAfter < 0) state.SkipWithError("a hello or the metrics page failed");
        figures.baselineKiB = static_cast<double>(afterBaseline - start);
        figures.newHostsKiB = static_cast<double>(afterNewHosts - afterBaseline);
        figures.sentKiB = sent / 1024;
        figures.countedPerSmallHost = (countedAfter - countedBefore) / kHellos;
        figures.residentPerSmallHost = static_cast<double>(afterSmall - beforeSmall) * 1024 / kHellos;
        figures.factsKiB = static_cast<double>(afterFacts - afterSmall);
        figures.factsSentKiB = factsSent / 1024;
        state.counters["rss_new_hosts_KiB"] = figures.newHostsKiB;
        state.counters["rss_one_host_KiB"] = figures.baselineKiB;
    }
}

BENCHMARK(BM_HelloMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

class Reporter : public UlmaroBench::TimesReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        const Figures& f = figures;
        std::printf("\n%d hellos of %zu bytes (%.0f KiB in all), targets in brackets:\n", kHellos, kHelloBytes,
                    f.sentKiB);
        std::printf("  RSS growth, one host (baseline):  %10.0f KiB\n", f.baselineKiB);
        std::printf("  RSS growth, a new host each:      %10.0f KiB\n", f.newHostsKiB);
        std::printf("  new hosts / their bytes:          %10.2f  [at most 1.5]\n",
                    f.sentKiB > 0 ? f.newHostsKiB / f.sentKiB : 0.0);
        std::printf("  (new hosts - baseline) / bytes:   %10.2f  [at most 1.3 per host]\n",
                    f.sentKiB > 0 ? (f.newHostsKiB - f.baselineKiB) / f.sentKiB : 0.0);
        std::printf("\n%d hellos of %zu bytes:\n", kHellos, kSmallHelloBytes);
        std::printf("  counted per host:                 %10.0f bytes; %.0f hosts: %.0f MiB of the 1024 MiB default\n",
                    f.countedPerSmallHost, kFleet, f.countedPerSmallHost * kFleet / 1048576);
        std::printf("  RSS growth per host:              %10.0f bytes; %.0f hosts: %.0f MiB\n", f.residentPerSmallHost,
                    kFleet, f.residentPerSmallHost * kFleet / 1048576);
        std::printf("\n%d hellos of %zu bytes, their bulk a long \"os\" (%.0f KiB in all):\n", kHellos, kHelloBytes,
                    f.factsSentKiB);
        std::printf("  RSS growth, a new host each:      %10.0f KiB\n", f.factsKiB);
        std::printf("  new hosts / their bytes:          %10.2f  [at most 1.5]\n",
                    f.factsSentKiB > 0 ? f.factsKiB / f.factsSentKiB : 0.0);
    }
};

}  // namespace

int main(int argc, char** argv) {
    Reporter reporter;
    return UlmaroBench::runBenchmarks(argc, argv, reporter);
}
