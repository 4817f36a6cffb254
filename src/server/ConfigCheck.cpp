/*
 * Checks one parsed configuration against ConfigKeyTable's rows and reports findings with file and
 * line. Checker runs its steps in a fixed order: the reader's syntax issues, the job-definitions
 * file parsed early so keys its jobs read count as known, a file-order walk of the tree for
 * unknown, repeated and badly typed entries, then each table row's rule, the port and TLS needs,
 * the jobs section and last the job definitions the entries name. A key that gets a finding goes
 * into flagged_, which later steps consult so each entry is told once. The free functions hold the
 * value rules, key expansion and name suggestions; ConfigCheck's static members are the entry
 * points and a separate set of hints.
 */
#include "server/ConfigCheck.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <map>
#include <set>
#include <utility>

#include "common/AddressBlocks.h"
#include "common/DOMNode.h"
#include "common/Exception.h"
#include "common/FileException.h"
#include "common/FileOps.h"
#include "common/FileUtils.h"
#include "common/SmartPointer.h"
#include "common/StringUtils.h"
#include "common/SystemInfo.h"
#include "common/TimeSpan.h"
#include "cron/JobDefinitionLoader.h"
#include "cron/JobDefinitionParser.h"
#include "cron/JobOperation.h"
#include "logger/ConfReader.h"
#include "logger/ConfigKeys.h"
#include "logger/LogCommons.h"
#include "logger/LoggerAgent.h"
#include "logger/LoggerBase.h"
#include "logger/LoggerCentre.h"
#include "network/NetworkSettings.h"
#include "platform/ErrorText.h"
#include "platform/FileSystem.h"
#include "platform/TlsContext.h"
#include "platform/TlsSettings.h"
#include "server/ConfigKeyTable.h"
#include "server/MetricsEndpoint.h"
#include "server/SafePath.h"
#include "server/TlsSettingsReader.h"

