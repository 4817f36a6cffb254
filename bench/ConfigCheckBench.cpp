// The configuration check of a server.conf whose keys each refer twice to
// the next ("${...}" chains of 1,000 and 2,000 keys), as "--check-config"
// and a reload run it. The ratio of the two follows the table: the check is
// linear in the references when doubling the keys at most doubles the time.
#include <benchmark/benchmark.h>

#include "BenchMain.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/SmartPointer.h"
#include "logger/ConfReader.h"
#include "logger/LogMessenger.h"
#include "logger/LoggerCentre.h"
#include "logger/LoggerUnit.h"
#include "server/ConfigCheck.h"

namespace {

class NullMessenger : public Ulmaro::LogMessenger {
public:
    bool deliver(const std::string&) override { return true; }
};

std::string chain(int64_t keys) {
    std::string text;
    for (int64_t i = 0; i < keys; ++i) {
        const std::string next = "${k" + std::to_string(i + 1) + "}";
        text += "k" + std::to_string(i) + "(String) = \"" + next + next + "\" {\n}\n";
    }
    return text + "k" + std::to_string(keys) + "(String) = \"end\" {\n}\n";
}

void BM_CheckChain(benchmark::State& state) {
    // The shipped debug level: at the highest, every replacement is a record.
    Ulmaro::LoggerUnit::setDebugLevel(0);
    const Ulmaro::SmartPointer<Ulmaro::LoggerCentre> centre(
        new Ulmaro::LoggerCentre(27, Ulmaro::SmartPointer<Ulmaro::LogMessenger>(new NullMessenger())));
    Ulmaro::ConfReader reader(centre);
    const std::string text = chain(state.range(0));
    for (auto _ : state) {
        reader.buildTreeFromText("server.conf", text);
        benchmark::DoNotOptimize(Ulmaro::ConfigCheck::check(reader, Ulmaro::ConfigCheck::JobDefinitionsText{}, false));
    }
}
BENCHMARK(BM_CheckChain)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

class RatioReporter : public UlmaroBench::TimesReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        const double thousand = times_["BM_CheckChain/1000"];
        const double twoThousand = times_["BM_CheckChain/2000"];
        std::printf("\nCheck of 2,000 chained keys / of 1,000: %.2f  [at most 2]\n",
                    thousand > 0 ? twoThousand / thousand : 0.0);
    }
};

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    return UlmaroBench::runBenchmarks(argc, argv, reporter);
}
