// The count of an incoming directory of a million stored files (and as many
// working files beside them) against a bare readdir and statx loop over the
// same directory, and a scrape of the census's series against that count:
// what a scrape would cost if it counted. The resident memory before and
// after a count shows that it holds no listing. The directory lies under
// build/bench (or $ULMARO_BENCH_DIR; never tmpfs, whose names cost nothing);
// $ULMARO_BENCH_FILES changes the number of files.
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/IncomingCensus.h"

namespace {

long fileCount() {
    const char* given = std::getenv("ULMARO_BENCH_FILES");
    return given != nullptr ? std::strtol(given, nullptr, 10) : 1000000;
}

struct Directory {
    Directory() {
        const char* base = std::getenv("ULMARO_BENCH_DIR");
        path = std::filesystem::path(base != nullptr ? base : "build/bench") / "census";
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        const std::string prefix = path.string() + "/data-20261212225144-14842-";
        for (long n = 0; n < fileCount(); ++n) {
            // One stored file in two; the others are working files a count passes over.
            const std::string name = prefix + std::to_string(n) + (n % 2 == 0 ? ".in" : ".in.tmp");
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
        }
    }
    ~Directory() { std::filesystem::remove_all(path); }

    std::filesystem::path path;
};

Directory& directory() {
    static Directory made;
    return made;
}

Ulmaro::IncomingCensus& census() {
    static Ulmaro::IncomingCensus counted([] { return std::vector<std::string>{directory().path.string()}; },
                                          Ulmaro::Platform::PlatformServices::process());
    return counted;
}

void BM_CensusCount(benchmark::State& state) {
    const long before = UlmaroTest::processStatusField(::getpid(), "VmRSS");
    for (auto _ : state) census().scanNow();
    state.counters["files"] = static_cast<double>(census().counts().at(0).files);
    state.counters["rss_growth_kib"] = static_cast<double>(UlmaroTest::processStatusField(::getpid(), "VmRSS") - before);
}

// The same work by hand: every name, and a statx of the stored ones.
void BM_BareCount(benchmark::State& state) {
    const std::string path = directory().path.string();
    long files = 0;
    for (auto _ : state) {
        files = 0;
        DIR* dir = ::opendir(path.c_str());
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() < 4 || name.compare(name.size() - 3, 3, ".in") != 0) continue;
            struct statx s {};
            if (::statx(::dirfd(dir), entry->d_name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MTIME, &s) == 0) ++files;
        }
        ::closedir(dir);
    }
    state.counters["files"] = static_cast<double>(files);
}

// What a scrape costs: the three series from the last count.
void BM_Scrape(benchmark::State& state) {
    census().scanNow();
    for (auto _ : state) {
        benchmark::DoNotOptimize(census().fileSamples());
        benchmark::DoNotOptimize(census().oldestAgeSamples());
        benchmark::DoNotOptimize(census().freeByteSamples());
    }
}

BENCHMARK(BM_BareCount)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CensusCount)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Scrape)->Unit(benchmark::kMicrosecond);

class Reporter : public UlmaroBench::TimesReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        const double bare = times_["BM_BareCount/iterations:3"];
        const double counted = times_["BM_CensusCount/iterations:3"];
        const double scrape = times_["BM_Scrape"];
        if (bare <= 0 || counted <= 0 || scrape <= 0) return;
        std::printf("\n%ld names in the directory\n", fileCount());
        std::printf("census count / bare readdir and statx loop: %.2f (goal: at most 1.5)\n", counted / bare);
        std::printf("scrape / bare count: %.6f (goal: below 0.001: a scrape never counts)\n",
                    scrape * 1e-3 / bare);
        std::printf("the census's pause after such a count: %.1f s, so at most %.1f %% of one core\n",
                    static_cast<double>(Ulmaro::IncomingCensus::pauseAfter(static_cast<int64_t>(counted))) / 1000,
                    100.0 * counted / static_cast<double>(Ulmaro::IncomingCensus::pauseAfter(
                                                static_cast<int64_t>(counted)) + counted));
    }
};

}  // namespace

int main(int argc, char** argv) {
    Reporter reporter;
    return UlmaroBench::runBenchmarks(argc, argv, reporter);
}
