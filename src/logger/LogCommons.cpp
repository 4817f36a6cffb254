#include "logger/LogCommons.h"

#include <cstdlib>
#include <new>
#include <vector>

#include "common/FileException.h"
#include "common/FileOps.h"
#include "common/FilePlain.h"
#include "common/FileUtils.h"
#include "common/StringUtils.h"
#include "common/TimeException.h"
#include "logger/ParamStream.h"

namespace Ulmaro {

namespace {

constexpr const char* kRecordMagic = "Ulmaro";
constexpr const char* kCodedKind = "LOG";
constexpr const char* kDebugKind = "DEBUG";
// The field after the number of a coded record that is never dropped as a repeat.
constexpr const char* kEachTime = "EACH";
constexpr const char* kCatalogueDirectory = "LogMessages";
constexpr const char* kCataloguePattern = "*.mess";
constexpr size_t kLevelWidth = 8;
// Stands for a placeholder without a parameter ("<???>", kept clear of trigraphs).
constexpr const char* kMissingParameter = "<?\?\?>";

struct ModuleRow {
    int32_t id;
    const char* displayName;
    const char* catalogueName;
};

constexpr ModuleRow kModules[] = {
    {LogCommons::MODULE_CORE, "Core", "core"},
    {LogCommons::MODULE_CONFIGURATION, "Configuration", "configuration"},
    {LogCommons::MODULE_LOGGER, "Logger", "logger"},
    {LogCommons::MODULE_PROTOCOL, "Protocol", "protocol"},
    {LogCommons::MODULE_TIME, "Time", "time"},
    {LogCommons::MODULE_CRON, "Cron", "cron"},
    {LogCommons::MODULE_EXECINFO, "ExecInfo", "execinfo"},
    {LogCommons::MODULE_SERVER, "server", "server"},
};

constexpr const char* kLevelNames[] = {"NOTICE", "WARNING", "ERROR", "CRITICAL", "FATAL"};

uint32_t leadingUnsigned(const std::string& text) {
    return static_cast<uint32_t>(std::strtoull(text.c_str(), nullptr, 10));
}

// A field separator inside a text would shift every later field when the
// record is read back: outside input must not choose the message shown.
std::string withoutFieldSeparators(std::string text) {
    for (char& c : text) {
        if (c == LogCommons::kFieldSeparator) c = '?';
    }
    return text;
}

char expectedTypeOf(char placeholder) {
    switch (placeholder) {
        case 's': return ParamStream::kTextType;
        case 'i':
        case 'f': return ParamStream::kNumberType;
        case 'd': return 'e';
        case 'p': return 'p';
        default: return 0;
    }
}

// The parameters of a message the catalogue does not hold, readable: the type
// letters dropped and each separator shown as two blanks.
std::string readableParameters(const std::string& parameters) {
    std::string out;
    for (size_t i = 1; i < parameters.size(); ++i) {
        const char c = parameters[i];
        if (c == ParamStream::kSeparator || c == '\x1B') {
            out += "  ";
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

int32_t LogCommons::parseLevel(const std::string& name) {
    for (int32_t level = NOTICE; level <= FATAL; ++level) {
        if (name == kLevelNames[level]) return level;
    }
    if (name == "NONE" || name == "NOTHING") return SEVERITY_NONE;
    return SEVERITY_ILLEGAL;
}

int32_t LogCommons::parseFormat(const std::string& name) {
    if (name == "classic") return FORMAT_CLASSIC;
    if (name == "line") return FORMAT_LINE;
    if (name == "json") return FORMAT_JSON;
    return FORMAT_ILLEGAL;
}

std::string LogCommons::levelName(int32_t severity) {
    if (severity < NOTICE || severity > FATAL) return std::string();
    return kLevelNames[severity];
}

std::string LogCommons::moduleName(int32_t moduleId) {
    for (const ModuleRow& row : kModules) {
        if (row.id == moduleId) return row.displayName;
    }
    return "<<Unknown>>";
}

int32_t LogCommons::moduleId(const std::string& catalogueName) {
    const std::string name = toLowerCopy(catalogueName);
    for (const ModuleRow& row : kModules) {
        if (name == row.catalogueName) return row.id;
    }
    return MODULE_UNKNOWN;
}

std::string LogCommons::formatMessageId(int32_t sourceId, int32_t moduleId, int32_t messageNumber) {
    std::string id = "(" + longToString(sourceId) + "." + (moduleId < 10 ? "0" : "") + longToString(moduleId);
    if (messageNumber == LogRecord::DEBUG_MESSAGE_NUMBER) return id + ")   ";
    return id + "." + (static_cast<uint32_t>(messageNumber) < 10 ? "0" : "") + longToString(messageNumber) + ")";
}

std::string LogCommons::recordToText(const LogRecord& record) {
    const char sep = kFieldSeparator;
    std::string text = kRecordMagic;
    text += sep;
    text += record.isCoded() ? kCodedKind : kDebugKind;
    text += sep;
    text += longToString(record.sourceId) + sep;
    text += longToString(record.moduleId) + sep;
    text += longToString(record.time.getSeconds()) + sep;
    text += longToString(record.isCoded() ? record.severity : record.debugLevel) + sep;
    text += withoutFieldSeparators(record.text) + sep;
    text += unsignedToString(record.threadId) + sep;
    if (record.isCoded()) text += longToString(record.messageNumber) + sep;
    // Only where set: every other record reads as it always did.
    if (record.isCoded() && record.eachTime) text += std::string(kEachTime) + sep;
    return text;
}

bool LogCommons::recordFromText(const std::string& text, LogRecord& record) {
    std::string rest = text;
    if (splitFirst(rest, kFieldSeparator) != kRecordMagic) return false;
    const std::string kind = splitFirst(rest, kFieldSeparator);
    record = LogRecord();
    if (kind == kDebugKind) {
        record.kind = LogRecord::KIND_DEBUG;
    } else if (kind == kCodedKind) {
        record.kind = LogRecord::KIND_CODED;
    } else {
        return false;
    }
    record.sourceId = decimalToInt32(splitFirst(rest, kFieldSeparator));
    record.moduleId = decimalToInt32(splitFirst(rest, kFieldSeparator));
    record.time = DateTime(decimalToInt32(splitFirst(rest, kFieldSeparator)));
    const int32_t level = decimalToInt32(splitFirst(rest, kFieldSeparator));
    if (record.isCoded()) {
        record.severity = level;
    } else {
        record.debugLevel = level;
    }
    record.text = splitFirst(rest, kFieldSeparator);
    record.threadId = leadingUnsigned(splitFirst(rest, kFieldSeparator));
    record.messageNumber = record.isCoded() ? decimalToInt32(splitFirst(rest, kFieldSeparator))
                                            : LogRecord::DEBUG_MESSAGE_NUMBER;
    record.eachTime = record.isCoded() && splitFirst(rest, kFieldSeparator) == kEachTime;
    return true;
}

void LogCommons::substitute(std::string& message, const std::string& parameters) {
    std::vector<std::string> params;
    split(parameters, ParamStream::kSeparator, params);
    std::string out;
    out.reserve(message.size() + parameters.size());
    size_t next = 0;
    for (size_t i = 0; i < message.size(); ++i) {
        if (message[i] != '%') {
            out += message[i];
            continue;
        }
        if (i + 1 == message.size()) {
            out += kMissingParameter;
            break;
        }
        const char placeholder = message[++i];
        // "%%" is a percent sign whether or not parameters are left.
        if (placeholder == '%') {
            out += '%';
            continue;
        }
        if (next == params.size()) {
            out += kMissingParameter;
            continue;
        }
        const std::string& param = params[next++];
        const std::string value = param.empty() ? std::string() : param.substr(1);
        const char expected = expectedTypeOf(placeholder);
        if (!param.empty() && expected != 0 && param[0] == expected) {
            out += value;
        } else {
            out += "\\" + value + "\\";
        }
    }
    message.swap(out);
}

std::string LogCommons::formatLine(const LogRecord& record, bool fileForm, bool textFound, bool utc) {
    std::string line;
    if (fileForm) {
        line = record.isCoded() ? levelName(record.severity) : "debug-" + longToString(record.debugLevel);
        padRight(line, kLevelWidth, ' ');
        line += ' ';
        try {
            line += (utc ? record.time.toUtcString(false) : record.time.toLocalString(false, false)) + " ";
        } catch (TimeException&) {
            line += "INVALID TIME STAMP  ";
        }
    } else {
        line = record.isCoded() ? longToString(record.severity) : "9";
    }
    line += formatMessageId(record.sourceId, record.moduleId, record.messageNumber) + " ";
    line += unsignedToString(record.threadId) + ": ";
    line += lineText(record, textFound);
    return line;
}

std::string LogCommons::lineText(const LogRecord& record, bool textFound) {
    if (!record.isCoded() || textFound) return record.text;
    std::string text = "(Message not found.)";
    if (!record.text.empty()) text += " Parameters: " + readableParameters(record.text);
    return text;
}

std::string LogCommons::keyOf(int32_t moduleId, int32_t messageNumber) {
    return longToString(moduleId) + "." + longToString(messageNumber);
}

bool LogCommons::lookup(int32_t moduleId, int32_t messageNumber, std::string& text) const {
    const auto found = messages_.find(keyOf(moduleId, messageNumber));
    if (found == messages_.end()) return false;
    text = found->second;
    return true;
}

int32_t LogCommons::readCatalogueFile(const std::string& path, int32_t moduleId) {
    FilePlain file(path);
    file.open(FileBase::ACCESS_READ);
    int32_t count = 0;
    std::string line;
    while (!file.isEof()) {
        file.readLine(line);
        if (line.empty() || startsWith(line, "//")) continue;
        std::string rest = line;
        std::string number = splitFirst(rest, ':');
        trim(number);
        trim(rest);
        ++count;
        // The first entry for a number wins.
        messages_.emplace(keyOf(moduleId, decimalToInt32(number)), rest);
    }
    file.close();
    return count;
}

MessageLoadResult LogCommons::load(const std::string& configurationDirectory, const std::string& wantedModules) {
    MessageLoadResult result;
    try {
        std::string directory = configurationDirectory;
        FileUtils::normalisePath(directory);
        FileUtils::appendSeparator(directory);
        directory += std::string(kCatalogueDirectory) + "/";
        for (const DirectoryEntry& entry : FileOps::listDirectory(directory, kCataloguePattern)) {
            if (!entry.isFile) continue;
            std::string name = FileUtils::getFileName(entry.name);
            const size_t dot = name.rfind('.');
            if (dot != std::string::npos) name.erase(dot);
            const int32_t id = moduleId(name);
            if (id == MODULE_UNKNOWN || (wantedModules != "all" && wantedModules.find(name) == std::string::npos)) {
                result.rejectedModules.push_back(name);
                continue;
            }
            // The listed name, not one rebuilt from the catalogue name: letter
            // case matters on this file system.
            const int32_t count = readCatalogueFile(directory + entry.name, id);
            result.loadedModules.push_back(name);
            result.counts.push_back(count);
        }
        result.success = true;
    } catch (FileException& e) {
        result.errorText = e.getCodeText();
    } catch (const std::bad_alloc&) {
        result.errorText = "OUT OF MEMORY";
    } catch (const std::exception&) {
        result.errorText = "Unknown";
    }
    return result;
}

}  // namespace Ulmaro
