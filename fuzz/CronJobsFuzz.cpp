// Feeds arbitrary bytes, as a server.conf with its "jobs" entries, to the
// cron's configuration of its jobs: each job's operation (a definition or a
// built-in function), period, offset, spread, retries, time-out, switches,
// jump start and its last run from the resource store, configured once and
// then again over the jobs the first pass made (a reload). Nothing runs: the
// cron is never started. However the entries read, configuring never
// crashes or hangs, every job kept is locked, is listed once, and a
// repetitive one of the queue runs at most once a minute.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "FuzzSupport.h"
#include "common/ServerMetrics.h"
#include "cron/Cron.h"
#include "cron/JobSpec.h"
#include "logger/ConfReader.h"

namespace {

int32_t neverRuns(void*) { return 0; }

struct Setting {
    Setting() {
        const std::string registry = UlmaroFuzz::scratchDirectory() + "/registry";
        std::filesystem::create_directories(registry);
        ::setenv("ULMARO_REGISTRY", registry.c_str(), 1);
        functions.executor = &neverRuns;
        for (const char* name : Ulmaro::Cron::kBuiltinNames) functions.builtins[name] = &neverRuns;
        // The definitions the jobs may name, in the process-wide store.
        const Ulmaro::SmartPointer<Ulmaro::ConfReader> none(new Ulmaro::ConfReader(UlmaroFuzz::quietLogging(0).centre));
        Ulmaro::Cron loader(UlmaroFuzz::quietLogging(0).centre, none, functions, metrics);
        if (!loader.parseJobDefinitions("Send {\n  sendfiles \"x\"\n}\nCollect {\n  servercleanup\n}\n", "fuzz.jobs")) {
            std::abort();
        }
    }

    Ulmaro::Cron::JobFunctions functions;
    const std::shared_ptr<Ulmaro::ServerMetrics> metrics = std::make_shared<Ulmaro::ServerMetrics>();
};

void checkJobs(Ulmaro::Cron& cron) {
    std::set<std::string> names;
    for (const auto& job : cron.listCronTab(true, true, true)) {
        if (!names.insert(job->getName()).second || !job->isLocked()) std::abort();
    }
    // Special jobs (not repetitive when configured) are marked repetitive when kept, whatever their period.
    for (const auto& job : cron.listCronTab(true, true, false)) {
        if (job->isRepetitive() && job->getPeriod().getSeconds() < 60) std::abort();
    }
}

}  // namespace

int UlmaroFuzz::fuzzInput(const uint8_t* data, size_t size) {
    Setting& s = UlmaroFuzz::lasting<Setting>();
    // Inputs of odd length also build every debug text.
    const UlmaroFuzz::QuietLogging& quiet = UlmaroFuzz::quietLogging(size % 2 == 1 ? 5 : 0);
    const Ulmaro::SmartPointer<Ulmaro::ConfReader> reader(new Ulmaro::ConfReader(quiet.centre));
    if (!reader->buildTreeFromText("server.conf", std::string(reinterpret_cast<const char*>(data), size))) return 0;
    Ulmaro::Cron cron(quiet.centre, reader, s.functions, s.metrics);
    cron.configureJobs();
    checkJobs(cron);
    cron.configureJobs();
    checkJobs(cron);
    return 0;
}
