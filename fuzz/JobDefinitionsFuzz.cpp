// Feeds arbitrary bytes to the job-definitions parser: it must never crash or
// hang, every definition it returns must start with its header, every
// operation must carry a known code and every argument must be a quoted text
// or a variable code, and a parse that stops must say so with ERROR 14 or 16.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "common/SmartPointer.h"
#include "cron/CronJob.h"
#include "cron/JobDefinitionParser.h"
#include "cron/JobOperation.h"
#include "logger/LogCommons.h"
#include "logger/LogMessenger.h"
#include "logger/LogRecord.h"
#include "logger/LoggerCentre.h"
#include "logger/LoggerUnit.h"

namespace {

// Remembers which stopping errors were logged.
class StopWatcher : public Ulmaro::LogMessenger {
public:
    bool deliver(const std::string& recordText) override {
        Ulmaro::LogRecord record;
        if (!Ulmaro::LogCommons::recordFromText(recordText, record)) std::abort();
        if (record.isCoded() && record.severity == Ulmaro::LogCommons::ERROR &&
            (record.messageNumber == 14 || record.messageNumber == 16)) {
            ++stops;
        }
        return true;
    }
    int stops = 0;
};

void checkDefinition(const Ulmaro::CronJob& job) {
    const auto& operations = job.getOperations();
    if (operations.empty() || operations[0].getCode() != Ulmaro::JobOperation::HEADER) std::abort();
    if (operations[0].getArguments().size() != 1 || operations[0].getArguments()[0] != job.getName()) std::abort();
    for (size_t i = 1; i < operations.size(); ++i) {
        if (!Ulmaro::JobOperation::isFunctionCode(operations[i].getCode())) std::abort();
        for (const std::string& argument : operations[i].getArguments()) {
            if (argument.empty()) std::abort();
            if (argument[0] != 'q' && !Ulmaro::JobOperation::isVariableCode(argument)) std::abort();
        }
    }
}

}  // namespace

int UlmaroFuzz::fuzzInput(const uint8_t* data, size_t size) {
    // Made once: debug texts are not built; coded messages all pass.
    static StopWatcher* const watcher = [] {
        Ulmaro::LoggerUnit::setDebugLevel(0);
        Ulmaro::LoggerUnit::setThreshold(0);
        return new StopWatcher();
    }();
    // Never destroyed: its end at exit would log through what has ended before.
    static const Ulmaro::SmartPointer<Ulmaro::LoggerUnit>& unit = *new Ulmaro::SmartPointer<Ulmaro::LoggerUnit>(
        new Ulmaro::LoggerUnit(Ulmaro::SmartPointer<Ulmaro::LoggerCentre>(new Ulmaro::LoggerCentre(
                                   27, Ulmaro::SmartPointer<Ulmaro::LogMessenger>(watcher))),
                               5));
    watcher->stops = 0;

    const std::string text(reinterpret_cast<const char*>(data), size);
    Ulmaro::JobDefinitionParser parser(unit);
    const Ulmaro::JobDefinitionParser::Result result = parser.parse(text, "jobs.def");
    for (const Ulmaro::CronJob& job : result.definitions) checkDefinition(job);
    if (result.complete != (watcher->stops == 0)) std::abort();
    if (!result.complete && result.stopMessage != 14 && result.stopMessage != 16) std::abort();
    if (!result.complete && result.stopLine < 1) std::abort();
    return 0;
}
