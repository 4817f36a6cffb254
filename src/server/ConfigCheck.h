#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Ulmaro {

class ConfReader;

// Checks a configuration as the server will use it, without starting
// anything: the syntax of server.conf (also what the reader's lenient rules
// let pass), the type names and values of every typed entry, the keys of the
// table below (type, whether required, what the value must be), and the
// job-definitions file that "jobs" names. Every finding names its file and
// line. Stateless; safe from any thread.
//
// A new key the server reads gets one row in keyRules(): its type, whether it
// is required and, when its type allows more than the server can use, a rule
// for the value.
class ConfigCheck {
public:
    ConfigCheck() = delete;

    // One thing wrong, and where.
    struct Finding {
        std::string file;
        // 0: the file as a whole.
        int32_t line = 0;
        std::string text;

        // "file:line: text", or "file: text" without a line.
        std::string toString() const;
        bool operator==(const Finding&) const = default;
    };

    // Why a value cannot be used; empty when it can.
    using ValueRule = std::string (*)(const std::string& value);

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

    static const std::vector<KeyRule>& keyRules();

    // server.conf in the configuration directory of the system facts.
    static std::string serverConfPath();

    // Reads the file into a reader of its own and checks it (lookAtFiles as below).
    static std::vector<Finding> checkFile(const std::string& path, bool lookAtFiles = true);
    // Checks what the reader's last build read. With lookAtFiles a
    // configured directory that is a file, or lies below one, is a finding
    // too; the start-up leaves that to the directories it makes.
    static std::vector<Finding> check(const ConfReader& reader, bool lookAtFiles);

    // The findings as lines of text, each ended by a line feed.
    static std::string text(const std::vector<Finding>& findings);

    // Value rules of the table, for rows added elsewhere.
    static std::string portNumber(const std::string& value);
    static std::string wholeNumber(const std::string& value);
    static std::string notNegative(const std::string& value);
    static std::string atLeastOne(const std::string& value);
    static std::string durabilityMode(const std::string& value);
    static std::string debugLevel(const std::string& value);
    static std::string severityName(const std::string& value);
    static std::string compression(const std::string& value);
    static std::string rotationScheme(const std::string& value);
    // "ADDRESS:PORT" with an IPv4 address, or "".
    static std::string listenAddress(const std::string& value);
    // One IPv4 address, or "".
    static std::string ipv4Address(const std::string& value);
    // A comma-separated list of IPv4 addresses and blocks, or "".
    static std::string addressBlocks(const std::string& value);
};

}  // namespace Ulmaro
