/*
 * Reads, writes, checks and applies one yearly change written like 3M5W6D2H. While reading, digits
 * collect until a letter takes them as that field's value.
 */
#include "common/TransitionRule.h"

#include <algorithm>

#include "common/StringUtils.h"

namespace Ulmaro {

void TransitionRule::parse(const std::string& text) {
    std::string number;
    for (char c : text) {
        int32_t* field = nullptr;
        switch (c) {
            case 'M':
                field = &month;
                break;
            case 'W':
                field = &week;
                break;
            case 'D':
                field = &weekday;
                break;
            case 'H':
                field = &hour;
                break;
            default:
                number += c;
                continue;
        }
        *field = decimalToInt32(number);
        number.clear();
    }
}

std::string TransitionRule::toString() const {
    return std::to_string(month) + "M" + std::to_string(week) + "W" + std::to_string(weekday) + "D" +
           std::to_string(hour) + "H";
}

bool TransitionRule::isValid() const {
    return month >= 1 && month <= 12 && week >= 1 && week <= 5 && weekday >= 0 && weekday <= 6 && hour >= 0 &&
           hour <= 23;
}

int32_t TransitionRule::dayOfMonth(int32_t firstWeekday, int32_t monthLength) const {
    // first is the first date with the wanted weekday. For example, weekday 6 in a month that
    // starts on weekday 4 gives 1 + 2 = 3.
    const int32_t first = 1 + ((weekday - firstWeekday) % 7 + 7) % 7;
    // Weeks 1 to 4 are that occurrence of the weekday, 5 its last one.
    int32_t day = first + 7 * (std::clamp(week, 1, 5) - 1);
    // Week 5, or a week that runs past the month, takes the last occurrence: 3 + 7 * ((31 - 3) /
    // 7) = 31.
    if (week >= 5 || day > monthLength) day = first + 7 * ((monthLength - first) / 7);
    return day;
}

}  // namespace Ulmaro
