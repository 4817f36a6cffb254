#include "logger/LogBatch.h"

namespace Ulmaro {

void LogBatch::add(const SmartPointer<LoggerUnit>& unit, int32_t severity, int32_t number, const ParamStream& params,
                   uint32_t threadId, const DateTime& time) {
    if (unit.isNull()) return;
    LogRecord record;
    record.kind = LogRecord::KIND_CODED;
    record.severity = severity;
    record.messageNumber = number;
    record.text = params.getText();
    record.threadId = threadId;
    record.time = time;
    entries_.emplace_back(unit, std::move(record));
}

void LogBatch::write() noexcept {
    try {
        // Each unit's run of messages in one go; in practice there is one unit.
        for (size_t first = 0; first < entries_.size();) {
            LoggerUnit* const unit = entries_[first].first.get();
            std::vector<LogRecord> records;
            size_t next = first;
            for (; next < entries_.size() && entries_[next].first.get() == unit; ++next) {
                records.push_back(std::move(entries_[next].second));
            }
            unit->logAll(std::move(records));
            first = next;
        }
    } catch (...) {
        // A line lost to memory: the files are stored all the same.
    }
    entries_.clear();
}

}  // namespace Ulmaro
