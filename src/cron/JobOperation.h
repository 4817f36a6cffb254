#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/ProcessInstance.h"
#include "common/SmartPointer.h"
#include "platform/Mutex.h"

namespace Ulmaro {

// One coded operation of a job definition: a function of the job executor
// with its argument texts ("q" and a quoted text, or a variable code such as
// "s0"). The header operation (code 0) holds the definition's name.
//
// Code and arguments are fixed once the definition is stored. The attached
// process is the one thing that changes afterwards: the cron sets it when it
// re-attaches a special job to a program an earlier run left running, and
// the launcher of the run takes it exactly once. Those two operations may be
// used from several threads, also on a stored (const) definition.
class JobOperation {
public:
    enum Code : int32_t {
        HEADER = 0,
        MONOPOLIZE = 1,
        GETCONF = 17,
        READDIR = 18,
        SENDFILES = 20,
        DELETEFILES = 21,
        IF = 22,
        RUN = 26,
        DATALOADER = 30,
        ARCHIVER = 31,
        MESSAGECENTRAL = 37,
        DISTSERVER = 38,
        ASSETINFOPARSER = 39,
        JOBSCHEDULER = 42,
        SYSINFOCOLLECTOR = 43,
        GENERATECLASSVARMAPPING = 46,
        SERVERCLEANUP = 47,
        PERIODICREPORTS = 48,
        SCHEDULER = 49,
        LICENSESTATUSCONVERTER = 50,
        REFRESHWEBGUI = 51,
        MAPMAINTAINER = 52,
        REMOTEUPLOAD = 53,
    };

    explicit JobOperation(int32_t code, std::vector<std::string> arguments = {});
    virtual ~JobOperation();
    // Moving takes the attached process along.
    JobOperation(JobOperation&& other) noexcept;
    JobOperation& operator=(JobOperation&& other) noexcept;
    JobOperation(const JobOperation&) = delete;
    JobOperation& operator=(const JobOperation&) = delete;

    int32_t getCode() const { return code_; }
    const std::vector<std::string>& getArguments() const { return arguments_; }
    void addArgument(const std::string& argument) { arguments_.push_back(argument); }

    // The code of a function name of the file (exact, lower case); -1 for
    // an unknown name.
    static int32_t functionCode(const std::string& name);
    // The argument text of a variable name of the file; empty for an unknown name.
    static std::string variableCode(const std::string& name);
    // Whether a code is one of the functions (the header excluded).
    static bool isFunctionCode(int32_t code);
    // Whether an argument text is a variable code.
    static bool isVariableCode(const std::string& argument);

    // Sets the attached process; one set before and not taken is released.
    void attachProcess(const SmartPointer<ProcessInstance>& process) const;
    // The attached process, leaving none; empty when there is none.
    SmartPointer<ProcessInstance> takeAttachedProcess() const;
    bool hasAttachedProcess() const;

private:
    int32_t code_;
    std::vector<std::string> arguments_;
    mutable Platform::Mutex attachedMutex_;  // guards attachedProcess_
    mutable SmartPointer<ProcessInstance> attachedProcess_ GUARDED_BY(attachedMutex_);
};

}  // namespace Ulmaro
