/*
 * Reads the key table, a text of one row per line with five fields split at "|": key, type,
 * default, checks and meaning. parse turns each line into a Row: readRow splits and trims the
 * fields, and readCheck reads each check word into a flag or the row's one value rule. builtIn
 * parses the built-in text once, on first use, and keeps its rows and first fault; rows, fault,
 * find and scdoc all read that copy. find matches a dotted key against the rows component by
 * component, and scdoc renders the rows as the manual's key reference.
 */
#include "server/ConfigKeyTable.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "common/StringUtils.h"

namespace Ulmaro {

namespace {

// The type names a row may list; any other name fails the row.
const char* const kKnownTypes[] = {"String",   "Bool",        "Integer",  "Real",   "DirName",
                                   "FileName", "NetworkPort", "TimeSpan", "JobDef", "Function"};

struct NamedRule {
    const char* word;
    ConfigKeyTable::Rule rule;
};

// Check words that set a rule without a value. min:, range: and oneof: carry their values after
// the colon.
const NamedRule kNamedRules[] = {
    {"port", ConfigKeyTable::Rule::Port},
    {"port-or-off", ConfigKeyTable::Rule::PortOrOff},
    {"size", ConfigKeyTable::Rule::Size},
    {"dir", ConfigKeyTable::Rule::Dir},
    {"durability", ConfigKeyTable::Rule::Durability},
    {"severity", ConfigKeyTable::Rule::Severity},
    {"compression", ConfigKeyTable::Rule::Compression},
    {"rotation", ConfigKeyTable::Rule::Rotation},
    {"listen", ConfigKeyTable::Rule::Listen},
    {"ipv4", ConfigKeyTable::Rule::Ipv4},
    {"addresses", ConfigKeyTable::Rule::Addresses},
    {"log-target", ConfigKeyTable::Rule::LogTarget},
    {"pages", ConfigKeyTable::Rule::Pages},
};

// Decimal text that strtoll reads to its end. "12" gives 12, while "12x", "" and a number beyond
// int64_t give false.
bool readNumber(const std::string& text, int64_t& number) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    number = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && end != nullptr && *end == '\0';
}

// One word of the CHECKS field into the row; false when it is none.
bool readCheck(const std::string& word, ConfigKeyTable::Row& row) {
    // A flag word sets its flag and returns true through the assignment, so repeating a flag is
    // accepted.
    if (word == "required") return row.required = true;
    if (word == "untyped") return row.untyped = true;
    if (word == "open") return row.open = true;
    if (word == "secret") return row.secret = true;
    // One rule a row.
    if (row.rule != ConfigKeyTable::Rule::None) return false;
    for (const NamedRule& named : kNamedRules) {
        if (word == named.word) {
            row.rule = named.rule;
            return true;
        }
    }
    if (startsWith(word, "min:")) {
        row.rule = ConfigKeyTable::Rule::Min;
        // Min has no upper bound of its own: high is INT32_MAX, so "min:5" allows 5 to INT32_MAX.
        row.high = INT32_MAX;
        return readNumber(word.substr(4), row.low);
    }
    if (startsWith(word, "range:")) {
        const std::string bounds = word.substr(6);
        const size_t dots = bounds.find("..");
        row.rule = ConfigKeyTable::Rule::Range;
        // Both bounds must read and be in order. "range:1..10" allows 1 to 10, while "range:10..1"
        // or "range:5" fails.
        return dots != std::string::npos && readNumber(bounds.substr(0, dots), row.low) &&
               readNumber(bounds.substr(dots + 2), row.high) && row.low <= row.high;
    }
    if (startsWith(word, "oneof:")) {
        row.rule = ConfigKeyTable::Rule::OneOf;
        // Choices are stored lower-case, so a value can be compared with them in any letter case.
        split(toLowerCopy(word.substr(6)), ',', row.choices, kNoSplitLimit, true);
        return !row.choices.empty();
    }
    return false;
}

bool readRow(const std::string& line, ConfigKeyTable::Row& row, std::string& why) {
    std::vector<std::string> fields;
    // Every field counts, an empty last one too.
    for (size_t start = 0;;) {
        const size_t bar = line.find('|', start);
        fields.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    // "A|B" in the type field is one more "|".
    if (fields.size() == 6) {
        // The type field and the field after it are joined back: "k|A|B|-|c|m" becomes k, "A|B",
        // -, c and m.
        fields[1] += "|" + fields[2];
        fields.erase(fields.begin() + 2);
    }
    if (fields.size() != 5) {
        why = "a row has five fields separated by \"|\", this one " + std::to_string(fields.size());
        return false;
    }
    row.key = trimCopy(fields[0]);
    // find compares these components; a "*" component stays "*".
    split(row.key, '.', row.components);
    const std::string type = trimCopy(fields[1]);
    const std::string defaultText = trimCopy(fields[2]);
    row.meaning = trimCopy(fields[4]);
    if (row.key.empty() || row.key.find_first_of(" \t") != std::string::npos) {
        why = "the key " + quoted(row.key) + " is empty or holds a blank";
        return false;
    }
    // A type of "-" leaves type empty, which makes the row a group.
    if (type != "-") {
        std::string rest = type;
        while (!rest.empty()) {
            const std::string one = trimCopy(splitFirst(rest, '|'));
            // Each alternative must be a known type. The type is rebuilt from the trimmed parts,
            // so " A | B " is stored as "A|B".
            if (std::none_of(std::begin(kKnownTypes), std::end(kKnownTypes), [&](const char* t) { return one == t; })) {
                why = "the type " + quoted(one) + " is none the server reads";
                return false;
            }
            row.type += (row.type.empty() ? "" : "|") + one;
        }
    }
    row.defaultText = defaultText == "-" ? std::string() : defaultText;
    std::vector<std::string> words;
    // Check words are split at spaces; each must be known, and at most one may be a rule.
    split(fields[3], ' ', words, kNoSplitLimit, true);
    for (const std::string& word : words) {
        if (!readCheck(trimCopy(word), row)) {
            why = "the check " + quoted(word) + " is unknown, or a second rule";
            return false;
        }
    }
    // Checked last, so a row with several faults reports the earlier one.
    if (row.meaning.empty()) {
        why = "the meaning is missing";
        return false;
    }
    return true;
}

// Counts the "*" components of a key; find prefers the row with fewer.
int32_t wildcards(const std::string& pattern) {
    return static_cast<int32_t>(std::count(pattern.begin(), pattern.end(), '*'));
}

// A text for scdoc: its formatting characters taken literally.
std::string scdocText(const std::string& text) {
    std::string out;
    for (char c : text) {
        // A backslash goes before each \, * and _, so "max_size" prints as "max\_size".
        if (c == '\\' || c == '*' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

struct Table {
    std::vector<ConfigKeyTable::Row> rows;
    std::string fault;
};

const Table& builtIn() {
    // A function-local static, so the table is parsed once, on first use, even when several
    // threads ask at the same time.
    static const Table table = [] {
        Table read;
        // A failed parse leaves a fault in any case. The rows keep what came before the bad line.
        if (!ConfigKeyTable::parse(ConfigKeyTable::builtInText(), read.rows, read.fault) && read.fault.empty()) {
            read.fault = "unreadable";
        }
        return read;
    }();
    return table;
}

}  // namespace

std::string ConfigKeyTable::Row::firstType() const {
    // The text up to the first "|": "Integer|String" gives "Integer", and a group gives an empty
    // text.
    std::string rest = type;
    return splitFirst(rest, '|');
}

bool ConfigKeyTable::Row::allowsType(const std::string& wanted) const {
    std::string rest = type;
    while (!rest.empty()) {
        // Whole alternatives are compared, so "Int" does not match "Integer".
        if (splitFirst(rest, '|') == wanted) return true;
    }
    return false;
}

bool ConfigKeyTable::parse(const std::string& text, std::vector<Row>& rows, std::string& error) {
    std::string rest = text;
    // number counts every line, blank and comment lines too, so a fault names the line as it
    // stands in the text.
    for (int32_t number = 1; !rest.empty(); ++number) {
        const std::string line = trimCopy(splitFirst(rest, '\n'));
        // Lines are trimmed first. Blank lines and lines starting with "#" are skipped.
        if (line.empty() || line[0] == '#') continue;
        Row row;
        std::string why;
        if (!readRow(line, row, why)) {
            error = "line " + std::to_string(number) + ": " + why;
            return false;
        }
        rows.push_back(std::move(row));
    }
    return true;
}

const std::vector<ConfigKeyTable::Row>& ConfigKeyTable::rows() { return builtIn().rows; }

const std::string& ConfigKeyTable::fault() { return builtIn().fault; }

const ConfigKeyTable::Row* ConfigKeyTable::find(const std::string& key) {
    std::vector<std::string> wanted;
    split(key, '.', wanted);
    const Row* best = nullptr;
    for (const Row& row : rows()) {
        // std::equal over two full ranges needs equal lengths, so "a.*" matches "a.b" but not "a"
        // or "a.b.c".
        if (!std::equal(row.components.begin(), row.components.end(), wanted.begin(), wanted.end(),
                        [](const std::string& pattern, const std::string& name) { return pattern == "*" || pattern == name; })) {
            continue;
        }
        // The fewest wildcards wins. At equal counts the earlier row stays, so the table's order
        // breaks ties.
        if (best == nullptr || wildcards(row.key) < wildcards(best->key)) best = &row;
    }
    return best;
}

std::string ConfigKeyTable::scdoc() {
    std::string out;
    for (const Row& row : rows()) {
        // The key in bold; a "*" is any name there, an underlined NAME (scdoc
        // nests no formatting, so the bold stops around it).
        std::string shown;
        std::string bold;
        // A trace: "jobs.*.period" gives bold "jobs.", then "*jobs.*_NAME_", then "*.period*",
        // which makes *jobs.*_NAME_*.period*.
        std::string rest = row.key;
        while (!rest.empty()) {
            const std::string component = splitFirst(rest, '.');
            if (component == "*") {
                if (!bold.empty()) shown += "*" + bold + "*";
                shown += "_NAME_";
                bold.clear();
            } else {
                bold += scdocText(component);
            }
            if (!rest.empty()) bold += ".";
        }
        if (!bold.empty()) shown += "*" + bold + "*";
        std::string about;
        // A group shows "section" only, with no type or default.
        if (row.isGroup()) {
            about = "section";
        } else {
            std::string type = row.type;
            replaceAll(type, "|", " or ");
            about = scdocText(type);
            // A required row shows "required" and never its default.
            if (row.required) {
                about += ", required";
            } else if (!row.defaultText.empty()) {
                about += ", default " + scdocText(row.defaultText);
            }
        }
        // The key and its kind, then the meaning on a tab-indented line, then an empty line.
        out += shown + " (" + about + ")\n\t" + scdocText(row.meaning) + "\n\n";
    }
    return out;
}

}  // namespace Ulmaro
