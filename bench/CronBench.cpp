// One cycle of the cron's own work over 10,000 active hourly jobs whose
// offsets and spreads scatter them over the hour (about 170 due per cycle):
// checkActiveJobs, i.e. the reaping pass over every job, the re-sort and the
// due jobs popped, run and pushed back. The jobs' run moves the next run on
// without starting a thread; the bench's clock moves a minute per cycle; debug
// level 3. Beside it the same cycle over a queue that appends and sorts the
// whole vector at every push, and the ratio. Reported without a target: one
// real start of a run, and the memory per job and the time of a
// configureJobs pass over a generated configuration of 10,000 jobs.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchClock.h"
#include "BenchMain.h"
#include "common/TimeSpan.h"
#include "cron/Cron.h"
#include "cron/ThreadSpec.h"
#include "logger/ConfReader.h"
#include "logger/LogMessenger.h"
#include "logger/LoggerCentre.h"
#include "logger/LoggerUnit.h"
#include "logger/ParamStream.h"

namespace {

using Ulmaro::SmartPointer;
using Clock = std::chrono::steady_clock;

constexpr int32_t kJobs = 10000;
constexpr int64_t kStart = 1577836800;  // 2020-01-01
constexpr int32_t kCycles = 240;
// The sorting queue takes about a second a cycle: fewer of them.
constexpr int32_t kSortingCycles = 20;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Takes every record and keeps none.
class DiscardingMessenger : public Ulmaro::LogMessenger {
public:
    bool deliver(const std::string&) override { return true; }
};

SmartPointer<Ulmaro::LoggerCentre> centre() {
    static SmartPointer<Ulmaro::LoggerCentre> made(
        new Ulmaro::LoggerCentre(27, SmartPointer<Ulmaro::LogMessenger>(new DiscardingMessenger())));
    return made;
}

// A run that only moves the next run on.
class BenchSpec : public Ulmaro::ThreadSpec {
public:
    int32_t run() override {
        computeNextRun(false);
        return 0;
    }
};

// The i-th job: hourly, its offset and spread scattering it over the hour.
SmartPointer<Ulmaro::JobSpec> makeJob(int32_t i) {
    SmartPointer<BenchSpec> jobSpec(new BenchSpec());
    jobSpec->setName("Job" + std::to_string(i));
    jobSpec->setPeriod(Ulmaro::TimeSpan(3600));
    jobSpec->setOffset(Ulmaro::TimeSpan((i * 7919) % 3540));
    jobSpec->setSpread(Ulmaro::TimeSpan(60));
    jobSpec->setRepetitive(true);
    jobSpec->reset();
    jobSpec->lock();
    return SmartPointer<Ulmaro::JobSpec>(jobSpec);
}

struct Figures {
    double cronMedianMs = 0;
    double partMedianMs = 0;
    double startsPerCycle = 0;
};
Figures figures;

void BM_CronCycle(benchmark::State& state) {
    UlmaroBench::BenchClock clock(kStart);
    Ulmaro::LoggerUnit::setDebugLevel(3);
    std::vector<double> cycles;
    for (auto _ : state) {
        state.PauseTiming();
        clock.setSeconds(kStart);
        auto cron = std::make_unique<Ulmaro::Cron>(centre(), SmartPointer<Ulmaro::ConfReader>());
        std::vector<SmartPointer<Ulmaro::JobSpec>> jobs;
        for (int32_t i = 0; i < kJobs; ++i) {
            jobs.push_back(makeJob(i));
            cron->addJob(Ulmaro::Cron::JobHandle(jobs.back()), 0);
        }
        state.ResumeTiming();
        for (int32_t cycle = 0; cycle < kCycles; ++cycle) {
            clock.advanceSeconds(60);
            const auto begin = Clock::now();
            cron->checkActiveJobs();
            const auto end = Clock::now();
            cycles.push_back(std::chrono::duration<double, std::milli>(end - begin).count());
        }
        state.PauseTiming();
        cron.reset();
        state.ResumeTiming();
    }
    figures.cronMedianMs = median(cycles);
    state.counters["median_ms"] = figures.cronMedianMs;
}

// The same cycle over the queue that appends and sorts the whole vector.
void BM_SortingQueueCycle(benchmark::State& state) {
    UlmaroBench::BenchClock clock(kStart);
    Ulmaro::LoggerUnit::setDebugLevel(3);
    SmartPointer<Ulmaro::LoggerUnit> unit(new Ulmaro::LoggerUnit(centre(), 5));
    std::vector<double> cycles;
    int64_t started = 0;
    for (auto _ : state) {
        state.PauseTiming();
        clock.setSeconds(kStart);
        std::vector<Ulmaro::Cron::JobHandle> queue;
        for (int32_t i = 0; i < kJobs; ++i) {
            queue.push_back(Ulmaro::Cron::JobHandle(makeJob(i)));
            std::sort(queue.begin(), queue.end(), Ulmaro::runsLater);
        }
        state.ResumeTiming();
        for (int32_t cycle = 0; cycle < kSortingCycles; ++cycle) {
            clock.advanceSeconds(60);
            const auto begin = Clock::now();
            const int32_t now = static_cast<int32_t>(clock.realtimeSeconds());
            for (const auto& job : std::vector<Ulmaro::Cron::JobHandle>(queue)) {
                std::vector<Ulmaro::InstanceResult> results;
                job->checkInstances();
                job->collectFinished(results);
            }
            while (!queue.empty() && queue.back()->getNextRunSeconds() <= now) {
                const Ulmaro::Cron::JobHandle job = queue.back();
                queue.pop_back();
                unit->debug(3, "Cron: Starting job \"%s\".", Ulmaro::ParamStream().appendString(job->getName()));
                if (job->run() == 0) {
                    unit->debug(3, "Cron: Successfully started job \"%s\".",
                                Ulmaro::ParamStream().appendString(job->getName()));
                }
                queue.push_back(job);
                std::sort(queue.begin(), queue.end(), Ulmaro::runsLater);
                ++started;
            }
            const auto end = Clock::now();
            cycles.push_back(std::chrono::duration<double, std::milli>(end - begin).count());
        }
    }
    figures.partMedianMs = median(cycles);
    figures.startsPerCycle = static_cast<double>(started) / static_cast<double>(cycles.size());
    state.counters["median_ms"] = figures.partMedianMs;
    state.counters["starts_per_cycle"] = figures.startsPerCycle;
}

int32_t returnAtOnce(void*) { return 0; }

// One real start: a thread of a function that returns at once.
void BM_RealStart(benchmark::State& state) {
    SmartPointer<Ulmaro::ThreadSpec> jobSpec(new Ulmaro::ThreadSpec(&returnAtOnce, nullptr));
    jobSpec->setName("Real");
    jobSpec->setRepetitive(true);
    jobSpec->lock();
    int32_t count = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(jobSpec->start());
        if (++count % 64 == 0) {
            state.PauseTiming();
            while (jobSpec->countRunning() > 0) std::this_thread::yield();
            std::vector<Ulmaro::InstanceResult> results;
            jobSpec->collectFinished(results);
            state.ResumeTiming();
        }
    }
    while (jobSpec->countRunning() > 0) std::this_thread::yield();
}

