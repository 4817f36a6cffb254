// The client-info writer's cycle over 10,000 records of about 2 KiB client
// text each (copy under the lock, convert, write, fsync, rename) beside the
// same JSON document written straight: StyledWriter, write, fsync, rename.
// While cycles run, a second thread keeps greeting the store, and the longest
// addClientInfo call is reported. Ratios and targets follow the table.
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <json/json.h>

#include "server/ClientInfoStore.h"

namespace {

// Hosts in the store, and the modulus that makes the greeter thread cycle through the same client
// texts.
constexpr int kRecords = 10000;

std::string clientText(int n) {
    std::string jobs;
    for (int j = 0; j < 40; ++j) jobs += std::string(jobs.empty() ? "" : ",") + "\"job-" + std::to_string(j) + "-xxxxxxxxxxxxxxxxxxxxxxxxxxxx\"";
    return "{\"hostname\":\"host" + std::to_string(n) + ".corp.example\",\"ip\":\"10.0." + std::to_string(n / 256) + "." +
           std::to_string(n % 256) + "\",\"os\":\"Linux\",\"arch\":\"x86_64\",\"version\":\"9.2.1\",\"jobs\":[" + jobs +
           "],\"patches\":[\"p1\",\"p2\"]}";
}

// Built once per process. It holds a per-process temporary directory, a store filled with kRecords
// hosts, and the same records gathered into one JSON document for the straight write.
struct Fixture {
    Fixture() {
        directory = std::filesystem::temp_directory_path() / ("ulmaro-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory);
        conf = directory.string() + "/";
        // Each from an address of its own, as many hosts greet a server.
        for (int n = 0; n < kRecords; ++n) {
            store.addClientInfo("host" + std::to_string(n), "10.1.0.1", clientText(n),
                                "10.1." + std::to_string(n / 256) + "." + std::to_string(n % 256));
        }
        // Each record is added into the one shared document, so the baseline serializes the same
        // content the cycle writes.
        for (const auto& [key, record] : store.records(true)) store.clientInfoToJson(record, document);
    }
    ~Fixture() { std::filesystem::remove_all(directory); }

    std::filesystem::path directory;
    std::string conf;
    Ulmaro::ClientInfoStore store;
    Json::Value document;
};

// A function-local static, built on first use by whichever benchmark runs first, so both
// benchmarks share the store and the directory.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Written by BM_WriterCycle after its greeter has joined, and read by the reporter's Finalize.
std::atomic<double> longestHelloMs{0};

void BM_WriterCycle(benchmark::State& state) {
    Fixture& f = fixture();
    std::atomic<bool> stop{false};
    double longest = 0;
    // The greeter calls addClientInfo about every 200 µs while the cycles run, so each writeFile
    // runs beside those calls. Only this thread writes longest until the join.
    std::thread greeter([&] {
        int n = 0;
        while (!stop.load()) {
            const auto begin = std::chrono::steady_clock::now();
            f.store.addClientInfo("host", "10.1.0.1", clientText(n++ % kRecords));
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
            longest = std::max(longest, ms);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (auto _ : state) {
        // A nonzero return marks the run as failed, but the remaining iterations still run.
        if (f.store.writeFile(f.conf) != 0) state.SkipWithError("the cycle failed");
    }
    // The thread is stopped and joined before longest is read, so the value is final.
    stop = true;
    greeter.join();
    longestHelloMs = longest;
    state.counters["longest_hello_ms"] = longest;
}

void BM_StraightWrite(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string path = f.conf + "straight.json";
    const std::string temp = f.conf + "straight_temp.json";
    for (auto _ : state) {
        const std::string text = Json::StyledWriter().write(f.document);
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        // fsync runs even after a short write, and ok needs both calls to succeed; a failed open
        // leaves ok false without calling either.
        ok = fd >= 0 && ::fsync(fd) == 0 && ok;
        if (fd >= 0) ::close(fd);
        ok = ok && std::rename(temp.c_str(), path.c_str()) == 0;
        // Syncs the directory so that the rename is durable too; this result does not count toward
        // ok.
        const int dir = ::open(f.conf.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
        if (!ok) state.SkipWithError("the write failed");
    }
}

BENCHMARK(BM_WriterCycle)->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StraightWrite)->Iterations(8)->Unit(benchmark::kMillisecond);

// The console table, then the ratio and the longest wait of a hello.
class RatioReporter : public UlmaroBench::TimesReporter {
public:
    // Keys each time by function name only, dropping the "/iterations:8" suffix that the run name
    // carries, so Finalize can look up the plain names.
    void keep(const std::string& name, double time) override { times_[functionOf(name)] = time; }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const double cycle = times_["BM_WriterCycle"];
        const double straight = times_["BM_StraightWrite"];
        std::printf("\nWriter cycle over %d records (target in brackets):\n", kRecords);
        std::printf("  cycle:                 %10.1f ms\n", cycle);
        std::printf("  straight write:        %10.1f ms\n", straight);
        // Speed is straight/cycle: a 200 ms cycle against a 120 ms straight write gives 0.60,
        // which meets the target; a zero cycle time prints 0.
        std::printf("  speed, cycle/straight: %10.2f  [at least 0.5]\n", cycle > 0 ? straight / cycle : 0.0);
        std::printf("  longest hello wait:    %10.2f ms\n", longestHelloMs.load());
    }

};

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    return UlmaroBench::runBenchmarks(argc, argv, reporter);
}
