/*
 * Builds log records for one module and passes them to the shared centre. Each public output first
 * tests a process-wide filter from LogSettings: the debug level for debug texts, the severity
 * threshold for coded messages. A filtered output returns true and builds nothing. Outputs that
 * pass go through send, which stamps module, time, text and thread on the record. Batches go
 * through logAll, which stamps only what is missing. Both send and logAll catch every exception
 * and report false instead.
 */
#include "logger/LoggerUnit.h"

#include "common/DateTime.h"
#include "logger/LogCommons.h"
#include "logger/LogRecord.h"
#include "logger/LogSettings.h"
#include "logger/LoggerCentre.h"
#include "platform/ThreadId.h"

namespace Ulmaro {

LoggerUnit::LoggerUnit(const SmartPointer<LoggerCentre>& centre, int32_t moduleId)
    : moduleId_(moduleId), centre_(centre) {
    debug(1, "LoggerUnit: Created logger for the " + LogCommons::moduleName(moduleId_) + " module.");
}

LoggerUnit::~LoggerUnit() {
    debug(1, "LoggerUnit: Destroyed logger for the " + LogCommons::moduleName(moduleId_) + " module.");
    centre_.release();
}

bool LoggerUnit::debug(int32_t level, const char* text) {
    // With a debug level of 2, a call at level 3 finds 3 > 2, builds nothing and reports true.
    if (level > getDebugLevel()) return true;
    // A null text is logged as an empty one.
    return sendDebug(level, text == nullptr ? std::string() : std::string(text));
}

bool LoggerUnit::debug(int32_t level, const std::string& text) {
    if (level > getDebugLevel()) return true;
    return sendDebug(level, text);
}

bool LoggerUnit::debug(int32_t level, const char* format, ParamStream params) {
    if (level > getDebugLevel()) return true;
    return debug(level, format == nullptr ? std::string() : std::string(format), std::move(params));
}

bool LoggerUnit::debug(int32_t level, const std::string& format, ParamStream params) {
    if (level > getDebugLevel()) return true;
    // The format is copied and substituted outside send's own catch, so a failure here is caught
    // here and reports false.
    try {
        std::string text = format;
        LogCommons::substitute(text, params.getText());
        return sendDebug(level, text);
    } catch (...) {
        return false;
    }
}

bool LoggerUnit::sendDebug(int32_t level, const std::string& text) {
    LogRecord record;
    // Every debug record carries the same fixed message number. The level is carried in
    // debugLevel.
    record.kind = LogRecord::KIND_DEBUG;
    record.debugLevel = level;
    record.messageNumber = LogRecord::DEBUG_MESSAGE_NUMBER;
    return send(record, text);
}

// Builds a coded record without the threshold test. eachTime travels on the record so the
// receiving end can exempt it from being dropped as a repeat.
bool LoggerUnit::log(int32_t severity, int32_t number, const std::string& parameters, bool eachTime) {
    LogRecord record;
    record.kind = LogRecord::KIND_CODED;
    record.severity = severity;
    record.messageNumber = number;
    record.eachTime = eachTime;
    return send(record, parameters);
}

bool LoggerUnit::send(LogRecord& record, const std::string& text) {
    // Debug texts are logged from destructors too: nothing may escape.
    try {
        // Works on a local copy of the shared handle, so the centre stays held for the whole send.
        SmartPointer<LoggerCentre> centre = centre_;
        if (centre.isNull()) return false;
        record.moduleId = moduleId_;
        // The time is always reset to now here. logAll instead keeps a time the caller already
        // gave.
        record.time.setToNow();
        record.text = text;
        record.threadId = Platform::currentThreadId();
        return centre->send(record);
    } catch (...) {
        return false;
    }
}

bool LoggerUnit::logAll(std::vector<LogRecord> records) {
    try {
        // Removes records below the threshold. With threshold 3, a severity-2 record is removed
        // and a severity-3 record stays.
        std::erase_if(records, [](const LogRecord& record) { return getThreshold() > record.severity; });
        // A batch that filtering leaves empty reports true without needing a centre.
        if (records.empty()) return true;
        SmartPointer<LoggerCentre> centre = centre_;
        if (centre.isNull()) return false;
        // The thread id is read once for the whole batch.
        const uint32_t self = Platform::currentThreadId();
        for (LogRecord& record : records) {
            record.moduleId = moduleId_;
            // A zero time or a zero thread id means the caller did not give one. Values the caller
            // did give pass through unchanged.
            if (record.time.isZero()) record.time.setToNow();
            if (record.threadId == 0) record.threadId = self;
        }
        return centre->sendAll(records);
    } catch (...) {
        return false;
    }
}

// Shared by the severity shortcuts. The threshold test comes first, so a filtered message never
// builds its parameter text. A null params is sent as empty parameters.
bool LoggerUnit::coded(int32_t severity, int32_t number, const ParamStream* params, bool eachTime) {
    if (getThreshold() > severity) return true;
    return log(severity, number, params == nullptr ? std::string() : params->getText(), eachTime);
}

bool LoggerUnit::notice(int32_t number) { return coded(LogCommons::NOTICE, number, nullptr); }
bool LoggerUnit::notice(int32_t number, ParamStream params) { return coded(LogCommons::NOTICE, number, &params); }
bool LoggerUnit::warning(int32_t number) { return coded(LogCommons::WARNING, number, nullptr); }
bool LoggerUnit::warning(int32_t number, ParamStream params) { return coded(LogCommons::WARNING, number, &params); }
bool LoggerUnit::error(int32_t number) { return coded(LogCommons::ERROR, number, nullptr); }
bool LoggerUnit::error(int32_t number, ParamStream params) { return coded(LogCommons::ERROR, number, &params); }
// The only shortcut that passes eachTime as true.
bool LoggerUnit::errorEachTime(int32_t number, ParamStream params) {
    return coded(LogCommons::ERROR, number, &params, true);
}
bool LoggerUnit::critical(int32_t number) { return coded(LogCommons::CRITICAL, number, nullptr); }
bool LoggerUnit::critical(int32_t number, ParamStream params) { return coded(LogCommons::CRITICAL, number, &params); }
bool LoggerUnit::fatal(int32_t number) { return coded(LogCommons::FATAL, number, nullptr); }
bool LoggerUnit::fatal(int32_t number, ParamStream params) { return coded(LogCommons::FATAL, number, &params); }

// These read and write the single LogSettings of the process, so a change made through any unit
// applies to every unit.
int32_t LoggerUnit::getDebugLevel() { return LogSettings::process().debugLevel(); }

void LoggerUnit::setDebugLevel(int32_t level) { LogSettings::process().setDebugLevel(level); }

int32_t LoggerUnit::getThreshold() { return LogSettings::process().threshold(); }

void LoggerUnit::setThreshold(int32_t value) { LogSettings::process().setThreshold(value); }

int32_t LoggerUnit::getTimeMode() { return LogSettings::process().timeMode(); }

void LoggerUnit::setTimeMode(int32_t mode) { LogSettings::process().setTimeMode(mode); }

int32_t LoggerUnit::getLineFormat() { return LogSettings::process().lineFormat(); }

void LoggerUnit::setLineFormat(int32_t format) { LogSettings::process().setLineFormat(format); }

}  // namespace Ulmaro
