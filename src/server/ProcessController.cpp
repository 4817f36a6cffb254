/*
 * Supervises one sibling program on a job thread until it ends for good. Each 500 ms pass checks
 * for a stop request, runs the hang check when more than ten minutes have passed, reports status
 * once a minute, and on an exit either returns, gives up or starts the program again. Results come
 * back through the return code and through a shared state word: 0 while controlling, 1 while a
 * stop is carried out, and 2 on every return from inside the loop. Failures caught inside a pass
 * are logged and the loop carries on.
 */
#include "server/ProcessController.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/DateTime.h"
#include "common/Exception.h"
#include "common/FileOps.h"
#include "common/FileUtils.h"
#include "common/JobException.h"
#include "common/Sleep.h"
#include "common/StopRequest.h"
#include "common/StringUtils.h"
#include "common/TimeSpan.h"
#include "common/TimeFunctions.h"
#include "common/Timer.h"
#include "logger/ConfReader.h"
#include "logger/ConfigKeys.h"
#include "logger/ProtocolMessages.h"
#include "platform/Clock.h"
#include "server/Core.h"
#include "server/InstanceNames.h"
#include "server/JobLog.h"
#include "server/SiblingPrograms.h"

namespace Ulmaro {

namespace {

// An exit within 600 seconds of the last restart counts toward the quick-restart limit of 3. A
// stop waits 10 s, and a forced stop 1 s more.
constexpr uint32_t kPollMilliseconds = 500;
constexpr int64_t kHangCheckSeconds = 600;
constexpr int64_t kQuickRestartSeconds = 600;
constexpr int32_t kQuickRestartLimit = 3;
constexpr uint32_t kStopMilliseconds = 10000;
constexpr uint32_t kForcedStopMilliseconds = 1000;

std::atomic<uint32_t> controllerCounter{0};

// Wall-clock seconds, so they compare directly with the hang file's write time.
int64_t nowSeconds() { return Platform::currentClock().realtimeSeconds(); }

int64_t lastWriteSeconds(const std::string& path) { return DateTime(FileUtils::getLastWriteTime(path)).getSeconds(); }

bool contains(const std::vector<int32_t>& codes, int32_t code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Starts the program again. One attached after a core rebuild has no command
// line to run again: it is started afresh, as its launcher starts it.
void startAgain(const Core& core, SmartPointer<ProcessInstance>& process, const std::string& instanceName,
                const std::string& fileName) {
    // A process that kept its command line is run again through the same instance.
    if (!process->getCommandLine().empty()) {
        process->execute();
        return;
    }
    std::string name = fileName;
    // Turns the file name into the program name: "ulmaro_backup.exe" becomes "backup". The prefix
    // and the suffix are each removed only when present.
    if (name.rfind("ulmaro_", 0) == 0) name.erase(0, 7);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
    SmartPointer<ProcessInstance> fresh = SiblingPrograms::startProgram(core, name, instanceName);
    // A failed fresh start throws JB_UNABLE_TO_START. process is replaced only when the start
    // succeeded.
    if (fresh.isNull()) ULMARO_THROW(JobException, JobException::JB_UNABLE_TO_START, fileName);
    process = fresh;
}

std::string functionsText(int32_t line) { return "Functions " + longToString(line); }

}  // namespace

std::string controllerTemporaryDirectory(const Core& core) {
    const SmartPointer<ConfReader> reader = core.configuration();
    std::string directory;
    // Any result other than CONF_OK clears whatever getDirName may have written.
    if (reader.isNull() ||
        reader->getDirName(ConfigKeys::ulmaroDirectories("temp"), directory) != ConfReader::CONF_OK) {
        directory.clear();
    }
    return directory;
}

int32_t controlProcess(const Core& core, SmartPointer<ProcessInstance> process, std::atomic<int32_t>& stateWord,
                       const std::string& fileName) {
    const int32_t result = processController(core, std::move(process), stateWord, {2, 20, 21}, {0, 10}, fileName);
    // A hand-over returns kControlStopped, so it also reports 0, like a requested stop.
    return result == kControlNormalEnd || result == kControlStopped ? 0 : -1;
}

int32_t processController(const Core& core, SmartPointer<ProcessInstance> process, std::atomic<int32_t>& stateWord,
                          const std::vector<int32_t>& noRestartCodes, const std::vector<int32_t>& normalEndCodes,
                          const std::string& fileName) {
    const JobLog log = core.jobLog();
    const std::string instance = makeInstanceName("processController", controllerCounter);
    log.debug(5, "%s: Started %s", JobLog::texts(instance, fileName));
    // A null process returns before the state word is touched.
    if (process.isNull()) {
        log.debug(1, "%s: Got no process for %s", JobLog::texts(instance, fileName));
        return kControlNoProcess;
    }
    // What an unexpected failure in a step of the loop logs.
    const auto unknownError = [&](int32_t functionsLine, const char* format) {
        log.error(ProtocolMessages::TEXT, JobLog::text(functionsText(functionsLine)));
        log.debug(1, format, JobLog::texts(instance, fileName));
    };
    // Handles restart failures that are not JobException. The JobException case is handled inline
    // with the exception's own text.
    const auto restartFailed = [&](int32_t code) {
        log.error(ProtocolMessages::TEXT,
                  JobLog::text("Process exit code = " + longToString(code) + ". " + functionsText(529)));
        log.debug(1, "%s: Failed to restart %s. UNKNOWN ERROR", JobLog::texts(instance, fileName));
        stateWord.store(2);
        return kControlRestartFailed;
    };
    // Logs but does not return, so the loop goes on to its next pass. step tells how far the exit
    // handling got.
    const auto stepFailed = [&](int32_t step) {
        log.error(ProtocolMessages::TEXT, JobLog::text(functionsText(551)));
        ParamStream params;
        params.appendString(instance).appendString(fileName).appendInt(555).appendInt(step);
        log.debug(1, "%s: An error has occurred while controlling %s Linecode: %i, Stepcode: %i", params);
    };
    stateWord.store(0);
    // lastRestart starts at now, so an exit within the first 600 seconds already counts as a quick
    // restart.
    int64_t lastRestart = nowSeconds();
    int32_t quickRestarts = 0;
    Timer timer;
    timer.setExpiry(DateTime() + TimeSpan(60));
    int32_t checksSinceReport = 0;
    std::string hangFile = controllerTemporaryDirectory(core);
    FileUtils::appendSeparator(hangFile);
    // The hang file is <temp>/hdf-<fileName>.tmp. Its last write time is what the hang rule
    // compares.
    hangFile += "hdf-" + fileName + ".tmp";
    int64_t lastCheck = nowSeconds();
    // With an existing file, the first check is measured from its last write. A file written 700 s
    // ago triggers a check on the first pass, where sinceCheck equals sinceUpdate, so no hang is
    // assumed and lastCheck moves to now.
    if (FileOps::exists(hangFile)) lastCheck = lastWriteSeconds(hangFile);
    // This controller's own stop: the state word may be shared with another controller.
    bool stopAsked = false;

    for (;;) {
        try {
            // !stopAsked keeps a request from being handled twice. Once it is set, the stop branch
            // below runs on this same pass.
            if (!stopAsked && isStopRequested()) {
                if (currentStopMessage() == STOP_HAND_OVER) {
                    // The next core re-attaches the program through its "JOB_" record.
                    log.debug(2, "%s: Handed over; %s is left running.", JobLog::texts(instance, fileName));
                    stateWord.store(2);
                    return kControlStopped;
                }
                log.debug(2, "%s: Received message to destroy process %s", JobLog::texts(instance, fileName));
                stopAsked = true;
                stateWord.store(1);
            }
        } catch (const Exception&) {
            unknownError(337, "%s: An unknown error has occurred while controlling %s");
        } catch (const std::exception&) {
            unknownError(337, "%s: An unknown error has occurred while controlling %s");
        }

        const int64_t now = nowSeconds();
        // With lastCheck 1000 and now 1601, the check runs. A failed restart ends control with
        // kControlGaveUp. Otherwise lastCheck moves to now, whether or not a hang was found.
        if (now - lastCheck > kHangCheckSeconds) {
            log.debug(5, "%s: Checking if %s is hanging", JobLog::texts(instance, fileName));
            if (isProcessHanging(log, hangFile, now, lastCheck) &&
                !restartHangingProcess(core, process, lastRestart, instance, fileName)) {
                stateWord.store(2);
                return kControlGaveUp;
            }
            lastCheck = now;
        }

        if (stopAsked) {
            try {
                // First a normal stop with a 10 s wait. If the status is then neither terminated
                // nor stopped, a forced stop with a 1 s wait follows.
                const int32_t stopped = process->stop(false, -1, kStopMilliseconds);
                const int32_t status = process->getStatus();
                ParamStream params;
                params.appendString(instance).appendString(fileName).appendInt(stopped);
                if (status != JobInstance::STATUS_TERMINATED && status != JobInstance::STATUS_STOPPED) {
                    log.debug(1, "%s: Process %s was not killed Exit code = %i. Now killing with force...", params);
                    process->stop(true, -1, kForcedStopMilliseconds);
                } else {
                    log.debug(1, "%s: Killed process %s. Exit code = %i", params);
                }
                stateWord.store(2);
                return kControlStopped;
            } catch (JobException& e) {
                e.addTrace(__FILE__, __LINE__);
                log.error(ProtocolMessages::STOP_FAILED, JobLog::text(e.getCodeText()));
                log.debug(1, "%s: %s", JobLog::texts(instance, e.getFullText()));
                stateWord.store(2);
                return kControlStopFailed;
            }
        }

        try {
            // Once a minute, one debug line reports how many passes ran since the last report, and
            // the count restarts.
            if (timer.isExpired()) {
                ParamStream params;
                params.appendString(instance).appendString(fileName).appendInt(checksSinceReport);
                log.debug(5, "%s: Checking status of process %s. Has done so %i times since last debug", params);
                checksSinceReport = 0;
                timer.setExpiry(DateTime() + TimeSpan(60));
            } else {
                ++checksSinceReport;
            }
        } catch (const Exception&) {
            unknownError(407, "%s: A timer related error has occurred while controlling %s");
        } catch (const std::exception&) {
            unknownError(407, "%s: A timer related error has occurred while controlling %s");
        }

        // step records how far the exit handling got, for stepFailed's log line.
        int32_t step = 0;
        try {
            if (process->getStatus() != JobInstance::STATUS_RUNNING) {
                // -1 is in no set: an unreadable code is an unexpected end.
                int32_t code = -1;
                process->getExitCode(code);
                ParamStream ended;
                ended.appendString(instance).appendString(fileName).appendInt(code);
                log.debug(1, "%s: Process %s exited with code %i", ended);
                bool giveUp = false;
                // The no-restart codes are tested first, so a code that is in both sets gives up
                // rather than ending normally.
                if (!noRestartCodes.empty() && contains(noRestartCodes, code)) {
                    step = 1;
                    giveUp = true;
                } else if (!normalEndCodes.empty() && contains(normalEndCodes, code)) {
                    step = 2;
                    log.debug(2, "%s: Process %s finished legally", JobLog::texts(instance, fileName));
                    stateWord.store(2);
                    return kControlNormalEnd;
                } else {
                    step = 3;
                    // Exits 100 s, 200 s and 300 s after their restarts count 1, 2 and 3, and the
                    // third gives up. An exit 700 s after the last restart resets the count to 0
                    // and restarts the program.
                    quickRestarts = now - lastRestart <= kQuickRestartSeconds ? quickRestarts + 1 : 0;
                    step = 4;
                    if (quickRestarts >= kQuickRestartLimit) {
                        step = 5;
                        ParamStream params;
                        params.appendString(instance).appendString(fileName).appendInt(quickRestarts);
                        log.debug(1, "%s: Tried to restart %s %i times on a row, but it won't run", params);
                        giveUp = true;
                    }
                }
                if (giveUp) {
                    step = 7;
                    log.error(ProtocolMessages::ENDED_BADLY, JobLog::text(fileName));
                    log.error(ProtocolMessages::GIVES_UP, JobLog::text(fileName));
                    stateWord.store(2);
                    return kControlGaveUp;
                }
                step = 8;
                log.error(ProtocolMessages::ENDED_BADLY, JobLog::text(fileName));
                log.notice(ProtocolMessages::RESTARTING, JobLog::text(fileName));
                step = 9;
                // A JobException from the restart is logged with its own text, and any other
                // exception goes through restartFailed. Both end control with
                // kControlRestartFailed.
                try {
                    startAgain(core, process, instance, fileName);
                } catch (JobException& e) {
                    e.addTrace(__FILE__, __LINE__);
                    log.error(ProtocolMessages::TEXT,
                              JobLog::text("Process exit code = " + longToString(code) + ". " + functionsText(515)));
                    log.debug(1, "%s: %s", JobLog::texts(instance, e.getFullText()));
                    stateWord.store(2);
                    return kControlRestartFailed;
                } catch (const Exception&) {
                    return restartFailed(code);
                } catch (const std::exception&) {
                    return restartFailed(code);
                }
                // The restart time is this pass's now, taken before the restart ran.
                lastRestart = now;
                step = 12;
                log.debug(1, "%s: Restarted process \"%s\"", JobLog::texts(instance, fileName));
            }
        } catch (const Exception&) {
            stepFailed(step);
        } catch (const std::exception&) {
            stepFailed(step);
        }
        // The sleep also follows a caught failure, so a repeated failure is logged at most once
        // per 500 ms pass.
        sleepMilliseconds(kPollMilliseconds);
    }
}

// Hanging means the file's last write is older than the last check. With lastCheck 1000 and now
// 1700, a write at 900 gives 700 < 800, so a hang is assumed; a write at 1200 gives 700 < 500, so
// none is. Without a hang file, no hang is ever assumed.
bool isProcessHanging(const JobLog& log, const std::string& hangFile, int64_t now, int64_t lastCheck) {
    if (!FileOps::exists(hangFile)) {
        log.debug(5, "   No hang file detected - hang check skipped");
        return false;
    }
    const int64_t fileTime = lastWriteSeconds(hangFile);
    const int64_t sinceCheck = now - lastCheck;
    const int64_t sinceUpdate = now - fileTime;
    // The times are formatted only when level 5 is wanted, and they are clamped to 32 bits for
    // DateTime and the %i fields.
    if (log.wants(5)) {
        ParamStream params;
        params.appendInt(clampToInt32(sinceCheck))
            .appendString(DateTime(clampToInt32(lastCheck)).toLocalString(false, false))
            .appendInt(clampToInt32(sinceUpdate))
            .appendString(DateTime(clampToInt32(fileTime)).toLocalString(false, false));
        log.debug(5, "   %i seconds since last check (at %s) and %i seconds since last file update (at %s)",
                      params);
    }
    if (sinceCheck < sinceUpdate) {
        log.debug(3, "   ASSUMED HANGING");
        return true;
    }
    log.debug(5, "   No hang assumed");
    return false;
}

// Any exception is logged as STOP_FAILED and returns false, which makes the controller give up.
// The process may already have been stopped by then.
bool restartHangingProcess(const Core& core, SmartPointer<ProcessInstance>& process, int64_t& lastRestart,
                           const std::string& instanceName, const std::string& fileName) {
    const JobLog log = core.jobLog();
    try {
        log.debug(1, "%s: Restarting (presumably) hanging process %s", JobLog::texts(instanceName, fileName));
        process->stop(false, -1, kStopMilliseconds);
        const int32_t status = process->getStatus();
        if (status != JobInstance::STATUS_TERMINATED && status != JobInstance::STATUS_STOPPED) {
            log.debug(1, "%s: Failed to stop process %s for restart (due to presumed hang). Now killing with force",
                          JobLog::texts(instanceName, fileName));
            process->stop(true, -1, kForcedStopMilliseconds);
            sleepMilliseconds(100);
        }
        startAgain(core, process, instanceName, fileName);
        // lastRestart takes a fresh clock reading after the stop waits, not the caller's now.
        lastRestart = nowSeconds();
        log.debug(1, "%s: Restarted (presumably) hanging process %s", JobLog::texts(instanceName, fileName));
        return true;
    } catch (JobException& e) {
        e.addTrace(__FILE__, __LINE__);
        log.error(ProtocolMessages::STOP_FAILED, JobLog::text(e.getCodeText()));
        log.debug(1, "%s: %s", JobLog::texts(instanceName, e.getFullText()));
    } catch (const Exception&) {
        log.error(ProtocolMessages::STOP_FAILED, JobLog::text("unknown"));
        log.debug(1, "%s: %s", JobLog::texts(instanceName, "Unknown error"));
    } catch (const std::exception&) {
        log.error(ProtocolMessages::STOP_FAILED, JobLog::text("unknown"));
        log.debug(1, "%s: %s", JobLog::texts(instanceName, "Unknown error"));
    }
    return false;
}

}  // namespace Ulmaro
