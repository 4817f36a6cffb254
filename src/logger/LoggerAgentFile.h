#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>

#include "common/DateTime.h"
#include "common/FilePlain.h"
#include "common/Monopoly.h"
#include "common/TimeSpan.h"
#include "logger/LoggerAgent.h"
#include "platform/Mutex.h"

namespace Ulmaro {

// Appends lines to a log file and rotates the file (renames it with its
// start time and a counter, then starts a new one under the same name) when
// a configured condition holds. The file opens with the first line and stays
// open for appending; a line and its end go out in one write, which the
// system appends whole, so lines of other threads and processes never land
// inside one. At most once a second (by the monotonic clock) a write looks
// whether the file was moved or removed by someone else (it is then opened
// again under its name) and whether a rotation is due, judging the size by
// the file's size at its opening plus the bytes this agent wrote since (the
// file's own size is read to confirm a rotation that looks due). Only a rotation
// takes the system-wide lock named after the file name (not the directory),
// tried 50 times 40 ms apart; while it stays busy the rotation waits for a
// later look.
//
// Lines take the layout of the process-wide format (LogLine); the agent's own
// notes (file opened, closed, rotated) are the classic lines in the classic
// format and one line each in the others.
//
// The rotation settings are the process's LogSettings (which says why they
// are process-wide); the start of the current file and the rotation counter
// are kept in the resources "coreLogOpened" and "coreLogCounter", shared by
// every file agent. Also process-wide, as the files are: which files had
// their start-up rotation, and the list of live agents that reopenAll
// reaches (a signal to the process moves the files of all of them). May be
// used from any thread.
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

    // Milliseconds between two looks at the file and the rotation conditions.
    static constexpr int64_t kLookIntervalMs = 1000;

    // An agent without a file: it writes nothing until it has a target.
    LoggerAgentFile();
    // Closes the file with the reason "Quitting Logger Agent".
    ~LoggerAgentFile() override;
    LoggerAgentFile(const LoggerAgentFile&) = delete;
    LoggerAgentFile& operator=(const LoggerAgentFile&) = delete;

    // True when the agent now writes to that path. A move from an open file
    // closes it with a note and starts the new one with a note.
    bool setTarget(const std::string& path);
    // "file:///" followed by the current path.
    std::string getTarget() const override;
    bool write(const std::string& line) override;
    // In one write, each line with the format's line end.
    bool writeAll(const std::vector<std::string>& lines) override;
    // The text and the format's line end; true when they were written, or
    // handed to the thread writing now, which writes them with its next
    // write (lines that come while one is written go out in one write).
    // noWait marks the agent's own notes; writes never wait for a rotation in
    // progress, the agent's lock orders them after it.
    bool writeLine(const std::string& text, bool noWait);
    // Writes the closing note with the reason and closes the file.
    void close(const std::string& reason);
    // Closes an open file and opens it again under its name, with the notes
    // of both: after the file was moved away (log rotation by another tool).
    void reopen();
    // reopen of every file agent of the process (SIGUSR1).
    static void reopenAll();

    // The rotation settings of every file agent (LogSettings).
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
    // Whole lines, their ends included, written or handed on as writeLine's.
    bool writeEnded(const std::string& lines);
    // A whole line, its end included.
    bool put(const std::string& line);
    // One of the agent's own notes: the classic text in the classic format,
    // otherwise the plain text as a line of the format.
    void writeNote(const std::string& classic, const std::string& plain);
    // The same where the plain text is the classic one without its line ends.
    void writeNote(const std::string& classic);
    bool writeIdle(const std::string& line);
    // Opens the file, and when withHeader writes the header; sets the
    // rotation base from the file's recorded start.
    void openFile(bool withHeader);
    void appendLine(const std::string& line);
    // The look of once a second: moved away, then the rotation conditions.
    void lookAtFile();
    // Rotates when a condition holds, under the system-wide lock.
    void rotateIfDue();
    // Reopens the file when another process moved it away; true when it did.
    bool followMovedFile();
    void noteSettings();
    void computeNextRotation();
    // The reasons of the rotation conditions that hold, each with a leading
    // blank and joined by " AND"; empty when none holds.
    std::string rotationReasons() const;
    void checkRotation();
    void rotate();
    // The rotated name with the first free counter from the resource on.
    std::string rotatedName(int32_t& counter);
    std::string currentPath() const;
    bool isInitPending() const;
    void clearInitPending();

    // The lines handed to the thread writing now (at most kMostQueuedBytes:
    // more wait until it took them), and that thread (0: none).
    static constexpr size_t kMostQueuedBytes = 64 * 1024;
    Platform::Mutex queueGuard_;
    std::condition_variable_any drained_;
    std::string queued_ GUARDED_BY(queueGuard_);
    uint32_t writer_ GUARDED_BY(queueGuard_) = 0;

    std::unique_ptr<FilePlain> file_;
    // Written with both processLock_ and pathGuard_ held; the agent reads it
    // under processLock_, other threads under pathGuard_ (currentPath). The
    // analysis cannot express "either", so it is not declared GUARDED_BY.
    std::string path_;
    mutable Platform::Mutex pathGuard_;
    // Recursive: the agent's own notes, written while it is held, take it
    // again. Guards every member below but the state.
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
    // When the next write looks at the file (monotonic milliseconds).
    int64_t nextLook_ = 0;
    // The file's size at the opening (or when a rotation was last weighed)
    // and the bytes written since.
    uint64_t knownSize_ = 0;
    // This agent's path is known to have no init rotation pending.
    bool initCleared_ = false;
};

}  // namespace Ulmaro
