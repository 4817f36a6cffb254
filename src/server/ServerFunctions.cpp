/*
 * Runs cron job definitions: a list of operations whose first entry is a header. executeJob checks
 * the list and the nesting depth, then runOperations walks the entries after the header in order
 * and dispatches each by its code. Built-in steps handle locks, configuration reads, conditions
 * and nested runs; other codes go through a launcher table or the data-file functions. A shared
 * JobContext carries the log, variables, the current index, the lock name and the files sent
 * between steps. The stop flag on the core is checked before each run and after each operation.
 * jobFunctions hands the cron an executor and named built-ins that hold the core only weakly.
 */
#include "server/ServerFunctions.h"

#include <exception>
#include <new>

#include "common/Exception.h"
#include "common/MonopolyRegistry.h"
#include "common/StopRequest.h"
#include "common/StringUtils.h"
#include "cron/Cron.h"
#include "cron/CronJob.h"
#include "cron/ThreadSpec.h"
#include "logger/ConfReader.h"
#include "logger/ProtocolMessages.h"
#include "server/Core.h"
#include "server/DataFileFunctions.h"
#include "server/InstanceNames.h"
#include "server/JobLog.h"
#include "server/Launchers.h"

namespace Ulmaro {

namespace {

// One counter for all runs, so concurrent runs of one definition get distinct instance names.
std::atomic<uint32_t> executorCounter{0};

void reportUnusable(const JobLog& log, const std::string& what) {
    log.error(ProtocolMessages::TEXT, JobLog::text(what));
}

// A launcher reached by its function code: the debug text of its entry and
// the launcher, handed the operation's attached process.
struct LauncherEntry {
    // Matched against JobOperation codes by runLauncher with a linear scan.
    int32_t code;
    const char* debugText;
    // Takes the process attached to the operation; launchers that need none are wrapped by
    // ignoringAttached.
    int32_t (*launcher)(Core& core, const SmartPointer<ProcessInstance>& attached);
};

// Adapts a launcher that takes only the core. The attached process is taken out of the operation
// and dropped here, not stopped.
template <int32_t (*Launcher)(Core&)>
int32_t ignoringAttached(Core& core, const SmartPointer<ProcessInstance>& /*let go, never stopped*/) {
    return Launcher(core);
}

constexpr LauncherEntry kLaunchers[] = {
    {JobOperation::DATALOADER, "%s: Running function Dataloader", ignoringAttached<executeDataLoader>},
    {JobOperation::ARCHIVER, "%s: Running function Archiver.", ignoringAttached<executeArchiver>},
    {JobOperation::MESSAGECENTRAL, "%s: Running function messagecentral.", executeMessageCentral},
    {JobOperation::DISTSERVER, "%s: Running function distserver.", ignoringAttached<executeDistServer>},
    {JobOperation::ASSETINFOPARSER, "%s: Running function assetinfoparser.",
     ignoringAttached<executeAssetInfoParser>},
    {JobOperation::JOBSCHEDULER, "%s: Running function JobScheduler", ignoringAttached<executeJobScheduler>},
    {JobOperation::SYSINFOCOLLECTOR, "%s: Running function SysInfoCollector",
     ignoringAttached<executeSysInfoCollector>},
    {JobOperation::GENERATECLASSVARMAPPING, "%s: Running function GenerateClassvarMapping.",
     ignoringAttached<executeGenerateClassvarMapping>},
    {JobOperation::SERVERCLEANUP, "%s: Running function ServerCleanup.", ignoringAttached<executeServerCleanup>},
    {JobOperation::PERIODICREPORTS, "%s: Running function PeriodicReports.",
     ignoringAttached<executePeriodicreports>},
    {JobOperation::SCHEDULER, "%s: Running function scheduler", executeScheduler},
    {JobOperation::LICENSESTATUSCONVERTER, "%s: Running function LicenseStatusConverter.",
     ignoringAttached<executeLicenseStatusConverter>},
    {JobOperation::REFRESHWEBGUI, "%s: Running function RefreshWebGui.", ignoringAttached<executeRefreshWebGui>},
    {JobOperation::MAPMAINTAINER, "%s: Running function MapMaintainer.", ignoringAttached<executeMapMaintainer>},
    {JobOperation::REMOTEUPLOAD, "%s: Running function RemoteUpload.", ignoringAttached<executeRemoteUpload>},
};

// Operations after which a run in progress ends once the stop flag is set:
// a launch that was skipped or cut short, or a nested run that did nothing.
bool endsRunOnStopFlag(int32_t code) {
    // Checked only after such an operation succeeded and only while the core's jobs are stopped,
    // by runOperations.
    return code == JobOperation::IF || code == JobOperation::RUN || (code >= 30 && code <= 53);
}

}  // namespace

int32_t ServerFunctions::executeJob(const std::shared_ptr<Core>& core, void* operations, int32_t nesting,
                                    size_t* filesSent) {
    // A null core is -1. Stopped jobs give 0 before anything is checked, so a stopped core reports
    // success.
    if (!core) return -1;
    if (core->areJobsStopped()) return 0;
    try {
        const JobLog log = core->jobLog();
        const std::vector<JobOperation>* list = CronJob::operationsOf(operations);
        if (list == nullptr) {
            reportUnusable(log, "executeJob:Param1");
            return -1;
        }
        // The cron executor starts at nesting 0 and each run or if adds 1, so a definition running
        // itself ends with an error past kMaxNesting.
        if (nesting > kMaxNesting) {
            reportUnusable(log, "executeJob:Depth");
            return -1;
        }
        if (!checkOperations(log, list)) return -1;
        JobContext context;
        context.core = core;
        context.log = log;
        context.nesting = nesting;
        context.operations = list;
        context.instanceName = makeInstanceName(context.definitionName(), executorCounter);
        log.debug(4, "ServerFunctions::executeJob: Started %s", JobLog::text(context.instanceName));
        const int32_t result = runOperations(context);
        // Added, not assigned, so a caller can add up several runs. It must zero the count first.
        if (filesSent != nullptr) *filesSent += context.filesSent;
        // The monopoly lock taken by a monopolize step is released whatever the run's result.
        if (!context.lockName.empty()) MonopolyRegistry::instance().release(context.lockName);
        log.debug(5, "ServerFunctions::executeJob: Finished %s", JobLog::text(context.instanceName));
        return result;
    } catch (...) {
        // A thread function lets nothing escape (no memory for a name or a context).
        return -1;
    }
}

bool ServerFunctions::checkOperations(const JobLog& log, const std::vector<JobOperation>* operations) {
    if (operations == nullptr || operations->empty()) {
        reportUnusable(log, "executeJob:Param2");
        return false;
    }
    // The header must come first and carry arguments; the context reads its definition name from
    // it.
    if (operations->front().getCode() != JobOperation::HEADER) {
        reportUnusable(log, "executeJob:Param3");
        return false;
    }
    if (operations->front().getArguments().empty()) {
        reportUnusable(log, "executeJob:Param4");
        return false;
    }
    return true;
}

int32_t ServerFunctions::runOperations(JobContext& context) {
    const auto count = static_cast<int32_t>(context.operations->size());
    const auto unexpected = [&context](int32_t code) {
        context.log.error(ProtocolMessages::UNEXPECTED);
        context.log.error(ProtocolMessages::UNEXPECTED_CONTEXT,
                          JobLog::text("ID=" + context.instanceName + ", Func=" + longToString(code) + ", Except=unknown"));
        return -1;
    };
    // Index 0 is the header, so walking starts at 1. The index lives in the context, so
    // context.operation() and endStoppedRun see the current entry.
    for (context.operationIndex = 1; context.operationIndex < count; ++context.operationIndex) {
        // The cron gave this run up: on Linux its thread runs on, and must not go further.
        if (isStopRequested()) return endStoppedRun(context, context.operationIndex);
        const int32_t code = context.operation().getCode();
        try {
            // A failed operation ends the run with -1, and the later operations are not run.
            if (!runOperation(context, code)) return -1;
        } catch (const std::bad_alloc&) {
            context.log.error(ProtocolMessages::NO_MEMORY);
            context.log.error(ProtocolMessages::UNEXPECTED_CONTEXT,
                              JobLog::text("ID=" + context.instanceName + ", Func=" + longToString(code) +
                                           ", Except=std::bad_alloc"));
            return -1;
        } catch (const Exception&) {
            return unexpected(code);
        } catch (const std::exception&) {
            return unexpected(code);
        }
        // Only when operations remain. Example: 5 operations, stop seen after index 2, so the log
        // says operations from 3 on are not run.
        if (context.core->areJobsStopped() && endsRunOnStopFlag(code) && context.operationIndex + 1 < count) {
            return endStoppedRun(context, context.operationIndex + 1);
        }
    }
    return 0;
}

// A stopped run returns 0, so stopping is not reported as a failure.
int32_t ServerFunctions::endStoppedRun(const JobContext& context, int32_t firstNotRun) {
    ParamStream params;
    params.appendString(context.instanceName).appendInt(firstNotRun);
    context.log.debug(2, "%s: Stopped; the operations from %i on are not run.", params);
    return 0;
}

bool ServerFunctions::runOperation(JobContext& context, int32_t code) {
    switch (code) {
        case JobOperation::HEADER:
            // A second header inside the list is an error.
            reportUnusable(context.log, "ServerFunctions::executeJob func.ID=JFUNC_NAME");
            return false;
        case JobOperation::MONOPOLIZE: return monopolize(context);
        case JobOperation::GETCONF: return getconf(context);
        case JobOperation::READDIR: return DataFileFunctions::readdir(context);
        case JobOperation::SENDFILES: return DataFileFunctions::sendfiles(context);
        case JobOperation::DELETEFILES: return DataFileFunctions::deletefiles(context);
        case JobOperation::IF: return runIf(context);
        case JobOperation::RUN: return run(context);
        default: {
            bool known = false;
            const bool succeeded = runLauncher(context, code, known);
            // The client agents' functions and other unknown codes fail without a message.
            return known && succeeded;
        }
    }
}

bool ServerFunctions::runLauncher(JobContext& context, int32_t code, bool& known) {
    for (const LauncherEntry& entry : kLaunchers) {
        if (entry.code != code) continue;
        known = true;
        context.log.debug(4, entry.debugText, JobLog::text(context.instanceName));
        // Taken out once: a later run never gets a process a controller has let go of.
        return entry.launcher(*context.core, context.operation().takeAttachedProcess()) == 0;
    }
    known = false;
    return false;
}

void ServerFunctions::initialize(Core& core) {
    // Undoes a previous signalStop, so executeJob runs jobs again.
    core.resumeJobs();
    core.schedulerControlState().store(2);
    core.messageCentralControlState().store(2);
}

void ServerFunctions::signalStop(Core& core) {
    // Sets the flag that executeJob checks at entry and runOperations checks after each operation.
    core.stopJobs();
    core.jobLog().debug(1, "Got signal to stop.");
}

bool ServerFunctions::monopolize(JobContext& context) {
    context.log.debug(5, "%s: Running function monopolize", JobLog::text(context.instanceName));
    // The lock is named after the running definition, so two runs of one definition exclude each
    // other.
    context.lockName = context.definitionName();
    if (MonopolyRegistry::instance().monopolize(context.lockName)) return true;
    context.log.error(ProtocolMessages::LOCK_HELD, JobLog::text(context.lockName));
    // Cleared on failure, so executeJob does not release a lock this run never held.
    context.lockName.clear();
    return false;
}

bool ServerFunctions::getconf(JobContext& context) {
    context.log.debug(5, "%s: Running function getconf.", JobLog::text(context.instanceName));
    // Argument 0 names the target variable and argument 1 the configuration key.
    if (!context.hasArguments("getconf", 2)) return false;
    JobVariables& variables = context.variables;
    std::string key;
    if (!context.readText(1, "getconf", key)) return false;
    variables.lookupText = key;
    const std::string& target = context.operation().getArguments()[0];
    // A target starting with 'q' is refused as a literal.
    if (target[0] == 'q') {
        ParamStream params;
        params.appendString(context.definitionName()).appendString("getconf").appendInt(1);
        context.log.error(ProtocolMessages::LITERAL_TARGET, params);
        return false;
    }
    // The first letter of the target selects its kind; a negative index means no usable variable
    // of that kind.
    const int32_t index = JobContext::variableIndex(target, target[0]);
    if (index < 0) {
        context.reportWrongKind("getconf", 0, "variable");
        return false;
    }
    variables.targetIndex = index;
    const auto slot = static_cast<size_t>(index);
    const SmartPointer<ConfReader> reader = context.core->configuration();
    // Stays CONF_NO_READER without a reader, so a missing configuration logs the key's error like
    // a missing key.
    int32_t result = ConfReader::CONF_NO_READER;
    if (!reader.isNull()) {
        // 'b', 'f' and 'i' select flags, reals and integers; every other letter stores into the
        // string variables.
        switch (target[0]) {
            case 'b': result = reader->getBool(key, variables.flags[slot]); break;
            case 'f': result = reader->getReal(key, variables.reals[slot]); break;
            case 'i': result = reader->getInteger(key, variables.integers[slot]); break;
            default:
                // The data directory keeps the separator its getter appends.
                result = slot == 3 ? reader->getDirName(key, variables.strings[slot])
                                   : reader->getString(key, variables.strings[slot], true, false);
                break;
        }
    }
    if (result == ConfReader::CONF_OK) return true;
    context.log.error(ProtocolMessages::CONF_KEY, JobLog::text(key));
    return false;
}

bool ServerFunctions::runIf(JobContext& context) {
    context.log.debug(4, "%s: Running function if", JobLog::text(context.instanceName));
    if (!context.hasArguments("if", 2)) return false;
    // Argument 0 must name a bool variable; argument 1 names the definition to run when it is set.
    const int32_t flag = JobContext::variableIndex(context.operation().getArguments()[0], 'b');
    if (flag < 0) {
        context.reportWrongKind("if", 0, "bool");
        return false;
    }
    std::string name;
    if (!context.readText(1, "if", name)) return false;
    context.variables.lookupText = name;
    if (!context.variables.flags[static_cast<size_t>(flag)]) {
        context.log.debug(5, "%s: If-test failed", JobLog::text(context.instanceName));
        // A false flag succeeds without running anything, so the run goes on to the next
        // operation.
        return true;
    }
    context.log.debug(5, "%s: If-test successful. Executing command...", JobLog::text(context.instanceName));
    return runDefinition(context, "if", name);
}

bool ServerFunctions::run(JobContext& context) {
    context.log.debug(4, "%s: Running function run.", JobLog::text(context.instanceName));
    if (!context.hasArguments("run", 1)) return false;
    std::string name;
    if (!context.readText(0, "run", name)) return false;
    context.variables.lookupText = name;
    return runDefinition(context, "run", name);
}

bool ServerFunctions::runDefinition(JobContext& context, const char* keyword, const std::string& name) {
    // A core whose cron is gone runs nothing more.
    const CronJob* definition = context.core->cron().isNull() ? nullptr : Cron::findCronJob(name);
    if (definition == nullptr) {
        ParamStream params;
        params.appendString(context.definitionName()).appendString(keyword).appendString(name);
        context.log.error(ProtocolMessages::NO_DEFINITION, params);
        return false;
    }
    size_t filesSent = 0;
    // The nested run gets one more nesting level. Its files are added to this run's count whether
    // or not it succeeded.
    const bool succeeded = executeJob(context.core, definition->getJobData(), context.nesting + 1, &filesSent) == 0;
    context.filesSent += filesSent;
    return succeeded;
}

int32_t ServerFunctions::runJobByName(const std::shared_ptr<Core>& core, const std::string& name) {
    try {
        // Runs at the executeJob call's default nesting and file count. Failures come back as -1,
        // logged where a message applies.
        const JobLog log = core->jobLog();
        // A core whose start-up failed has no cron, and never will: no waiting.
        if (core->cron().isNull()) {
            log.debug(1, "ServerFunctions::runJobByName: No cron; \"%s\" is not run.", JobLog::text(name));
            return -1;
        }
        const CronJob* definition = Cron::findCronJob(name);
        if (definition == nullptr) {
            log.error(ProtocolMessages::UNDEFINED, JobLog::text(name));
            return -1;
        }
        return executeJob(core, definition->getJobData());
    } catch (const Exception&) {
        return -1;
    } catch (const std::exception&) {
        return -1;
    }
}

namespace {

// A built-in function for the cron: the launcher for the core while it is there.
Cron::ThreadFunction builtin(const std::weak_ptr<Core>& core, int32_t (*launcher)(Core&)) {
    // Holds the core weakly; once it is gone the built-in returns -1 without calling the launcher.
    return [core, launcher](void*) -> int32_t {
        const std::shared_ptr<Core> alive = core.lock();
        return alive ? launcher(*alive) : -1;
    };
}

}  // namespace

Cron::JobFunctions ServerFunctions::jobFunctions(const std::weak_ptr<Core>& core) {
    Cron::JobFunctions functions;
    // A run that succeeded and sent files says so, so that a job that
    // repeats while busy runs again.
    functions.executor = [core](void* operations) -> int32_t {
        const std::shared_ptr<Core> alive = core.lock();
        if (!alive) return -1;
        size_t filesSent = 0;
        const int32_t code = executeJob(alive, operations, 0, &filesSent);
        // Example: code 0 with 3 files sent gives kExitBusy; code 0 with none gives 0; any other
        // code passes through unchanged.
        return code == 0 && filesSent > 0 ? ThreadSpec::kExitBusy : code;
    };
    // Only these four launchers are exposed to the cron by name; the rest are reached through
    // operation codes in kLaunchers.
    functions.builtins["DataLoader"] = builtin(core, &executeDataLoader);
    functions.builtins["Archiver"] = builtin(core, &executeArchiver);
    functions.builtins["AssetInfoParser"] = builtin(core, &executeAssetInfoParser);
    functions.builtins["GenerateClassvarMapping"] = builtin(core, &executeGenerateClassvarMapping);
    return functions;
}

}  // namespace Ulmaro
