#include "server/ConfigCheck.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>

#include "common/AddressBlocks.h"
#include "common/DOMNode.h"
#include "common/FileException.h"
#include "common/FileOps.h"
#include "common/FileUtils.h"
#include "common/SmartPointer.h"
#include "common/StringUtils.h"
#include "common/SystemInfo.h"
#include "cron/JobDefinitionLoader.h"
#include "cron/JobDefinitionParser.h"
#include "logger/ConfReader.h"
#include "logger/LogCommons.h"
#include "logger/LoggerCentre.h"
#include "network/NetworkSettings.h"
#include "server/MetricsEndpoint.h"
#include "server/SafePath.h"

namespace Ulmaro {

namespace {

// The rules of the key table below: why a value cannot be used; empty when it can.
using ValueRule = std::string (*)(const std::string& value);
std::string portNumber(const std::string& value);
std::string wholeNumber(const std::string& value);
std::string notNegative(const std::string& value);
std::string atLeastOne(const std::string& value);
std::string durabilityMode(const std::string& value);
std::string debugLevel(const std::string& value);
std::string severityName(const std::string& value);
std::string compression(const std::string& value);
std::string rotationScheme(const std::string& value);
// "ADDRESS:PORT" with an IPv4 address, or "".
std::string listenAddress(const std::string& value);
// One IPv4 address, or "".
std::string ipv4Address(const std::string& value);
// A comma-separated list of IPv4 addresses and blocks, or "".
std::string addressBlocks(const std::string& value);

// A key the server reads gets one row in keyRules(): its type, whether it is
// required and, when its type allows more than the server can use, a rule
// for the value.
struct KeyRule {
    // Dotted; a "*" component stands for every entry of that level.
    const char* key;
    // The type the server reads the key as.
    const char* type;
    bool required;
    // May be null.
    ValueRule rule;
    // An entry without a type that holds a value counts (the cron's job keys).
    bool acceptUntyped;
};

const std::vector<KeyRule>& keyRules();

// Every type a getter of the program asks for.
const char* const kTypes[] = {"String",   "Bool",        "Integer",  "Real",   "DirName",
                              "FileName", "NetworkPort", "TimeSpan", "JobDef", "Function"};

const char* const kTypeList = "String, Bool, Integer, Real, DirName, FileName, NetworkPort, TimeSpan, JobDef or Function";

bool isKnownType(const std::string& type) {
    return std::any_of(std::begin(kTypes), std::end(kTypes), [&](const char* known) { return type == known; });
}

// Whether the type is one of the "|"-separated types of a rule.
bool typeAllowed(const std::string& allowed, const std::string& type) {
    std::string rest = allowed;
    while (!rest.empty()) {
        if (splitFirst(rest, '|') == type) return true;
    }
    return false;
}

std::string firstType(const std::string& allowed) {
    std::string rest = allowed;
    return splitFirst(rest, '|');
}

// What a look-up's result code says about the value.
std::string codeReason(int32_t code, const std::string& type) {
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
    const bool read = code == ConfReader::CONF_NOT_BOOL || code == ConfReader::CONF_BAD_FORMAT;
    return (read ? quoted(value) + " " : std::string()) + codeReason(code, type);
}

// The value as the server's getters take it for the type.
int32_t typedValue(const ConfReader& reader, const std::string& key, const std::string& type, bool acceptUntyped,
                   std::string& value) {
    if (type == "Bool") {
        bool flag = false;
        const int32_t code = reader.getBool(key, flag, acceptUntyped);
        if (code == ConfReader::CONF_NOT_BOOL) reader.getValue(key, type, value, acceptUntyped);
        if (code == ConfReader::CONF_OK) value = flag ? "true" : "false";
        return code;
    }
    if (type == "TimeSpan") {
        TimeSpanFields fields;
        const int32_t code = reader.getTimeSpan(key, fields, acceptUntyped);
        if (code == ConfReader::CONF_OK || code == ConfReader::CONF_BAD_FORMAT) {
            reader.getValue(key, type, value, acceptUntyped);
        }
        return code;
    }
    if (type == "FileName") return reader.getFileName(key, value);
    return reader.getValue(key, type, value, acceptUntyped);
}

bool parsesAsReal(const std::string& value) {
    if (value.empty()) return false;
    char* end = nullptr;
    errno = 0;
    std::strtod(value.c_str(), &end);
    return errno == 0 && end != nullptr && *end == '\0';
}

// The value rule every entry of a type obeys, whatever its key.
std::string typeRule(const std::string& type, const std::string& value) {
    if (type == "Integer") return wholeNumber(value);
    if (type == "NetworkPort") return portNumber(value);
    if (type == "Real" && !parsesAsReal(value)) return quoted(value) + " is not a number";
    return "";
}

bool isDecimal(const std::string& text, size_t from) {
    return text.size() > from && std::all_of(text.begin() + static_cast<ptrdiff_t>(from), text.end(),
                                             [](char c) { return c >= '0' && c <= '9'; });
}

// A whole number within 32 bits; false otherwise.
bool readWhole(const std::string& value, int64_t& number) {
    const size_t digits = (!value.empty() && (value[0] == '-' || value[0] == '+')) ? 1 : 0;
    if (!isDecimal(value, digits) || value.size() - digits > 10) return false;
    number = std::strtoll(value.c_str(), nullptr, 10);
    return number >= INT32_MIN && number <= INT32_MAX;
}

std::string rangeRule(const std::string& value, int64_t lowest, int64_t highest, const std::string& what) {
    int64_t number = 0;
    if (!readWhole(value, number)) return quoted(value) + " is not a whole number";
    if (number < lowest || number > highest) return quoted(value) + " is out of range: " + what;
    return "";
}

// The server reads these texts trimmed.
std::string trimCopy(const std::string& value) {
    std::string text = value;
    trim(text);
    return text;
}

std::string nonEmpty(const std::string& value) { return value.empty() ? "names no directory" : ""; }

// Where a directory that start-up makes cannot come to be.
std::string directoryProblem(const std::string& value) {
    std::string path = value;
    FileUtils::stripTrailingSeparators(path);
    if (path.empty()) return "";
    if (FileOps::exists(path)) return SafePath::isDirectory(path) ? "" : quoted(path) + " is a file, not a directory";
    for (std::string parent = FileUtils::getParentDirectory(path); !parent.empty();) {
        FileUtils::stripTrailingSeparators(parent);
        if (parent.empty()) break;
        if (FileOps::exists(parent)) {
            return SafePath::isDirectory(parent) ? "" : quoted(path) + " cannot be made: " + quoted(parent) + " is a file";
        }
        const std::string next = FileUtils::getParentDirectory(parent);
        if (next == parent || next == parent + "/") break;
        parent = next;
    }
    return "";
}

// The keys a rule's pattern stands for in this configuration.
std::vector<std::string> expand(const ConfReader& reader, const std::string& pattern) {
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

// The findings of one reader.
class Checker {
public:
    Checker(const ConfReader& reader, bool lookAtFiles)
        : reader_(reader),
          lookAtFiles_(lookAtFiles),
          file_(reader.getBuildReport().path),
          complete_(reader.getBuildReport().complete) {}

    std::vector<ConfigCheck::Finding> run() {
        for (const SyntaxIssue& issue : reader_.getBuildReport().issues) {
            findings_.push_back({file_, issue.line, issue.text});
        }
        // A file that could not be read leaves nothing, or an older tree, to check.
        if (!findings_.empty() && findings_.front().line == 0) return findings_;
        walk();
        applyRules();
        std::stable_sort(findings_.begin(), findings_.end(),
                         [](const ConfigCheck::Finding& a, const ConfigCheck::Finding& b) { return a.line < b.line; });
        checkJobDefinitions();
        return findings_;
    }

private:
    void add(const std::string& key, const std::string& text) {
        findings_.push_back({file_, reader_.getLine(key), key + ": " + text});
        flagged_.insert(key);
    }

    // Every entry with a type: a type the program knows, a value its type can hold.
    void walk() {
        const std::shared_ptr<const DOMNode> root = reader_.getTree();
        if (!root) return;
        std::vector<std::pair<const DOMNode*, std::string>> pending;
        for (const DOMNode* child = root->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
            pending.emplace_back(child, child->getName());
        }
        std::set<std::string> seen;
        // In file order, without recursion: the tree may be deep.
        std::reverse(pending.begin(), pending.end());
        while (!pending.empty()) {
            const auto [node, key] = pending.back();
            pending.pop_back();
            std::vector<std::pair<const DOMNode*, std::string>> children;
            for (const DOMNode* child = node->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
                children.emplace_back(child, key + "." + child->getName());
            }
            pending.insert(pending.end(), children.rbegin(), children.rend());
            // Only the first entry of a name is ever read.
            if (node->getName().find('.') != std::string::npos || !seen.insert(key).second) continue;
            checkEntry(*node, key);
        }
    }

    void checkEntry(const DOMNode& node, const std::string& key) {
        const std::string& type = node.getType();
        if (type.empty()) return;
        if (!isKnownType(type)) {
            add(key, "the type (" + type + ") is unknown; the types are " + kTypeList);
            return;
        }
        std::string value;
        const int32_t code = typedValue(reader_, key, type, false, value);
        if (code != ConfReader::CONF_OK) {
            add(key, codeText(code, type, value));
            return;
        }
        const std::string problem = typeRule(type, value);
        if (!problem.empty()) add(key, problem);
    }

    void applyRules() {
        for (const KeyRule& rule : keyRules()) {
            for (const std::string& key : expand(reader_, rule.key)) applyRule(rule, key);
        }
    }

    void applyRule(const KeyRule& rule, const std::string& key) {
        if (flagged_.count(key) != 0) return;
        const std::shared_ptr<const DOMNode> node = reader_.findEntry(key);
        if (!node) {
            // After a syntax error the rest of the file was not read: nothing is known to be missing.
            if (rule.required && complete_) findings_.push_back({file_, 0, key + ": missing; the server needs it (" + rule.type + ")"});
            return;
        }
        const std::string& type = node->getType();
        if (type.empty() && !rule.acceptUntyped) {
            add(key, std::string("has no type, so the server cannot read it: write it as (") + firstType(rule.type) + ")");
            return;
        }
        if (!type.empty() && !typeAllowed(rule.type, type)) {
            add(key, "is written as (" + type + "); the server reads it as (" + rule.type + ")");
            return;
        }
        const std::string readAs = type.empty() ? firstType(rule.type) : type;
        std::string value;
        const int32_t code = typedValue(reader_, key, readAs, rule.acceptUntyped, value);
        if (code != ConfReader::CONF_OK) {
            add(key, codeText(code, readAs, value));
            return;
        }
        std::string problem = rule.rule != nullptr ? rule.rule(value) : typeRule(readAs, value);
        if (problem.empty() && lookAtFiles_ && readAs == "DirName") problem = directoryProblem(value);
        if (problem.empty() && readAs == "JobDef") jobDefinitionsNamed_.emplace_back(key, value);
        if (!problem.empty()) add(key, problem);
    }

    // The job-definitions file that "jobs" names, and the definitions the jobs name.
    void checkJobDefinitions() {
        std::string path;
        if (flagged_.count("jobs") != 0 || reader_.getFileName("jobs", path) != ConfReader::CONF_OK) return;
        std::string text;
        try {
            JobDefinitionLoader::readContent(path, text);
        } catch (const FileException& e) {
            findings_.push_back({path, 0, "cannot be read: " + e.reasonFor(path)});
            return;
        } catch (...) {
            findings_.push_back({path, 0, "cannot be read"});
            return;
        }
        JobDefinitionParser parser{SmartPointer<LoggerUnit>()};
        const JobDefinitionParser::Result result = parser.parse(text, path);
        for (const SyntaxIssue& issue : result.issues) findings_.push_back({path, issue.line, issue.text});
        for (const auto& [key, name] : jobDefinitionsNamed_) {
            // Named apart: clang 14 lets no lambda capture a structured binding.
            const std::string& wanted = name;
            const bool defined = std::any_of(result.definitions.begin(), result.definitions.end(),
                                             [&](const CronJob& definition) { return definition.getName() == wanted; });
            if (!defined) {
                findings_.push_back({file_, reader_.getLine(key), key + ": no job definition " + quoted(name) + " in " + path});
            }
        }
    }

    const ConfReader& reader_;
    const bool lookAtFiles_;
    const std::string file_;
    const bool complete_;
    std::vector<ConfigCheck::Finding> findings_;
    std::set<std::string> flagged_;
    std::vector<std::pair<std::string, std::string>> jobDefinitionsNamed_;
};

}  // namespace

std::string ConfigCheck::Finding::toString() const {
    return line > 0 ? file + ":" + std::to_string(line) + ": " + text : file + ": " + text;
}

namespace {

const std::vector<KeyRule>& keyRules() {
    static const std::vector<KeyRule> rules = {
        {"protocol.network.server-port", "NetworkPort", true, &portNumber, false},
        {"protocol.network.server-name", "String", false, nullptr, false},
        {"protocol.network.max-string-length", "Integer", false, &atLeastOne, false},
        {"protocol.network.connection.idle-timeout", "Integer", false, &notNegative, false},
        {"protocol.network.max-connections", "Integer", false, &atLeastOne, false},
        {"protocol.network.connection.max-retries", "Integer", false, &atLeastOne, false},
        {"protocol.network.connection.disable-status-check", "Bool", false, nullptr, false},
        {"protocol.network.listen-address", "String", false, &ipv4Address, false},
        {"protocol.network.upstream-port", "NetworkPort", false, &portNumber, false},
        {"protocol.network.allow", "String", false, &addressBlocks, false},
        {"protocol.network.control-allow", "String", false, &addressBlocks, false},
        {"protocol.save_incoming", "Bool", false, nullptr, false},
        {"protocol.incoming.tag-in-name", "Bool", false, nullptr, false},
        {"protocol.durability", "String", false, &durabilityMode, false},
        {"protocol.min-free-space", "Integer", false, &notNegative, false},
        {"protocol.crontab.show-inactive", "Bool", false, nullptr, false},
        {"protocol.crontab.show-removed", "Bool", false, nullptr, false},
        {"Ulmaro.compression", "String", false, &compression, false},
        {"Ulmaro.clientinfo.max-record-size", "Integer", false, &atLeastOne, false},
        {"Ulmaro.clientinfo.max-clients", "Integer", false, &atLeastOne, false},
        {"Ulmaro.clientinfo.expire-days", "Integer", false, &notNegative, false},
        {"Ulmaro.directories.conf", "DirName", true, &nonEmpty, false},
        {"Ulmaro.directories.incoming", "DirName", true, &nonEmpty, false},
        {"Ulmaro.directories.*", "DirName", false, &nonEmpty, false},
        {"log.time", "String", false, nullptr, false},
        {"log.transfers", "Bool", false, nullptr, false},
        {"log.global.severity", "String", false, &severityName, false},
        {"log.global.debug-level", "Integer", false, &debugLevel, false},
        {"log.channels.*.severity", "String", false, &severityName, false},
        {"log.channels.*.debug-level", "Integer", false, &debugLevel, false},
        {"log.channels.*.target", "String", false, nullptr, false},
        {"log.channels.*.buffer-size", "Integer", false, &notNegative, false},
        {"log.rotation.scheme", "String", false, &rotationScheme, false},
        {"log.rotation.time", "TimeSpan", false, nullptr, false},
        {"log.rotation.size", "Integer", false, &notNegative, false},
        {"metrics.listen", "String", false, &listenAddress, false},
        {"jobs", "FileName", false, nullptr, false},
        {"jobs.*.operation", "JobDef|Function", false, nullptr, true},
        {"jobs.*.description", "String", false, nullptr, true},
        {"jobs.*.period", "TimeSpan", false, nullptr, true},
        {"jobs.*.offset", "TimeSpan", false, nullptr, true},
        {"jobs.*.spread", "TimeSpan", false, nullptr, true},
        {"jobs.*.retry-delay", "TimeSpan", false, nullptr, true},
        {"jobs.*.timeout", "TimeSpan", false, nullptr, true},
        {"jobs.*.max-retry", "Integer", false, &notNegative, true},
        {"jobs.*.max-concurrent", "Integer", false, &notNegative, true},
        {"jobs.*.repetitive", "Bool", false, nullptr, true},
        {"jobs.*.die-with-parent", "Bool", false, nullptr, true},
        {"jobs.*.jump-start", "Bool", false, nullptr, true},
        {"jobs.*.active", "Bool", false, nullptr, true},
    };
    return rules;
}

}  // namespace

std::string ConfigCheck::serverConfPath() {
    std::string directory = SystemInfo::getConfigurationDir();
    FileUtils::normalisePath(directory);
    FileUtils::stripTrailingSeparators(directory);
    return directory + "/server.conf";
}

std::vector<ConfigCheck::Finding> ConfigCheck::checkFile(const std::string& path, bool lookAtFiles) {
    // A reader of its own that logs nowhere: the findings say it all.
    ConfReader reader{SmartPointer<LoggerCentre>()};
    reader.buildTree(path);
    return check(reader, lookAtFiles);
}

std::vector<ConfigCheck::Finding> ConfigCheck::check(const ConfReader& reader, bool lookAtFiles) {
    return Checker(reader, lookAtFiles).run();
}

std::string ConfigCheck::text(const std::vector<Finding>& findings) {
    std::string out;
    for (const Finding& finding : findings) out += finding.toString() + "\n";
    return out;
}

namespace {

std::string portNumber(const std::string& value) {
    uint16_t port = 0;
    return NetworkSettings::parsePort(value, port) ? "" : quoted(value) + " is no port: a port is a number from 1 to 65535";
}

std::string wholeNumber(const std::string& value) {
    int64_t number = 0;
    return readWhole(value, number) ? "" : quoted(value) + " is not a whole number";
}

std::string notNegative(const std::string& value) {
    return rangeRule(value, 0, INT32_MAX, "it must not be negative");
}

std::string durabilityMode(const std::string& value) {
    const std::string mode = toLowerCopy(trimCopy(value));
    return mode == "file" || mode == "batch" ? "" : quoted(value) + " is no durability: \"file\" or \"batch\"";
}

std::string atLeastOne(const std::string& value) {
    return rangeRule(value, 1, INT32_MAX, "it must be at least 1");
}

std::string debugLevel(const std::string& value) { return rangeRule(value, 0, 5, "debug levels are 0 to 5"); }

std::string severityName(const std::string& value) {
    if (LogCommons::parseLevel(trimCopy(value)) != LogCommons::SEVERITY_ILLEGAL) return "";
    return quoted(value) + " is no severity: NOTICE, WARNING, ERROR, CRITICAL, FATAL or NONE";
}

std::string compression(const std::string& value) {
    std::string rest = trimCopy(value);
    while (!rest.empty()) {
        const std::string word = trimCopy(splitFirst(rest, ','));
        if (word != "global=gzip" && word != "temp=gzip" && word != "global=none" && word != "temp=none") {
            return quoted(value) + " is no compression setting: \"global=gzip\", \"temp=gzip\" or \"\"";
        }
    }
    return "";
}

std::string listenAddress(const std::string& value) {
    uint32_t address = 0;
    uint16_t port = 0;
    std::string reason;
    if (value.empty() || MetricsEndpoint::parseListen(value, address, port, reason)) return "";
    return reason + ": write ADDRESS:PORT with an IPv4 address, or \"\" for none";
}

std::string ipv4Address(const std::string& value) {
    const std::string text = trimCopy(value);
    uint32_t address = 0;
    if (text.empty() || AddressBlocks::parseAddress(text, address)) return "";
    return quoted(text) + " is not an IPv4 address (four numbers of 0 to 255), nor \"\" for every address";
}

std::string addressBlocks(const std::string& value) {
    AddressBlocks blocks;
    std::string reason;
    if (AddressBlocks::parse(value, blocks, reason)) return "";
    return reason + "; write IPv4 addresses and blocks such as 10.0.0.0/8, separated by commas, or \"\" for every address";
}

std::string rotationScheme(const std::string& value) {
    std::string rest = toLowerCopy(trimCopy(value));
    while (!rest.empty()) {
        const std::string word = splitFirst(rest, ',');
        if (word != "none" && word != "init" && word != "time" && word != "size") {
            return quoted(value) + " is no rotation scheme: words none, init, time, size joined by \",\" without blanks";
        }
    }
    return "";
}

}  // namespace

}  // namespace Ulmaro
