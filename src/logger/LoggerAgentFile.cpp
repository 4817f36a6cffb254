#include "logger/LoggerAgentFile.h"

#include <cerrno>
#include <set>

#include "common/FileOps.h"
#include "common/FileUtils.h"
#include "common/LocalTimeZone.h"
#include "common/MonopolyHold.h"
#include "common/Sleep.h"
#include "common/StringUtils.h"
#include "common/Resources.h"
#include "platform/ErrorText.h"
#include "platform/FileSystem.h"
#include "platform/StopShield.h"

namespace Ulmaro {

namespace {

constexpr const char* kVersionText = "VERSION(6.5.0.0)";
constexpr const char* kRevisionText = "REVISION(27150)";
constexpr const char* kOpenedResource = "coreLogOpened";
constexpr const char* kCounterResource = "coreLogCounter";
constexpr uint16_t kLogAccess = FileBase::ACCESS_WRITE | FileBase::ACCESS_CREATE | FileBase::ACCESS_APPEND |
                                FileBase::ACCESS_UNSAFE | FileBase::ACCESS_NOLOCK;
constexpr int kLockAttempts = 50;
constexpr uint32_t kLockRetryMilliseconds = 40;
// Names tried after the counter's before a rotation gives up.
constexpr int32_t kRotatedNameAttempts = 1000;

std::atomic<int32_t> rotationScheme{0};
std::atomic<int32_t> rotationPeriod{0};
std::atomic<int32_t> rotationSizeLimit{0};

std::mutex counterGuard;
std::string counterText = "0";

// Paths whose init rotation is done or no longer due in this process.
std::mutex initGuard;
std::set<std::string> initDone;

bool isInitPending(const std::string& path) {
    std::lock_guard<std::mutex> hold(initGuard);
    return initDone.count(path) == 0;
}

void clearInitPending(const std::string& path) {
    std::lock_guard<std::mutex> hold(initGuard);
    initDone.insert(path);
}

std::string localText(const DateTime& instant) { return instant.toLocalString(false, false); }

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

LoggerAgentFile::LoggerAgentFile() : LoggerAgent(0, KIND_FILE) {}

LoggerAgentFile::~LoggerAgentFile() {
    try {
        close("Quitting Logger Agent");
    } catch (...) {
        // A destructor has no one left to tell.
    }
}

void LoggerAgentFile::setRotationScheme(int32_t bits) { rotationScheme.store(bits); }

void LoggerAgentFile::addRotationScheme(int32_t bits) { rotationScheme.fetch_or(bits); }

int32_t LoggerAgentFile::getRotationScheme() { return rotationScheme.load(); }

void LoggerAgentFile::setRotationTime(const TimeSpan& period) { rotationPeriod.store(period.getSeconds()); }

void LoggerAgentFile::setRotationSize(int32_t megabytes) { rotationSizeLimit.store(megabytes); }

std::string LoggerAgentFile::currentPath() const {
    std::lock_guard<std::mutex> hold(pathGuard_);
    return path_;
}

std::string LoggerAgentFile::getTarget() const { return kFileScheme + currentPath(); }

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
        std::string note;
        if (isOpen()) {
            close("Log file moved to \"" + newPath + "\".");
            note = "Log continued from \"" + path_ + "\".\r\n";
        }
        file_ = std::move(newFile);
        systemLock_ = std::move(newLock);
        {
            std::lock_guard<std::mutex> guard(pathGuard_);
            path_ = newPath;
        }
        if (!note.empty()) writeLine(note, true);
        return true;
    } catch (...) {
        return false;
    }
}

bool LoggerAgentFile::write(const std::string& line) { return writeLine(line, false); }

bool LoggerAgentFile::writeLine(const std::string& text, bool /*noWait*/) {
    // Lock retries are not a worker's waiting point: a stop request must not cut them short.
    Platform::StopShield shield;
    try {
        MonopolyHold hold(processLock_);
        if (!hold.isHeld() || !file_) return false;
        if (state_ != STATE_IDLE) {
            // A note of a rotation or header in progress: the locks are held already.
            if (!isOpen()) openFile(false);
            appendLine(text);
            return true;
        }
        return writeIdle(text);
    } catch (...) {
        // The line is lost; the next one tries again.
        return false;
    }
}

