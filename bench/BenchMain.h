#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

// The benchmarks read a process's status as the tests do.
#include "support/ProcessProbe.h"

namespace UlmaroBench {

// The console table, keeping the adjusted real time of every measured run so
// that a bench can print its ratios in Finalize.
class TimesReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            keep(run.benchmark_name(), run.GetAdjustedRealTime());
        }
    }

protected:
    // By default a time is kept under the run's full name.
    virtual void keep(const std::string& name, double time) { times_[name] = time; }
    // "BM_Name/arg/..." without its arguments.
    static std::string functionOf(const std::string& name) { return name.substr(0, name.find('/')); }

    std::map<std::string, double> times_;
};

// The main of a bench program whose reporter prints its ratios after the table.
inline int runBenchmarks(int argc, char** argv, benchmark::BenchmarkReporter& reporter) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace UlmaroBench
