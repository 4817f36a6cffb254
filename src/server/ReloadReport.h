#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/ServerMetrics.h"
#include "logger/LoggerUnit.h"
#include "server/ConfigCheck.h"
#include "server/ConfigDiff.h"

namespace Ulmaro {

// What a reading of the configuration tells: the reload's NOTICE with the
// keys that changed, its ERROR when it failed, and the two series of the
// metrics page (ulmaro_config_last_reload_successful and
// ulmaro_config_last_reload_timestamp_seconds). Each reload of a core has a
// number of its own, which its lines carry: two failed reloads alike are
// two lines, never taken for a repeat. Stateless; safe from any thread.
class ReloadReport {
public:
    ReloadReport() = delete;

    // The configuration of a core's start was read and applied.
    static void started(ServerMetrics& metrics);
    // NOTICE RELOADED: the number, the file, what changed, what was applied.
    static void applied(ServerMetrics& metrics, LoggerUnit* unit, int32_t number, const std::string& path,
                        const std::vector<ConfigDiff::Change>& changes, const std::string& appliedText);
    // ERROR RELOAD_FAILED: the number and why, the root cause first; the configuration in force stays.
    static void failed(ServerMetrics& metrics, LoggerUnit* unit, int32_t number, const std::string& why);
    // ERROR CONFIGURATION_KEPT: a rebuilt core found errors, the root cause first, and keeps
    // the configuration in force before it.
    static void kept(ServerMetrics& metrics, LoggerUnit* unit, const std::string& why);
    // Why a check refused a file: its first finding, and how many there are.
    static std::string refusalText(const std::vector<ConfigCheck::Finding>& findings);
};

}  // namespace Ulmaro
