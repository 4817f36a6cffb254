/*
 * Starts child processes for the core and waits on them. Two kinds are started: programs from the
 * configured bin directory, pointed at their own .conf file in the conf directory, and a given
 * path with given arguments. Both start paths go through startInstance, which logs through the
 * core's JobLog and turns every start failure into an empty handle. waitForProcess polls a child
 * until it ends or a stop is requested, asks a still-running child to stop, and then judges the
 * outcome against a set of accepted exit codes. Directory look-ups read the core's configuration
 * reader on each call.
 */
#include "server/SiblingPrograms.h"

#include <exception>
#include <new>

#include "common/Exception.h"
#include "common/FileOps.h"
#include "common/FileUtils.h"
#include "common/JobException.h"
#include "common/Sleep.h"
#include "common/StopRequest.h"
#include "common/StringUtils.h"
#include "logger/ConfReader.h"
#include "logger/ConfigKeys.h"
#include "logger/ProtocolMessages.h"
#include "platform/ChildProcess.h"
#include "server/Core.h"
#include "server/JobLog.h"

namespace Ulmaro {

namespace {

// A stop request is noticed within one such sleep of the wait loop.
constexpr uint32_t kProcessPollMilliseconds = 100;

// The code stays -1 for a null handle; functionsLine is appended to the text exactly as given.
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
    // refusedLine goes to exitCodeText when execute throws JobException; unknownLine goes there
    // for any other caught exception.
    int32_t refusedLine;
    int32_t unknownLine;
};

// Makes the process and starts it. A failure gives ERROR NO_MEMORY (no object), or
// ERROR TEXT with the exit code and the line and a debug text, and an empty handle.
SmartPointer<ProcessInstance> startInstance(const JobLog& log, const std::string& path, const std::string& arguments,
                                            bool hide, const StartTexts& texts) {
    SmartPointer<ProcessInstance> process;
    try {
        // Only bad_alloc is handled around construction; other exceptions from the constructor
        // leave this function.
        process = SmartPointer<ProcessInstance>(new ProcessInstance(path, arguments, hide, false));
    } catch (const std::bad_alloc&) {
        log.error(ProtocolMessages::NO_MEMORY);
        return SmartPointer<ProcessInstance>();
    }
    try {
        process->execute();
        log.debug(4, "%s: Started process \"%s\".", JobLog::texts(texts.who, texts.what));
        return process;
    } catch (JobException& e) {
        e.addTrace(__FILE__, __LINE__);
        log.error(ProtocolMessages::TEXT, JobLog::text(exitCodeText(process, texts.refusedLine)));
        // The caller's prefix parameters are copied so that the exception text comes last and
        // fills the final %s of refusedFormat.
        ParamStream params(texts.refusedPrefix);
        params.appendString(e.getFullText());
        log.debug(1, texts.refusedFormat, params);
    } catch (const Exception&) {
        log.error(ProtocolMessages::TEXT, JobLog::text(exitCodeText(process, texts.unknownLine)));
        log.debug(1, "%s: Failed to start %s. UNKNOWN ERROR", JobLog::texts(texts.who, texts.what));
    } catch (const std::exception&) {
        log.error(ProtocolMessages::TEXT, JobLog::text(exitCodeText(process, texts.unknownLine)));
        log.debug(1, "%s: Failed to start %s. UNKNOWN ERROR", JobLog::texts(texts.who, texts.what));
    }
    // Reached only after one of the handlers above, so every failed start returns a null handle.
    return SmartPointer<ProcessInstance>();
}

}  // namespace

std::string SiblingPrograms::getDirectory(const Core& core, const std::string& name) {
    const std::string key = ConfigKeys::ulmaroDirectories(name);
    const SmartPointer<ConfReader> reader = core.configuration();
    std::string directory;
    // A missing reader is treated like any failed look-up: CONF_KEY is logged with the key name
    // and an empty string is returned, which callers treat as failure.
    const int32_t result = reader.isNull() ? ConfReader::CONF_NO_READER : reader->getDirName(key, directory);
    if (result == ConfReader::CONF_OK) return directory;
    core.jobLog().error(ProtocolMessages::CONF_KEY, JobLog::text(key));
    return std::string();
}

std::string SiblingPrograms::getConfArgument(const Core& core, const std::string& name) {
    // A missing key still points the program at "/<name>.conf".
    std::string path = getDirectory(core, "conf") + "/" + name + ".conf";
    FileUtils::normalisePath(path);
    // The result begins with a space and puts the quoted, normalised path after -c.
    return " -c \"" + path + "\"";
}

