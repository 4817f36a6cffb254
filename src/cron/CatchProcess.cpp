/*
 * Finds the process a cron job left running from the resource named "JOB_" plus the job's
 * operation name. The text is parsed into a process id, thread id and start time, and a
 * ProcessInstance is built from them. The instance is returned only while its status is running.
 * Memory failures, non-text values and incomplete records are logged as BAD_PROCESS_VALUE with a
 * reason number. Every other failure returns an empty pointer silently.
 */
#include "cron/CatchProcess.h"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "common/JobException.h"
#include "common/Resources.h"
#include "cron/JobSpec.h"
#include "logger/CronMessages.h"
#include "logger/ParamStream.h"

namespace Ulmaro {

namespace {

// Reason numbers passed as the integer parameter of BAD_PROCESS_VALUE.
constexpr int32_t REASON_NO_MEMORY = 190;
constexpr int32_t REASON_NOT_TEXT = 195;
constexpr int32_t REASON_INCOMPLETE = 221;

struct ProcessRecord {
    long processId = 0;
    long threadId = 0;
    uint64_t startTime = 0;
};

// Reads ";"-separated name=value parts: "pid=12;tid=34;start=56" gives 12, 34 and 56. Parts
// without "=" and unknown names are skipped, a repeated name keeps its last value, and a missing
// or non-numeric field stays 0. The loop's "<=" also reads the part after the last ";".
ProcessRecord parseRecord(const std::string& text) {
    ProcessRecord record;
    size_t begin = 0;
    while (begin <= text.size()) {
        size_t end = text.find(';', begin);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(begin, end - begin);
        const size_t equals = part.find('=');
        if (equals != std::string::npos) {
            const std::string name = part.substr(0, equals);
            const std::string value = part.substr(equals + 1);
            if (name == "pid") {
                record.processId = std::atol(value.c_str());
            } else if (name == "tid") {
                record.threadId = std::atol(value.c_str());
            } else if (name == "start") {
                record.startTime = std::strtoull(value.c_str(), nullptr, 10);
            }
        }
        begin = end + 1;
    }
    return record;
}

}  // namespace

SmartPointer<ProcessInstance> CatchProcess(const JobSpec& job, const SmartPointer<LoggerUnit>& unit) {
    LoggerUnit* log = unit.get();
    const std::string valueName = "JOB_" + job.getOperationName();
    auto refuse = [&](int32_t reason) {
        if (log != nullptr) {
            log->error(CronMessages::BAD_PROCESS_VALUE, ParamStream().appendString(valueName).appendInt(reason));
        }
        return SmartPointer<ProcessInstance>();
    };
    try {
        std::string text;
        // Only result 0 goes on to parsing; results 1 and 3 are logged, and any other nonzero
        // result returns empty without a log line.
        const int32_t found = getResource(valueName, text);
        if (found == 1) return refuse(REASON_NO_MEMORY);
        if (found == 3) return refuse(REASON_NOT_TEXT);
        if (found != 0) return SmartPointer<ProcessInstance>();
        const ProcessRecord record = parseRecord(text);
        // A zero field counts as missing, so "start=0" is refused like an absent start.
        if (record.processId == 0 || record.threadId == 0 || record.startTime == 0) return refuse(REASON_INCOMPLETE);
        SmartPointer<ProcessInstance> process;
        try {
            process = SmartPointer<ProcessInstance>(new ProcessInstance(static_cast<uint32_t>(record.processId),
                                                                        static_cast<uint32_t>(record.threadId),
                                                                        record.startTime));
        } catch (const JobException&) {
            return SmartPointer<ProcessInstance>();
        }
        const int32_t status = process->getStatus();
        if (status == JobInstance::STATUS_RUNNING) {
            if (log != nullptr) {
                log->debug(3, "Cron: Caught running job %s status %i.",
                           ParamStream().appendString(job.getName()).appendInt(status));
            }
            return process;
        }
        // Any status other than running is only traced at debug level 3, and the caller gets an
        // empty pointer.
        if (log != nullptr) {
            log->debug(3, "Cron: status of the job %s status is %i.",
                       ParamStream().appendString(job.getName()).appendInt(status));
        }
        return SmartPointer<ProcessInstance>();
    } catch (const std::bad_alloc&) {
        return refuse(REASON_NO_MEMORY);
    }
}

}  // namespace Ulmaro
