#pragma once

#include <cstdint>

#include "common/DateTime.h"

namespace Ulmaro {

// A recently seen warning or error: repeats are dropped until the expiry.
struct SuppressionEntry {
    DateTime expiry{0};
    // 1 when made, raised by one for every repeat dropped.
    int32_t count = 1;
};

}  // namespace Ulmaro
