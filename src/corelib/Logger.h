#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "corelib/ImsMessageParameter.h"
#include "corelib/ImsParticipant.h"
#include "corelib/ParamStream.h"
#include "platform/Mutex.h"

namespace UlmaroCorelib {

// The highest trace level the library ever passes on.
constexpr int32_t maximumTraceLevel = 7;

class Ims;

// The core library's trace logger: a trace becomes a "debug" broadcast on
// the bus, and a "debug"/"level" message sets its level. A participant of
// the bus named "logger" that writes no traces about its own bus calls; the
// agents trace through it, so it is no agent itself. Safe from several
// threads.
class Logger : public ImsParticipant {
public:
    // The payload of a trace broadcast.
    class LogMessageParameter : public ImsMessageParameter {
    public:
        int32_t level = 0;
        std::string loggerName;
        uint64_t time = 0;
        uint32_t threadId = 0;
        uint32_t processId = 0;
        std::string text;
        ParamStream parameters;
    };

    Logger();
    ~Logger() override;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    int32_t handleMessage(const ImsMessage& message) override;
    int32_t handleHookedMessage(uint64_t hookId, const ImsMessage& message) override;
    const std::string& getName() const override { return name_; }

    // Whether a trace of that level passes; test it before building the text.
    bool isTraced(int32_t level) const {
        return level <= maximumTraceLevel && level <= level_.load(std::memory_order_relaxed);
    }

    void log(int32_t level, const std::string& text, const ParamStream& parameters);
    void trace5(const std::string& text, const ParamStream& parameters);
    void trace6(const std::string& text);
    void trace7(const std::string& text, const ParamStream& parameters);
    void trace8(const std::string& text);
    void trace8(const std::string& text, const ParamStream& parameters);

    int32_t getLevel() const { return level_.load(std::memory_order_relaxed); }
    std::string getLoggerName() const;
    void setLoggerName(const std::string& name);
    uint64_t getLevelHook() const { return levelHook_; }

private:
    // None when the bus could not be made: the traces then go nowhere.
    Ims* const bus_;
    const std::string name_ = "logger";
    mutable Ulmaro::Platform::Mutex nameMutex_;  // guards loggerName_
    std::string loggerName_ GUARDED_BY(nameMutex_) = "anonymous";
    std::atomic<int32_t> level_{7};
    uint64_t levelHook_ = 0;
};

// The two process-wide loggers, made at first use and never destroyed: the
// one of the thread locks and the one of the bus participants.
Logger& lockLogger();
Logger& agentLogger();

}  // namespace UlmaroCorelib
