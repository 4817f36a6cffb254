/*
 * Defines the single settings object of the process and the setters that check their input. Debug
 * level and threshold take only 0 to kHighestLevel, and the line format only classic to JSON.
 * values() reads one field at a time, so a snapshot taken while another thread writes can mix old
 * and new values.
 */
#include "logger/LogSettings.h"

#include "logger/LogCommons.h"

namespace Ulmaro {

// Constant-initialised: readable before any constructor of the program runs.
constinit LogSettings LogSettings::process_;

namespace {

// The unsigned cast turns negatives into huge values, so one comparison checks both ends: -1
// becomes 4294967295, which is above 5.
bool isLevel(int32_t value) {
    return static_cast<uint32_t>(value) <= static_cast<uint32_t>(LogSettings::kHighestLevel);
}

// The default snapshot must name the classic format, as the comment in Values says.
static_assert(LogSettings::Values{}.lineFormat == LogCommons::FORMAT_CLASSIC);

}  // namespace

LogSettings::Values LogSettings::values() const {
    Values values;
    values.debugLevel = debugLevel();
    values.threshold = threshold();
    values.timeMode = timeMode();
    values.lineFormat = lineFormat();
    values.rotationScheme = rotationScheme();
    values.rotationPeriodSeconds = rotationPeriodSeconds();
    values.rotationSizeMegabytes = rotationSizeMegabytes();
    return values;
}

void LogSettings::restore(const Values& values) {
    debugLevel_.store(values.debugLevel, std::memory_order_relaxed);
    threshold_.store(values.threshold, std::memory_order_relaxed);
    timeMode_.store(values.timeMode, std::memory_order_relaxed);
    lineFormat_.store(values.lineFormat, std::memory_order_relaxed);
    // The rotation values use the default sequentially consistent order, like their getters.
    rotationScheme_.store(values.rotationScheme);
    rotationPeriodSeconds_.store(values.rotationPeriodSeconds);
    rotationSizeMegabytes_.store(values.rotationSizeMegabytes);
}

void LogSettings::setDebugLevel(int32_t level) {
    if (isLevel(level)) debugLevel_.store(level, std::memory_order_relaxed);
}

void LogSettings::setThreshold(int32_t threshold) {
    if (isLevel(threshold)) threshold_.store(threshold, std::memory_order_relaxed);
}

void LogSettings::setLineFormat(int32_t format) {
    if (format >= LogCommons::FORMAT_CLASSIC && format <= LogCommons::FORMAT_JSON) {
        lineFormat_.store(format, std::memory_order_relaxed);
    }
}

}  // namespace Ulmaro
