/*
 * Checks expiry by comparing the set instant with a newly made DateTime.
 */
#include "common/Timer.h"

namespace Ulmaro {

Timer::Timer() = default;

bool Timer::isExpired() const { return expiry_ < DateTime(); }

}  // namespace Ulmaro
