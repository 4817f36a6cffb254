/*
 * Turns the outcome of a configuration reading into metric updates and log lines. started and
 * applied set the reload-successful series to 1 and stamp the time; failed and kept set it to 0
 * and leave the timestamp as it was. The metrics are updated before the null check, so they change
 * even when no logger unit is given.
 */
#include "server/ReloadReport.h"

#include "common/ServerMetrics.h"
#include "logger/ParamStream.h"
#include "logger/ServerMessages.h"
#include "platform/Clock.h"

namespace Ulmaro {

namespace {

void readNow(ServerMetrics& metrics) {
    metrics.configReloadSuccessful().set(1);
    // Integer division truncates: 12999 ms gives 12 s.
    metrics.configReloadTimestamp().set(Platform::currentClock().realtimeMilliseconds() / 1000);
}

}  // namespace

void ReloadReport::started(ServerMetrics& metrics) { readNow(metrics); }

void ReloadReport::applied(ServerMetrics& metrics, LoggerUnit* unit, int32_t number, const std::string& path,
                           const std::vector<ConfigDiff::Change>& changes, const std::string& appliedText) {
    readNow(metrics);
    if (unit == nullptr) return;
    // With no change the line says so rather than leaving the field empty.
    const std::string changed = changes.empty() ? std::string("no key changed") : "changed " + ConfigDiff::text(changes);
    ParamStream params;
    params.appendInt(number).appendString(path).appendString(changed).appendString(appliedText);
    unit->notice(ServerMessages::RELOADED, params);
}

void ReloadReport::failed(ServerMetrics& metrics, LoggerUnit* unit, int32_t number, const std::string& why) {
    metrics.configReloadSuccessful().set(0);
    if (unit == nullptr) return;
    ParamStream params;
    params.appendInt(number).appendString(why);
    unit->error(ServerMessages::RELOAD_FAILED, params);
}

void ReloadReport::kept(ServerMetrics& metrics, LoggerUnit* unit, const std::string& why) {
    metrics.configReloadSuccessful().set(0);
    if (unit == nullptr) return;
    ParamStream params;
    params.appendString(why);
    // Each rebuilt core that keeps it says so again.
    unit->errorEachTime(ServerMessages::CONFIGURATION_KEPT, params);
}

std::string ReloadReport::refusalText(const std::vector<ConfigCheck::Finding>& findings) {
    // Empty when there is nothing to refuse.
    if (findings.empty()) return "";
    const std::string first = findings.front().toString();
    if (findings.size() == 1) return first;
    // Three findings give the first one's text plus " (and 2 more error(s), as debug lines)".
    return first + " (and " + std::to_string(findings.size() - 1) + " more error(s), as debug lines)";
}

}  // namespace Ulmaro
