#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Mutex.h"
#include "server/ConfigCheck.h"

namespace Ulmaro {

class ApplyReport;
class CheckedConfiguration;
class Core;
struct CoreHandOver;

// Reads the server's configuration and puts it in force: the start's and
// each reload's. A reading runs the configuration builder, reads server.conf
// and its job definitions once and checks them; a file with errors is
// refused whole (ERROR RELOAD_FAILED), one without is applied from those
// very bytes: the configuration reader, then the core's parts (Core::apply:
// settings, access lists, reception, logging, jobs), then what the server
// applies itself (TLS, metrics, ports), all into one ApplyReport. A reload
// then says, in one line, which keys changed, what was applied and which
// keys wait for a restart (NOTICE RELOADED).
//
// Safe from any thread: one reading at a time (readMutex_); a reload runs on
// the supervisor's thread, as the server's part it applies does.
class Reloader {
public:
    // What the server applies of a configuration beside the reader, logging and jobs.
    class Applier {
    public:
        virtual ~Applier() = default;
        // After the core's share (report): the TLS files, and what the
        // access lists of the report mean for the server.
        virtual void applySettings(const ApplyReport& report) = 0;
        // The metrics and health pages.
        virtual void applyMetrics() = 0;
        // Moves the served ports to the configured ones where they can be
        // bound; what was done goes into the report (", port 47070 (was
        // 47071)"), with a listen address that waits for a restart.
        virtual void applyPorts(ApplyReport& report) = 0;
    };
    // Reads and checks the configuration; null when the builder failed.
    using Source = std::function<std::shared_ptr<const CheckedConfiguration>()>;

    // firstCore: the first core of the process, which a configuration with errors stops.
    Reloader(std::shared_ptr<Core> core, std::shared_ptr<CoreHandOver> handOver, bool firstCore, Applier& applier,
             Source source);
    Reloader(const Reloader&) = delete;
    Reloader& operator=(const Reloader&) = delete;

    // The builder's run and the reading of server.conf in the core's configuration directory.
    static Source throughBuilder(std::shared_ptr<Core> core);
    // The configuration directory, normalised.
    static std::string confDirectory();

    // Reads the configuration and applies it; flag 1 reconfigures logging,
    // flag 2 the job definitions and jobs. With a refusal list the file is
    // checked first, and one with errors is not read (false, the findings in
    // the list). False when the builder failed.
    bool configure(int32_t flags, std::vector<ConfigCheck::Finding>* refusal = nullptr);
    // The start's configuration: a file with errors stops the first core
    // (CO_CONFIG_ERRORS); a later one keeps the configuration in force before
    // it, and keptBecause then says why. False when the builder failed.
    bool configureStart(std::string& keptBecause);
    // Reads, checks and applies the configuration with everything the server
    // applies, and reports it: NOTICE RELOADED with the keys that changed,
    // or ERROR RELOAD_FAILED with the root cause first.
    void reload();

private:
    void debug(int32_t level, const std::string& text) const;
    // Throws CO_CONFIG_ERRORS with the findings, one a line.
    void refuseConfiguration(const std::vector<ConfigCheck::Finding>& findings) const;
    // Builds the running configuration from the checked text and applies it
    // (flags as configure): the core's share, then the server's.
    void apply(const std::shared_ptr<const CheckedConfiguration>& checked, int32_t flags, ApplyReport& report)
        REQUIRES(readMutex_);
    // configure, with what was applied in report.
    bool configure(int32_t flags, std::vector<ConfigCheck::Finding>* refusal, ApplyReport& report);

    const std::shared_ptr<Core> core_;
    const std::shared_ptr<CoreHandOver> handOver_;
    const bool firstCore_;
    Applier& applier_;
    const Source source_;
    // Serialises the readings: two builders never run at once.
    // Guards no member.
    Platform::Mutex readMutex_;
    // Reloads of this core so far; each one's lines carry its number. The
    // supervisor's thread only.
    int32_t reloads_ = 0;
};

}  // namespace Ulmaro
