/*
 * Maps the function and variable names of the definition file to their codes through two fixed
 * tables searched linearly. It also holds, for each operation, an attached process guarded by that
 * operation's own mutex. Moving an operation carries the process along through
 * takeAttachedProcess, so the source is left without one.
 */
#include "cron/JobOperation.h"

#include <utility>

#include "platform/MutexLock.h"

namespace Ulmaro {

namespace {

// One row of the function table: the exact lower-case name read from the file and its code.
struct Name {
    const char* name;
    int32_t code;
};

// The server's job functions. The client agents' own functions are not
// known here, so their names are refused like any other unknown name.
constexpr Name kFunctions[] = {
    {"monopolize", JobOperation::MONOPOLIZE},
    {"getconf", JobOperation::GETCONF},
    {"readdir", JobOperation::READDIR},
    {"sendfiles", JobOperation::SENDFILES},
    {"deletefiles", JobOperation::DELETEFILES},
    {"if", JobOperation::IF},
    {"run", JobOperation::RUN},
    {"dataloader", JobOperation::DATALOADER},
    {"archiver", JobOperation::ARCHIVER},
    {"messagecentral", JobOperation::MESSAGECENTRAL},
    {"distserver", JobOperation::DISTSERVER},
    {"assetinfoparser", JobOperation::ASSETINFOPARSER},
    {"jobscheduler", JobOperation::JOBSCHEDULER},
    {"sysinfocollector", JobOperation::SYSINFOCOLLECTOR},
    {"generateclassvarmapping", JobOperation::GENERATECLASSVARMAPPING},
    {"servercleanup", JobOperation::SERVERCLEANUP},
    {"periodicreports", JobOperation::PERIODICREPORTS},
    {"scheduler", JobOperation::SCHEDULER},
    {"licensestatusconverter", JobOperation::LICENSESTATUSCONVERTER},
    {"refreshwebgui", JobOperation::REFRESHWEBGUI},
    {"mapmaintainer", JobOperation::MAPMAINTAINER},
    {"remoteupload", JobOperation::REMOTEUPLOAD},
};

// Maps a variable name of the file to its argument text. The letter follows the kind of the
// variable and the digit its slot, so int2 becomes i1 and datadir becomes s3.
struct Variable {
    const char* name;
    const char* code;
};

// The job context's variables.
constexpr Variable kVariables[] = {
    {"str1", "s0"},   {"str2", "s1"},   {"str3", "s2"},   {"datadir", "s3"},
    {"int1", "i0"},   {"int2", "i1"},   {"int3", "i2"},   {"sumlevel", "i3"},
    {"float1", "f0"}, {"float2", "f1"}, {"float3", "f2"}, {"bool1", "b0"},
    {"bool2", "b1"},  {"bool3", "b2"},  {"invscan_runnable", "b3"},
};

}  // namespace

JobOperation::JobOperation(int32_t code, std::vector<std::string> arguments)
    : code_(code), arguments_(std::move(arguments)) {}

JobOperation::~JobOperation() = default;

// The process is taken from other under other's mutex; the new object's mutex is its own and is
// not copied.
JobOperation::JobOperation(JobOperation&& other) noexcept
    : code_(other.code_), arguments_(std::move(other.arguments_)), attachedProcess_(other.takeAttachedProcess()) {}

// The self check keeps arguments_ from being moved into itself.
JobOperation& JobOperation::operator=(JobOperation&& other) noexcept {
    if (this == &other) return *this;
    code_ = other.code_;
    arguments_ = std::move(other.arguments_);
    // Taking from other and attaching here lock one mutex after the other, never both at once, so
    // two operations moving into each other cannot deadlock.
    attachProcess(other.takeAttachedProcess());
    return *this;
}

// Linear search of a short table; the comparison is exact, so case and spaces matter.
int32_t JobOperation::functionCode(const std::string& name) {
    for (const Name& entry : kFunctions) {
        if (name == entry.name) return entry.code;
    }
    return -1;
}

// Returns the coded text, e.g. float3 gives f2; an empty result is what the parser treats as a bad
// argument.
std::string JobOperation::variableCode(const std::string& name) {
    for (const Variable& entry : kVariables) {
        if (name == entry.name) return entry.code;
    }
    return "";
}

// HEADER is not in the table, so code 0 gives false, as do -1 and unlisted codes such as 2.
bool JobOperation::isFunctionCode(int32_t code) {
    for (const Name& entry : kFunctions) {
        if (code == entry.code) return true;
    }
    return false;
}

// Checks the coded form, not the file name: i1 gives true, int2 gives false.
bool JobOperation::isVariableCode(const std::string& argument) {
    for (const Variable& entry : kVariables) {
        if (argument == entry.code) return true;
    }
    return false;
}

// Setting while another process is attached replaces it; after that, the old one can no longer be
// reached through this operation.
void JobOperation::attachProcess(const SmartPointer<ProcessInstance>& process) const {
    SmartPointer<ProcessInstance> previous;
    {
        Platform::MutexLock hold(attachedMutex_);
        previous = attachedProcess_;
        attachedProcess_ = process;
    }
    // The one not taken goes outside the lock; the process itself runs on.
    previous.release();
}

// The copy and the clearing happen under one lock, so when two threads take at once only one gets
// the process.
SmartPointer<ProcessInstance> JobOperation::takeAttachedProcess() const {
    Platform::MutexLock hold(attachedMutex_);
    SmartPointer<ProcessInstance> taken = attachedProcess_;
    attachedProcess_.release();
    return taken;
}

// The answer may be out of date as soon as the lock is let go; an empty result from
// takeAttachedProcess is the test that holds.
bool JobOperation::hasAttachedProcess() const {
    Platform::MutexLock hold(attachedMutex_);
    return !attachedProcess_.isNull();
}

}  // namespace Ulmaro
