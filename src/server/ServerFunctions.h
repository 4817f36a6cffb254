#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cron/Cron.h"
#include "cron/JobOperation.h"
#include "server/JobContext.h"

namespace Ulmaro {

class Core;

// The job executor: runs the operations of a job definition in order on the
// calling thread, through the built-in job functions, and stops at the first
// that fails. A run works for the core it is given: its log, configuration,
// cron and stop of job launches. Only static members, all usable from any
// thread; a run's state lives in its own JobContext.
class ServerFunctions {
public:
    ServerFunctions() = delete;

    // How deep "run" and "if" may nest on one thread.
    static constexpr int32_t kMaxNesting = 16;

    // The run of a definition's operation list (CronJob::operationsOf) for
    // the core, nested inside that many "run" and "if"; the body of "JobDef"
    // jobs. filesSent, when given, grows by the files its "sendfiles"
    // delivered. 0 success, -1 failure. Never throws.
    static int32_t executeJob(const std::shared_ptr<Core>& core, void* operations, int32_t nesting = 0,
                              size_t* filesSent = nullptr);
    // Runs a definition by name on the calling thread; -1 at once when the
    // core has no cron or no such definition.
    static int32_t runJobByName(const std::shared_ptr<Core>& core, const std::string& name);
    static int32_t runOperations(JobContext& context);
    static bool checkOperations(const JobLog& log, const std::vector<JobOperation>* operations);
    // Start-up: clears the stop of job launches and sets both controller
    // state words to 2.
    static void initialize(Core& core);
    // A client asked for a restart: job launches stop.
    static void signalStop(Core& core);
    // The executor (whose run that succeeded and sent files returns
    // ThreadSpec::kExitBusy) and the four built-in functions ("DataLoader",
    // "Archiver", "AssetInfoParser", "GenerateClassvarMapping") for the
    // core's cron. They hold the core without keeping it: a run finds it
    // gone (and fails) once the core has been let go of.
    static Cron::JobFunctions jobFunctions(const std::weak_ptr<Core>& core);

    // The built-in functions; true on success.
    static bool monopolize(JobContext& context);
    static bool getconf(JobContext& context);
    static bool runIf(JobContext& context);
    static bool run(JobContext& context);

private:
    // Runs one operation; false when it failed or its code is not one of the executor's.
    static bool runOperation(JobContext& context, int32_t code);
    static bool runLauncher(JobContext& context, int32_t code, bool& known);
    // Ends a run before the operation at the index: debug 2, result 0.
    static int32_t endStoppedRun(const JobContext& context, int32_t firstNotRun);
    // "run" and "if": the named definition's run; ERROR NO_DEFINITION when it does not exist.
    static bool runDefinition(JobContext& context, const char* keyword, const std::string& name);
};

}  // namespace Ulmaro
