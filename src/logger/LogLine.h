#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/DateTime.h"
#include "logger/LogCommons.h"
#include "logger/LogRecord.h"

namespace Ulmaro {

// The layout of the lines of log files in one format and clock:
// - classic: the severity padded to 8, the time (local, or UTC with "Z"),
//   the message id, the thread and the text, ended by CRLF;
// - line: the same fields with an RFC 3339 time and its offset, ended by LF;
//   control bytes of the text are escaped, so that a record is one line;
// - json: one object a line with the same fields ("time", "severity", "id",
//   "thread", "text") and LF; every byte of a text comes out as valid JSON.
//
// A structured message is a catalogue text of the form "event name=%s
// name=%i ..." (lower-case names). In the line and json formats its values are
// written so that no value can forge a field or a line: bare when they are
// plain words, otherwise quoted with escapes; json also carries them as
// members of their own ("event" and each name).
//
// A value object; safe from any thread.
class LogLine {
public:
    struct Field {
        std::string name;
        std::string value;
        // A %i placeholder given a number: written as a JSON number.
        bool number = false;
    };
    struct Fields {
        std::string event;
        std::vector<Field> items;
    };

    // Time modes: the clock of the times in log lines.
    static constexpr int32_t TIME_MODE_OTHER = 0;
    static constexpr int32_t TIME_MODE_LOCAL = 1;
    static constexpr int32_t TIME_MODE_UTC = 2;

    LogLine(int32_t format, bool utc) : format_(format), utc_(utc) {}
    // The format and time mode of the process's LogSettings.
    static LogLine current();

    // The process's LogSettings behind current(), which LoggerUnit's setters
    // keep. The time mode (1 local, 2 UTC, 0 other, which shows local time)
    // is kept unchecked; a format outside LogCommons::LineFormat changes
    // nothing.
    static int32_t getTimeMode();
    static void setTimeMode(int32_t mode);
    static int32_t getLineFormat();
    static void setLineFormat(int32_t format);

    int32_t getFormat() const { return format_; }
    bool isClassic() const { return format_ != LogCommons::FORMAT_LINE && format_ != LogCommons::FORMAT_JSON; }
    bool isUtc() const { return utc_; }
    const char* lineEnd() const { return isClassic() ? "\r\n" : "\n"; }

    // A record as a line of a file, without its line end; fields when the
    // record's text was made from a structured message.
    std::string record(const LogRecord& record, bool textFound, const Fields* fields = nullptr) const;
    // A note of a file agent (file opened, closed, rotated) as a line of the
    // line or json format, without its line end.
    std::string note(const std::string& text) const;
    // The time as the format shows it.
    std::string time(const DateTime& instant) const;

    // The fields of a structured message with its parameter text; false (out
    // undefined) for any other message, or when a placeholder has no parameter.
    static bool structured(const std::string& message, const std::string& parameters, Fields& out);
    // "event name=value ...", each value as quoteValue writes it.
    static std::string fieldsText(const Fields& fields);
    // Bare when the value is a plain word (letters, digits and ".-_:/@+,"),
    // else in double quotes with '"', '\', control bytes and bytes above 0x7E
    // escaped (\", \\, \n, \r, \t, \xHH). The empty value stands for "none"
    // and is written "-" (null in json); a value "-" itself is quoted.
    static std::string quoteValue(const std::string& value);

private:
    std::string lineRecord(const std::string& severity, const std::string& id, const DateTime& instant,
                           uint32_t threadId, const std::string& text) const;
    std::string jsonRecord(const std::string& severity, const std::string& id, const DateTime& instant,
                           uint32_t threadId, const std::string& text, const Fields* fields) const;

    int32_t format_;
    bool utc_;
};

}  // namespace Ulmaro
