// The next-run computation of a job schedule: (a) an hourly job whose
// grid is one period behind, the case of every run; (b) a job of one minute
// whose grid is a year behind, the catch-up after a machine was off. Beside
// each, the grid walked one period at a time over the same values; and the
// re-anchoring of reset, which truncates in local time. The clock is the
// bench's own and is moved on before each call, so every call meets the same
// case. Ratios and targets follow the table.
#include <benchmark/benchmark.h>

#include "BenchClock.h"
#include "BenchMain.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "common/TimeSpan.h"
#include "cron/ThreadSpec.h"
#include "platform/Clock.h"

namespace {

constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 3600;
constexpr int64_t kYear = 365 * 86400;
// 1971-01-01: room for sixty years of grid before 2038.
constexpr int64_t kStart = 365 * 86400;
constexpr int64_t kLatest = std::numeric_limits<int32_t>::max();

using UlmaroBench::BenchClock;

struct Case {
    int64_t period;
    // How far "now" lies past the grid's base before each call.
    int64_t behind;
};

// (a) and (b).
constexpr Case kCases[] = {{kHour, 5}, {kMinute, kYear}};

// The grid after one call without keepBase, one period at a time.
int64_t stepByStep(int64_t base, int64_t period, int64_t w, int64_t now) {
    base = std::min(base + period, kLatest);
    while (std::max<int64_t>(base + w, 0) < now) base = std::min(base + period, kLatest);
    return base;
}

// A job schedule anchored at the start, locked.
void anchor(Ulmaro::ThreadSpec& jobSpec, BenchClock& clock, int64_t period) {
    jobSpec.unlock();
    clock.setSeconds(kStart);
    jobSpec.setPeriod(Ulmaro::TimeSpan(static_cast<int32_t>(period)));
    jobSpec.reset();
    jobSpec.lock();
}

void BM_ComputeNextRun(benchmark::State& state) {
    const Case c = kCases[state.range(0)];
    const int64_t calls = state.range(1);
    // Every call moves the grid on by the same distance: the step-by-step one.
    const int64_t step = stepByStep(kStart, c.period, -30, kStart + c.behind) - kStart;
    BenchClock clock(kStart);
    Ulmaro::ThreadSpec jobSpec;
    for (auto _ : state) {
        anchor(jobSpec, clock, c.period);
        int64_t base = jobSpec.getPeriodBase().getSeconds();
        const auto begin = std::chrono::steady_clock::now();
        for (int64_t i = 0; i < calls; ++i) {
            clock.setSeconds(base + c.behind);
            jobSpec.computeNextRun(false);
            base += step;
        }
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
        if (jobSpec.getPeriodBase().getSeconds() != base) {
            state.SkipWithError("the grid differs from the step-by-step result");
            break;
        }
    }
}

void BM_StepByStep(benchmark::State& state) {
    const Case c = kCases[state.range(0)];
    const int64_t calls = state.range(1);
    for (auto _ : state) {
        int64_t base = kStart;
        const auto begin = std::chrono::steady_clock::now();
        for (int64_t i = 0; i < calls; ++i) {
            base = stepByStep(base, c.period, -30, base + c.behind);
            benchmark::DoNotOptimize(base);
        }
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    }
}

void BM_Reset(benchmark::State& state) {
    const int64_t calls = state.range(0);
    BenchClock clock(kStart);
    Ulmaro::ThreadSpec jobSpec;
    jobSpec.setPeriod(Ulmaro::TimeSpan(kHour));
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        for (int64_t i = 0; i < calls; ++i) {
            clock.setSeconds(kStart + i);
            jobSpec.reset();
        }
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    }
}

// Batches: (case, calls per batch). Sixty yearly steps fit before 2038.
BENCHMARK(BM_ComputeNextRun)->Args({0, 10000})->Args({1, 60})->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StepByStep)->Args({0, 10000})->Args({1, 60})->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Reset)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The console table, then the time per call, the rates and the ratios.
class RatioReporter : public UlmaroBench::TimesReporter {
public:
    // Seconds per call: the batch time divided by its calls (the last argument).
    void keep(const std::string& fullName, double time) override {
        const std::string name = fullName.substr(0, fullName.find("/manual_time"));
        const std::string calls = name.substr(name.rfind('/') + 1);
        times_[name] = time * 1e-6 / std::atof(calls.c_str());  // microseconds
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const double a = find("BM_ComputeNextRun/0/10000");
        const double b = find("BM_ComputeNextRun/1/60");
        const double loopA = find("BM_StepByStep/0/10000");
        const double loopB = find("BM_StepByStep/1/60");
        const double reset = find("BM_Reset/10000");
        std::printf("\nPer call and ratios (target in brackets):\n");
        std::printf("  (a) hourly, one period behind: %10.1f ns, %12.0f calls/s  [at least 1,000,000/s]\n", a * 1e9,
                    1 / a);
        std::printf("  (b) minutely, a year behind:   %10.1f ns, %12.0f calls/s\n", b * 1e9, 1 / b);
        std::printf("  (b) / (a):                     %10.2f  [at most 2]\n", b / a);
        std::printf("  step-by-step (a):              %10.1f ns\n", loopA * 1e9);
        std::printf("  step-by-step (b) / (b):        %10.0f  [at least 100]\n", loopB / b);
        std::printf("  reset:                         %10.1f ns, %12.0f calls/s\n", reset * 1e9, 1 / reset);
    }

private:
    double find(const std::string& name) const {
        const auto found = times_.find(name);
        return found == times_.end() ? 0 : found->second;
    }
};

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    return UlmaroBench::runBenchmarks(argc, argv, reporter);
}
