/*
 * Counts the new hosts of each peer address in a one-minute window opened by that address's first
 * host. Windows that have expired are swept out whenever the map reaches a threshold that follows
 * its size.
 */
#include "server/NewHostAllowance.h"

#include <algorithm>

namespace Ulmaro {

bool NewHostAllowance::admit(const std::string& address, uint32_t perMinute, int64_t nowMilliseconds) {
    if (perMinute == 0) return true;
    if (minutes_.size() >= sweepAt_) forgetPast(nowMilliseconds);
    Minute& minute = minutes_[address];
    // A window 60000 ms old or more restarts at now with a count of 0. An entry with no hosts is
    // also restarted.
    if (minute.hosts == 0 || nowMilliseconds - minute.start >= kMinuteMilliseconds) minute = Minute{nowMilliseconds, 0};
    if (minute.hosts >= perMinute) return false;
    ++minute.hosts;
    return true;
}

void NewHostAllowance::forgetPast(int64_t nowMilliseconds) {
    std::erase_if(minutes_, [&](const auto& entry) { return nowMilliseconds - entry.second.start >= kMinuteMilliseconds; });
    // Twice what is left: the sweeps cost a constant share of the calls.
    sweepAt_ = std::max<size_t>(64, minutes_.size() * 2);
}

}  // namespace Ulmaro
