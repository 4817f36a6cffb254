/*
 * Formats log records and agent notes as text lines in one of three layouts. The classic layout is
 * handed whole to LogCommons::formatLine. The line layout is built here as space-separated fields
 * with the text's control bytes escaped. The json layout is one object built by hand, with each
 * string escaped for UTF-8 and then quoted by JsonCpp. A LogLine holds only a format and a UTC
 * flag, and current() takes both from the process settings as a snapshot. structured() turns a
 * catalogue message and its parameter text into Fields, which jsonRecord writes as extra members
 * and fieldsText writes as "event name=value" text.
 */
#include "logger/LogLine.h"

#include <json/json.h>

#include "common/StringUtils.h"
#include "common/Utf8Text.h"
#include "logger/LogSettings.h"
#include "logger/ParamStream.h"
#include "platform/ThreadId.h"

namespace Ulmaro {

namespace {

// lineRecord pads the severity to this width so that the columns after it start at the same place
// for every severity.
constexpr size_t kLevelWidth = 8;
// The server's source id: the agents' own notes carry it with the logger's module id.
constexpr int32_t kNoteSourceId = 27;
// The severity of agent notes in the line and json layouts, where a note has no record to take one
// from.
constexpr char kNoteSeverity[] = "NOTICE";

// Only lower-case ASCII letters and underscore: "user_id" is a name, while "id2" and "User" are
// not.
bool isNameByte(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }

bool isName(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!isNameByte(c)) return false;
    }
    return true;
}

// The bytes that quoteValue may leave bare. Space, '=', '"' and '\' are not among them, so a bare
// value cannot open another field or a quoted one.
bool isPlainByte(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '.':
        case '-':
        case '_':
        case ':':
        case '/':
        case '@':
        case '+':
        case ',': return true;
        default: return false;
    }
}

// An optional leading '-' followed by at least one decimal digit. "-12" and "007" pass; "", "-",
// "+1" and "4.2" do not.
bool isNumberText(const std::string& text) {
    size_t at = !text.empty() && text[0] == '-' ? 1 : 0;
    // A text that is empty or only "-" has no digits left to check.
    if (at == text.size()) return false;
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9') return false;
    }
    return true;
}

// A byte in its escaped form: \n, \r, \t, or \xHH.
void appendEscape(std::string& out, unsigned char c) {
    // Upper-case hex digits, always two: byte 0x1B gives "\x1B", from the high nibble (c >> 4) and
    // then the low one.
    static constexpr char kDigits[] = "0123456789ABCDEF";
    switch (c) {
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: break;
    }
    out += "\\x";
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
}

// Only the C0 range and DEL count. Bytes from 0x80 up are left alone, so oneLine keeps UTF-8
// sequences whole.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A record's text on one line: control bytes escaped, everything else as it is.
std::string oneLine(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (isControl(byte)) {
            appendEscape(out, byte);
        } else {
            out += c;
        }
    }
    return out;
}

// A JSON string of any bytes: invalid UTF-8 and NUL bytes in their \xHH
// form first, which JsonCpp then writes as they are.
std::string jsonString(const std::string& text) {
    // valueToQuotedString takes a C string, which ends at the first NUL. Escaping NUL bytes first
    // keeps the text after them.
    return Json::valueToQuotedString(Utf8Text::escaped(text).c_str());
}

std::string severityOf(const LogRecord& record) {
    // Debug texts have no severity name and are named by their level, so debugLevel 3 gives
    // "debug-3".
    return record.isCoded() ? LogCommons::levelName(record.severity) : "debug-" + longToString(record.debugLevel);
}

// "27.03.95" of "(27.03.95)", "27.31" of "(27.31)   ".
std::string bareId(const std::string& id) {
    // The first character is taken to be '(' and is dropped unchecked. Without a ')', everything
    // after it is kept.
    const size_t close = id.find(')');
    return id.substr(1, close == std::string::npos ? std::string::npos : close - 1);
}

}  // namespace

// The settings are copied now, so a later setter does not change a LogLine already made. Time
// modes 0 and 1 both give local time.
LogLine LogLine::current() {
    const LogSettings& settings = LogSettings::process();
    return LogLine(settings.lineFormat(), settings.timeMode() == TIME_MODE_UTC);
}

// These static accessors pass straight through to the process settings that current() reads.
int32_t LogLine::getTimeMode() { return LogSettings::process().timeMode(); }

void LogLine::setTimeMode(int32_t mode) { LogSettings::process().setTimeMode(mode); }

int32_t LogLine::getLineFormat() { return LogSettings::process().lineFormat(); }

void LogLine::setLineFormat(int32_t format) { LogSettings::process().setLineFormat(format); }

std::string LogLine::time(const DateTime& instant) const {
    // UTC ignores the format. In local time, the second flag is set only for the line and json
    // layouts, which the class comment gives an offset.
    if (utc_) return instant.toUtcString(false);
    return instant.toLocalString(false, !isClassic());
}

