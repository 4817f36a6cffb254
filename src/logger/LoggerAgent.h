#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Ulmaro {

// Writes finished log lines to one destination. Agents throw nothing: every
// failure is a false result.
class LoggerAgent {
public:
    static constexpr int32_t KIND_FILE = 0;
    static constexpr int32_t KIND_FILE_THREAD = 1;
    static constexpr int32_t KIND_EVENT = 2;

    // The targets of the kinds: a file agent's is the scheme and its path.
    static constexpr char kFileScheme[] = "file:///";
    static constexpr char kSystemTarget[] = "system:";

    LoggerAgent(int32_t eventForm, int32_t kind) : eventForm_(eventForm), kind_(kind) {}
    virtual ~LoggerAgent() = default;
    LoggerAgent(const LoggerAgent&) = delete;
    LoggerAgent& operator=(const LoggerAgent&) = delete;

    virtual std::string getTarget() const = 0;
    virtual bool isUsable() const { return true; }
    // Writes one line (without its line end); true when it was written.
    virtual bool write(const std::string& line) = 0;
    // Writes lines in their order; true when all were written. An agent that
    // can puts them out in one go (a file in one write).
    virtual bool writeAll(const std::vector<std::string>& lines) {
        bool written = true;
        for (const std::string& line : lines) written = write(line) && written;
        return written;
    }

    // 1 when lines for this agent are formatted in the event form, 0 for the file form.
    int32_t getEventForm() const { return eventForm_; }
    int32_t getKind() const { return kind_; }

private:
    const int32_t eventForm_;
    const int32_t kind_;
};

}  // namespace Ulmaro
