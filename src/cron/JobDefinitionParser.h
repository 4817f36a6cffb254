#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/SmartPointer.h"
#include "common/SyntaxIssue.h"
#include "cron/CronJob.h"
#include "logger/LoggerUnit.h"

namespace Ulmaro {

// Reads the job-definitions language: blocks of a name, "{", one operation
// per line (a function name and its arguments: quoted texts or variable
// names; ",", "=" and "then" standing alone are ignored) and "}". '#' starts
// a comment. Reports through the cron's logging unit (module 5) it is given;
// coded messages name the line of the offending token. Touches no store:
// what it returns is added to one by whoever asked. One parser may serve
// one thread at a time.
class JobDefinitionParser {
public:
    struct Result {
        // False when the parse stopped at an error (NO_OPENING_BRACE or BAD_ARGUMENT).
        bool complete = true;
        // The message that stopped it, 0 when complete.
        int32_t stopMessage = 0;
        // The line where it stopped, 0 when complete.
        int32_t stopLine = 0;
        // The definitions closed before the end or the error, in file order.
        std::vector<CronJob> definitions;
        // Everything found wrong, in file order, also what was only skipped
        // (an unknown function) or let pass (a definition the end cut off).
        std::vector<SyntaxIssue> issues;
    };

    // An empty unit logs nothing.
    explicit JobDefinitionParser(const SmartPointer<LoggerUnit>& unit);
    JobDefinitionParser(const JobDefinitionParser&) = delete;
    JobDefinitionParser& operator=(const JobDefinitionParser&) = delete;

    // The file name serves only the messages.
    Result parse(const std::string& text, const std::string& fileName);

    // The argument text of a quoted token: "q" and what lies between its
    // quotes; an unclosed token keeps everything after its opening quote.
    static std::string quotedArgument(const std::string& token);

private:
    SmartPointer<LoggerUnit> unit_;
};

}  // namespace Ulmaro