SmartPointer<ProcessInstance> SiblingPrograms::startProcess(const Core& core, const std::string& path,
                                                            const std::string& arguments, const std::string& baseName,
                                                            const std::string& instanceName) {
    const JobLog log = core.jobLog();
    ParamStream starting;
    starting.appendString(instanceName).appendString(path).appendString(arguments);
    log.debug(4, "%s: Starting process \"%s\"  %s", starting);
    ParamStream refused;
    refused.appendString(baseName).appendString(instanceName);
    // The child is started visible (hide false), unlike startProgram; its refusal text is
    // formatted as base name (instance name): exception text.
    return startInstance(log, path, arguments, false, {instanceName, baseName, "%s (%s): %s", refused, 513, 525});
}

bool SiblingPrograms::waitForProcess(const Core& core, SmartPointer<ProcessInstance> process,
                                     const std::string& instanceName, const std::string& fileName,
                                     const std::set<int32_t>& acceptedCodes) {
    const JobLog log = core.jobLog();
    try {
        // The handle is used without a null check, so callers must pass a process that was
        // actually created.
        while (process->getStatus() == JobInstance::STATUS_RUNNING && !isStopRequested()) {
            sleepMilliseconds(kProcessPollMilliseconds);
        }
        // Also after a forced end of this thread: nobody would ever see the child again.
        if (process->getStatus() == JobInstance::STATUS_RUNNING) {
            ParamStream params;
            params.appendString(instanceName).appendString(fileName).appendString(fileName);
            log.debug(2, "%s: Received message to destroy \"%s\". Has signaled \"%s\" to die.", params);
            try {
                // A failed stop request is logged as STOP_FAILED and ends the wait with false,
                // without checking the exit code.
                process->requestStop();
            } catch (JobException& e) {
                e.addTrace(__FILE__, __LINE__);
                log.error(ProtocolMessages::STOP_FAILED, JobLog::text(e.getCodeText()));
                log.debug(1, "%s: %s", JobLog::texts(instanceName, e.getFullText()));
                return false;
            }
        }
        const int32_t status = process->getStatus();
        // A child that was killed or stopped counts as success, including one stopped by the
        // request just above.
        if (status == JobInstance::STATUS_TERMINATED || status == JobInstance::STATUS_STOPPED) {
            log.debug(4, "%s: Process \"%s\" was killed.", JobLog::texts(instanceName, fileName));
            return true;
        }
        // -1 is in no set: a code that cannot be read is never accepted.
        int32_t code = -1;
        process->getExitCode(code);
        if (acceptedCodes.count(code) != 0) {
            ParamStream params;
            params.appendString(instanceName).appendString(fileName).appendInt(code);
            log.debug(4, "%s: Process \"%s\" ended with exit value %i.", params);
            return true;
        }
        // Any other exit code is logged as NOT_ACCEPTED with the file name and returns false.
        log.error(ProtocolMessages::NOT_ACCEPTED, JobLog::texts(fileName, "Unknown"));
        return false;
    } catch (const Exception&) {
        log.debug(1, "%s: Error accessing the Process", JobLog::text(instanceName));
        return false;
    } catch (const std::exception&) {
        log.debug(1, "%s: Error accessing the Process", JobLog::text(instanceName));
        return false;
    }
}

SmartPointer<ProcessInstance> SiblingPrograms::startProgram(const Core& core, const std::string& name,
                                                            const std::string& displayName) {
    const JobLog log = core.jobLog();
    const std::string exe = "ulmaro_" + name + ".exe";
    log.debug(4, "%s: Starting process \"%s\"...", JobLog::texts(displayName, exe));
    const std::string bin = getDirectory(core, "bin");
    // getDirectory has already logged the missing key, so an empty result is returned without a
    // second message.
    if (bin.empty()) return SmartPointer<ProcessInstance>();
    // No separator is inserted: bin "/opt/u/bin/" and name "x" give "/opt/u/bin/ulmaro_x.exe".
    const std::string path = bin + exe;
    // The file that would run ("ulmaro_<name>" here) is what must exist.
    const std::string runs = Platform::programFile(path);
    // A missing file is logged both as an error and in the debug log, and no start is attempted.
    if (!FileOps::exists(runs)) {
        log.error(ProtocolMessages::NO_PROGRAM_FILE, JobLog::text(runs));
        ParamStream params;
        params.appendString(displayName).appendString(exe).appendString(runs);
        log.debug(1, "%s: Cannot start process \"%se\" because the file \"%s\" does not exist.", params);
        return SmartPointer<ProcessInstance>();
    }
    const std::string arguments = getConfArgument(core, name);
    ParamStream starting;
    starting.appendString(displayName).appendString(exe).appendString(arguments);
    log.debug(4, "%s Starting process \"%s\" %s", starting);
    // The child is started hidden; its refusal text is the display name, then the exception text.
    return startInstance(log, path, arguments, true, {displayName, exe, "%s: %s", JobLog::text(displayName), 699, 712});
}

bool SiblingPrograms::launchesAreStopped(const Core& core, bool checksFlag) {
    // Started on a thread asked to stop, a program would only be killed within a second.
    return (checksFlag && core.areJobsStopped()) || isStopRequested();
}

}  // namespace Ulmaro
