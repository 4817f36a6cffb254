#pragma once

#include <string>
#include <vector>

#include "common/SmartPointer.h"

namespace Ulmaro {

class LoggerAgent;

// Receives the record texts of a centre. This base writes them itself, as
// lines without catalogue texts, through its own file agent on the relative
// path "Ulmaro_Debug.log"; the agent opens that file only with its first line.
class LogMessenger {
public:
    LogMessenger();
    virtual ~LogMessenger();
    LogMessenger(const LogMessenger&) = delete;
    LogMessenger& operator=(const LogMessenger&) = delete;

    // False for a text that is not a record and without an agent, else the
    // agent's result.
    virtual bool deliver(const std::string& recordText);
    // Record texts to be logged together; this base delivers each. True
    // when every one was.
    virtual bool deliverAll(const std::vector<std::string>& recordTexts);

protected:
    SmartPointer<LoggerAgent> agent_;
};

}  // namespace Ulmaro