namespace Ulmaro {

namespace {

using Row = ConfigKeyTable::Row;
using Rule = ConfigKeyTable::Rule;

// The shortest period of a repeating job that the scheduler takes.
constexpr int32_t kShortestJobPeriodSeconds = 60;

// Every type a getter of the program asks for.
const char* const kTypes[] = {"String",   "Bool",        "Integer",  "Real",   "DirName",
                              "FileName", "NetworkPort", "TimeSpan", "JobDef", "Function"};

// The same types as kTypes, spelled out for the unknown-type message; the two lists are kept in
// the same order.
const char* const kTypeList = "String, Bool, Integer, Real, DirName, FileName, NetworkPort, TimeSpan, JobDef or Function";

bool isKnownType(const std::string& type) {
    // Exact, case-sensitive comparison: "string" is not a known type.
    return std::any_of(std::begin(kTypes), std::end(kTypes), [&](const char* known) { return type == known; });
}

// What a look-up's result code says about the value.
std::string codeReason(int32_t code, const std::string& type) {
    // Only CONF_BAD_FORMAT depends on the type, as both durations and file names report it; any
    // other code falls to the default with its number.
    switch (code) {
        case ConfReader::CONF_NO_VALUE: return "a \"${...}\" reference in it names an entry without a value";
        case ConfReader::CONF_NOT_FOUND: return "a \"${...}\" reference in it names no entry";
        case ConfReader::CONF_NOT_BOOL: return "must be true or false";
        case ConfReader::CONF_BAD_FORMAT:
            return type == "TimeSpan" ? "is no duration (such as PT1H or P1D)"
                                      : "is no file name: it holds \"?\" or \"*\", or ends in a separator";
        case ConfReader::CONF_OPEN_REFERENCE: return "holds \"${\" without a closing \"}\"";
        case ConfReader::CONF_REFERENCE_LOOP: return "its \"${...}\" references lead back to themselves";
        default: return "cannot be read (code " + std::to_string(code) + ")";
    }
}

// The same, after the value where one was read.
std::string codeText(int32_t code, const std::string& type, const std::string& value) {
    // For these two codes typedValue fetches the written text into value for Bool and TimeSpan, so
    // the message can quote it; the reference errors come without a value to show.
    const bool read = code == ConfReader::CONF_NOT_BOOL || code == ConfReader::CONF_BAD_FORMAT;
    return (read ? quoted(value) + " " : std::string()) + codeReason(code, type);
}

// The value as the server's getters take it for the type.
int32_t typedValue(const ConfReader& reader, const std::string& key, const std::string& type, bool acceptUntyped,
                   std::string& value) {
    // Bool and TimeSpan are read through their typed getters so their failures show; the written
    // text is fetched only for messages and for later rules.
    if (type == "Bool") {
        bool flag = false;
        const int32_t code = reader.getBool(key, flag, acceptUntyped);
        if (code == ConfReader::CONF_NOT_BOOL) reader.getValue(key, type, value, acceptUntyped);
        // A read boolean is normalised, so later rules see "true" or "false" whatever spelling was
        // written.
        if (code == ConfReader::CONF_OK) value = flag ? "true" : "false";
        return code;
    }
    if (type == "TimeSpan") {
        TimeSpanFields fields;
        const int32_t code = reader.getTimeSpan(key, fields, acceptUntyped);
        // On success the written text is fetched too, as durationProblem works on the text, not on
        // the parsed fields.
        if (code == ConfReader::CONF_OK || code == ConfReader::CONF_BAD_FORMAT) {
            reader.getValue(key, type, value, acceptUntyped);
        }
        return code;
    }
    // File names go through getFileName, which does its own format checks and takes no untyped
    // flag.
    if (type == "FileName") return reader.getFileName(key, value);
    return reader.getValue(key, type, value, acceptUntyped);
}

bool parsesAsReal(const std::string& value) {
    if (value.empty()) return false;
    char* end = nullptr;
    // errno is cleared so that ERANGE can only come from this call: "1e400" overflows and is
    // refused.
    errno = 0;
    std::strtod(value.c_str(), &end);
    // The whole text must be consumed: "1.5x" stops at x and fails, as does a trailing blank,
    // while strtod skips leading blanks.
    return errno == 0 && end != nullptr && *end == '\0';
}

// A whole number: false when the text is none; out of 64 bits it saturates.
bool readWhole(const std::string& value, int64_t& number) {
    // One leading sign is allowed; a sign alone, like an empty text, is no number.
    const size_t sign = (!value.empty() && (value[0] == '-' || value[0] == '+')) ? 1 : 0;
    if (value.size() <= sign ||
        !std::all_of(value.begin() + static_cast<ptrdiff_t>(sign), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    errno = 0;
    // strtoll saturates on overflow, so "99999999999999999999" reads as the largest 64-bit value
    // and then falls outside any 32-bit range.
    number = std::strtoll(value.c_str(), nullptr, 10);
    return true;
}

std::string wholeInRange(const std::string& value, int64_t low, int64_t high) {
    int64_t number = 0;
    if (!readWhole(value, number)) return quoted(value) + " is not a whole number";
    if (number >= low && number <= high) return "";
    std::string bound;
    // A range narrower than 32 bits, or the full Integer range, is stated with both ends: low 1,
    // high 100 and value 0 give "it must be from 1 to 100". Otherwise the upper end is the 32-bit
    // limit and only the side that was crossed is named.
    if (high < INT32_MAX || low == INT32_MIN) {
        bound = "it must be from " + std::to_string(low) + " to " + std::to_string(high);
    } else if (number > high) {
        // The server reads 32 bits.
        bound = "it must be at most " + std::to_string(high);
    } else {
        // With low 0 and value -5 the text is "it must not be negative"; with low 10 and value 3,
        // "it must be at least 10".
        bound = low == 0 ? std::string("it must not be negative") : "it must be at least " + std::to_string(low);
    }
    return quoted(value) + " is out of range: " + bound;
}

// A duration of which the server would read only a part.
std::string durationProblem(const std::string& value) {
    // ignoredText gives the parts of the value that TimeSpan does not read; empty means the value
    // is read whole.
    const std::string ignored = TimeSpan::ignoredText(value);
    if (ignored.empty()) return "";
    // The message shows what the server would take, by parsing the value and printing it back.
    std::string text = quoted(value) + " holds " + quoted(ignored) + ", which a duration does not know: the server "
                       "would read " + TimeSpan(TimeSpan::parse(value)).toString() +
                       ". A duration is P with days (D), hours (H), minutes (M) and seconds (S), such as P1DT2H30M";
    // Weeks and years get their day counts spelled out, since a duration here knows only days and
    // smaller units.
    if (ignored.find('W') != std::string::npos) text += "; a week is P7D";
    if (ignored.find('Y') != std::string::npos) text += "; a year is P365D";
    return text;
}

// The value rule every entry of a type obeys, whatever its key.
std::string typeRule(const std::string& type, const std::string& value) {
    if (type == "TimeSpan") return durationProblem(value);
    // Integer values are held to the 32 bits the server reads.
    if (type == "Integer") return wholeInRange(value, INT32_MIN, INT32_MAX);
    if (type == "NetworkPort") {
        uint16_t port = 0;
        return NetworkSettings::parsePort(value, port) ? ""
                                                       : quoted(value) + " is no port: a port is a number from 1 to 65535";
    }
    if (type == "Real" && !parsesAsReal(value)) return quoted(value) + " is not a number";
    return "";
}

std::string oneOf(const std::string& value, const std::vector<std::string>& choices) {
    // The value is trimmed and lower-cased before comparing, so the choices are matched in lower
    // case; the message quotes the value as written.
    const std::string word = toLowerCopy(trimCopy(value));
    if (std::find(choices.begin(), choices.end(), word) != choices.end()) return "";
    std::string list;
    for (size_t i = 0; i < choices.size(); ++i) {
        // Joins the choices as "a", "b" or "c": a comma before each but the last, which gets "or".
        list += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + quoted(choices[i]);
    }
    return quoted(value) + " is none of " + list;
}

std::string compression(const std::string& value) {
    // Each word is trimmed, so blanks around the commas pass; an empty value has no words and
    // passes, as the message's "" says.
    std::string rest = trimCopy(value);
    while (!rest.empty()) {
        const std::string word = trimCopy(splitFirst(rest, ','));
        if (word != "global=gzip" && word != "temp=gzip" && word != "global=none" && word != "temp=none") {
            return quoted(value) + " is no compression setting: \"global=gzip\", \"temp=gzip\" or \"\"";
        }
    }
    return "";
}

std::string rotationScheme(const std::string& value) {
    // Words are not trimmed, so "init, time" fails on " time"; the whole value is lower-cased
    // first.
    std::string rest = toLowerCopy(trimCopy(value));
    while (!rest.empty()) {
        const std::string word = splitFirst(rest, ',');
        if (word != "none" && word != "init" && word != "time" && word != "size") {
            return quoted(value) + " is no rotation scheme: words none, init, time, size joined by \",\" without blanks";
        }
    }
    return "";
}

std::string errorText(int error) { return Platform::errorDescription(error); }

// Whether the server can write the file of a log target: an existing file
// is opened for appending (and closed), a new one needs its directory
// writable. Nothing is made.
std::string logFileProblem(const std::string& target, const std::string& path) {
    Platform::FileSystem& fs = Platform::currentFileSystem();
    Platform::FileStatus status;
    if (fs.pathStatus(path, true, status) == 0) {
        // An existing path must be a regular file; a directory under the log's name is refused
        // before any open.
        if (status.type != Platform::FileType::Regular) return quoted(target) + " cannot be written: " + quoted(path) + " is no file";
        int fd = -1;
        // The open itself is the test of permission; the descriptor is closed straight after.
        if (const int error = fs.open(path, Platform::kOpenWrite | Platform::kOpenAppend, 0, fd); error != 0) {
            return quoted(target) + " cannot be opened: " + quoted(path) + ": " + errorText(error);
        }
        fs.close(fd);
        return "";
    }
    std::string directory = FileUtils::getDirectory(path);
    FileUtils::stripTrailingSeparators(directory);
    // A path right under the root leaves an empty text after stripping, which stands for "/".
    if (directory.empty()) directory = "/";
    if (const int error = fs.pathStatus(directory, true, status); error != 0) {
        return quoted(target) + " cannot be opened: its directory " + quoted(directory) + ": " + errorText(error);
    }
    if (status.type != Platform::FileType::Directory) {
        return quoted(target) + " cannot be opened: " + quoted(directory) + " is no directory";
    }
    if (const int error = fs.checkWritable(directory); error != 0) {
        return quoted(target) + " cannot be made: its directory " + quoted(directory) + ": " + errorText(error);
    }
    return "";
}

std::string logTarget(const std::string& value) {
    const std::string target = trimCopy(value);
    // The system target needs no file and passes without further checks.
    if (target == LoggerAgent::kSystemTarget) return "";
    if (!startsWith(target, LoggerAgent::kFileScheme)) {
        return quoted(value) + " is no log target: \"system:\" (syslog) or \"file:///NAME\" (a file in the log directory)";
    }
    // Cuts off the scheme by kFileScheme's length without its terminating null; what remains is
    // the name part.
    const std::string name = target.substr(sizeof LoggerAgent::kFileScheme - 1);
    if (name.empty() || name.back() == '/') return quoted(value) + " names no file: write \"file:///NAME\"";
    // The name is turned into a path by LoggerBase::targetPath, and that path is probed.
    return logFileProblem(target, LoggerBase::targetPath(target));
}

// Why the value breaks the row's rule; empty when it does not.
std::string ruleProblem(const Row& row, const std::string& type, const std::string& value) {
    // Rule::None falls back to the type's own rule; every other rule replaces it, which is why
    // checkEntry leaves table keys to applyRules.
    switch (row.rule) {
        case Rule::None: return typeRule(type, value);
        case Rule::Port: return typeRule("NetworkPort", value);
        // A trimmed "0" switches the port off and passes; anything else must be a port.
        case Rule::PortOrOff: return trimCopy(value) == "0" ? "" : typeRule("NetworkPort", value);
        case Rule::Size: {
            uint64_t bytes = 0;
            if (parseByteSize(value, bytes)) return "";
            return quoted(value) + " is no size: a number of bytes, with K, M or G after it for KiB, MiB or GiB "
                                   "(such as 512M)";
        }
        case Rule::Min: return wholeInRange(value, row.low, INT32_MAX);
        case Rule::Range: return wholeInRange(value, row.low, row.high);
        case Rule::OneOf: return oneOf(value, row.choices);
        // Any non-empty text passes here; whether it can be made is asked by directoryProblem,
        // only when files are looked at.
        case Rule::Dir: return value.empty() ? "names no directory" : "";
        case Rule::Durability: {
            const std::string mode = toLowerCopy(trimCopy(value));
            return mode == "file" || mode == "batch" ? "" : quoted(value) + " is no durability: \"file\" or \"batch\"";
        }
        case Rule::Severity:
            if (LogCommons::parseLevel(trimCopy(value)) != LogCommons::SEVERITY_ILLEGAL) return "";
            return quoted(value) + " is no severity: NOTICE, WARNING, ERROR, CRITICAL, FATAL or NONE";
        case Rule::Compression: return compression(value);
        case Rule::Rotation: return rotationScheme(value);
        case Rule::Listen: {
            uint32_t address = 0;
            uint16_t port = 0;
            std::string reason;
            // An empty value means no listener and passes; parseListen supplies the reason that
            // starts the message.
            if (value.empty() || MetricsEndpoint::parseListen(value, address, port, reason)) return "";
            return reason + ": write ADDRESS:PORT with an IPv4 address, or \"\" for none";
        }
        case Rule::Ipv4: {
            const std::string text = trimCopy(value);
            uint32_t address = 0;
            // Trimmed before parsing, so blanks around the address pass; empty passes as well.
            if (text.empty() || AddressBlocks::parseAddress(text, address)) return "";
            return quoted(text) + " is not an IPv4 address (four numbers of 0 to 255), nor \"\" for every address";
        }
        case Rule::Addresses: {
            AddressBlocks blocks;
            std::string reason;
            if (AddressBlocks::parse(value, blocks, reason)) return "";
            return reason +
                   "; write IPv4 addresses and blocks such as 10.0.0.0/8, separated by commas, or \"\" for every address";
        }
        case Rule::LogTarget: return logTarget(value);
        case Rule::Pages: {
            std::vector<std::string> pages;
            std::string reason;
            return MetricsEndpoint::parsePages(value, pages, reason) ? "" : reason;
        }
    }
    return "";
}

// Where a directory that start-up makes cannot come to be.
std::string directoryProblem(const std::string& value) {
    std::string path = value;
    FileUtils::stripTrailingSeparators(path);
    if (path.empty()) return "";
    // An existing path must itself be a directory.
    if (FileOps::exists(path)) return SafePath::isDirectory(path) ? "" : quoted(path) + " is a file, not a directory";
    // Walks up to the nearest existing ancestor: if that is a directory, start-up can make the
    // rest. For "/srv/a/b" with "/srv" a directory and "/srv/a" missing the result is empty; with
    // "/srv/a" a file it is "cannot be made".
    for (std::string parent = FileUtils::getParentDirectory(path); !parent.empty();) {
        FileUtils::stripTrailingSeparators(parent);
        if (parent.empty()) break;
        if (FileOps::exists(parent)) {
            return SafePath::isDirectory(parent) ? "" : quoted(path) + " cannot be made: " + quoted(parent) + " is a file";
        }
        const std::string next = FileUtils::getParentDirectory(parent);
        // Stops once the parent no longer shrinks, as at the root; no existing ancestor found
        // gives no finding.
        if (next == parent || next == parent + "/") break;
        parent = next;
    }
    return "";
}

// The keys a row's pattern stands for in this configuration.
std::vector<std::string> expand(const ConfReader& reader, const std::string& pattern) {
    // Starts from one empty key and extends every key by each component; a "*" fans out into the
    // sub-objects the configuration has at that place. For "Ulmaro.directories.*" with entries
    // conf and logs below "Ulmaro.directories" the result is both full keys; with none it is empty
    // and the row checks nothing.
    std::vector<std::string> keys{""};
    std::string rest = pattern;
    while (!rest.empty()) {
        const std::string component = splitFirst(rest, '.');
        std::vector<std::string> next;
        for (const std::string& key : keys) {
            if (component != "*") {
                next.push_back(key.empty() ? component : key + "." + component);
                continue;
            }
            std::vector<std::string> names;
            reader.getSubObjects(key, names);
            for (const std::string& name : names) {
                // A name holding "." cannot be looked up.
                if (name.find('.') == std::string::npos) next.push_back(key + "." + name);
            }
        }
        keys = std::move(next);
    }
    return keys;
}

std::vector<std::string> components(const std::string& key) {
    std::vector<std::string> parts;
    split(key, '.', parts);
    return parts;
}

// The names the table knows right below the key: from every row whose
// pattern starts with the key's components.
std::vector<std::string> knownNamesBelow(const std::vector<std::string>& parent) {
    // A set, so each name appears once and in sorted order.
    std::set<std::string> names;
    for (const Row& row : ConfigKeyTable::rows()) {
        const std::vector<std::string>& pattern = row.components;
        // Only patterns longer than the parent can name something below it; "*" in the pattern
        // matches any component of the parent, and a "*" right below gives no name to suggest.
        if (pattern.size() <= parent.size()) continue;
        bool fits = true;
        for (size_t i = 0; i < parent.size() && fits; ++i) fits = pattern[i] == "*" || pattern[i] == parent[i];
        if (fits && pattern[parent.size()] != "*") names.insert(pattern[parent.size()]);
    }
    return {names.begin(), names.end()};
}

// The one key of the table with this last name (in any letter case) that
// lies below the section, else the one anywhere: a key given in the wrong
// section. Empty when there is none, or several.
std::string keyElsewhere(const std::string& name, const std::vector<std::string>& section) {
    std::vector<std::string> below;
    std::vector<std::string> anywhere;
    for (const Row& row : ConfigKeyTable::rows()) {
        const std::vector<std::string>& pattern = row.components;
        // Rows holding a "*" are left out, as they do not spell one key.
        if (pattern.empty() || toLowerCopy(pattern.back()) != toLowerCopy(name) ||
            std::find(pattern.begin(), pattern.end(), "*") != pattern.end()) {
            continue;
        }
        std::string key;
        for (const std::string& part : pattern) key += (key.empty() ? "" : ".") + part;
        anywhere.push_back(key);
        // Only keys at least one section deeper count as below: for section Ulmaro,
        // "Ulmaro.directories.conf" qualifies, while "Ulmaro.conf" would name the place the entry
        // already stands.
        if (pattern.size() > section.size() + 1 && std::equal(section.begin(), section.end(), pattern.begin())) {
            below.push_back(key);
        }
    }
    // A single key below the section wins even when others exist elsewhere; several below, or none
    // below and several anywhere, give no suggestion.
    if (below.size() == 1) return below.front();
    return below.empty() && anywhere.size() == 1 ? anywhere.front() : std::string();
}

// Whether the key is a row of the table or lies on the way to one.
bool isTableKeyOrSection(const std::string& key) {
    const std::vector<std::string> wanted = components(key);
    for (const Row& row : ConfigKeyTable::rows()) {
        const std::vector<std::string>& pattern = row.components;
        // A key no longer than a pattern and matching it component by component, "*" matching
        // anything, is the row itself or a section on its way.
        if (pattern.size() < wanted.size()) continue;
        bool fits = true;
        for (size_t i = 0; i < wanted.size() && fits; ++i) fits = pattern[i] == "*" || pattern[i] == wanted[i];
        if (fits) return true;
    }
    return false;
}

// The keys that "${...}" references of the values name.
void collectReferences(const DOMNode& node, std::set<std::string>& keys) {
    std::vector<const DOMNode*> pending{&node};
    while (!pending.empty()) {
        const DOMNode* current = pending.back();
        pending.pop_back();
        const std::string& value = current->getValue();
        // Every "${" with a "}" after it yields the text between them: for "${a.b}/x" that is
        // "a.b". An unclosed one ends the scan of this value.
        for (size_t start = value.find("${"); start != std::string::npos; start = value.find("${", start + 2)) {
            const size_t end = value.find('}', start);
            if (end == std::string::npos) break;
            keys.insert(value.substr(start + 2, end - start - 2));
        }
        // An explicit stack instead of recursion; the visiting order does not matter, as only the
        // set of keys is kept.
        for (const DOMNode* child = current->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
            pending.push_back(child);
        }
    }
}

// How far apart two names are: letters put in, left out, changed or swapped.
size_t editDistance(const std::string& a, const std::string& b) {
    // d[i][j] is the distance between the first i letters of a and the first j of b; the first row
    // and column count pure insertions or deletions.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two neighbouring letters swapped count as one edit: "prot" to "port" is 1, not 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The findings of one reader.
class Checker {
public:
    Checker(const ConfReader& reader, const ConfigCheck::JobDefinitionsText& jobs, bool lookAtFiles)
        : reader_(reader),
          jobs_(jobs),
          lookAtFiles_(lookAtFiles),
          file_(reader.getBuildReport().path),
          complete_(reader.getBuildReport().complete) {}

    std::vector<ConfigCheck::Finding> run() {
        std::vector<ConfigCheck::Finding> syntax;
        // Syntax issues carry their own line numbers from the reader's build report.
        for (const SyntaxIssue& issue : reader_.getBuildReport().issues) syntax.push_back({file_, issue.line, issue.text});
        // A file that could not be read leaves nothing, or an older tree, to check.
        if (!syntax.empty() && syntax.front().line == 0) return syntax;
        // After a syntax error the entries may stand elsewhere than meant:
        // what is missing or unknown then follows from it, and is not told.
        structureKnown_ = complete_ && syntax.empty();
        // Parsed before the walk: keys that the jobs read with getconf count as known there.
        parseJobDefinitions();
        // Gathered before the walk as well, since a key named by a "${...}" reference counts as
        // known.
        if (const std::shared_ptr<const DOMNode> root = reader_.getTree()) collectReferences(*root, referenced_);
        walk();
        // After walk, so that entries the walk already reported are skipped through flagged_.
        applyRules();
        // checkPorts and checkJobs consult flagged_ too, so they follow applyRules.
        checkPorts();
        checkJobs();
        // Stable, so findings on the same line keep the order in which the steps produced them.
        std::stable_sort(findings_.begin(), findings_.end(),
                         [](const ConfigCheck::Finding& a, const ConfigCheck::Finding& b) { return a.line < b.line; });
        // Root causes first: the syntax, then each entry in file order, then
        // what is missing as a whole.
        std::vector<ConfigCheck::Finding> all = syntax;
        for (const ConfigCheck::Finding& finding : findings_) {
            if (finding.line > 0) all.push_back(finding);
        }
        for (const ConfigCheck::Finding& finding : findings_) {
            if (finding.line == 0) all.push_back(finding);
        }
        // Last, so the job-definitions file's findings follow everything of the configuration
        // file; it uses the definition names applyRule collected.
        checkJobDefinitions(all);
        return all;
    }

private:
    void add(const std::string& key, const std::string& text) {
        // add asks the reader for the key's line, while addAt takes the line of a node in hand, as
        // for a second entry under a key already seen.
        findings_.push_back({file_, reader_.getLine(key), key + ": " + text});
        flagged_.insert(key);
    }

    void addAt(int32_t line, const std::string& key, const std::string& text) {
        findings_.push_back({file_, line, key + ": " + text});
        flagged_.insert(key);
    }

    // A key of the table, one that is named elsewhere, or a section on the way to either.
    bool isKnown(const std::string& key) const {
        // A key is known when the table has it, or when a reference or a job names it or something
        // below it.
        return isTableKeyOrSection(key) || isNamedOrAbove(referenced_, key) || isNamedOrAbove(readByJobs_, key);
    }

    static bool isNamedOrAbove(const std::set<std::string>& named, const std::string& key) {
        // lower_bound finds the first name not sorting before key; it counts when it equals key or
        // starts with key and a dot.
        const auto at = named.lower_bound(key);
        return at != named.end() && (*at == key || startsWith(*at, key + "."));
    }

    std::string unknownText(const std::string& key, const DOMNode& node) const {
        // A node without a type is a section, one with a type an entry holding a value.
        const std::string what = node.getType().empty() ? "unknown section" : "unknown key";
        std::vector<std::string> parent = components(key);
        // The parent is the key without its last component, the place where a close name is looked
        // for.
        parent.pop_back();
        // A close name in the same section is tried first, then a key of the same name in another
        // section.
        const std::string near = ConfigCheck::closestName(node.getName(), knownNamesBelow(parent));
        if (near.empty()) {
            // Keys only: a section's name says too little of where it belongs.
            const std::string elsewhere = node.getType().empty() ? std::string() : keyElsewhere(node.getName(), parent);
            if (!elsewhere.empty()) return what + "; did you mean " + quoted(elsewhere) + "?";
            return what + ", which the server does not read";
        }
        std::string suggestion;
        // For an entry "Ulmaro.directoris" with "directories" known below "Ulmaro", this gives
        // "did you mean "Ulmaro.directories"?".
        for (const std::string& part : parent) suggestion += part + ".";
        return what + "; did you mean " + quoted(suggestion + near) + "?";
    }

    // Every entry in file order: known, given once, of a known type with a
    // value its type can hold.
    void walk() {
        const std::shared_ptr<const DOMNode> root = reader_.getTree();
        if (!root) return;
        struct Pending {
            const DOMNode* node;
            std::string key;
            // Known by its place: below an open section.
            bool free;
        };
        std::vector<Pending> pending;
        for (const DOMNode* child = root->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
            // Top-level entries start as not free: only passing an open row makes what lies below
            // it free.
            pending.push_back({child, child->getName(), false});
        }
        std::map<std::string, int32_t> seen;
        // In file order, without recursion: the tree may be deep.
        std::reverse(pending.begin(), pending.end());
        while (!pending.empty()) {
            const Pending current = pending.back();
            pending.pop_back();
            const DOMNode& node = *current.node;
            // A false inspect skips the whole subtree, so a misnamed, repeated or unknown section
            // does not report each of its children.
            if (!inspect(node, current.key, current.free, seen)) continue;
            // Freedom is inherited: once an open row is passed, every entry below it counts as
            // known.
            const bool free = current.free || isOpen(current.key);
            std::vector<Pending> children;
            for (const DOMNode* child = node.getFirstChild(); child != nullptr; child = child->getNextSibling()) {
                children.push_back({child, current.key + "." + child->getName(), free});
            }
            // Children are pushed in reverse so the first child is popped next, keeping file
            // order.
            pending.insert(pending.end(), children.rbegin(), children.rend());
        }
    }

    static bool isOpen(const std::string& key) {
        const Row* row = ConfigKeyTable::find(key);
        // A key without a row is never open.
        return row != nullptr && row->open;
    }

    // One entry; false when what lies below it is not to be looked at.
    bool inspect(const DOMNode& node, const std::string& key, bool free, std::map<std::string, int32_t>& seen) {
        if (node.getName().find('.') != std::string::npos) {
            addAt(node.getLine(), key, "the name holds \".\", so no key reaches this entry");
            return false;
        }
        // seen is keyed by the full key, so the same name in different sections is no repeat; it
        // keeps the first line for the message.
        const auto [first, inserted] = seen.emplace(key, node.getLine());
        if (!inserted) {
            // Only the first entry of a name is ever read.
            addAt(node.getLine(), key,
                  "given twice: only the first, in line " + std::to_string(first->second) + ", is read");
            return false;
        }
        // Unknown keys are told only when the structure is sure and no open section covers them.
        if (structureKnown_ && !free && !isKnown(key)) {
            add(key, unknownText(key, node));
            return false;
        }
        checkEntry(node, key);
        return true;
    }

    void checkEntry(const DOMNode& node, const std::string& key) {
        const std::string& type = node.getType();
        // Sections carry no value to check.
        if (type.empty()) return;
        if (!isKnownType(type)) {
            add(key, "the type (" + type + ") is unknown; the types are " + kTypeList);
            return;
        }
        std::string value;
        // Read strictly (acceptUntyped false): the entry has a type here, so the typed getters
        // apply.
        const int32_t code = typedValue(reader_, key, type, false, value);
        if (code != ConfReader::CONF_OK) {
            add(key, codeText(code, type, value));
            return;
        }
        // A key of the table is held to its row's rule instead (applyRules).
        const Row* row = ConfigKeyTable::find(key);
        // Only a value row that accepts this type is left to applyRules; a group row, or a type
        // the row does not allow, still gets the type's general rule here.
        if (row != nullptr && !row->isGroup() && row->allowsType(type)) return;
        const std::string problem = typeRule(type, value);
        if (!problem.empty()) add(key, problem);
    }

    void applyRules() {
        for (const Row& row : ConfigKeyTable::rows()) {
            // Group rows stand for sections, not values, and have no rule to apply.
            if (row.isGroup()) continue;
            for (const std::string& key : expand(reader_, row.key)) applyRule(row, key);
        }
    }

    void applyRule(const Row& row, const std::string& key) {
        // An entry the walk already reported gets no second finding.
        if (flagged_.count(key) != 0) return;
        // A more particular row decides ("Ulmaro.directories.conf" before "Ulmaro.directories.*").
        if (ConfigKeyTable::find(key) != &row) return;
        // After a syntax error an entry a pattern takes in may be one a block
        // never closed swallowed: its findings would follow from that error.
        if (!structureKnown_ && row.key.find('*') != std::string::npos) return;
        const std::shared_ptr<const DOMNode> node = reader_.findEntry(key);
        if (!node) {
            // Missing keys are told only with a sure structure: after a syntax error the entry may
            // stand under another section.
            if (row.required && structureKnown_) {
                findings_.push_back({file_, 0, key + ": missing; the server needs it (" + row.type + ")"});
            }
            return;
        }
        const std::string& type = node->getType();
        // A row marked untyped takes a plain value; every other row needs the type written.
        if (type.empty() && !row.untyped) {
            add(key, "has no type, so the server cannot read it: write it as (" + row.firstType() + ")");
            return;
        }
        if (!type.empty() && !row.allowsType(type)) {
            add(key, "is written as (" + type + "); the server reads it as (" + row.type + ")");
            return;
        }
        // An untyped entry is read as the row's first type, the same one the message above asks to
        // write.
        const std::string readAs = type.empty() ? row.firstType() : type;
        std::string value;
        const int32_t code = typedValue(reader_, key, readAs, row.untyped, value);
        if (code != ConfReader::CONF_OK) {
            add(key, codeText(code, readAs, value));
            return;
        }
        std::string problem = ruleProblem(row, readAs, value);
        // Directories are probed on disk only when lookAtFiles is set, and only once the value
        // passes its rule.
        if (problem.empty() && lookAtFiles_ && readAs == "DirName") problem = directoryProblem(value);
        // JobDef values that pass are kept with their key for checkJobDefinitions.
        if (problem.empty() && readAs == "JobDef") jobDefinitionsNamed_.emplace_back(key, value);
        if (!problem.empty()) add(key, problem);
    }

    // The jobs the scheduler would leave out at its start: without an
    // operation, or repeating more often than once a minute (a missing
    // period is 0). Read as the scheduler reads them.
    void checkJobs() {
        std::vector<std::string> names;
        reader_.getSubObjects(ConfigKeys::kJobs, names);
        for (const std::string& name : names) {
            const std::string job = ConfigKeys::jobs(name);
            const std::string periodKey = ConfigKeys::jobsPeriod(name);
            // A job with a finding of its own already fails the check.
            const auto below = flagged_.lower_bound(job);
            // flagged_ is sorted, so the first entry not before job is the job itself or something
            // below it, if either was flagged.
            if (below != flagged_.end() && (*below == job || startsWith(*below, job + "."))) continue;
            // Only whether an operation entry exists is asked here.
            if (!reader_.findEntry(ConfigKeys::jobsOperation(name))) {
                add(job, "has no \"operation\", so the server leaves the job out");
                continue;
            }
            bool repetitive = true;
            // A missing or unreadable repetitive flag counts as true, so such a job is held to the
            // period rule.
            if (reader_.getBool(ConfigKeys::jobsRepetitive(name), repetitive, true) != ConfReader::CONF_OK) repetitive = true;
            if (!repetitive) continue;
            TimeSpanFields fields;
            // A period that is missing or does not read as a duration gets the same finding.
            if (reader_.getTimeSpan(periodKey, fields, true) != ConfReader::CONF_OK) {
                add(job, "a job that repeats needs a \"period\" of a minute or more (such as PT1H); without one "
                         "the server leaves the job out");
                continue;
            }
            // Example: PT1H is 3600 seconds and passes; PT30S is 30, under
            // kShortestJobPeriodSeconds, and is reported at the period's key.
            if (TimeSpan(fields).getSeconds() >= kShortestJobPeriodSeconds) continue;
            std::string value;
            // The written text is fetched only to quote it in the message.
            reader_.getValue(periodKey, "TimeSpan", value, true);
            add(periodKey, quoted(trimCopy(value)) + " is under a minute: a job that repeats runs at most once a "
                           "minute, so the server leaves the job out");
        }
    }

    // A server needs a port to serve, and its TLS port a certificate and
    // key, which the server's own start reads as well.
    void checkPorts() {
        // Skipped after a syntax error, or when the TLS port already has a finding of its own.
        if (!structureKnown_ || flagged_.count(ConfigKeys::kProtocolNetworkTlsPort) != 0) return;
        uint16_t tlsPort = 0;
        // tlsPort starts at 0, which means no TLS port.
        reader_.getNetworkPort(ConfigKeys::kProtocolNetworkTlsPort, tlsPort);
        std::string plain;
        // The plain port is compared as trimmed text, so only a literal "0" counts as switched
        // off, and only when no TLS port is set either.
        if (reader_.getValue(ConfigKeys::kProtocolNetworkServerPort, "NetworkPort", plain) == ConfReader::CONF_OK &&
            trimCopy(plain) == "0" && tlsPort == 0 && flagged_.count(ConfigKeys::kProtocolNetworkServerPort) == 0) {
            add(ConfigKeys::kProtocolNetworkServerPort,
                "\"0\" leaves the server no port: without a plain port it needs " +
                    quoted(ConfigKeys::kProtocolNetworkTlsPort));
        }
        if (tlsPort == 0) return;
        // Presence is enough here; whether the files work is asked below.
        if (!reader_.findEntry(ConfigKeys::kProtocolNetworkTlsCertificate) ||
            !reader_.findEntry(ConfigKeys::kProtocolNetworkTlsKey)) {
            add(ConfigKeys::kProtocolNetworkTlsPort, "needs " + quoted(ConfigKeys::kProtocolNetworkTlsCertificate) +
                                                         " and " + quoted(ConfigKeys::kProtocolNetworkTlsKey));
            return;
        }
        Platform::TlsSettings settings;
        std::string error;
        // With files looked at, readListener reads the settings for the port and
        // TlsContext::create loads them; a failed creation is reported at the certificate key.
        if (lookAtFiles_ && TlsSettingsReader::readListener(reader_, tlsPort, settings, error) &&
            !Platform::TlsContext::create(settings, error)) {
            add(ConfigKeys::kProtocolNetworkTlsCertificate, "cannot be used: " + error);
        }
    }

    void parseJobDefinitions() {
        // Nothing is parsed when the file could not be read; checkJobDefinitions reports that
        // instead.
        if (!jobs_.read) return;
        // A parser without a logger unit; its issues come back in the result.
        JobDefinitionParser parser{SmartPointer<LoggerUnit>()};
        jobResult_ = parser.parse(jobs_.text, jobs_.path);
        // What a definition reads with "getconf" is known wherever it lies.
        for (const CronJob& definition : jobResult_.definitions) {
            for (const JobOperation& operation : definition.getOperations()) {
                const std::vector<std::string>& arguments = operation.getArguments();
                // Only getconf operations with exactly two arguments, the second starting with
                // 'q', add a key: the text after that first letter.
                if (operation.getCode() == JobOperation::GETCONF && arguments.size() == 2 && !arguments[1].empty() &&
                    arguments[1][0] == 'q') {
                    readByJobs_.insert(arguments[1].substr(1));
                }
            }
        }
    }

    // The job-definitions file that "jobs" names, and the definitions the jobs name.
    void checkJobDefinitions(std::vector<ConfigCheck::Finding>& all) {
        // Skipped when the jobs entry itself has a finding or names no file.
        if (flagged_.count(ConfigKeys::kJobs) != 0 || jobs_.path.empty()) return;
        if (!jobs_.read) {
            all.push_back({jobs_.path, 0, jobs_.failure});
            return;
        }
        for (const SyntaxIssue& issue : jobResult_.issues) all.push_back({jobs_.path, issue.line, issue.text});
        for (const auto& [key, name] : jobDefinitionsNamed_) {
            // Named apart: clang 14 lets no lambda capture a structured binding.
            const std::string& wanted = name;
            const bool defined =
                std::any_of(jobResult_.definitions.begin(), jobResult_.definitions.end(),
                            [&](const CronJob& definition) { return definition.getName() == wanted; });
            // A JobDef value with no definition of that name in the parsed file is reported at the
            // entry's line.
            if (!defined) {
                all.push_back({file_, reader_.getLine(key), key + ": no job definition " + quoted(name) + " in " + jobs_.path});
            }
        }
    }

    // Held by reference: the reader and the jobs text must outlive the Checker.
    const ConfReader& reader_;
    const ConfigCheck::JobDefinitionsText& jobs_;
    const bool lookAtFiles_;
    const std::string file_;
    const bool complete_;
    // Set in run; false until then, and false after a syntax error or an incomplete build.
    bool structureKnown_ = false;
    std::vector<ConfigCheck::Finding> findings_;
    // Keys that already have a finding; later steps skip them so that one cause is told once.
    std::set<std::string> flagged_;
    // Keys named by "${...}" references, which count as known.
    std::set<std::string> referenced_;
    // Keys that job definitions read with getconf.
    std::set<std::string> readByJobs_;
    JobDefinitionParser::Result jobResult_;
    // (key, value) of each JobDef entry that passed its rule.
    std::vector<std::pair<std::string, std::string>> jobDefinitionsNamed_;
};

}  // namespace

std::string ConfigCheck::Finding::toString() const {
    // A line of 0 means the finding belongs to no line, such as a missing key: "FILE: text"
    // instead of "FILE:12: text".
    return line > 0 ? file + ":" + std::to_string(line) + ": " + text : file + ": " + text;
}

const char* ConfigCheck::noConfigurationDirectory() {
    return "No configuration directory: set UlmaroConfDir, or run the program of a tree (bin/ beside Configuration/).";
}

std::string ConfigCheck::serverConfPath() {
    // Normalised and stripped of trailing separators, so exactly one "/" joins the directory to
    // the file name.
    std::string directory = SystemInfo::getConfigurationDir();
    FileUtils::normalisePath(directory);
    FileUtils::stripTrailingSeparators(directory);
    return directory + "/server.conf";
}

// The hints are separate from check's findings: check does not call this, and a period that draws
// a hint is still valid.
std::vector<ConfigCheck::Finding> ConfigCheck::hints(const ConfReader& reader) {
    std::vector<Finding> hints;
    std::vector<std::string> names;
    reader.getSubObjects(ConfigKeys::kJobs, names);
    const std::string file = reader.getBuildReport().path;
    for (const std::string& name : names) {
        const std::string key = ConfigKeys::jobsPeriod(name);
        std::string value;
        if (reader.getValue(key, "TimeSpan", value, true) != ConfReader::CONF_OK) continue;
        value = trimCopy(value);
        // An M before any T or H: elsewhere that would be months.
        const size_t m = value.find('M');
        // Example: "P1M" has M at 1 and no T or H, so it gets the hint; "PT1M" has T before M and
        // "P1H30M" has H before M, so neither does. A value with ignored text is left to the
        // duration rule of check.
        if (m == std::string::npos || value.find_first_of("TH") < m || !TimeSpan::ignoredText(value).empty()) continue;
        hints.push_back({file, reader.getLine(key),
                         key + ": " + quoted(value) + " counts minutes, never months (\"P1M\" is one minute; "
                                                      "write PT1M or P1M for minutes, P30D for 30 days)"});
    }
    return hints;
}

ConfigCheck::JobDefinitionsText ConfigCheck::readJobDefinitions(const ConfReader& reader) {
    JobDefinitionsText jobs;
    std::string path;
    // Without a readable jobs entry the result has an empty path, which checkJobDefinitions takes
    // as nothing to check.
    if (reader.getFileName(ConfigKeys::kJobs, path) != ConfReader::CONF_OK) return jobs;
    jobs.path = path;
    // Each exception kind is caught so that the check reports the file instead of failing; only a
    // FileException supplies a specific reason.
    try {
        JobDefinitionLoader::readContent(path, jobs.text);
        jobs.read = true;
    } catch (const FileException& e) {
        jobs.failure = "cannot be read: " + e.reasonFor(path);
    } catch (const Exception&) {
        jobs.failure = "cannot be read";
    } catch (const std::exception&) {
        jobs.failure = "cannot be read";
    }
    // Text read before a failure is dropped, so nothing half-read is parsed.
    if (!jobs.read) jobs.text.clear();
    return jobs;
}

std::vector<ConfigCheck::Finding> ConfigCheck::check(const ConfReader& reader, const JobDefinitionsText& jobs,
                                                     bool lookAtFiles) {
    return Checker(reader, jobs, lookAtFiles).run();
}

std::vector<ConfigCheck::Finding> ConfigCheck::check(const ConfReader& reader, bool lookAtFiles) {
    // Reads the job-definitions file that the configuration itself names before checking.
    return check(reader, readJobDefinitions(reader), lookAtFiles);
}

std::string ConfigCheck::text(const std::vector<Finding>& findings) {
    std::string out;
    for (const Finding& finding : findings) out += finding.toString() + "\n";
    return out;
}

std::string ConfigCheck::closestName(const std::string& name, const std::vector<std::string>& candidates) {
    const std::string lower = toLowerCopy(name);
    // Two letters off for a long name, one for a short one.
    const size_t allowed = name.size() >= 6 ? 2 : 1;
    std::string best;
    // Starts one past the allowance, so a candidate must come within it to become best.
    size_t bestDistance = allowed + 1;
    bool tie = false;
    for (const std::string& candidate : candidates) {
        // An exact match is skipped, but one differing only in letter case has distance 0 and is
        // suggested: "Port" for "port".
        if (candidate == name) continue;
        const size_t distance = editDistance(lower, toLowerCopy(candidate));
        if (distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
            tie = false;
        } else if (distance == bestDistance) {
            tie = true;
        }
    }
    // Example: "protocl" (7 letters, allowance 2) against "protocol" is 1 away and is returned,
    // unless another candidate is also 1 away.
    return tie || bestDistance > allowed ? std::string() : best;
}

}  // namespace Ulmaro
