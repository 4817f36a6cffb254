// Feeds arbitrary bytes, as the file of a "JOB_" value that a sibling
// program left in the resource store, to the cron's re-attachment of a
// special job, and as the file of the job's "RunTime" value to the reading
// of its last run. The value's references are expanded and its parts read;
// it must never crash or hang, it may only ever hand back a process that
// runs, and a last run read never moves the next run earlier.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FuzzSupport.h"
#include "common/JobInstance.h"
#include "common/Resources.h"
#include "common/TimeSpan.h"
#include "cron/CatchProcess.h"
#include "cron/ThreadSpec.h"
#include "logger/LogCommons.h"

namespace fs = std::filesystem;

namespace {

int32_t neverRuns(void*) { return 0; }

struct Setting {
    Setting() {
        const std::string registry = UlmaroFuzz::scratchDirectory() + "/registry";
        fs::create_directories(registry);
        ::setenv("ULMARO_REGISTRY", registry.c_str(), 1);
        ::unsetenv("JOB_Fuzz");
        ::unsetenv("ULMARO_ENV");
        // The store makes the value's keys; the input then replaces its file.
        if (Ulmaro::setResource("JOB_Fuzz", "pid=1") != 0) std::abort();
        if (Ulmaro::setResource("FuzzedRunTime", "0") != 0) std::abort();
        for (const auto& entry : fs::recursive_directory_iterator(registry)) {
            if (entry.path().filename() == "JOB_Fuzz") valueFile = entry.path().string();
            if (entry.path().filename() == "FuzzedRunTime") runTimeFile = entry.path().string();
        }
        if (valueFile.empty() || runTimeFile.empty()) std::abort();
        // Another value that the input may refer to.
        if (Ulmaro::setResource("Other", "pid=2;tid=2") != 0) std::abort();

        // On the quiet centre, every debug text built.
        unit = Ulmaro::SmartPointer<Ulmaro::LoggerUnit>(
            new Ulmaro::LoggerUnit(UlmaroFuzz::quietLogging(5).centre, Ulmaro::LogCommons::MODULE_CRON));
        job = Ulmaro::SmartPointer<Ulmaro::ThreadSpec>(new Ulmaro::ThreadSpec(&neverRuns, nullptr));
        job->setName("Fuzzed");
        job->setOperationName("Fuzz");
        job->setPeriod(Ulmaro::TimeSpan(3600));
    }

    std::string valueFile;
    std::string runTimeFile;
    Ulmaro::SmartPointer<Ulmaro::LoggerUnit> unit;
    Ulmaro::SmartPointer<Ulmaro::ThreadSpec> job;
};

}  // namespace

int UlmaroFuzz::fuzzInput(const uint8_t* data, size_t size) {
    Setting& s = UlmaroFuzz::lasting<Setting>();
    UlmaroFuzz::writeInput(s.valueFile, data, size);
    const Ulmaro::SmartPointer<Ulmaro::ProcessInstance> caught = Ulmaro::CatchProcess(*s.job, s.unit);
    if (!caught.isNull() && caught->getStatus() != Ulmaro::JobInstance::STATUS_RUNNING) std::abort();

    UlmaroFuzz::writeInput(s.runTimeFile, data, size);
    const int32_t before = s.job->getNextRunSeconds();
    s.job->loadRunTime();
    if (s.job->getNextRunSeconds() < before) std::abort();
    return 0;
}
