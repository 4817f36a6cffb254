#pragma once

#include <cstdint>
#include <vector>

#include "common/SmartPointer.h"

namespace Ulmaro {

class LogMessenger;
struct LogRecord;

// Where every unit's records meet: stamps the program's source id on a
// record, writes it as record text and hands the text to the messenger.
class LoggerCentre {
public:
    LoggerCentre(int32_t sourceId, const SmartPointer<LogMessenger>& messenger);
    virtual ~LoggerCentre();
    LoggerCentre(const LoggerCentre&) = delete;
    LoggerCentre& operator=(const LoggerCentre&) = delete;

    // False without a messenger, else the messenger's result. Exceptions of
    // the delivery pass on to the unit.
    bool send(LogRecord& record);
    // The records to be logged together (LogMessenger::deliverAll).
    bool sendAll(std::vector<LogRecord>& records);

private:
    const int32_t sourceId_;
    SmartPointer<LogMessenger> messenger_;
};

}  // namespace Ulmaro
