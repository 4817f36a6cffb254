/*
 * Turns trace calls into "debug" broadcasts on the bus found at construction, and follows
 * "debug"/"level" messages through a hook to set the level. The trace methods test isTraced before
 * calling log, which fills a LogMessageParameter and dispatches it on the calling thread. A
 * thread-local flag drops any trace made while that thread is already dispatching one. Without a
 * bus, nothing is hooked and every trace is dropped.
 */
#include "corelib/Logger.h"

#include <new>

#include "corelib/Calendar.h"
#include "corelib/Ims.h"
#include "corelib/TextHelpers.h"
#include "platform/MutexLock.h"
#include "platform/ThreadId.h"

namespace UlmaroCorelib {

namespace {

// Set while this thread broadcasts a trace: a handler of the trace that
// traces in turn would come back here.
thread_local bool tracing = false;

}  // namespace

Logger::Logger() : bus_(Ims::findInstance()) {
    if (bus_ == nullptr) return;
    try {
        // The returned id is kept so that handleHookedMessage can recognise this hook and the
        // destructor can remove it.
        levelHook_ = bus_->setHook(this, false, "debug", "level", "", 1);
    } catch (const Exception&) {
        // The bus refused the hook: this logger follows no level changes.
        levelHook_ = 0;
    } catch (const std::bad_alloc&) {
        levelHook_ = 0;
    }
}

// Bus exceptions are swallowed here because a destructor must not throw.
Logger::~Logger() {
    if (bus_ == nullptr) return;
    try {
        bus_->removeHook(levelHook_);
        bus_->removeParticipant(this);
    } catch (...) {
    }
}

int32_t Logger::handleMessage(const ImsMessage& message) {
    const ImsMessageType& type = message.getType();
    if (type.general != "debug" || type.group != "level") return Ims::kNotHandled;
    const int32_t level = textToInt32(type.message);
    // An out-of-range level such as "9" or "-1" leaves the level unchanged but is still answered
    // as handled.
    if (level >= 0 && level <= maximumTraceLevel) level_.store(level, std::memory_order_relaxed);
    return Ims::kHandled;
}

int32_t Logger::handleHookedMessage(uint64_t hookId, const ImsMessage& message) {
    if (hookId != levelHook_) return Ims::kNotHandled;
    return handleMessage(message);
}

std::string Logger::getLoggerName() const {
    Ulmaro::Platform::MutexLock hold(nameMutex_);
    return loggerName_;
}

void Logger::setLoggerName(const std::string& name) {
    Ulmaro::Platform::MutexLock hold(nameMutex_);
    loggerName_ = name;
}

void Logger::log(int32_t level, const std::string& text, const ParamStream& parameters) {
    // A trace made from a handler of the trace being dispatched is dropped here, which stops the
    // recursion.
    if (tracing) return;
    tracing = true;
    try {
        LogMessageParameter record;
        record.level = level;
        record.loggerName = getLoggerName();
        record.time = nowMilliseconds();
        record.threadId = Ulmaro::Platform::currentThreadId();
        record.processId = Ulmaro::Platform::currentProcessId();
        record.text = text;
        record.parameters = parameters;
        // Levels below 4 go out in group "functional" and the rest in "debug". For example, level
        // 5 gives the type "debug"/"debug"/"5".
        const ImsMessage message("debug", level < 4 ? "functional" : "debug", int32ToText(level), &record, false);
        if (bus_ != nullptr) bus_->dispatch(message);
    } catch (...) {
    }
    // Reached both after success and after a swallowed exception, so the flag never stays set.
    tracing = false;
}

// Testing first keeps a disabled trace to one atomic load and skips building the record.
void Logger::trace5(const std::string& text, const ParamStream& parameters) {
    if (isTraced(5)) log(5, text, parameters);
}

void Logger::trace6(const std::string& text) {
    if (isTraced(6)) log(6, text, ParamStream());
}

void Logger::trace7(const std::string& text, const ParamStream& parameters) {
    if (isTraced(7)) log(7, text, parameters);
}

void Logger::trace8(const std::string& text) {
    if (isTraced(8)) log(8, text, ParamStream());
}

void Logger::trace8(const std::string& text, const ParamStream& parameters) {
    if (isTraced(8)) log(8, text, parameters);
}

// Built once, on the first call, as a function-local static, and never deleted, so its destructor
// never runs at exit.
Logger& lockLogger() {
    static Logger* logger = new Logger;
    return *logger;
}

Logger& agentLogger() {
    static Logger* logger = new Logger;
    return *logger;
}

}  // namespace UlmaroCorelib
