#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Ulmaro {

class ConfReader;

// Checks a configuration as the server will use it, without starting
// anything: the syntax of server.conf (also what the reader's lenient rules
// let pass), the type names and values of every typed entry, the keys of the
// key table (ConfigKeyTable: type, whether required, what the value must
// be), keys it does not know and keys given twice, and the job-definitions
// file that "jobs" names. Every finding names its file and line; a root
// cause comes before what follows from it. Stateless; safe from any thread.
//
// Which entries are known: those of the key table and the sections above
// them; every entry below a job (its settings, which a job definition may
// read with "getconf"); every entry that a "${...}" reference names; every
// key that a "getconf" of the job definitions names as a text.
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

    // The job-definitions file that "jobs" names, read once.
    struct JobDefinitionsText {
        // Empty when "jobs" names no usable file.
        std::string path;
        bool read = false;
        std::string text;
        // Why it could not be read.
        std::string failure;
    };

    // server.conf in the configuration directory of the system facts.
    static std::string serverConfPath();
    // What to do when the system facts name no configuration directory: the
    // check and a start say the same.
    static const char* noConfigurationDirectory();

    // Reads the job-definitions file that the reader's "jobs" names.
    static JobDefinitionsText readJobDefinitions(const ConfReader& reader);
    // Checks what the reader's last build read, with the job definitions
    // given. With lookAtFiles a configured directory that is a file, or lies
    // below one, is a finding too; the start-up leaves that to the
    // directories it makes.
    static std::vector<Finding> check(const ConfReader& reader, const JobDefinitionsText& jobs, bool lookAtFiles);
    // The same, reading the job definitions first.
    static std::vector<Finding> check(const ConfReader& reader, bool lookAtFiles);

    // What a reader may have meant otherwise, though the server reads it
    // well: a job period whose minutes might be taken for months. Not errors.
    static std::vector<Finding> hints(const ConfReader& reader);

    // The findings as lines of text, each ended by a line feed.
    static std::string text(const std::vector<Finding>& findings);

    // The one known name among the candidates that lies close to the name
    // (a letter or two off, or another letter case); empty when none or
    // more than one does.
    static std::string closestName(const std::string& name, const std::vector<std::string>& candidates);
};

}  // namespace Ulmaro
