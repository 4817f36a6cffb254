#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/SmartPointer.h"
#include "logger/LoggerUnit.h"

namespace Ulmaro {

// Runs the configuration builder, the installation's program that writes
// server.conf, and waits for it: polled every 100 ms, stopped after 10
// minutes or when the thread is asked to stop. Meanwhile the keep-alive runs
// about once a second, so that the service manager's watchdog sees the
// process alive however long the builder takes. Coded messages go to the
// server's unit (module 31). One run at a time per object; used from one thread.
class ConfigurationBuilder {
public:
    static constexpr uint32_t kPollMs = 100;
    static constexpr int64_t kTimeoutMs = 10 * 60 * 1000;
    static constexpr uint32_t kStopMs = 2000;
    static constexpr int64_t kKeepAliveMs = 1000;

    // An empty unit logs nothing; an empty keep-alive is not called.
    ConfigurationBuilder(const SmartPointer<LoggerUnit>& unit, std::function<void()> keepAlive);
    ConfigurationBuilder(const ConfigurationBuilder&) = delete;
    ConfigurationBuilder& operator=(const ConfigurationBuilder&) = delete;

    // Runs install/bin/ulmaro_confbuilder with conf/ConfBuilder-server.conf;
    // true when it ended with 0, else its CRITICAL message is logged.
    bool run(const std::string& installDirectory, const std::string& confDirectory);

    // The CRITICAL message of an exit code other than 0.
    static int32_t messageOf(int32_t exitCode);

private:
    void debug(int32_t level, const std::string& text) const;
    void critical(int32_t number, const std::string* parameter = nullptr) const;

    SmartPointer<LoggerUnit> unit_;
    std::function<void()> keepAlive_;
};

}  // namespace Ulmaro
