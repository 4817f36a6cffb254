/*
 * Launches the server's sibling programs and batch files for a core, each launcher returning 0 on
 * success or when launches are stopped, and -1 on failure. Every launcher runs inside guarded, so
 * no exception leaves it and an allocation or other failure is logged as a coded error. One-shot
 * programs are started and waited for, with a set of exit codes counted as success; the scheduler
 * and message central go to controlProcess with the core's state word for each, reusing an
 * attached process where allowed. Each kind of launch numbers its run names with its own counter.
 */
#include "server/Launchers.h"

#include <atomic>
#include <functional>
#include <new>
#include <set>

#include "common/FileOps.h"
#include "logger/ProtocolMessages.h"
#include "platform/ChildProcess.h"
#include "server/Core.h"
#include "server/InstanceNames.h"
#include "server/JobLog.h"
#include "server/ProcessController.h"
#include "server/SiblingPrograms.h"

namespace Ulmaro {

namespace {

// Every plain execute() launch shares genericCounter, so their run names count up together across
// kinds.
std::atomic<uint32_t> genericCounter{0};
std::atomic<uint32_t> distServerCounter{0};
std::atomic<uint32_t> assetInfoParserCounter{0};
std::atomic<uint32_t> jobSchedulerCounter{0};
std::atomic<uint32_t> sysInfoCollectorCounter{0};
std::atomic<uint32_t> schedulerCounter{0};
std::atomic<uint32_t> messageCentralCounter{0};

// Nothing escapes a launcher: it may be a thread function.
int32_t guarded(const Core& core, const std::function<int32_t()>& launch) {
    try {
        return launch();
    } catch (const std::bad_alloc&) {
        core.jobLog().error(ProtocolMessages::NO_MEMORY);
    } catch (...) {
        core.jobLog().error(ProtocolMessages::UNEXPECTED);
    }
    return -1;
}

// A sibling program the launcher waits for.
struct WaitedProgram {
    const char* baseName;
    const char* programName;
    // Debug level of the "Started." line.
    int32_t startedLevel;
    std::atomic<uint32_t>& counter;
    // Exit codes the wait counts as success.
    std::set<int32_t> acceptedCodes;
};

int32_t runWaitedProgram(Core& core, const WaitedProgram& program) {
    const JobLog log = core.jobLog();
    // Capturing by reference is sound: guarded runs the lambda before this function returns.
    return guarded(core, [&core, &log, &program] {
        // Checked before a name is taken, so a stopped launch uses up no count.
        if (SiblingPrograms::launchesAreStopped(core)) return 0;
        const std::string instance = makeInstanceName(program.baseName, program.counter);
        log.debug(program.startedLevel, "%s: Started.", JobLog::text(instance));
        SmartPointer<ProcessInstance> process = SiblingPrograms::startProgram(core, program.programName, instance);
        if (process.isNull()) return -1;
        // The program's file name handed to the wait, e.g. "distserver" gives
        // "ulmaro_distserver.exe".
        const std::string file = std::string("ulmaro_") + program.programName + ".exe";
        return SiblingPrograms::waitForProcess(core, process, instance, file, program.acceptedCodes) ? 0 : -1;
    });
}

// A sibling program kept running under the process controller.
struct ControlledProgram {
    const char* baseName;
    const char* programName;
    int32_t startedLevel;
    // Whether the jobs-stopped flag is honoured and an attached process reused only while it runs.
    bool checksFlag;
    std::atomic<uint32_t>& counter;
    // Member function of Core yielding the atomic state word that controlProcess is given for this
    // program.
    std::atomic<int32_t>& (Core::*stateWord)();
};

int32_t runControlledProgram(Core& core, const ControlledProgram& program,
                             const SmartPointer<ProcessInstance>& attached) {
    const JobLog log = core.jobLog();
    return guarded(core, [&core, &log, &program, &attached] {
        // With checksFlag, a launch after the jobs stopped does nothing and reports success.
        if (program.checksFlag && core.areJobsStopped()) return 0;
        const std::string instance = makeInstanceName(program.baseName, program.counter);
        log.debug(program.startedLevel, "%s: Started.", JobLog::text(instance));
        const std::string file = std::string("ulmaro_") + program.programName + ".exe";
        SmartPointer<ProcessInstance> process;
        if (!attached.isNull()) {
            if (program.checksFlag) {
                const int32_t status = attached->getStatus();
                ParamStream params;
                params.appendString(instance).appendInt(status);
                log.debug(4, "executeScheduler: status of the job %s status is %i.", params);
                // Any other status leaves process null, so a fresh scheduler is started below.
                if (status == JobInstance::STATUS_RUNNING) {
                    log.debug(3, "%s: Process \"ulmaro_shceduler.exe\" is running.", JobLog::text(instance));
                    process = attached;
                }
            } else {
                // Whatever its status: an ended one is restarted afresh.
                log.debug(4, "%s: Process \"ulmaro_messagecentral.exe\" is running.", JobLog::text(instance));
                process = attached;
            }
        }
        // Reached with no attached process, or with a scheduler one that is not running.
        if (process.isNull()) {
            if (SiblingPrograms::launchesAreStopped(core, false)) return 0;
            process = SiblingPrograms::startProgram(core, program.programName, instance);
            if (process.isNull()) return -1;
        }
        // The member pointer is called on the core, giving this program's own state word.
        return controlProcess(core, process, (core.*program.stateWord)(), file);
    });
}

}  // namespace

int32_t execute(Core& core, const std::string& displayName, const std::string& fileName,
                const std::string& arguments) {
    const JobLog log = core.jobLog();
    return guarded(core, [&] {
        if (SiblingPrograms::launchesAreStopped(core)) return 0;
        const std::string base = "execute" + displayName;
        const std::string instance = makeInstanceName(base, genericCounter);
        log.debug(5, "%s: Started", JobLog::text(instance));
        // An empty directory ends the launch with -1, with no message logged here.
        const std::string bin = SiblingPrograms::getDirectory(core, "bin");
        if (bin.empty()) return -1;
        const std::string path = bin + fileName;
        // Existence is checked on the platform's program file name, while the start is given path
        // itself.
        const std::string runs = Platform::programFile(path);
        if (!FileOps::exists(runs)) {
            log.error(ProtocolMessages::NO_PROGRAM_FILE, JobLog::text(runs));
            ParamStream params;
            params.appendString(instance).appendString(displayName).appendString(runs);
            log.debug(1, "%s: Cannot start process \"%s\" because the file \"%s\" does not exist.", params);
            return -1;
        }
        SmartPointer<ProcessInstance> process = SiblingPrograms::startProcess(core, path, arguments, base, instance);
        if (process.isNull()) return -1;
        // For these launches only exit code 0 counts as success.
        return SiblingPrograms::waitForProcess(core, process, instance, fileName, {0}) ? 0 : -1;
    });
}

int32_t executeDataLoader(Core& core) { return execute(core, "DataLoader", "do_load.bat", "--db_only"); }

int32_t executeArchiver(Core& core) {
    return execute(core, "Archiver", "ulmaro_archiver.exe", "-f ulmaro_filtrator.exe");
}

int32_t executeGenerateClassvarMapping(Core& core) {
    return execute(core, "GenerateClassvarMapping", "generate_classvar_mapping.bat", "");
}

int32_t executeServerCleanup(Core& core) {
    return execute(core, "ServerCleanup", "server_files_cleanup.bat", "");
}

int32_t executePeriodicreports(Core& core) {
    return execute(core, "Periodicreports", "generate_periodic_reports.bat", "");
}

// Same batch file as executeDataLoader, but without "--db_only" and under its own run name.
int32_t executeDoLoad(Core& core) { return execute(core, "DoLoad", "do_load.bat", ""); }

int32_t executeLicenseStatusConverter(Core& core) {
    // The check comes first so that no configuration is read for the argument while launches are
    // stopped; execute checks again.
    return guarded(core, [&core] {
        // Read nothing while launches are stopped.
        if (SiblingPrograms::launchesAreStopped(core)) return 0;
        return execute(core, "LicenseStatusConverter", "ulmaro_licensestatusconverter.exe",
                       SiblingPrograms::getConfArgument(core, "licensestatusconverter"));
    });
}

int32_t executeRefreshWebGui(Core& core) { return execute(core, "RefreshWebGui", "refresh_webgui.bat", ""); }

int32_t executeMapMaintainer(Core& core) { return execute(core, "MapMaintainer", "map_maintainer.bat", "all"); }

int32_t executeRemoteUpload(Core& core) { return execute(core, "RemoteUpload", "remote_upload.bat", ""); }

int32_t executeDistServer(Core& core) {
    // Besides 0, the exit codes 2, 10, 20 and 21 also end the launch with 0.
    return runWaitedProgram(core, {"executeDistServer", "distserver", 3, distServerCounter, {0, 2, 10, 20, 21}});
}

int32_t executeAssetInfoParser(Core& core) {
    return runWaitedProgram(core, {"executeAssetInfoParser", "assetinfoparser", 4, assetInfoParserCounter, {0}});
}

int32_t executeJobScheduler(Core& core) {
    return runWaitedProgram(core, {"executeJobScheduler", "jobscheduler", 3, jobSchedulerCounter, {0, 2}});
}

int32_t executeSysInfoCollector(Core& core) {
    return runWaitedProgram(core, {"executeSysInfoCollector", "sysinfocollector", 4, sysInfoCollectorCounter, {0}});
}

int32_t executeScheduler(Core& core, const SmartPointer<ProcessInstance>& attached) {
    // The scheduler honours the jobs-stopped flag and reuses an attached process only while it
    // runs.
    return runControlledProgram(
        core, {"executeScheduler", "scheduler", 2, true, schedulerCounter, &Core::schedulerControlState}, attached);
}

int32_t executeMessageCentral(Core& core, const SmartPointer<ProcessInstance>& attached) {
    // Message central ignores the jobs-stopped flag and reuses any attached process whatever its
    // status.
    return runControlledProgram(
        core, {"executeMessageCentral", "messagecentral", 3, false, messageCentralCounter, &Core::messageCentralControlState},
        attached);
}

}  // namespace Ulmaro
