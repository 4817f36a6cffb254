#pragma once

#include <benchmark/benchmark.h>

namespace UlmaroBench {

// The main of a bench program whose reporter prints its ratios after the table.
inline int runBenchmarks(int argc, char** argv, benchmark::BenchmarkReporter& reporter) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace UlmaroBench
