#pragma once

#include <string>

#include "common/SmartPointer.h"
#include "logger/LogMessenger.h"
#include "platform/Mutex.h"

namespace Ulmaro {

class LoggerBase;

// Hands every record text to the logger base on the logging thread itself.
// The logger base, the centre over this messenger and the units over that
// centre hold each other: LoggerBase::terminate breaks the circle.
class LogMessengerDirect : public LogMessenger {
public:
    LogMessengerDirect();
    ~LogMessengerDirect() override;

    // An empty handle detaches the logger base.
    void setLoggerBase(const SmartPointer<LoggerBase>& loggerBase);
    // False while no logger base is set, else LoggerBase::log of the text.
    bool deliver(const std::string& recordText) override;
    // LoggerBase::logAll of the texts.
    bool deliverAll(const std::vector<std::string>& recordTexts) override;

private:
    SmartPointer<LoggerBase> loggerBase() const;

    mutable Platform::Mutex guard_;  // guards loggerBase_
    SmartPointer<LoggerBase> loggerBase_ GUARDED_BY(guard_);
};

}  // namespace Ulmaro
