#pragma once

#include <atomic>
#include <cstdint>

namespace Ulmaro {

// The logger's settings that every thread reads: the debug level and the
// severity threshold that each unit tests before it builds a record, the
// clock and the format of log lines, and the rotation scheme, period and
// size limit of the log files.
//
// One instance for the process, on purpose. The logging design makes these
// process-wide: a unit tests the two filters before it builds anything, and
// code below the logger (the configuration reader, the lock timing) asks
// for the debug level without holding a unit or the logger; and the file
// agents rotate by one rule, as the files they write are shared with the
// other processes of the installation. The logger base that the core owns is
// their only writer in the program (from the configuration); here they are
// kept together, with what a test needs to put them back as they were.
//
// Plain atomics read without a lock: a reader may see the old or the new
// value. May be used from any thread.
class LogSettings {
public:
    static constexpr int32_t kHighestLevel = 5;

    // Every value at once.
    struct Values {
        int32_t debugLevel = kHighestLevel;
        int32_t threshold = 0;
        int32_t timeMode = 1;    // local time (LogLine::TIME_MODE_LOCAL)
        int32_t lineFormat = 0;  // classic (LogCommons::FORMAT_CLASSIC)
        int32_t rotationScheme = 0;
        int32_t rotationPeriodSeconds = 0;
        int32_t rotationSizeMegabytes = 0;
    };

    static LogSettings& process() { return process_; }

    LogSettings(const LogSettings&) = delete;
    LogSettings& operator=(const LogSettings&) = delete;

    Values values() const;
    // Every value as given, unchecked.
    void restore(const Values& values);

    int32_t debugLevel() const { return debugLevel_.load(std::memory_order_relaxed); }
    // Only 0..5; other values change nothing.
    void setDebugLevel(int32_t level);
    int32_t threshold() const { return threshold_.load(std::memory_order_relaxed); }
    // Only 0..5; other values change nothing.
    void setThreshold(int32_t threshold);
    // 1 local, 2 UTC, 0 other (which shows local time); unchecked.
    int32_t timeMode() const { return timeMode_.load(std::memory_order_relaxed); }
    void setTimeMode(int32_t mode) { timeMode_.store(mode, std::memory_order_relaxed); }
    // A format outside LogCommons::LineFormat changes nothing.
    int32_t lineFormat() const { return lineFormat_.load(std::memory_order_relaxed); }
    void setLineFormat(int32_t format);

    // The LoggerAgentFile::ROTATE_* bits.
    int32_t rotationScheme() const { return rotationScheme_.load(); }
    void setRotationScheme(int32_t bits) { rotationScheme_.store(bits); }
    void addRotationScheme(int32_t bits) { rotationScheme_.fetch_or(bits); }
    int32_t rotationPeriodSeconds() const { return rotationPeriodSeconds_.load(); }
    void setRotationPeriodSeconds(int32_t seconds) { rotationPeriodSeconds_.store(seconds); }
    // Taken as unsigned by the file agents; unchecked.
    int32_t rotationSizeMegabytes() const { return rotationSizeMegabytes_.load(); }
    void setRotationSizeMegabytes(int32_t megabytes) { rotationSizeMegabytes_.store(megabytes); }

    // The revision the program was built from, as the log files' classic
    // header names it; "unknown" until the program says. The text is not
    // copied: a literal, or one that lives as long as the process.
    const char* revision() const { return revision_.load(); }
    void setRevision(const char* text) {
        if (text != nullptr) revision_.store(text);
    }

private:
    constexpr LogSettings() = default;

    static LogSettings process_;

    std::atomic<int32_t> debugLevel_{Values{}.debugLevel};
    std::atomic<int32_t> threshold_{Values{}.threshold};
    std::atomic<int32_t> timeMode_{Values{}.timeMode};
    std::atomic<int32_t> lineFormat_{Values{}.lineFormat};
    std::atomic<int32_t> rotationScheme_{Values{}.rotationScheme};
    std::atomic<int32_t> rotationPeriodSeconds_{Values{}.rotationPeriodSeconds};
    std::atomic<int32_t> rotationSizeMegabytes_{Values{}.rotationSizeMegabytes};
    std::atomic<const char*> revision_{"unknown"};
};

}  // namespace Ulmaro
