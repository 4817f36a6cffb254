#include "common/TransitionRule.h"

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

}  // namespace Ulmaro