bool LoggerAgentFile::writeIdle(const std::string& text) {
    SystemHold systemHold(systemLock_.get());
    noteSettings();
    bool withHeader = true;
    if (isOpen() && !file_->isStillAtPath()) {
        // Another process rotated or removed the file: go on under its name,
        // as after a rotation of our own.
        file_->close();
        withHeader = false;
    }
    // Rotating needs the other processes kept out.
    if (isOpen()) {
        if (systemHold.isHeld()) checkRotation();
    } else {
        openFile(withHeader);
        // A file left from before this process is rotated away at once.
        if (systemHold.isHeld() && (rotationScheme.load() & ROTATE_INIT) != 0 && isInitPending(path_)) {
            checkRotation();
        }
    }
    if (!isOpen()) openFile(false);
    appendLine(text);
    clearInitPending(path_);
    return true;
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
        clearInitPending(path_);
    }
    file_->open(kLogAccess);
    if (withHeader) {
        StateScope header(state_, STATE_HEADER);
        writeLine("\r\nUlmaro " + std::string(kVersionText) + " " + kRevisionText + "\r\nOpened log file \"" +
                      FileUtils::getFileName(path_) + "\". Time: " + localText(DateTime()) + " " +
                      localTimeZoneRule().toString() + "\r\n",
                  true);
    }
    if (!existed) setResource(kOpenedResource, opened.toUtcString(true));
    opened_ = opened;
    rotationBase_ = opened.getSeconds();
    computeNextRotation();
}

void LoggerAgentFile::appendLine(const std::string& text) {
    // One write per line: appends of other writers never land inside it.
    const std::string line = text + "\r\n";
    file_->write(line.data(), static_cast<int64_t>(line.size()));
    file_->flush();
}

void LoggerAgentFile::close(const std::string& reason) {
    Platform::StopShield shield;
    MonopolyHold hold(processLock_);
    if (!hold.isHeld() || !isOpen()) return;
    writeLine("\r\nClosing log file \"" + FileUtils::getFileName(path_) + "\". Time: " + localText(DateTime()) +
                  ". Reason: " + reason + ".\r\n",
              true);
    if (isOpen()) file_->close();
}

void LoggerAgentFile::noteSettings() {
    const int32_t period = rotationPeriod.load();
    const int32_t limit = rotationSizeLimit.load();
    if (period == rememberedPeriod_ && limit == rememberedLimit_) return;
    rememberedPeriod_ = period;
    rememberedLimit_ = limit;
    computeNextRotation();
}

void LoggerAgentFile::computeNextRotation() {
    const int32_t period = rotationPeriod.load();
    if ((rotationScheme.load() & ROTATE_TIME) == 0 || period <= 0) return;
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

void LoggerAgentFile::checkRotation() {
    if (!isOpen()) return;
    StateScope checking(state_, STATE_CHECKING);
    const int32_t scheme = rotationScheme.load();
    std::string reasons;
    const auto add = [&reasons](const std::string& reason) {
        if (!reasons.empty()) reasons += " AND";
        reasons += reason;
    };
    if ((scheme & ROTATE_INIT) != 0 && isInitPending(path_)) add(" Init");
    const DateTime now;
    if ((scheme & ROTATE_TIME) != 0 && rotationPeriod.load() > 0 && !(now < nextRotation_)) {
        add(" Time " + localText(nextRotation_) + " <= " + localText(now));
    }
    if ((scheme & ROTATE_SIZE) != 0) {
        const uint64_t megabytes = file_->getSize() >> 20;
        const float limit = sizeFactor_ * static_cast<float>(static_cast<uint32_t>(rotationSizeLimit.load()));
        if (static_cast<double>(megabytes) >= static_cast<double>(limit)) {
            add(" Size " + uint64ToString(megabytes) + " >= " + doubleToString(limit));
        }
    }
    if (reasons.empty()) return;
    writeLine("\nRotate condition(s):" + reasons, true);
    rotate();
}

std::string LoggerAgentFile::rotatedName(int32_t& counter) {
    std::string text;
    {
        std::lock_guard<std::mutex> hold(counterGuard);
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
    counter = decimalToInt32(text);
    std::string name = stem + text + extension;
    // Never onto an older rotated file: the counter may not have been stored.
    for (int32_t step = 1; FileOps::exists(name) && step < kRotatedNameAttempts; ++step) {
        name = stem + longToString(++counter) + extension;
    }
    return name;
}

void LoggerAgentFile::rotate() {
    StateScope rotating(state_, STATE_ROTATING);
    writeLine("\nRotation process started...", true);
    int32_t counter = 0;
    std::string name = rotatedName(counter);
    setResource(kCounterResource, longToString(counter + 1));
    writeLine("Renaming file from \"" + path_ + "\" to \"" + name + "\".", true);
    close("Rotating log file");
    // Without replacing: a name taken in the meantime fails instead of
    // overwriting that file.
    const int error = Platform::currentFileSystem().rename(path_, name, false);
    if (error != 0) {
        sizeFactor_ += 0.25f;
        writeLine("Log file rotation error. (" + Platform::errorDescription(error) + ")", true);
        return;
    }
    sizeFactor_ = 1.0f;
    writeLine("Log continued from \"" + FileUtils::getFileName(name) + "\".", true);
}

}  // namespace Ulmaro
