#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/SmartPointer.h"
#include "logger/LogRecord.h"
#include "logger/LoggerAgent.h"
#include "logger/MessageLoadResult.h"

namespace Ulmaro {

// The message catalogue (module id and message number to message text), and
// what every part of logging shares: severities, the module table, the record
// text, parameter substitution and the log-line layout.
//
// Record text: fields each followed by the byte 0x1C: "Ulmaro", "LOG" or
// "DEBUG", source id, module id, seconds since 1970 (UTC), severity or debug
// level, text, thread id, and for LOG the message number.
class LogCommons {
public:
    enum Severity : int32_t {
        NOTICE = 0,
        WARNING = 1,
        ERROR = 2,
        CRITICAL = 3,
        FATAL = 4,
        // A threshold only ("NONE", "NOTHING"): no coded message passes it.
        SEVERITY_NONE = 5,
        // A name outside the table.
        SEVERITY_ILLEGAL = 6,
    };

    enum Module : int32_t {
        MODULE_CORE = 0,
        MODULE_CONFIGURATION = 1,
        MODULE_LOGGER = 2,
        MODULE_PROTOCOL = 3,
        MODULE_TIME = 4,
        MODULE_CRON = 5,
        MODULE_EXECINFO = 7,
        MODULE_SERVER = 31,
        // The id of a catalogue name without a row.
        MODULE_UNKNOWN = 64,
    };

    // How the lines of log files look: the classic line (CRLF, local time
    // without offset), "line" (LF, RFC 3339 times) or one JSON object a line.
    enum LineFormat : int32_t {
        FORMAT_CLASSIC = 0,
        FORMAT_LINE = 1,
        FORMAT_JSON = 2,
        // A name outside the three.
        FORMAT_ILLEGAL = -1,
    };

    static constexpr char kFieldSeparator = '\x1C';

    LogCommons() = default;
    virtual ~LogCommons() = default;

    // Exact names (case matters): NOTICE 0 ... FATAL 4, NONE or NOTHING 5,
    // anything else 6.
    static int32_t parseLevel(const std::string& name);
    // "classic", "line" or "json" (exact); FORMAT_ILLEGAL for anything else.
    static int32_t parseFormat(const std::string& name);
    // The name of 0 to 4; empty for any other value.
    static std::string levelName(int32_t severity);
    // The display name; "<<Unknown>>" without a row.
    static std::string moduleName(int32_t moduleId);
    // The id of a catalogue name (letter case ignored); 64 without a row.
    static int32_t moduleId(const std::string& catalogueName);
    // "(27.31.15)", "(27.05.03)"; a debug text's "(27.31)" and three blanks.
    static std::string formatMessageId(int32_t sourceId, int32_t moduleId, int32_t messageNumber);

    static std::string recordToText(const LogRecord& record);
    // False for a text that is not a record; the record is then undefined.
    static bool recordFromText(const std::string& text, LogRecord& record);
    // Puts the parameters into the placeholders of the message.
    static void substitute(std::string& message, const std::string& parameters);
    // The line without its line end: the file form for file agents, the event
    // form (severity digit first) for the event-log agent. The file form shows
    // local time, or UTC with a "Z" when utc is set.
    static std::string formatLine(const LogRecord& record, bool fileForm, bool textFound, bool utc = false);

    // The text a line shows of a record: its text, or for a coded message
    // whose catalogue text was not found "(Message not found.)" and its
    // parameters.
    static std::string lineText(const LogRecord& record, bool textFound);

    // Reads every "*.mess" file of "LogMessages" below the configuration
    // directory whose module is wanted ("all", or a text naming it). Never throws.
    MessageLoadResult load(const std::string& configurationDirectory, const std::string& wantedModules);
    bool lookup(int32_t moduleId, int32_t messageNumber, std::string& text) const;

private:
    static std::string keyOf(int32_t moduleId, int32_t messageNumber);
    // Reads one catalogue file; the number of message lines.
    int32_t readCatalogueFile(const std::string& path, int32_t moduleId);

    std::map<std::string, std::string> messages_;
};

}  // namespace Ulmaro
