#pragma once

#include <cstdint>

namespace Ulmaro {

// A span broken into days, hours, minutes and seconds. When negative is set the
// four numbers are the span's absolute value.
struct TimeSpanFields {
    int32_t days = 0;
    int32_t hours = 0;
    int32_t minutes = 0;
    int32_t seconds = 0;
    bool negative = false;
};

}  // namespace Ulmaro
