/*
 * Stamps the program's source id on outgoing records, turns them into record text and hands that
 * text to the messenger, singly or as a batch.
 */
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
    // Without a messenger the call reports false and leaves the record unstamped.
    if (messenger == nullptr) return false;
    record.sourceId = sourceId_;
    return messenger->deliver(LogCommons::recordToText(record));
}

bool LoggerCentre::sendAll(std::vector<LogRecord>& records) {
    LogMessenger* messenger = messenger_.get();
    if (messenger == nullptr) return false;
    std::vector<std::string> texts;
    texts.reserve(records.size());
    // The id is written into the caller's own records, not only into the texts.
    for (LogRecord& record : records) {
        record.sourceId = sourceId_;
        texts.push_back(LogCommons::recordToText(record));
    }
    return messenger->deliverAll(texts);
}

}  // namespace Ulmaro
