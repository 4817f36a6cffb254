/*
 * Converts between text, calendar fields and seconds. parse splits a text into date, time and zone
 * parts, fills only the fields it can read and picks the rule: local when there is no zone,
 * untouched for "Z", and whatever parseZone makes of an offset. toLocal turns UTC fields into
 * local ones by going through seconds: the fields become an instant, the rule's offset at that
 * instant is added, and cachedGmTime turns the sum back into fields.
 */
#include "common/DateTimeFields.h"

#include <algorithm>

#include "common/LocalTimeZone.h"
#include "common/StringUtils.h"
#include "common/TimeBase.h"
#include "common/TimeFunctions.h"

namespace Ulmaro {

namespace {

// An empty text also passes, so the callers check for emptiness first.
bool isDigits(const std::string& text) { return text.find_first_not_of("0123456789") == std::string::npos; }

// "a<sep>b<sep>c": first, then, while text remains, second, then the rest.
void readSeparated(const std::string& text, char separator, int32_t& first, int32_t& second, int32_t& third) {
    std::string rest = text;
    // Fields the text does not reach keep their values: "2018-06" sets year 2018 and month 6 and
    // leaves the day as it was.
    first = decimalToInt32(splitFirst(rest, separator));
    if (rest.empty()) return;
    second = decimalToInt32(splitFirst(rest, separator));
    if (rest.empty()) return;
    third = decimalToInt32(rest);
}

// Digits only: the first field from firstWidth characters, then two, then two.
void readDigits(const std::string& text, size_t firstWidth, int32_t& first, int32_t& second, int32_t& third) {
    // "20180604" gives 2018, 6 and 4. "1405" with width 2 gives 14 and 5 and leaves the third
    // field untouched.
    first = decimalToInt32(text.substr(0, firstWidth));
    if (text.size() > firstWidth) second = decimalToInt32(text.substr(firstWidth, 2));
    if (text.size() > firstWidth + 2) third = decimalToInt32(text.substr(firstWidth + 2, 2));
}

// An instant for a rule to be asked about.
class Instant : public TimeBase {
public:
    explicit Instant(int32_t seconds) : TimeBase(seconds) {}
};

// The instant of the fields read as UTC, as DateTime holds it: 0 beyond the
// latest instant.
Instant asUtc(const DateTimeFields& fields) {
    const int32_t seconds =
        heldUtcFieldsToSeconds(fields.year, fields.month, fields.day, fields.hour, fields.minute, fields.second);
    return Instant(std::max(seconds, 0));
}

}  // namespace

DateTimeFields cachedGmTime(int32_t seconds) {
    DateTimeFields fields;
    Platform::CalendarTime utc;
    // When the C library cannot convert, the defaults come back: 1970-01-01 00:00:00, weekday 0.
    if (!cachedUtcCalendar(seconds, utc)) return fields;
    fields.year = utc.year;
    fields.month = utc.month;
    fields.day = utc.day;
    fields.weekday = utc.weekday;
    fields.hour = utc.hour;
    fields.minute = utc.minute;
    fields.second = utc.second;
    return fields;
}

void DateTimeFields::toLocal() {
    if (rule.isSet) return;
    const Instant utc = asUtc(*this);
    // Example: 2018-06-04 12:05:09 with an offset of 7200 gives 14:05:09 on the same day. The
    // local seconds are held at 0 from below before they are converted.
    const int64_t local = static_cast<int64_t>(utc.getSeconds()) + rule.getOffsetAt(utc);
    const DateTimeFields fields = cachedGmTime(clampToInt32(std::max<int64_t>(local, 0)));
    year = fields.year;
    month = fields.month;
    day = fields.day;
    weekday = fields.weekday;
    hour = fields.hour;
    minute = fields.minute;
    second = fields.second;
    rule.isSet = true;
}

void DateTimeFields::parse(const std::string& text, std::optional<int32_t>* statedOffset) {
    size_t separator = text.find('T');
    if (separator == std::string::npos) separator = text.find(' ');
    // With no separator, or one at the very start, the whole text is read as a date at local
    // midnight.
    if (separator == std::string::npos || separator == 0) {
        parseDate(text);
        rule = localTimeZoneRule();
        return;
    }
    parseDate(text.substr(0, separator));
    std::string time = text.substr(separator + 1);
    std::string zone;
    // The search starts after the separator, so the hyphens of the date are never taken for a zone
    // sign.
    const size_t sign = time.find_first_of("+-");
    if (sign != std::string::npos) {
        zone = time.substr(sign);
        time.resize(sign);
    }
    const bool utc = !time.empty() && time.back() == 'Z';
    if (utc) time.pop_back();
    parseTime(time);
    if (!zone.empty()) {
        // parseZone gets the fields read as UTC, so the offset it finds can depend on the instant.
        // statedOffset is written only when a zone part exists.
        const std::optional<int32_t> offset = rule.parseZone(zone, asUtc(*this), localTimeZoneRule());
        if (statedOffset != nullptr) *statedOffset = offset;
    } else if (!utc) {
        rule = localTimeZoneRule();
    }
}

void DateTimeFields::parseDate(const std::string& text) {
    if (text.find('-') != std::string::npos) {
        readSeparated(text, '-', year, month, day);
    } else if (!text.empty() && isDigits(text)) {
        readDigits(text, 4, year, month, day);
    }
}

void DateTimeFields::parseTime(const std::string& text) {
    if (text.find(':') != std::string::npos) {
        readSeparated(text, ':', hour, minute, second);
    } else if (!text.empty() && isDigits(text)) {
        readDigits(text, 2, hour, minute, second);
    }
}

std::string DateTimeFields::dateText(bool compact) const {
    const char* separator = compact ? "" : "-";
    return std::to_string(year) + separator + twoDigitText(month) + separator + twoDigitText(day);
}

std::string DateTimeFields::timeText(bool compact) const {
    const char* separator = compact ? "" : ":";
    return twoDigitText(hour) + separator + twoDigitText(minute) + separator + twoDigitText(second);
}

}  // namespace Ulmaro