int32_t fakeBuiltin(void*) { return 0; }

// Memory per job and the time of one configureJobs pass (the cron's lock held).
void reportConfiguration() {
    Ulmaro::LoggerUnit::setDebugLevel(3);
    const std::string path =
        (std::filesystem::temp_directory_path() / ("cronbench-" + std::to_string(::getpid()) + ".conf")).string();
    {
        std::ofstream out(path);
        out << "jobs(FileName) = \"/nonexistent/jobs.def\" {\n";
        for (int32_t i = 0; i < kJobs; ++i) {
            out << "Job" << i << "() = \"\" {operation(Function) = \"Archiver\" {} period(TimeSpan) = \""
                << Ulmaro::TimeSpan(3600).toString() << "\" {} offset(TimeSpan) = \""
                << Ulmaro::TimeSpan((i * 7919) % 3540).toString() << "\" {}}\n";
        }
        out << "}\n";
    }
    SmartPointer<Ulmaro::ConfReader> reader(new Ulmaro::ConfReader(centre()));
    reader->buildTree(path);
    std::filesystem::remove(path);
    Ulmaro::Cron::JobFunctions functions;
    functions.builtins["Archiver"] = &fakeBuiltin;
    Ulmaro::Cron cron(centre(), reader, functions);
    const size_t before = mallinfo2().uordblks;
    const auto begin = Clock::now();
    cron.configureJobs();
    const auto end = Clock::now();
    const size_t after = mallinfo2().uordblks;
    const size_t jobs = cron.listCronTab(true, true, true).size();
    std::printf("configureJobs over %zu jobs: %.1f ms (the cron's lock held), %.0f bytes per job\n", jobs,
                std::chrono::duration<double, std::milli>(end - begin).count(),
                jobs == 0 ? 0.0 : static_cast<double>(after - before) / static_cast<double>(jobs));
}

BENCHMARK(BM_CronCycle)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortingQueueCycle)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealStart)->Unit(benchmark::kMicrosecond);

class FigureReporter : public benchmark::ConsoleReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nOne cycle over %d hourly jobs (median of %d and %d cycles, target in brackets):\n", kJobs, kCycles,
                    kSortingCycles);
        std::printf("  cron (due jobs put back in one merge, re-sort if needed): %8.3f ms  [below 10 ms]\n",
                    figures.cronMedianMs);
        std::printf("  queue sorted whole at every push:                         %8.3f ms\n", figures.partMedianMs);
        std::printf("  ratio:                                                    %8.1f\n",
                    figures.cronMedianMs > 0 ? figures.partMedianMs / figures.cronMedianMs : 0.0);
        std::printf("  jobs started per cycle:                                   %8.1f\n", figures.startsPerCycle);
        reportConfiguration();
    }
};

}  // namespace

int main(int argc, char** argv) {
    FigureReporter reporter;
    return UlmaroBench::runBenchmarks(argc, argv, reporter);
}
