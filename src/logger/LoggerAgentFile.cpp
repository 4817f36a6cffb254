#include "logger/LoggerAgentFile.h"

#include <cerrno>
#include <set>
#include <unordered_set>

#include "common/FileOps.h"
#include "common/FileUtils.h"
#include "common/LocalTimeZone.h"
#include "common/MonopolyHold.h"
#include "common/ProductVersion.h"
#include "common/Resources.h"
#include "common/Sleep.h"
#include "common/StringUtils.h"
#include "logger/LogLine.h"
#include "logger/LogSettings.h"
#include "platform/Clock.h"
#include "platform/ErrorText.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"
#include "platform/MutexLock.h"
#include "platform/StopShield.h"
#include "platform/ThreadId.h"

namespace Ulmaro {

namespace {

constexpr const char* kOpenedResource = "coreLogOpened";
constexpr const char* kCounterResource = "coreLogCounter";
constexpr uint16_t kLogAccess = FileBase::ACCESS_WRITE | FileBase::ACCESS_CREATE | FileBase::ACCESS_APPEND |
                                FileBase::ACCESS_UNSAFE | FileBase::ACCESS_NOLOCK;
constexpr int kLockAttempts = 50;
constexpr uint32_t kLockRetryMilliseconds = 40;
// Names tried after the counter's before a rotation gives up.
constexpr int32_t kRotatedNameAttempts = 1000;

LogSettings& settings() { return LogSettings::process(); }

Platform::Mutex counterGuard;  // guards counterText
std::string counterText GUARDED_BY(counterGuard) = "0";

// Paths whose init rotation is done or no longer due in this process.
Platform::Mutex initGuard;  // guards initDone
std::set<std::string> initDone GUARDED_BY(initGuard);

bool initPendingFor(const std::string& path) {
    Platform::MutexLock hold(initGuard);
    return initDone.count(path) == 0;
}

void clearInitPendingFor(const std::string& path) {
    Platform::MutexLock hold(initGuard);
    initDone.insert(path);
}

std::string localText(const DateTime& instant) { return instant.toLocalString(false, false); }

int64_t monotonicNow() { return Platform::currentClock().monotonicMilliseconds(); }

// Every live file agent, for reopenAll. Never destroyed: agents may outlive
// the statics of the process at its end.
struct LiveAgents {
    Platform::Mutex guard;  // guards agents
    std::unordered_set<LoggerAgentFile*> agents GUARDED_BY(guard);
};

LiveAgents& liveAgents() {
    static LiveAgents* const instance = new LiveAgents();
    return *instance;
}

// The line ends of a classic note: the plain text of the other formats.
std::string withoutLineEnds(const std::string& text) {
    const size_t first = text.find_first_not_of("\r\n");
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of("\r\n");
    return text.substr(first, last - first + 1);
}

}  // namespace

// The system-wide lock of the file name, tried 50 times 40 ms apart.
class LoggerAgentFile::SystemHold {
public:
    explicit SystemHold(Monopoly* lock) : lock_(lock) {
        if (lock_ == nullptr) return;
        for (int attempt = 1; attempt <= kLockAttempts; ++attempt) {
            if (lock_->enforce()) {
                held_ = true;
                return;
            }
            if (attempt < kLockAttempts) sleepMilliseconds(kLockRetryMilliseconds);
        }
    }
    ~SystemHold() {
        if (held_) lock_->relax();
    }
    SystemHold(const SystemHold&) = delete;
    SystemHold& operator=(const SystemHold&) = delete;
    bool isHeld() const { return held_; }

private:
    Monopoly* const lock_;
    bool held_ = false;
};

namespace {

// Sets the state word for a scope and puts the old one back however it ends.
class StateScope {
public:
    StateScope(int32_t& state, int32_t value) : state_(state), old_(state) { state_ = value; }
    ~StateScope() { state_ = old_; }
    StateScope(const StateScope&) = delete;
    StateScope& operator=(const StateScope&) = delete;

private:
    int32_t& state_;
    const int32_t old_;
};

}  // namespace

LoggerAgentFile::LoggerAgentFile() : LoggerAgent(0, KIND_FILE) {
    LiveAgents& live = liveAgents();
    Platform::MutexLock hold(live.guard);
    live.agents.insert(this);
}

LoggerAgentFile::~LoggerAgentFile() {
    try {
        {
            // From here on no reopenAll reaches this agent.
            LiveAgents& live = liveAgents();
            Platform::MutexLock hold(live.guard);
            live.agents.erase(this);
        }
        close("Quitting Logger Agent");
    } catch (...) {
        // A destructor has no one left to tell.
    }
}

void LoggerAgentFile::reopenAll() {
    LiveAgents& live = liveAgents();
    // Held throughout: an agent being destroyed waits here before it goes.
    Platform::MutexLock hold(live.guard);
    for (LoggerAgentFile* agent : live.agents) agent->reopen();
}

void LoggerAgentFile::setRotationScheme(int32_t bits) { settings().setRotationScheme(bits); }

void LoggerAgentFile::addRotationScheme(int32_t bits) { settings().addRotationScheme(bits); }

int32_t LoggerAgentFile::getRotationScheme() { return settings().rotationScheme(); }

void LoggerAgentFile::setRotationTime(const TimeSpan& period) {
    settings().setRotationPeriodSeconds(period.getSeconds());
}

void LoggerAgentFile::setRotationSize(int32_t megabytes) { settings().setRotationSizeMegabytes(megabytes); }

std::string LoggerAgentFile::currentPath() const {
    Platform::MutexLock hold(pathGuard_);
    return path_;
}

std::string LoggerAgentFile::getTarget() const { return kFileScheme + currentPath(); }

bool LoggerAgentFile::isInitPending() const { return !initCleared_ && initPendingFor(path_); }

void LoggerAgentFile::clearInitPending() {
    if (initCleared_) return;
    clearInitPendingFor(path_);
    initCleared_ = true;
}

bool LoggerAgentFile::setTarget(const std::string& path) {
    Platform::StopShield shield;
    try {
        MonopolyHold hold(processLock_);
        if (!hold.isHeld()) return false;
        std::string newPath = path;
        FileUtils::normalisePath(newPath);
        if (file_ && newPath == path_) return true;
        auto newFile = std::make_unique<FilePlain>(newPath);
        auto newLock = std::make_unique<Monopoly>(FileUtils::getFileName(newPath));
        std::string oldPath;
        if (isOpen()) {
            close("Log file moved to \"" + newPath + "\".");
            oldPath = path_;
        }
        file_ = std::move(newFile);
        systemLock_ = std::move(newLock);
        initCleared_ = false;
        {
            Platform::MutexLock guard(pathGuard_);
            path_ = newPath;
        }
        if (!oldPath.empty()) writeNote("Log continued from \"" + oldPath + "\".\r\n");
        return true;
    } catch (...) {
        return false;
    }
}

bool LoggerAgentFile::write(const std::string& line) { return writeLine(line, false); }

bool LoggerAgentFile::writeAll(const std::vector<std::string>& lines) {
    if (lines.empty()) return true;
    const std::string end = LogLine::current().lineEnd();
    std::string text;
    for (const std::string& line : lines) text.append(line).append(end);
    return writeEnded(text);
}

bool LoggerAgentFile::writeLine(const std::string& text, bool /*noWait*/) {
    return writeEnded(text + LogLine::current().lineEnd());
}

bool LoggerAgentFile::writeEnded(const std::string& line) {
    const uint32_t self = Platform::currentThreadId();
    {
        Platform::MutexLock hold(queueGuard_);
        // Logged by the writing thread itself: its lines keep their order.
        if (writer_ == self) {
            hold.unlock();
            return put(line);
        }
        // Another thread writes now: it takes the line with its next write,
        // together with the others that came meanwhile.
        drained_.wait(hold, [this]() REQUIRES(queueGuard_) {
            return writer_ == 0 || queued_.size() < kMostQueuedBytes;
        });
        if (writer_ != 0) {
            queued_ += line;
            return true;
        }
        writer_ = self;
    }
    const bool written = put(line);
    for (;;) {
        std::string lines;
        {
            Platform::MutexLock hold(queueGuard_);
            if (queued_.empty()) {
                writer_ = 0;
                break;
            }
            lines.swap(queued_);
        }
        drained_.notify_all();
        put(lines);
    }
    drained_.notify_all();
    return written;
}

void LoggerAgentFile::writeNote(const std::string& classic, const std::string& plain) {
    const LogLine layout = LogLine::current();
    put(layout.isClassic() ? classic + layout.lineEnd() : layout.note(plain) + layout.lineEnd());
}

void LoggerAgentFile::writeNote(const std::string& classic) { writeNote(classic, withoutLineEnds(classic)); }

bool LoggerAgentFile::put(const std::string& line) {
    // Lock retries are not a worker's waiting point: a stop request must not cut them short.
    Platform::StopShield shield;
    try {
        MonopolyHold hold(processLock_);
        if (!hold.isHeld() || !file_) return false;
        if (state_ != STATE_IDLE) {
            // A note of a rotation in progress: the locks are held already.
            if (!isOpen()) openFile(false);
            appendLine(line);
            return true;
        }
        return writeIdle(line);
    } catch (...) {
        // The line is lost; the next one tries again.
        return false;
    }
}

bool LoggerAgentFile::writeIdle(const std::string& line) {
    noteSettings();
    const int64_t now = monotonicNow();
    if (!isOpen()) {
        openFile(true);
        nextLook_ = now + kLookIntervalMs;
        // A file left from before this process is rotated away at once.
        if ((settings().rotationScheme() & ROTATE_INIT) != 0 && isInitPending()) rotateIfDue();
    } else if (now >= nextLook_) {
        nextLook_ = now + kLookIntervalMs;
        lookAtFile();
    }
    if (!isOpen()) openFile(false);
    appendLine(line);
    clearInitPending();
    return true;
}

void LoggerAgentFile::lookAtFile() {
    if (followMovedFile()) return;
    // The size is the one counted since the opening; the file's own is read
    // only once a rotation looks due.
    rotateIfDue();
}

bool LoggerAgentFile::followMovedFile() {
    if (file_->isStillAtPath()) return false;
    // Another process rotated or removed the file: go on under its name, as
    // after a rotation of our own.
    file_->close();
    openFile(false);
    return true;
}

void LoggerAgentFile::rotateIfDue() {
    if (rotationReasons().empty()) return;
    // Rotating needs the other processes kept out; while they hold the lock
    // a later look tries again.
    SystemHold systemHold(systemLock_.get());
    if (!systemHold.isHeld()) return;
    // Someone may have rotated it while we waited: the new file is checked
    // at the next look.
    if (followMovedFile()) return;
    knownSize_ = file_->getOpenSize();
    checkRotation();
}

void LoggerAgentFile::openFile(bool withHeader) {
    DateTime opened;
    const bool existed = FileOps::exists(path_);
    if (existed) {
        std::string recorded;
        if (getResource(kOpenedResource, recorded) == 0) {
            const DateTime start(recorded);
            // A text that is no date reads as 1970: keep now.
            if (start.getSeconds() > 0) opened = start;
        }
    } else {
        clearInitPending();
    }
    file_->open(kLogAccess);
    knownSize_ = file_->getOpenSize();
    if (withHeader) {
        const LogLine layout = LogLine::current();
        const DateTime now;
        const std::string name = FileUtils::getFileName(path_);
        if (layout.isClassic()) {
            std::string time = layout.time(now);
            if (!layout.isUtc()) time += " " + localTimeZoneRule().toString();
            appendLine("\r\nUlmaro VERSION(" + ProductVersion::text() + ") REVISION(" +
                       settings().revision() + ")\r\nOpened log file \"" +
                       name + "\". Time: " + time + "\r\n" + layout.lineEnd());
        } else {
            appendLine(layout.note("Opened log file \"" + name + "\" by Ulmaro " + ProductVersion::text() + ".") +
                       layout.lineEnd());
        }
    }
    if (!existed) setResource(kOpenedResource, opened.toUtcString(true));
    opened_ = opened;
    rotationBase_ = opened.getSeconds();
    computeNextRotation();
}

void LoggerAgentFile::appendLine(const std::string& line) {
    // One write per line: appends of other writers never land inside it.
    file_->write(line.data(), static_cast<int64_t>(line.size()));
    knownSize_ += line.size();
}

void LoggerAgentFile::close(const std::string& reason) {
    Platform::StopShield shield;
    MonopolyHold hold(processLock_);
    if (!hold.isHeld() || !isOpen()) return;
    try {
        const LogLine layout = LogLine::current();
        const std::string name = FileUtils::getFileName(path_);
        // Straight into the file: a note on the way out looks at nothing.
        appendLine(layout.isClassic() ? "\r\nClosing log file \"" + name + "\". Time: " + layout.time(DateTime()) +
                                            ". Reason: " + reason + ".\r\n" + layout.lineEnd()
                                      : layout.note("Closing log file \"" + name + "\": " + reason + ".") +
                                            layout.lineEnd());
    } catch (...) {
        // The file is closed all the same.
    }
    if (isOpen()) file_->close();
}

void LoggerAgentFile::reopen() {
    Platform::StopShield shield;
    try {
        MonopolyHold hold(processLock_);
        if (!hold.isHeld() || !isOpen() || state_ != STATE_IDLE) return;
        close("Reopening log file");
        openFile(true);
        nextLook_ = monotonicNow() + kLookIntervalMs;
    } catch (...) {
        // The next line tries to open it again.
    }
}

void LoggerAgentFile::noteSettings() {
    const int32_t period = settings().rotationPeriodSeconds();
    const int32_t limit = settings().rotationSizeMegabytes();
    if (period == rememberedPeriod_ && limit == rememberedLimit_) return;
    rememberedPeriod_ = period;
    rememberedLimit_ = limit;
    computeNextRotation();
}

void LoggerAgentFile::computeNextRotation() {
    const int32_t period = settings().rotationPeriodSeconds();
    if ((settings().rotationScheme() & ROTATE_TIME) == 0 || period <= 0) return;
    const TimeSpan span(period);
    const DateTime now;
    // The first period boundary after the period in which the file was
    // started that is not before now.
    DateTime next(rotationBase_);
    next += span;
    next.roundDown(span);
    if (now.getSeconds() - static_cast<int64_t>(next.getSeconds()) > period) {
        next = now;
        next.roundDown(span);
    }
    while (next < now) {
        const DateTime before = next;
        next += span;
        // Held at the last representable instant: no further boundary.
        if (next == before) break;
    }
    nextRotation_ = next;
}

std::string LoggerAgentFile::rotationReasons() const {
    if (!isOpen()) return std::string();
    const int32_t scheme = settings().rotationScheme();
    std::string reasons;
    const auto add = [&reasons](const std::string& reason) {
        if (!reasons.empty()) reasons += " AND";
        reasons += reason;
    };
    if ((scheme & ROTATE_INIT) != 0 && isInitPending()) add(" Init");
    const DateTime now;
    if ((scheme & ROTATE_TIME) != 0 && settings().rotationPeriodSeconds() > 0 && !(now < nextRotation_)) {
        add(" Time " + localText(nextRotation_) + " <= " + localText(now));
    }
    if ((scheme & ROTATE_SIZE) != 0) {
        const uint64_t megabytes = knownSize_ >> 20;
        const float limit = sizeFactor_ * static_cast<float>(static_cast<uint32_t>(settings().rotationSizeMegabytes()));
        if (static_cast<double>(megabytes) >= static_cast<double>(limit)) {
            add(" Size " + uint64ToString(megabytes) + " >= " + doubleToString(limit));
        }
    }
    return reasons;
}

void LoggerAgentFile::checkRotation() {
    StateScope checking(state_, STATE_CHECKING);
    const std::string reasons = rotationReasons();
    if (reasons.empty()) return;
    writeNote("\nRotate condition(s):" + reasons);
    rotate();
}

std::string LoggerAgentFile::rotatedName(int32_t& counter) {
    std::string text;
    {
        Platform::MutexLock hold(counterGuard);
        std::string stored;
        if (getResource(kCounterResource, stored) == 0) counterText = stored;
        text = counterText;
    }
    const std::string directory = FileUtils::getDirectory(path_);
    std::string base = FileUtils::getFileName(path_);
    // The extension of the file name only: a dot in a directory name is no extension.
    std::string extension;
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos) {
        extension = base.substr(dot);
        base.erase(dot);
    }
    const std::string stem = directory + base + "_" + opened_.toLocalString(true, false) + "_";
    // The stored value is read as the number the agents write there: taken
    // as it is, a value such as "/../x" put the rotated file elsewhere.
    counter = decimalToInt32(text);
    std::string name = stem + longToString(counter) + extension;
    // Never onto an older rotated file: the counter may not have been stored.
    for (int32_t step = 1; FileOps::exists(name) && step < kRotatedNameAttempts; ++step) {
        name = stem + longToString(++counter) + extension;
    }
    return name;
}

void LoggerAgentFile::rotate() {
    StateScope rotating(state_, STATE_ROTATING);
    writeNote("\nRotation process started...");
    int32_t counter = 0;
    std::string name = rotatedName(counter);
    setResource(kCounterResource, longToString(counter + 1));
    writeNote("Renaming file from \"" + path_ + "\" to \"" + name + "\".");
    close("Rotating log file");
    // Without replacing: a name taken in the meantime fails instead of
    // overwriting that file.
    const int error = Platform::currentFileSystem().rename(path_, name, false);
    if (error != 0) {
        sizeFactor_ += 0.25f;
        writeNote("Log file rotation error. (" + Platform::errorDescription(error) + ")");
        return;
    }
    sizeFactor_ = 1.0f;
    writeNote("Log continued from \"" + FileUtils::getFileName(name) + "\".");
}

}  // namespace Ulmaro
