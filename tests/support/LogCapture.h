#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/SmartPointer.h"
#include "logger/ConfigurationMessages.h"
#include "logger/LogCommons.h"
#include "logger/LogMessenger.h"
#include "logger/LogRecord.h"
#include "logger/LogSettings.h"
#include "logger/LoggerCentre.h"
#include "logger/LoggerUnit.h"
#include "logger/ParamStream.h"
#include "platform/ThreadId.h"

namespace UlmaroTest {

// Keeps every record text it receives, read back, instead of writing it,
// and which of them came in one delivery.
class CapturingMessenger : public Ulmaro::LogMessenger {
public:
    bool deliver(const std::string& recordText) override { return deliverAll({recordText}); }

    bool deliverAll(const std::vector<std::string>& recordTexts) override {
        std::vector<Ulmaro::LogRecord> records(recordTexts.size());
        for (size_t n = 0; n < recordTexts.size(); ++n) {
            if (!Ulmaro::LogCommons::recordFromText(recordTexts[n], records[n])) return false;
        }
        const uint32_t deliverer = Ulmaro::Platform::currentThreadId();
        std::lock_guard<std::mutex> hold(mutex_);
        ++deliveries_;
        for (Ulmaro::LogRecord& record : records) {
            records_.push_back(std::move(record));
            deliveryOf_.push_back(deliveries_);
            deliverers_.push_back(deliverer);
        }
        return true;
    }

    std::vector<Ulmaro::LogRecord> records() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return records_;
    }
    // For each record, the number of the delivery it came with, and the
    // thread that delivered it.
    std::vector<size_t> deliveries() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return deliveryOf_;
    }
    std::vector<uint32_t> deliverers() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return deliverers_;
    }

    void clear() {
        std::lock_guard<std::mutex> hold(mutex_);
        records_.clear();
        deliveryOf_.clear();
        deliverers_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Ulmaro::LogRecord> records_;
    std::vector<size_t> deliveryOf_;
    std::vector<uint32_t> deliverers_;
    size_t deliveries_ = 0;
};

// Sets the process-wide debug level and severity threshold for its lifetime
// and puts every log setting (line format, time mode, rotation included)
// back as it found it afterwards, so that no test leaves them to the next.
class ScopedLogSettings {
public:
    ScopedLogSettings(int32_t debugLevel, int32_t threshold) : saved_(Ulmaro::LogSettings::process().values()) {
        Ulmaro::LoggerUnit::setDebugLevel(debugLevel);
        Ulmaro::LoggerUnit::setThreshold(threshold);
    }
    ~ScopedLogSettings() { Ulmaro::LogSettings::process().restore(saved_); }
    ScopedLogSettings(const ScopedLogSettings&) = delete;
    ScopedLogSettings& operator=(const ScopedLogSettings&) = delete;

private:
    const Ulmaro::LogSettings::Values saved_;
};

// What a module under test logs: a centre (source id 27) over a capturing
// messenger, to hand to the module or to make units over. Holds the
// process-wide settings it is given (by default everything passes) for its
// lifetime.
//
//   LogCapture capture;
//   ConfReader reader(capture.centre());
//   ... EXPECT_TRUE(capture.hasCoded(LogCommons::ERROR, LogCommons::MODULE_CONFIGURATION,
//   ConfigurationMessages::BAD_REFERENCE));
class LogCapture {
public:
    static constexpr int32_t kSourceId = 27;

    struct Coded {
        int32_t severity;
        int32_t moduleId;
        int32_t number;
        std::vector<std::string> parameters;
    };

    explicit LogCapture(int32_t debugLevel = 5, int32_t threshold = 0)
        : settings_(debugLevel, threshold),
          messenger_(new CapturingMessenger()),
          centre_(new Ulmaro::LoggerCentre(kSourceId, Ulmaro::SmartPointer<Ulmaro::LogMessenger>(messenger_))) {}

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const Ulmaro::SmartPointer<Ulmaro::LoggerCentre>& centre() const { return centre_; }
    Ulmaro::SmartPointer<Ulmaro::LoggerUnit> makeUnit(int32_t moduleId) const {
        return Ulmaro::SmartPointer<Ulmaro::LoggerUnit>(new Ulmaro::LoggerUnit(centre_, moduleId));
    }

    std::vector<Ulmaro::LogRecord> records() const { return messenger_->records(); }
    std::vector<size_t> deliveries() const { return messenger_->deliveries(); }
    std::vector<uint32_t> deliverers() const { return messenger_->deliverers(); }
    void clear() { messenger_->clear(); }

    // Coded messages in the order they were logged.
    std::vector<Coded> coded() const {
        std::vector<Coded> out;
        for (const Ulmaro::LogRecord& record : records()) {
            if (record.isCoded()) {
                out.push_back({record.severity, record.moduleId, record.messageNumber, parameters(record.text)});
            }
        }
        return out;
    }

    // Debug texts of the given level or more important.
    std::vector<std::string> debugLines(int32_t maximumLevel = 5) const {
        std::vector<std::string> out;
        for (const Ulmaro::LogRecord& record : records()) {
            if (!record.isCoded() && record.debugLevel <= maximumLevel) out.push_back(record.text);
        }
        return out;
    }

    int32_t countCoded(int32_t severity, int32_t moduleId, int32_t number) const {
        int32_t count = 0;
        for (const Coded& message : coded()) {
            if (message.severity == severity && message.moduleId == moduleId && message.number == number) ++count;
        }
        return count;
    }
    bool hasCoded(int32_t severity, int32_t moduleId, int32_t number) const {
        return countCoded(severity, moduleId, number) > 0;
    }
    // The parameters of the first such message; empty when there is none.
    std::vector<std::string> parametersOf(int32_t severity, int32_t moduleId, int32_t number) const {
        for (const Coded& message : coded()) {
            if (message.severity == severity && message.moduleId == moduleId && message.number == number) {
                return message.parameters;
            }
        }
        return {};
    }
    // Whether a debug text contains the fragment.
    bool hasDebug(const std::string& fragment) const {
        for (const std::string& line : debugLines()) {
            if (line.find(fragment) != std::string::npos) return true;
        }
        return false;
    }

    // The values of a parameter text, without their type letters.
    static std::vector<std::string> parameters(const std::string& text) {
        std::vector<std::string> out;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find(Ulmaro::ParamStream::kSeparator, start);
            if (end == std::string::npos) end = text.size();
            out.push_back(end > start ? text.substr(start + 1, end - start - 1) : std::string());
            start = end + 1;
        }
        return out;
    }

private:
    ScopedLogSettings settings_;
    CapturingMessenger* const messenger_;
    Ulmaro::SmartPointer<Ulmaro::LoggerCentre> centre_;
};

}  // namespace UlmaroTest
