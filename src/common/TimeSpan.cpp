/*
 * Holds a signed duration as one 32-bit count of seconds and converts it to and from day, hour,
 * minute and second fields and the P text form. Sums are made in 64 bits and then wrapped to 32
 * bits. parse reads the groups by their letter, and ignoredText lists what that reading passes
 * over, so a caller can tell a text that parse read whole from one it only partly read.
 */
#include "common/TimeSpan.h"

#include <algorithm>

#include <cmath>

#include "common/StringUtils.h"
#include "common/TimeException.h"

namespace Ulmaro {

namespace {

// Keeps the low 32 bits. For example, 24856 days is 2147558400 seconds and wraps to -2147408896.
int32_t wrapToInt32(int64_t value) { return static_cast<int32_t>(value); }

int64_t totalSeconds(int64_t days, int64_t hours, int64_t minutes, int64_t seconds) {
    return days * 86400 + hours * 3600 + minutes * 60 + seconds;
}

// The run of digits that ends right before the first occurrence of the letter.
int32_t groupValue(const std::string& text, char letter) {
    const size_t at = text.find(letter);
    if (at == std::string::npos) return 0;
    size_t begin = at;
    while (begin > 0 && text[begin - 1] >= '0' && text[begin - 1] <= '9') --begin;
    return decimalToInt32(text.substr(begin, at - begin));
}

}  // namespace

TimeSpan::TimeSpan(int32_t days, int32_t hours, int32_t minutes, int32_t seconds)
    : TimeBase(wrapToInt32(totalSeconds(days, hours, minutes, seconds))) {}

TimeSpan::TimeSpan(const TimeSpanFields& fields) {
    const int64_t total = totalSeconds(fields.days, fields.hours, fields.minutes, fields.seconds);
    storeSeconds(wrapToInt32(fields.negative ? -total : total));
}

void TimeSpan::set(int32_t days, int32_t hours, int32_t minutes, int32_t seconds) {
    // All four fields are checked before anything is stored. Only the days carry a sign, so
    // set(-1, 2, 0, 0) stores -86400 + 7200 = -79200.
    if (days < -24855 || days > 24855) ULMARO_THROW(TimeException, TimeException::TM_DAYS, "");
    if (hours < 0 || hours > 23) ULMARO_THROW(TimeException, TimeException::TM_HOURS, "");
    if (minutes < 0 || minutes > 59) ULMARO_THROW(TimeException, TimeException::TM_MINUTES, "");
    if (seconds < 0 || seconds > 59) ULMARO_THROW(TimeException, TimeException::TM_SECONDS, "");
    storeSeconds(wrapToInt32(totalSeconds(days, hours, minutes, seconds)));
}

TimeSpanFields TimeSpan::getFields() const {
    const int64_t value = getSeconds();
    // The fields come from the magnitude, taken in 64 bits. For example, -90061 gives 1 day, 1
    // hour, 1 minute and 1 second, with negative set.
    const int64_t a = value < 0 ? -value : value;
    TimeSpanFields fields;
    fields.days = static_cast<int32_t>(a / 86400);
    fields.hours = static_cast<int32_t>(a / 3600 % 24);
    fields.minutes = static_cast<int32_t>(a / 60 % 60);
    fields.seconds = static_cast<int32_t>(a % 60);
    fields.negative = value < 0;
    return fields;
}

std::string TimeSpan::toString() const {
    const TimeSpanFields fields = getFields();
    std::string text = fields.negative ? "P-" : "P";
    const struct {
        int32_t value;
        char letter;
    } groups[] = {{fields.days, 'D'}, {fields.hours, 'H'}, {fields.minutes, 'M'}, {fields.seconds, 'S'}};
    for (const auto& group : groups) {
        // Groups with a value of zero are left out, so -90 gives "P-1M30S".
        if (group.value > 0) text += std::to_string(group.value) + group.letter;
    }
    // Only a zero span leaves "P" on its own, because a negative value always has a non-zero
    // group.
    if (text == "P") text += '0';
    return text;
}

TimeSpanFields TimeSpan::parse(const std::string& text) {
    TimeSpanFields fields;
    if (text.empty()) return fields;
    if (text[0] != 'P') {
        ULMARO_THROW(TimeException, TimeException::TM_INPUT, "Expected 'P' in beginning of time span.");
    }
    fields.negative = text.size() > 1 && text[1] == '-';
    fields.days = groupValue(text, 'D');
    fields.hours = groupValue(text, 'H');
    fields.minutes = groupValue(text, 'M');
    fields.seconds = groupValue(text, 'S');
    return fields;
}

std::string TimeSpan::ignoredText(const std::string& text) {
    if (text.empty() || text[0] != 'P' || text == "P0" || text == "P-0") return "";
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::string ignored;
    std::string seen;
    bool separator = false;
    size_t at = text.size() > 1 && text[1] == '-' ? 2 : 1;
    while (at < text.size()) {
        // One T is accepted, and only when a digit follows it.
        if (text[at] == 'T' && !separator && at + 1 < text.size() && isDigit(text[at + 1])) {
            separator = true;
            ++at;
            continue;
        }
        size_t end = at;
        while (end < text.size() && isDigit(text[end])) ++end;
        if (end > at && end < text.size() && std::string("DHMS").find(text[end]) != std::string::npos &&
            seen.find(text[end]) == std::string::npos) {
            seen += text[end];
            at = end + 1;
            continue;
        }
        // Not a group: the digits and the character after them count for nothing.
        const size_t stop = std::min(text.size(), std::max(end, at) + 1);
        ignored += text.substr(at, stop - at);
        at = stop;
    }
    return ignored;
}

TimeSpan operator+(const TimeSpan& a, const TimeSpan& b) {
    return TimeSpan(wrapToInt32(static_cast<int64_t>(a.getSeconds()) + b.getSeconds()));
}

TimeSpan operator+(int32_t seconds, const TimeSpan& span) {
    return TimeSpan(wrapToInt32(static_cast<int64_t>(seconds) + span.getSeconds()));
}

TimeSpan operator/(const TimeSpan& span, double divisor) {
    const double whole = std::trunc(divisor);
    // !(x >= 1.0) is also true for NaN, so a NaN divisor leaves the span unchanged. A divisor of
    // 2.9 divides by 2, and -0.5 changes nothing.
    if (!(std::fabs(whole) >= 1.0)) return span;  // also NaN
    // A magnitude beyond 2^32 gives a zero quotient for every 32-bit span. It is answered before
    // the conversion to int64, which could not hold an infinite divisor.
    if (std::fabs(whole) > 4294967296.0) return TimeSpan(0);
    return TimeSpan(wrapToInt32(span.getSeconds() / static_cast<int64_t>(whole)));
}

}  // namespace Ulmaro
