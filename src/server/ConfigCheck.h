#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Ulmaro {

class ConfReader;

// Checks a configuration as the server will use it, without starting
// anything: the syntax of server.conf (also what the reader's lenient rules
// let pass), the type names and values of every typed entry, the keys the
// server reads (a table in the source: type, whether required, what the
// value must be), and the job-definitions file that "jobs" names. Every
// finding names its file and line. Stateless; safe from any thread.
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
};

}  // namespace Ulmaro
