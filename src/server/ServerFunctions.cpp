#include "server/ServerFunctions.h"

#include <new>

#include "common/FileOps.h"
#include "common/FileUtils.h"
#include "common/JobException.h"
#include "common/MonopolyRegistry.h"
#include "common/Sleep.h"
#include "common/StopRequest.h"
#include "common/StringUtils.h"
#include "cron/Cron.h"
#include "cron/CronJob.h"
#include "cron/ThreadSpec.h"
#include "logger/ConfReader.h"
#include "network/ProtocolHandler.h"
#include "platform/ChildProcess.h"
#include "server/ClientInfoStore.h"
#include "server/DataFileFunctions.h"
#include "server/DistFilter.h"
#include "server/InstanceNames.h"
#include "server/JobLog.h"
#include "server/Launchers.h"
#include "server/ProcessController.h"

namespace Ulmaro {

namespace {

std::atomic<uint32_t> executorCounter{0};

// The runs of "run" and "if" active on this thread, the outermost included.
thread_local int32_t activeRuns = 0;

class NestingHold {
public:
    NestingHold() { ++activeRuns; }
    ~NestingHold() { --activeRuns; }
    NestingHold(const NestingHold&) = delete;
    NestingHold& operator=(const NestingHold&) = delete;
};

constexpr uint32_t kProcessPollMilliseconds = 100;

void reportUnusable(const std::string& what) { JobLog::error(ServerFunctions::MSG_UNUSABLE, JobLog::text(what)); }

// A launcher reached by its function code: the debug text of its entry and
// the launcher, handed the operation's attached process.
struct LauncherEntry {
    int32_t code;
    const char* debugText;
    int32_t (*launcher)(const SmartPointer<ProcessInstance>& attached);
};

template <int32_t (*Launcher)(void*)>
int32_t ignoringAttached(const SmartPointer<ProcessInstance>& /*let go, never stopped*/) {
    return Launcher(nullptr);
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
    return code == JobOperation::IF || code == JobOperation::RUN || (code >= 30 && code <= 53);
}

std::string exitCodeText(const SmartPointer<ProcessInstance>& process, int32_t functionsLine) {
    int32_t code = -1;
    if (!process.isNull()) process->getExitCode(code);
    return "Process exit code = " + longToString(code) + ". Functions " + longToString(functionsLine);
}

// How a start names itself in its texts.
struct StartTexts {
    std::string who;
    std::string what;
    // The debug text of a refused start: the prefix's parameters, then the exception's text.
    const char* refusedFormat;
    ParamStream refusedPrefix;
    int32_t refusedLine;
    int32_t unknownLine;
};

// Makes the process and starts it. A failure gives ERROR 53 (no object), or
// ERROR 15 with the exit code and the line and a debug text, and an empty handle.
SmartPointer<ProcessInstance> startInstance(const std::string& path, const std::string& arguments, bool hide,
                                            const StartTexts& texts) {
    SmartPointer<ProcessInstance> process;
    try {
        process = SmartPointer<ProcessInstance>(new ProcessInstance(path, arguments, hide, false));
    } catch (const std::bad_alloc&) {
        JobLog::error(ServerFunctions::MSG_NO_MEMORY);
        return SmartPointer<ProcessInstance>();
    }
    try {
        process->execute();
        JobLog::debug(4, "%s: Started process \"%s\".", JobLog::texts(texts.who, texts.what));
        return process;
    } catch (JobException& e) {
        e.addTrace(__FILE__, __LINE__);
        JobLog::error(ServerFunctions::MSG_UNUSABLE, JobLog::text(exitCodeText(process, texts.refusedLine)));
        ParamStream params(texts.refusedPrefix);
        params.appendString(e.getFullText());
        JobLog::debug(1, texts.refusedFormat, params);
    } catch (...) {
        JobLog::error(ServerFunctions::MSG_UNUSABLE, JobLog::text(exitCodeText(process, texts.unknownLine)));
        JobLog::debug(1, "%s: Failed to start %s. UNKNOWN ERROR", JobLog::texts(texts.who, texts.what));
    }
    return SmartPointer<ProcessInstance>();
}

}  // namespace

std::atomic<bool> ServerFunctions::jobStopRequested{false};

int32_t ServerFunctions::executeJob(void* operations) {
    size_t filesSent = 0;
    return execute(operations, filesSent);
}

int32_t ServerFunctions::executeScheduledJob(void* operations) {
    size_t filesSent = 0;
    const int32_t code = execute(operations, filesSent);
    return code == 0 && filesSent > 0 ? ThreadSpec::kExitBusy : code;
}

int32_t ServerFunctions::execute(void* operations, size_t& filesSent) {
    if (jobStopRequested.load()) return 0;
    try {
        const std::vector<JobOperation>* list = CronJob::operationsOf(operations);
        if (list == nullptr) {
            reportUnusable("executeJob:Param1");
            return -1;
        }
        NestingHold nesting;
        if (activeRuns > kMaxNesting + 1) {
            reportUnusable("executeJob:Depth");
            return -1;
        }
        if (!checkOperations(list)) return -1;
        JobContext context;
        context.operations = list;
        context.instanceName = makeInstanceName(context.definitionName(), executorCounter);
        JobLog::debug(4, "ServerFunctions::executeJob: Started %s", JobLog::text(context.instanceName));
        const int32_t result = runOperations(context);
        filesSent += context.filesSent;
        if (!context.lockName.empty()) MonopolyRegistry::instance().release(context.lockName);
        JobLog::debug(5, "ServerFunctions::executeJob: Finished %s", JobLog::text(context.instanceName));
        return result;
    } catch (...) {
        // A thread function lets nothing escape (no memory for a name or a context).
        return -1;
    }
}

bool ServerFunctions::checkOperations(const std::vector<JobOperation>* operations) {
    if (operations == nullptr || operations->empty()) {
        reportUnusable("executeJob:Param2");
        return false;
    }
    if (operations->front().getCode() != JobOperation::HEADER) {
        reportUnusable("executeJob:Param3");
        return false;
    }
    if (operations->front().getArguments().empty()) {
        reportUnusable("executeJob:Param4");
        return false;
    }
    return true;
}

int32_t ServerFunctions::runOperations(JobContext& context) {
    const auto count = static_cast<int32_t>(context.operations->size());
    for (context.operationIndex = 1; context.operationIndex < count; ++context.operationIndex) {
        // The cron gave this run up: on Linux its thread runs on, and must not go further.
        if (isStopRequested()) return endStoppedRun(context, context.operationIndex);
        const int32_t code = context.operation().getCode();
        try {
            if (!runOperation(context, code)) return -1;
        } catch (const std::bad_alloc&) {
            JobLog::error(MSG_NO_MEMORY);
            JobLog::error(MSG_UNEXPECTED_CONTEXT, JobLog::text("ID=" + context.instanceName + ", Func=" +
                                                               longToString(code) + ", Except=std::bad_alloc"));
            return -1;
        } catch (...) {
            JobLog::error(MSG_UNEXPECTED);
            JobLog::error(MSG_UNEXPECTED_CONTEXT, JobLog::text("ID=" + context.instanceName + ", Func=" +
                                                               longToString(code) + ", Except=unknown"));
            return -1;
        }
        if (jobStopRequested.load() && endsRunOnStopFlag(code) && context.operationIndex + 1 < count) {
            return endStoppedRun(context, context.operationIndex + 1);
        }
    }
    return 0;
}

int32_t ServerFunctions::endStoppedRun(const JobContext& context, int32_t firstNotRun) {
    ParamStream params;
    params.appendString(context.instanceName).appendInt(firstNotRun);
    JobLog::debug(2, "%s: Stopped; the operations from %i on are not run.", params);
    return 0;
}

bool ServerFunctions::runOperation(JobContext& context, int32_t code) {
    switch (code) {
        case JobOperation::HEADER:
            reportUnusable("ServerFunctions::executeJob func.ID=JFUNC_NAME");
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
        JobLog::debug(4, entry.debugText, JobLog::text(context.instanceName));
        // Taken out once: a later run never gets a process a controller has let go of.
        return entry.launcher(context.operation().takeAttachedProcess()) == 0;
    }
    known = false;
    return false;
}

void ServerFunctions::initialize() {
    jobStopRequested.store(false);
    schedulerControlState.store(2);
    messageCentralControlState.store(2);
}

void ServerFunctions::signalStop() {
    jobStopRequested.store(true);
    JobLog::debug(1, "Got signal to stop.");
}

bool ServerFunctions::monopolize(JobContext& context) {
    JobLog::debug(5, "%s: Running function monopolize", JobLog::text(context.instanceName));
    context.lockName = context.definitionName();
    if (MonopolyRegistry::instance().monopolize(context.lockName)) return true;
    JobLog::error(MSG_LOCK_HELD, JobLog::text(context.lockName));
    context.lockName.clear();
    return false;
}

bool ServerFunctions::getconf(JobContext& context) {
    JobLog::debug(5, "%s: Running function getconf.", JobLog::text(context.instanceName));
    if (!context.hasArguments("getconf", 2)) return false;
    JobVariables& variables = context.variables;
    std::string key;
    if (!context.readText(1, "getconf", key)) return false;
    variables.lookupText = key;
    const std::string& target = context.operation().getArguments()[0];
    if (target[0] == 'q') {
        ParamStream params;
        params.appendString(context.definitionName()).appendString("getconf").appendInt(1);
        JobLog::error(MSG_LITERAL_TARGET, params);
        return false;
    }
    const int32_t index = JobContext::variableIndex(target, target[0]);
    if (index < 0) {
        context.reportWrongKind("getconf", 0, "variable");
        return false;
    }
    variables.targetIndex = index;
    const auto slot = static_cast<size_t>(index);
    const SmartPointer<ConfReader> reader = ProtocolHandler::findConfReader();
    int32_t result = ConfReader::CONF_NO_READER;
    if (!reader.isNull()) {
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
    JobLog::error(MSG_CONF_KEY, JobLog::text(key));
    return false;
}

bool ServerFunctions::runIf(JobContext& context) {
    JobLog::debug(4, "%s: Running function if", JobLog::text(context.instanceName));
    if (!context.hasArguments("if", 2)) return false;
    const int32_t flag = JobContext::variableIndex(context.operation().getArguments()[0], 'b');
    if (flag < 0) {
        context.reportWrongKind("if", 0, "bool");
        return false;
    }
    std::string name;
    if (!context.readText(1, "if", name)) return false;
    context.variables.lookupText = name;
    if (!context.variables.flags[static_cast<size_t>(flag)]) {
        JobLog::debug(5, "%s: If-test failed", JobLog::text(context.instanceName));
        return true;
    }
    JobLog::debug(5, "%s: If-test successfull. Executing command...", JobLog::text(context.instanceName));
    return runDefinition(context, "if", name);
}

bool ServerFunctions::run(JobContext& context) {
    JobLog::debug(4, "%s: Running function run.", JobLog::text(context.instanceName));
    if (!context.hasArguments("run", 1)) return false;
    std::string name;
    if (!context.readText(0, "run", name)) return false;
    context.variables.lookupText = name;
    return runDefinition(context, "run", name);
}

bool ServerFunctions::runDefinition(JobContext& context, const char* keyword, const std::string& name) {
    // The wait ends (with an exception) once the cron is let go or this thread is asked to stop.
    ProtocolHandler::getCronHandle();
    const CronJob* definition = Cron::findCronJob(name);
    if (definition == nullptr) {
        ParamStream params;
        params.appendString(context.definitionName()).appendString(keyword).appendString(name);
        JobLog::error(MSG_NO_DEFINITION, params);
        return false;
    }
    size_t filesSent = 0;
    const bool succeeded = execute(definition->getJobData(), filesSent) == 0;
    context.filesSent += filesSent;
    return succeeded;
}

int32_t ServerFunctions::runJobByName(const std::string& name) {
    try {
        // A core whose start-up failed has no cron, and never will: no waiting.
        if (ProtocolHandler::findCron().isNull()) {
            JobLog::debug(1, "ServerFunctions::runJobByName: No cron; \"%s\" is not run.", JobLog::text(name));
            return -1;
        }
        const CronJob* definition = Cron::findCronJob(name);
        if (definition == nullptr) {
            JobLog::error(MSG_UNDEFINED, JobLog::text(name));
            return -1;
        }
        return executeJob(definition->getJobData());
    } catch (...) {
        return -1;
    }
}

void ServerFunctions::registerJobFunctions() {
    Cron::setJobExecutor(&ServerFunctions::executeScheduledJob);
    Cron::setBuiltinFunction("DataLoader", &executeDataLoader);
    Cron::setBuiltinFunction("Archiver", &executeArchiver);
    Cron::setBuiltinFunction("AssetInfoParser", &executeAssetInfoParser);
    Cron::setBuiltinFunction("GenerateClassvarMapping", &executeGenerateClassvarMapping);
}

int32_t ServerFunctions::nestingDepth() { return activeRuns; }

bool ServerFunctions::addClientInfo(const std::string& peerHost, const std::string& peerAddress,
                                    const std::string& text, std::string* helloHost) {
    return ClientInfoStore::process().addClientInfo(peerHost, peerAddress, text, helloHost);
}

int32_t ServerFunctions::distributeFiles(const std::string& peerText, Protocol* protocol) {
    return DistFilter::distributeFiles(peerText, *protocol, getDirectory("conf"), ClientInfoStore::process());
}

std::string ServerFunctions::getDirectory(const std::string& name) {
    const std::string key = "Ulmaro.directories." + name;
    const SmartPointer<ConfReader> reader = ProtocolHandler::findConfReader();
    std::string directory;
    const int32_t result = reader.isNull() ? ConfReader::CONF_NO_READER : reader->getDirName(key, directory);
    if (result == ConfReader::CONF_OK) return directory;
    JobLog::error(MSG_CONF_KEY, JobLog::text(key));
    return std::string();
}

std::string ServerFunctions::getConfArgument(const std::string& name) {
    // A missing key still points the program at "/<name>.conf".
    std::string path = getDirectory("conf") + "/" + name + ".conf";
    FileUtils::normalisePath(path);
    return " -c \"" + path + "\"";
}

SmartPointer<ProcessInstance> ServerFunctions::startProcess(const std::string& path, const std::string& arguments,
                                                            const std::string& baseName,
                                                            const std::string& instanceName) {
    ParamStream starting;
    starting.appendString(instanceName).appendString(path).appendString(arguments);
    JobLog::debug(4, "%s: Starting process \"%s\"  %s", starting);
    ParamStream refused;
    refused.appendString(baseName).appendString(instanceName);
    return startInstance(path, arguments, false, {instanceName, baseName, "%s (%s): %s", refused, 513, 525});
}

bool ServerFunctions::waitForProcess(SmartPointer<ProcessInstance> process, const std::string& instanceName,
                                     const std::string& fileName, const std::set<int32_t>& acceptedCodes) {
    try {
        while (process->getStatus() == JobInstance::STATUS_RUNNING && !isStopRequested()) {
            sleepMilliseconds(kProcessPollMilliseconds);
        }
        // Also after a forced end of this thread: nobody would ever see the child again.
        if (process->getStatus() == JobInstance::STATUS_RUNNING) {
            ParamStream params;
            params.appendString(instanceName).appendString(fileName).appendString(fileName);
            JobLog::debug(2, "%s: Received message to destroy \"%s\". Has signaled \"%s\" to die.", params);
            try {
                process->requestStop();
            } catch (JobException& e) {
                e.addTrace(__FILE__, __LINE__);
                JobLog::error(MSG_STOP_FAILED, JobLog::text(e.getCodeText()));
                JobLog::debug(1, "%s: %s", JobLog::texts(instanceName, e.getFullText()));
                return false;
            }
        }
        const int32_t status = process->getStatus();
        if (status == JobInstance::STATUS_TERMINATED || status == JobInstance::STATUS_STOPPED) {
            JobLog::debug(4, "%s: Process \"%s\" was killed.", JobLog::texts(instanceName, fileName));
            return true;
        }
        // -1 is in no set: a code that cannot be read is never accepted.
        int32_t code = -1;
        process->getExitCode(code);
        if (acceptedCodes.count(code) != 0) {
            ParamStream params;
            params.appendString(instanceName).appendString(fileName).appendInt(code);
            JobLog::debug(4, "%s: Process \"%s\" ended with exit value %i.", params);
            return true;
        }
        JobLog::error(MSG_NOT_ACCEPTED, JobLog::texts(fileName, "Unknown"));
        return false;
    } catch (...) {
        JobLog::debug(1, "%s: Error accessing the Process", JobLog::text(instanceName));
        return false;
    }
}

SmartPointer<ProcessInstance> ServerFunctions::startProgram(const std::string& name, const std::string& displayName) {
    const std::string exe = "ulmaro_" + name + ".exe";
    JobLog::debug(4, "%s: Starting process \"%s\"...", JobLog::texts(displayName, exe));
    const std::string bin = getDirectory("bin");
    if (bin.empty()) return SmartPointer<ProcessInstance>();
    const std::string path = bin + exe;
    // The file that would run ("ulmaro_<name>" here) is what must exist.
    const std::string runs = Platform::programFile(path);
    if (!FileOps::exists(runs)) {
        JobLog::error(MSG_NO_FILE, JobLog::text(runs));
        ParamStream params;
        params.appendString(displayName).appendString(exe).appendString(runs);
        JobLog::debug(1, "%s: Cannot start process \"%se\" because the file \"%s\" does not exist.", params);
        return SmartPointer<ProcessInstance>();
    }
    const std::string arguments = getConfArgument(name);
    ParamStream starting;
    starting.appendString(displayName).appendString(exe).appendString(arguments);
    JobLog::debug(4, "%s Starting process \"%s\" %s", starting);
    return startInstance(path, arguments, true, {displayName, exe, "%s: %s", JobLog::text(displayName), 699, 712});
}

bool ServerFunctions::launchesAreStopped(bool checksFlag) {
    // Started on a thread asked to stop, a program would only be killed within a second.
    return (checksFlag && jobStopRequested.load()) || isStopRequested();
}

}  // namespace Ulmaro
