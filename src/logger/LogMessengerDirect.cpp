#include "logger/LogMessengerDirect.h"

#include "logger/LoggerBase.h"
#include "platform/MutexLock.h"

namespace Ulmaro {

LogMessengerDirect::LogMessengerDirect() = default;

LogMessengerDirect::~LogMessengerDirect() {
    Platform::MutexLock hold(guard_);
    loggerBase_.release();
}

void LogMessengerDirect::setLoggerBase(const SmartPointer<LoggerBase>& loggerBase) {
    SmartPointer<LoggerBase> previous;
    {
        Platform::MutexLock hold(guard_);
        previous = loggerBase_;
        loggerBase_ = loggerBase;
    }
    // The old base may log while it goes: never under the guard.
    previous.release();
}

SmartPointer<LoggerBase> LogMessengerDirect::loggerBase() const {
    Platform::MutexLock hold(guard_);
    return loggerBase_;
}

bool LogMessengerDirect::deliver(const std::string& recordText) {
    // A copy keeps the base alive while this record passes through it.
    SmartPointer<LoggerBase> base = loggerBase();
    if (base.isNull()) return false;
    return base->log(recordText);
}

bool LogMessengerDirect::deliverAll(const std::vector<std::string>& recordTexts) {
    SmartPointer<LoggerBase> base = loggerBase();
    if (base.isNull()) return false;
    return base->logAll(recordTexts);
}

}  // namespace Ulmaro
