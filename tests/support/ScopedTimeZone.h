#pragma once

#include <optional>
#include <string>

#include "common/LocalTimeZone.h"
#include "support/ScopedEnvironment.h"

namespace UlmaroTest {

// Fixes the process's local zone for a test: either a rule text in ULMARO_TZ
// ("+01:00 (+01:00 3M5W6D2H-10M5W6D3H)") or a system zone name in TZ
// ("Europe/Berlin") with ULMARO_TZ removed. Restores both afterwards.
// For test programs that link the common library.
class ScopedTimeZone {
public:
    static ScopedTimeZone rule(const std::string& text) { return ScopedTimeZone(text, std::nullopt); }
    static ScopedTimeZone system(const std::string& zoneName) { return ScopedTimeZone(std::nullopt, zoneName); }

    ~ScopedTimeZone() { Ulmaro::resetZoneStateForTests(); }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    ScopedTimeZone(const std::optional<std::string>& ruleText, const std::optional<std::string>& zoneName)
        : rule_("ULMARO_TZ", ruleText), zone_("TZ", zoneName ? zoneName : std::optional<std::string>("UTC")) {
        Ulmaro::resetZoneStateForTests();
    }

    ScopedEnvironment rule_;
    ScopedEnvironment zone_;
};

}  // namespace UlmaroTest
