#pragma once

#include <cstdint>

#include "common/TimeZoneRule.h"

namespace Ulmaro {

// The process's local zone. ULMARO_TZ, when set and not empty, holds the rule
// text and is read once; otherwise the rule is probed from the system's local
// time and probed again when an hour has passed.

// Runs once per process, before any local conversion.
void setUpTimeZone();
// A copy of the local rule.
TimeZoneRule localTimeZoneRule();
// The system's zone as a yearly rule, read from the clock changes of the
// calendar year yearsAhead after the one of now.
TimeZoneRule probeTimeZoneRule(int64_t now, int32_t yearsAhead = 1);
// Forgets the set-up and the probed rule, so that a test can change the zone.
void resetZoneStateForTests();

}  // namespace Ulmaro
