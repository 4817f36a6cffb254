/*
 * Provides the default messenger. It parses each record text with LogCommons::recordFromText,
 * formats it as a classic line without catalogue text, and hands it to the file agent that the
 * constructor creates. deliverAll delivers the texts one at a time.
 */
#include "logger/LogMessenger.h"

#include "common/TimeException.h"
#include "logger/LogCommons.h"
#include "logger/LogRecord.h"
#include "logger/LoggerAgentFile.h"

namespace Ulmaro {

LogMessenger::LogMessenger() {
    auto* file = new LoggerAgentFile();
    agent_ = SmartPointer<LoggerAgent>(file);
    file->setTarget("Ulmaro_Debug.log");
}

LogMessenger::~LogMessenger() { agent_.release(); }

bool LogMessenger::deliver(const std::string& recordText) {
    LogRecord record;
    if (!LogCommons::recordFromText(recordText, record)) return false;
    LoggerAgent* agent = agent_.get();
    try {
        const std::string line = LogCommons::formatLine(record, true, false);
        if (agent == nullptr) return false;
        return agent->write(line);
    } catch (TimeException& e) {
        e.addTrace(__FILE__, __LINE__);
        if (agent == nullptr) return false;
        return agent->write(e.getFullText());
    }
}

bool LogMessenger::deliverAll(const std::vector<std::string>& recordTexts) {
    bool delivered = true;
    // deliver is called before the && test, so one failed text does not skip the texts after it.
    for (const std::string& text : recordTexts) delivered = deliver(text) && delivered;
    return delivered;
}

}  // namespace Ulmaro
