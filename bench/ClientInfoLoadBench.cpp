// The start-up load of the client-info file: a file of N hosts of about
// 4 KiB hellos (facts, patches and jobs drawn at random, as FleetBench
// greets) written by the store, then loaded into a fresh store --runs
// times. Baseline in the same run: the same file parsed whole by JsonCpp
// into one document, which reads every byte but makes no record. Printed:
// wall and CPU seconds (all threads) of each, per host, and the ratios.
//
//   bench_ClientInfoLoadBench [--hosts=20000] [--runs=3] [--hello-bytes=4096]
//                             [--file=PATH] [--baseline=1]
//
// With --file the file there is loaded (made there first, and kept, when
// missing); --baseline=0 leaves the JsonCpp parse out (for a profile).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <json/json.h>

#include "Hellos.h"
#include "server/ClientInfoStore.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Cost {
    double wall = 0;
    double cpu = 0;
};

template <class Body>
Cost measured(Body body) {
    const double cpu = cpuSeconds();
    const auto start = Clock::now();
    body();
    return {std::chrono::duration<double>(Clock::now() - start).count(), cpuSeconds() - cpu};
}

double loadAverage() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

const char* textOption(int argc, char** argv, const char* name) {
    const size_t length = std::strlen(name);
    for (int n = 1; n < argc; ++n) {
        if (std::strncmp(argv[n], name, length) == 0 && argv[n][length] == '=') return argv[n] + length + 1;
    }
    return nullptr;
}

int option(int argc, char** argv, const char* name, int fallback) {
    const size_t length = std::strlen(name);
    for (int n = 1; n < argc; ++n) {
        if (std::strncmp(argv[n], name, length) == 0 && argv[n][length] == '=') return std::atoi(argv[n] + length + 1);
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const int hosts = option(argc, argv, "--hosts", 20000);
    const int runs = option(argc, argv, "--runs", 3);
    const int helloBytes = option(argc, argv, "--hello-bytes", 4096);
    const bool baseline = option(argc, argv, "--baseline", 1) != 0;
    const char* const given = textOption(argc, argv, "--file");
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("ulmaro-load-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    const std::string conf = directory.string() + "/";
    const std::string path = given != nullptr ? given : conf + Ulmaro::ClientInfoStore::kFileName;
    if (!std::filesystem::exists(path)) {
        Ulmaro::ClientInfoStore store;
        std::mt19937 random(46);
        for (int n = 0; n < hosts; ++n) {
            const std::string host = "host" + std::to_string(n);
            store.addClientInfo(host, "10.0.0.1", helloOf(host, size_t(helloBytes), random),
                                "10." + std::to_string(n >> 16) + "." + std::to_string((n >> 8) & 255) + "." +
                                    std::to_string(n & 255));
        }
        store.writeFile(conf);
        if (given != nullptr) std::filesystem::rename(conf + Ulmaro::ClientInfoStore::kFileName, path);
    }
    std::printf("%d hosts%s, file %ju bytes, load average %.1f\n", hosts, given != nullptr ? " if made here" : "",
                static_cast<uintmax_t>(std::filesystem::file_size(path)), loadAverage());
    Cost whole;
    Cost load;
    size_t loaded = 0;
    for (int run = 0; run < runs; ++run) {
        const Cost w = !baseline ? Cost{} : measured([&] {
            std::ifstream in(path, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            Json::Value root;
            Json::Reader().parse(text.str(), root);
        });
        Ulmaro::ClientInfoStore store;
        const Cost l = measured([&] { store.parseClientInfoJson(path); });
        loaded = store.records().size();
        std::printf("run %d: JsonCpp whole %6.2f s wall %6.2f s CPU; loader %6.2f s wall %6.2f s CPU (%zu hosts); load average %.1f\n",
                    run + 1, w.wall, w.cpu, l.wall, l.cpu, loaded, loadAverage());
        whole.wall += w.wall;
        whole.cpu += w.cpu;
        load.wall += l.wall;
        load.cpu += l.cpu;
    }
    std::printf("loader: %.3f ms CPU a host, %.2f s CPU per load; %.2f x the CPU of a whole JsonCpp parse, %.2f x its wall time\n",
                1000 * load.cpu / runs / static_cast<double>(loaded), load.cpu / runs, load.cpu / whole.cpu, load.wall / whole.wall);
    std::filesystem::remove_all(directory);
    return loaded == size_t(hosts) || given != nullptr ? 0 : 1;
}
