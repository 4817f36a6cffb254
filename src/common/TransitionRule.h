#pragma once

#include <cstdint>
#include <string>

namespace Ulmaro {

// One yearly clock change: the week-th weekday of a month at an hour, written
// as in 3M5W6D2H (the last Sunday of March at 02:00).
struct TransitionRule {
    int32_t month = 0;    // 1 to 12; 0 = none
    int32_t week = 0;     // 1 to 4 = that occurrence, 5 = the last
    int32_t weekday = 0;  // 0 = Monday to 6 = Sunday
    int32_t hour = 0;     // 0 to 23

    // Sets the fields whose letters occur in the text; the others stay.
    void parse(const std::string& text);
    std::string toString() const;
    bool isValid() const;
    // The day of the month of the change, given the weekday of the month's
    // first day and its length.
    int32_t dayOfMonth(int32_t firstWeekday, int32_t monthLength) const;

    bool operator==(const TransitionRule&) const = default;
};

}  // namespace Ulmaro
