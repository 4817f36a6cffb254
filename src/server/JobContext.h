#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <memory>

#include "cron/JobOperation.h"
#include "platform/TlsContext.h"
#include "server/JobLog.h"
#include "server/JobVariables.h"

namespace Ulmaro {

class Core;

// One run of a job definition: the core it runs for (shared for the run),
// its log, the operation list (not owned, its header first), the operation
// being run, the run's name for the log, its variables, the named lock it
// holds and how deep "run" and "if" nest it. Lives on the run's thread only.
struct JobContext {
    std::shared_ptr<Core> core;
    JobLog log;
    // 0 for a run the cron started; one more for each "run" or "if" around it.
    int32_t nesting = 0;
    const std::vector<JobOperation>* operations = nullptr;
    int32_t operationIndex = 1;
    std::string instanceName;
    JobVariables variables;
    // Empty while no lock is held.
    std::string lockName;
    // The files "sendfiles" delivered in this run, so far.
    size_t filesSent = 0;
    // The TLS context of the link to the upstream server, made by the run's
    // first "sendfiles" that needs it: the run's connections resume its session.
    std::shared_ptr<const Platform::TlsContext> upstreamTls;

    // The definition's name: the header's first argument.
    const std::string& definitionName() const;
    const JobOperation& operation() const;

    // Whether the operation has exactly the expected number of arguments,
    // none empty; else coded ERROR ARGUMENT_COUNT.
    bool hasArguments(const char* keyword, size_t expected) const;
    // The argument at the position (from 0) read as a text: a string
    // variable's value or a literal's text; else coded ERROR ARGUMENT_KIND.
    bool readText(size_t position, const char* keyword, std::string& value) const;
    // A variable's index when the argument names one of the letter that exists
    // ("s0" to "s3", "i0" to "i3", "f0" to "f2", "b0" to "b3"); else -1.
    static int32_t variableIndex(const std::string& argument, char letter);
    // Coded ERROR ARGUMENT_KIND: the argument at the position (from 0) is not of the kind.
    void reportWrongKind(const char* keyword, size_t position, const char* kind) const;
};

}  // namespace Ulmaro
