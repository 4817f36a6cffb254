#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/DateTime.h"
#include "common/SmartPointer.h"
#include "logger/LogRecord.h"
#include "logger/LoggerUnit.h"
#include "logger/ParamStream.h"

namespace Ulmaro {

// Coded messages gathered on one thread to be logged together: the lines of
// one unit reach each log file in one write. A message keeps the thread id
// it was added with (the thread whose work it tells of) and takes the time
// of write unless it was given one. Used by one thread at a time.
class LogBatch {
public:
    LogBatch() = default;
    LogBatch(const LogBatch&) = delete;
    LogBatch& operator=(const LogBatch&) = delete;

    // A message of the unit (nothing without one), stamped at write, or
    // with the time given when it tells of something that happened before.
    void add(const SmartPointer<LoggerUnit>& unit, int32_t severity, int32_t number, const ParamStream& params,
             uint32_t threadId, const DateTime& time = DateTime(0));
    bool empty() const { return entries_.empty(); }
    // Logs the messages in their order and forgets them; throws nothing.
    void write() noexcept;

private:
    std::vector<std::pair<SmartPointer<LoggerUnit>, LogRecord>> entries_;
};

}  // namespace Ulmaro
