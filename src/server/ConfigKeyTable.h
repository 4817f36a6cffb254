#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Ulmaro {

// The keys of server.conf: the table of src/server/ConfigKeyTable.txt, built
// into the program. The configuration check reads each key's type and rule
// from it, and "ulmaro_server --config-keys" prints it in scdoc for the key
// reference of ulmaro-server.conf(5). Immutable once read; safe from any thread.
class ConfigKeyTable {
public:
    ConfigKeyTable() = delete;

    // What a value must be, beyond its type.
    enum class Rule {
        None,
        Port,         // 1 to 65535
        PortOrOff,    // 1 to 65535, or 0 for none
        Size,         // a byte count of 64 bits, K, M or G after the number
        Min,          // a whole number of 32 bits, at least low
        Range,        // a whole number from low to high
        OneOf,        // one of choices, in any letter case, trimmed
        Dir,          // a directory name that is not empty
        Durability,   // "file" or "batch"
        Severity,     // a severity name
        Compression,  // "global=gzip", "temp=gzip" and their "none"
        Rotation,     // the words of a rotation scheme
        Listen,       // "ADDRESS:PORT" or ""
        Ipv4,         // one IPv4 address or ""
        Addresses,    // a list of IPv4 addresses and blocks, or ""
        LogTarget,    // "system:" or "file:///NAME", a file that can be written
        Pages,        // names of the metrics address's pages, or ""
    };

    struct Row {
        // Dotted; a "*" component stands for any one name.
        std::string key;
        // The key split at its dots, once: look-ups compare these.
        std::vector<std::string> components;
        // "A|B" for either; empty for a group, which holds entries only.
        std::string type;
        // What a missing key means, for the manual; empty for none.
        std::string defaultText;
        bool required = false;
        // An entry written without a type counts as of the row's type.
        bool untyped = false;
        // Every entry below one of this key is known.
        bool open = false;
        // Its value is never shown.
        bool secret = false;
        Rule rule = Rule::None;
        int64_t low = 0;
        int64_t high = 0;
        std::vector<std::string> choices;
        std::string meaning;

        bool isGroup() const { return type.empty(); }
        // The first of the types, as an entry without one is read.
        std::string firstType() const;
        bool allowsType(const std::string& type) const;
    };

    // The rows of the built-in table, in its order.
    static const std::vector<Row>& rows();
    // Empty when the built-in table read cleanly, else its first fault.
    static const std::string& fault();
    // The table file as the program was built with it.
    static const char* builtInText();

    // Reads a table; false and "line N: why" at the first row that cannot
    // be read (the rows before it are kept).
    static bool parse(const std::string& text, std::vector<Row>& rows, std::string& error);

    // The row of the key, whose components are all equal or "*": an exact row
    // before one with "*"; null when none.
    static const Row* find(const std::string& key);

    // The key reference in scdoc: for each row in order a paragraph of the
    // key in bold with its type and default (or "required"), then its
    // meaning indented; sections say "section". "*" shows as an underlined
    // NAME. Each paragraph ends with an empty line.
    static std::string scdoc();
};

}  // namespace Ulmaro
