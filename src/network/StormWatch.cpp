#include "network/StormWatch.h"

namespace Ulmaro {

bool StormWatch::passed(size_t open, int64_t now) {
    if (open > peak_) peak_ = open;
    if (open != last_) {
        last_ = open;
        lastChange_ = now;
    }
    if (peak_ < kStormSize || open > peak_ / 4 || now - lastChange_ < kSettleMilliseconds) return false;
    // A storm that follows counts from here.
    peak_ = open;
    return true;
}

}  // namespace Ulmaro
