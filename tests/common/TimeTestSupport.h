/*
 * Shared helpers for the time tests: a sample rule text, a shortcut from UTC calendar fields to
 * seconds, and short ways to build a DateTime and a parsed rule.
 */
#pragma once

#include <cstdint>
#include <string>

#include "common/DateTime.h"
#include "common/TimeFunctions.h"
#include "common/TimeZoneRule.h"

namespace UlmaroTest {

// Central European time as a rule text.
inline const char kCentralEurope[] = "+01:00 (+01:00 3M5W6D2H-10M5W6D3H)";

inline int64_t utc(int32_t y, int32_t mo, int32_t d, int32_t h = 0, int32_t mi = 0, int32_t s = 0) {
    return Ulmaro::utcFieldsToSeconds64(y, mo, d, h, mi, s);
}

// Narrows the count to int32_t, the type the DateTime constructor takes, so the tests keep their
// instants within that range.
inline Ulmaro::DateTime at(int64_t seconds) { return Ulmaro::DateTime(static_cast<int32_t>(seconds)); }

inline Ulmaro::TimeZoneRule ruleOf(const std::string& text) {
    Ulmaro::TimeZoneRule rule;
    rule.parse(text);
    return rule;
}

}  // namespace UlmaroTest
