#include "network/StormWatch.h"

namespace Ulmaro {

bool StormWatch::passed(size_t open) {
    if (open > peak_) peak_ = open;
    if (peak_ < kStormSize || open > peak_ / 4) return false;
    // A storm that follows counts from here.
    peak_ = open;
    return true;
}

}  // namespace Ulmaro
