#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/DateTime.h"
#include "common/FilePlain.h"
#include "common/Monopoly.h"
#include "common/TimeSpan.h"
#include "logger/LoggerAgent.h"

namespace Ulmaro {

// Appends lines to a log file, each with "\r\n" in one write, and rotates the
// file (renames it with its start time and a counter, then starts a new one
// under the same name) when a configured condition holds. The file opens with
// the first line and stays open. Writes are serialised within the process by
// the agent's own lock and with other processes by a system-wide lock named
// after the file name (not the directory), tried 50 times 40 ms apart; a line
// whose lock stays busy is still appended (appends do not tear), only the
// rotation check is skipped. A file that another process rotated away is
// reopened under its name before the next line.
//
// Rotation settings are process-wide; the start of the current file and the
// rotation counter are kept in the resources "coreLogOpened" and
// "coreLogCounter", shared by every file agent.
class LoggerAgentFile : public LoggerAgent {
public:
    // Bits of the rotation scheme.
    static constexpr int32_t ROTATE_INIT = 1;
    static constexpr int32_t ROTATE_TIME = 2;
    static constexpr int32_t ROTATE_SIZE = 4;

    static constexpr int32_t STATE_IDLE = 0;
    static constexpr int32_t STATE_CHECKING = 1;
    static constexpr int32_t STATE_ROTATING = 2;
    static constexpr int32_t STATE_HEADER = 3;

    // An agent without a file: it writes nothing until it has a target.
    LoggerAgentFile();
    // Closes the file with the reason "Quitting Logger Agent".
    ~LoggerAgentFile() override;

    // True when the agent now writes to that path. A move from an open file
    // closes it with a note and starts the new one with a note.
    bool setTarget(const std::string& path);
    // "file:///" followed by the current path.
    std::string getTarget() const override;
    bool write(const std::string& line) override;
    // The text and "\r\n"; true when they were written. noWait marks the
    // agent's own notes; writes never wait for a rotation in progress, the
    // agent's lock orders them after it.
    bool writeLine(const std::string& text, bool noWait);
    // Writes the closing note with the reason and closes the file.
    void close(const std::string& reason);

    // Process-wide settings of every file agent.
    static void setRotationScheme(int32_t bits);
    static void addRotationScheme(int32_t bits);
    static int32_t getRotationScheme();
    static void setRotationTime(const TimeSpan& period);
    // In MiB, taken as unsigned; unchecked.
    static void setRotationSize(int32_t megabytes);

    // For tests: the state word and the instant of the next time rotation.
    int32_t getState() const { return state_; }
    DateTime getNextRotation() const { return nextRotation_; }

private:
    class SystemHold;

    bool isOpen() const { return file_ && !file_->isClosed(); }
    bool writeIdle(const std::string& text);
    // Opens the file, and when withHeader writes the header; sets the
    // rotation base from the file's recorded start.
    void openFile(bool withHeader);
    void appendLine(const std::string& text);
    void noteSettings();
    void computeNextRotation();
    void checkRotation();
    void rotate();
    // The rotated name with the first free counter from the resource on.
    std::string rotatedName(int32_t& counter);
    std::string currentPath() const;

    std::unique_ptr<FilePlain> file_;
    std::string path_;
    mutable std::mutex pathGuard_;
    // Recursive: the agent's own notes, written while it is held, take it again.
    Monopoly processLock_;
    std::unique_ptr<Monopoly> systemLock_;
    DateTime opened_{0};
    DateTime nextRotation_{0};
    int32_t state_ = STATE_IDLE;
    float sizeFactor_ = 1.0f;
    int32_t rotationBase_ = 0;
    // The settings this agent last computed its next rotation for.
    int32_t rememberedPeriod_ = 0;
    int32_t rememberedLimit_ = 0;
};

}  // namespace Ulmaro
