#include "logger/LoggerCentre.h"

#include "logger/LogCommons.h"
#include "logger/LogMessenger.h"
#include "logger/LogRecord.h"

namespace Ulmaro {

LoggerCentre::LoggerCentre(int32_t sourceId, const SmartPointer<LogMessenger>& messenger)
    : sourceId_(sourceId), messenger_(messenger) {}

LoggerCentre::~LoggerCentre() { messenger_.release(); }

bool LoggerCentre::send(LogRecord& record) {
    LogMessenger* messenger = messenger_.get();
    if (messenger == nullptr) return false;
    record.sourceId = sourceId_;
    return messenger->deliver(LogCommons::recordToText(record));
}

}  // namespace Ulmaro
