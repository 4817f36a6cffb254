#include "server/Launchers.h"

#include <atomic>
#include <functional>
#include <new>
#include <set>

#include "common/FileOps.h"
#include "platform/ChildProcess.h"
#include "server/InstanceNames.h"
#include "server/JobLog.h"
#include "server/ProcessController.h"
#include "server/ServerFunctions.h"

namespace Ulmaro {

namespace {

std::atomic<uint32_t> genericCounter{0};
std::atomic<uint32_t> distServerCounter{0};
std::atomic<uint32_t> assetInfoParserCounter{0};
std::atomic<uint32_t> jobSchedulerCounter{0};
std::atomic<uint32_t> sysInfoCollectorCounter{0};
std::atomic<uint32_t> schedulerCounter{0};
std::atomic<uint32_t> messageCentralCounter{0};

// Nothing escapes a launcher: it may be a thread function.
int32_t guarded(const std::function<int32_t()>& launch) {
    try {
        return launch();
    } catch (const std::bad_alloc&) {
        JobLog::error(ServerFunctions::MSG_NO_MEMORY);
    } catch (...) {
        JobLog::error(ServerFunctions::MSG_UNEXPECTED);
    }
    return -1;
}

// A sibling program the launcher waits for.
struct WaitedProgram {
    const char* baseName;
    const char* programName;
    int32_t startedLevel;
    std::atomic<uint32_t>& counter;
    std::set<int32_t> acceptedCodes;
};

int32_t runWaitedProgram(const WaitedProgram& program) {
    return guarded([&program] {
        if (ServerFunctions::launchesAreStopped()) return 0;
        const std::string instance = makeInstanceName(program.baseName, program.counter);
        JobLog::debug(program.startedLevel, "%s: Started.", JobLog::text(instance));
        SmartPointer<ProcessInstance> process = ServerFunctions::startProgram(program.programName, instance);
        if (process.isNull()) return -1;
        const std::string file = std::string("ulmaro_") + program.programName + ".exe";
        return ServerFunctions::waitForProcess(process, instance, file, program.acceptedCodes) ? 0 : -1;
    });
}

// A sibling program kept running under the process controller.
struct ControlledProgram {
    const char* baseName;
    const char* programName;
    int32_t startedLevel;
    bool checksFlag;
    std::atomic<uint32_t>& counter;
    std::atomic<int32_t>& stateWord;
};

int32_t runControlledProgram(const ControlledProgram& program, const SmartPointer<ProcessInstance>& attached) {
    return guarded([&program, &attached] {
        if (program.checksFlag && ServerFunctions::jobStopRequested.load()) return 0;
        const std::string instance = makeInstanceName(program.baseName, program.counter);
        JobLog::debug(program.startedLevel, "%s: Started.", JobLog::text(instance));
        const std::string file = std::string("ulmaro_") + program.programName + ".exe";
        SmartPointer<ProcessInstance> process;
        if (!attached.isNull()) {
            if (program.checksFlag) {
                const int32_t status = attached->getStatus();
                ParamStream params;
                params.appendString(instance).appendInt(status);
                JobLog::debug(4, "executeScheduler: status of the job %s status is %i.", params);
                if (status == JobInstance::STATUS_RUNNING) {
                    JobLog::debug(3, "%s: Process \"ulmaro_shceduler.exe\" is running.", JobLog::text(instance));
                    process = attached;
                }
            } else {
                // Whatever its status: an ended one is restarted afresh.
                JobLog::debug(4, "%s: Process \"ulmaro_messagecentral.exe\" is running.", JobLog::text(instance));
                process = attached;
            }
        }
        if (process.isNull()) {
            if (ServerFunctions::launchesAreStopped(false)) return 0;
            process = ServerFunctions::startProgram(program.programName, instance);
            if (process.isNull()) return -1;
        }
        return controlProcess(process, program.stateWord, file);
    });
}

}  // namespace

int32_t execute(void* /*argument*/, const std::string& displayName, const std::string& fileName,
                const std::string& arguments) {
    return guarded([&] {
        if (ServerFunctions::launchesAreStopped()) return 0;
        const std::string base = "execute" + displayName;
        const std::string instance = makeInstanceName(base, genericCounter);
        JobLog::debug(5, "%s: Started", JobLog::text(instance));
        const std::string bin = ServerFunctions::getDirectory("bin");
        if (bin.empty()) return -1;
        const std::string path = bin + fileName;
        const std::string runs = Platform::programFile(path);
        if (!FileOps::exists(runs)) {
            JobLog::error(ServerFunctions::MSG_NO_FILE, JobLog::text(runs));
            ParamStream params;
            params.appendString(instance).appendString(displayName).appendString(runs);
            JobLog::debug(1, "%s: Cannot start process \"%s\" because the file \"%s\" does not exist.", params);
            return -1;
        }
        SmartPointer<ProcessInstance> process = ServerFunctions::startProcess(path, arguments, base, instance);
        if (process.isNull()) return -1;
        return ServerFunctions::waitForProcess(process, instance, fileName, {0}) ? 0 : -1;
    });
}

int32_t executeDataLoader(void* argument) { return execute(argument, "DataLoader", "do_load.bat", "--db_only"); }

int32_t executeArchiver(void* argument) {
    return execute(argument, "Archiver", "ulmaro_archiver.exe", "-f ulmaro_filtrator.exe");
}

int32_t executeGenerateClassvarMapping(void* argument) {
    return execute(argument, "GenerateClassvarMapping", "generate_classvar_mapping.bat", "");
}

int32_t executeServerCleanup(void* argument) {
    return execute(argument, "ServerCleanup", "server_files_cleanup.bat", "");
}

int32_t executePeriodicreports(void* argument) {
    return execute(argument, "Periodicreports", "generate_periodic_reports.bat", "");
}

int32_t executeDoLoad(void* argument) { return execute(argument, "DoLoad", "do_load.bat", ""); }

int32_t executeLicenseStatusConverter(void* argument) {
    return guarded([argument] {
        // Read nothing while launches are stopped.
        if (ServerFunctions::launchesAreStopped()) return 0;
        return execute(argument, "LicenseStatusConverter", "ulmaro_licensestatusconverter.exe",
                       ServerFunctions::getConfArgument("licensestatusconverter"));
    });
}

int32_t executeRefreshWebGui(void* argument) { return execute(argument, "RefreshWebGui", "refresh_webgui.bat", ""); }

int32_t executeMapMaintainer(void* argument) { return execute(argument, "MapMaintainer", "map_maintainer.bat", "all"); }

int32_t executeRemoteUpload(void* argument) { return execute(argument, "RemoteUpload", "remote_upload.bat", ""); }

int32_t executeDistServer(void* /*argument*/) {
    return runWaitedProgram({"executeDistServer", "distserver", 3, distServerCounter, {0, 2, 10, 20, 21}});
}

int32_t executeAssetInfoParser(void* /*argument*/) {
    return runWaitedProgram({"executeAssetInfoParser", "assetinfoparser", 4, assetInfoParserCounter, {0}});
}

int32_t executeJobScheduler(void* /*argument*/) {
    return runWaitedProgram({"executeJobScheduler", "jobscheduler", 3, jobSchedulerCounter, {0, 2}});
}

int32_t executeSysInfoCollector(void* /*argument*/) {
    return runWaitedProgram({"executeSysInfoCollector", "sysinfocollector", 4, sysInfoCollectorCounter, {0}});
}

int32_t executeScheduler(const SmartPointer<ProcessInstance>& attached) {
    return runControlledProgram({"executeScheduler", "scheduler", 2, true, schedulerCounter, schedulerControlState},
                                attached);
}

int32_t executeMessageCentral(const SmartPointer<ProcessInstance>& attached) {
    return runControlledProgram(
        {"executeMessageCentral", "messagecentral", 3, false, messageCentralCounter, messageCentralControlState},
        attached);
}

}  // namespace Ulmaro
