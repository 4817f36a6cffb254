#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/SmartPointer.h"
#include "logger/LogLine.h"
#include "logger/ParamStream.h"

namespace Ulmaro {

class LoggerCentre;
struct LogRecord;

// The logging handle of one module: debug texts with a level (0 most
// important, 5 most detailed) and coded messages with a severity, a number
// within the module and parameters. Two process-wide filters (LogSettings says
// why), the debug level and the severity threshold, are tested before anything
// is built; filtered outputs report success.
//
// A unit shares its centre, so a unit still used during shutdown never reaches
// a freed one; a centre destroyed early through another handle makes every
// output report false. Nothing here throws.
class LoggerUnit {
public:
    LoggerUnit(const SmartPointer<LoggerCentre>& centre, int32_t moduleId);
    virtual ~LoggerUnit();
    LoggerUnit(const LoggerUnit&) = delete;
    LoggerUnit& operator=(const LoggerUnit&) = delete;

    bool debug(int32_t level, const char* text);
    bool debug(int32_t level, const std::string& text);
    // The parameters go into the format's placeholders as in catalogue texts.
    bool debug(int32_t level, const char* format, ParamStream params);
    bool debug(int32_t level, const std::string& format, ParamStream params);

    // The coded message itself, without the threshold test.
    bool log(int32_t severity, int32_t number, const std::string& parameters, bool eachTime = false);

    bool notice(int32_t number);
    bool notice(int32_t number, ParamStream params);
    bool warning(int32_t number);
    bool warning(int32_t number, ParamStream params);
    bool error(int32_t number);
    bool error(int32_t number, ParamStream params);
    // An ERROR logged each time, never dropped as a repeat: one that a
    // reload tells again on purpose, what it kept and why, while the line
    // of the reload points to it.
    bool errorEachTime(int32_t number, ParamStream params);
    bool critical(int32_t number);
    bool critical(int32_t number, ParamStream params);
    bool fatal(int32_t number);
    bool fatal(int32_t number, ParamStream params);

    // Coded records (kind, severity, number and parameter text filled in, a
    // thread id or 0 for this thread) logged together, stamped now where
    // they have no time yet: each file
    // writes their lines in one write. Those below the threshold are left out.
    bool logAll(std::vector<LogRecord> records);

    int32_t getModuleId() const { return moduleId_; }

    // Time modes: the clock of the times in log lines.
    static constexpr int32_t TIME_MODE_OTHER = LogLine::TIME_MODE_OTHER;
    static constexpr int32_t TIME_MODE_LOCAL = LogLine::TIME_MODE_LOCAL;
    static constexpr int32_t TIME_MODE_UTC = LogLine::TIME_MODE_UTC;

    // The process's LogSettings. Level and threshold take only 0..5; other
    // values change nothing.
    static int32_t getDebugLevel();
    static void setDebugLevel(int32_t level);
    static int32_t getThreshold();
    static void setThreshold(int32_t threshold);
    static int32_t getTimeMode();
    static void setTimeMode(int32_t mode);
    static int32_t getLineFormat();
    static void setLineFormat(int32_t format);

private:
    bool coded(int32_t severity, int32_t number, const ParamStream* params, bool eachTime = false);
    bool sendDebug(int32_t level, const std::string& text);
    // Fills in what every record carries and hands it to the centre.
    bool send(LogRecord& record, const std::string& text);

    const int32_t moduleId_;
    SmartPointer<LoggerCentre> centre_;
};

}  // namespace Ulmaro