std::string LogLine::record(const LogRecord& record, bool textFound, const Fields* fields) const {
    // In the classic layout, fields are ignored.
    if (isClassic()) return LogCommons::formatLine(record, true, textFound, utc_);
    const std::string id = LogCommons::formatMessageId(record.sourceId, record.moduleId, record.messageNumber);
    const std::string text = LogCommons::lineText(record, textFound);
    // Past the classic test, any format other than JSON is FORMAT_LINE.
    if (format_ == LogCommons::FORMAT_JSON) {
        return jsonRecord(severityOf(record), id, record.time, record.threadId, text, fields);
    }
    return lineRecord(severityOf(record), id, record.time, record.threadId, text);
}

// Notes use the module and source ids of the logger, the current time and the calling thread. A
// classic format still gets the line layout here, since only JSON is tested.
std::string LogLine::note(const std::string& text) const {
    const std::string id =
        LogCommons::formatMessageId(kNoteSourceId, LogCommons::MODULE_LOGGER, LogRecord::DEBUG_MESSAGE_NUMBER);
    const DateTime now;
    if (format_ == LogCommons::FORMAT_JSON) {
        return jsonRecord(kNoteSeverity, id, now, Platform::currentThreadId(), text, nullptr);
    }
    return lineRecord(kNoteSeverity, id, now, Platform::currentThreadId(), text);
}

std::string LogLine::lineRecord(const std::string& severity, const std::string& id, const DateTime& instant,
                                uint32_t threadId, const std::string& text) const {
    // For example, "ERROR" becomes "ERROR" plus three spaces, then a space, the time, the id, the
    // thread number, ": " and the escaped text.
    std::string line = severity;
    padRight(line, kLevelWidth, ' ');
    line += ' ';
    line += time(instant);
    line += ' ';
    line += id;
    line += ' ';
    line += unsignedToString(threadId);
    line += ": ";
    line += oneLine(text);
    return line;
}

std::string LogLine::jsonRecord(const std::string& severity, const std::string& id, const DateTime& instant,
                                uint32_t threadId, const std::string& text, const Fields* fields) const {
    // Members are written in a fixed order: time, severity, id, thread and text, then event and
    // the fields. The thread is a bare JSON number.
    std::string line = "{\"time\":" + jsonString(time(instant));
    line += ",\"severity\":" + jsonString(severity);
    line += ",\"id\":" + jsonString(bareId(id));
    line += ",\"thread\":" + unsignedToString(threadId);
    line += ",\"text\":" + jsonString(text);
    if (fields != nullptr) {
        line += ",\"event\":" + jsonString(fields->event);
        for (const Field& field : fields->items) {
            line += "," + jsonString(field.name) + ":";
            // An empty value means none, written as JSON null, just as quoteValue writes "-".
            if (field.value.empty()) {
                line += "null";
            } else {
                // A value is bare only when it was flagged a number and is all digits: "42" stays
                // bare, while "4.2" becomes a JSON string.
                line += field.number && isNumberText(field.value) ? field.value : jsonString(field.value);
            }
        }
    }
    line += '}';
    return line;
}

// For example, "login user=%s tries=%i" splits into the event "login" and two placeholders. Each
// parameter after splitting starts with a type byte, which is dropped from the value.
bool LogLine::structured(const std::string& message, const std::string& parameters, Fields& out) {
    std::vector<std::string> words;
    split(message, ' ', words);
    // A structured message needs the event and at least one field.
    if (words.size() < 2 || !isName(words[0])) return false;
    std::vector<std::string> params;
    split(parameters, ParamStream::kSeparator, params);
    // Extra parameters are allowed, but too few fail.
    if (params.size() < words.size() - 1) return false;
    out.event = words[0];
    out.items.clear();
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        const size_t equals = word.find('=');
        // The word must end right after "=%" and one letter. For "n=%s", equals is 1 and the size
        // is 4.
        if (equals == std::string::npos || word.size() != equals + 3 || word[equals + 1] != '%') return false;
        const char placeholder = word[equals + 2];
        if (placeholder != 's' && placeholder != 'i') return false;
        Field field;
        field.name = word.substr(0, equals);
        if (!isName(field.name)) return false;
        const std::string& param = params[i - 1];
        // An empty parameter gives an empty value, which is written later as "-" or null.
        field.value = param.empty() ? std::string() : param.substr(1);
        // A number needs both a %i placeholder and a number-typed parameter; a %i given a string
        // is quoted like a %s.
        field.number = placeholder == 'i' && !param.empty() && param[0] == ParamStream::kNumberType;
        out.items.push_back(std::move(field));
    }
    return true;
}

// For example, the event "login" with user "a b" and tries 3 (a number) gives: login user="a b"
// tries=3.
std::string LogLine::fieldsText(const Fields& fields) {
    std::string text = fields.event;
    for (const Field& field : fields.items) {
        text += ' ';
        text += field.name;
        text += '=';
        text += field.number && isNumberText(field.value) ? field.value : quoteValue(field.value);
    }
    return text;
}

std::string LogLine::quoteValue(const std::string& value) {
    // "-" stands for none, so a real "-" is forced into quotes below, giving "\"-\"".
    if (value.empty()) return "-";
    bool plain = value != "-";
    // The loop stops at the first byte that is not plain. For example, "a=b" fails at '=' and is
    // quoted.
    for (size_t i = 0; plain && i < value.size(); ++i) plain = isPlainByte(value[i]);
    if (plain) return value;
    std::string out = "\"";
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (isControl(byte) || byte > 0x7E) {
            appendEscape(out, byte);
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

}  // namespace Ulmaro
