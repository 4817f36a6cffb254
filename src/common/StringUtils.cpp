/*
 * Text helpers used across the program: blank trimming, ASCII case folding, quote stripping,
 * splitting, number formatting and parsing, and '*' and '?' wildcard matching. The in-place
 * functions change the string they are given, and the Copy variants apply them to a copy.
 */
#include "common/StringUtils.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/Environment.h"

namespace Ulmaro {

namespace {

const char kBlanks[] = " \t\n\b\r";

// strchr also finds the string's terminating '\0', so the NUL byte is ruled out first; otherwise
// it would count as a blank.
bool isBlank(char c) { return c != '\0' && std::strchr(kBlanks, c) != nullptr; }

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// "*" any run, "?" one character, anything else itself. Greedy with a single
// backtrack point: linear in practice, never exponential in the stars.
bool matchSimplified(const std::string& pattern, const std::string& text) {
    // Trace for "a*c" on "abbc": 'a' matches, and the star is noted with mark 1. 'c' then fails on
    // each 'b', so the text restarts at mark plus one each time, until 'c' meets 'c' and both ends
    // are reached together.
    size_t p = 0;
    size_t t = 0;
    size_t star = std::string::npos;
    size_t mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            // Only the last star is retried: it takes one more character, and the rest of the
            // pattern starts again right after it.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Trailing stars, skipped just above, match an empty remainder, so "ab*" matches "ab".
    return p == pattern.size();
}

// The text before a separator found at `at`, taken off the text together
// with the separator; the whole text when none was found.
std::string cutHead(std::string& text, size_t at, size_t separatorLength) {
    std::string head;
    if (at == std::string::npos) {
        // With no separator the whole text becomes the head and the source is left empty.
        head.swap(text);
    } else {
        head = text.substr(0, at);
        text.erase(0, at + separatorLength);
    }
    return head;
}

}  // namespace

void trim(std::string& text) {
    trimRight(text);
    size_t first = 0;
    while (first < text.size() && isBlank(text[first])) ++first;
    text.erase(0, first);
}

size_t trimRight(std::string& text) {
    size_t end = text.size();
    while (end > 0 && isBlank(text[end - 1])) --end;
    const size_t removed = text.size() - end;
    text.resize(end);
    return removed;
}

size_t stripLineEnd(std::string& text) {
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
    const size_t removed = text.size() - end;
    text.resize(end);
    return removed;
}

void toLower(std::string& text) {
    for (char& c : text) c = lowerAscii(c);
}

std::string trimCopy(const std::string& text) {
    std::string copy(text);
    trim(copy);
    return copy;
}

std::string toLowerCopy(const std::string& text) {
    std::string copy(text);
    toLower(copy);
    return copy;
}

void stripQuotes(std::string& text) {
    if (text.empty()) return;
    const char first = text.front();
    // Only outer quotes of the same kind are removed: "'a'" loses them, but "'a\"" does not. A
    // lone quote character is both first and last, so it becomes empty.
    if ((first != '"' && first != '\'') || text.back() != first) return;
    if (text.size() == 1) {
        text.clear();
    } else {
        text = text.substr(1, text.size() - 2);
    }
}

std::string stripQuotesCopy(const std::string& text) {
    std::string copy(text);
    stripQuotes(copy);
    return copy;
}

void removeChar(std::string& text, char c) {
    std::string kept;
    kept.reserve(text.size());
    for (char x : text) {
        if (x != c) kept.push_back(x);
    }
    text.swap(kept);
}

size_t replaceAll(std::string& text, const std::string& search, const std::string& replacement) {
    if (search.empty()) return 0;
    size_t count = 0;
    size_t position = 0;
    while ((position = text.find(search, position)) != std::string::npos) {
        text.replace(position, search.size(), replacement);
        // The search resumes after the inserted text, so a replacement that contains the search is
        // not rescanned: replacing "a" with "aa" in "aa" gives "aaaa" and a count of 2.
        position += replacement.size();
        ++count;
    }
    return count;
}

void padLeft(std::string& text, size_t length, char fill) {
    if (text.size() < length) text.insert(0, length - text.size(), fill);
}

void padRight(std::string& text, size_t length, char fill) {
    if (text.size() < length) text.append(length - text.size(), fill);
}

bool startsWith(const std::string& text, const std::string& prefix, size_t position) {
    if (position > text.size() || text.size() - position < prefix.size()) return false;
    return text.compare(position, prefix.size(), prefix) == 0;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

size_t countChar(char c, const std::string& text, size_t start, size_t length) {
    if (start >= text.size()) return 0;
    // The length is compared with what remains rather than added to start, which could wrap for a
    // huge length. Either way the count stops at the text's end.
    const size_t end = length > text.size() - start ? text.size() : start + length;
    size_t count = 0;
    for (size_t i = start; i < end; ++i) {
        if (text[i] == c) ++count;
    }
    return count;
}

std::string splitFirst(std::string& text, char separator) { return cutHead(text, text.find(separator), 1); }

std::string splitFirstString(std::string& text, const std::string& separator) {
    // Unlike splitFirst, an empty text or separator returns empty and leaves text untouched.
    if (text.empty() || separator.empty()) return std::string();
    return cutHead(text, text.find(separator), separator.size());
}

void split(const std::string& text, char separator, std::vector<std::string>& parts, int32_t maximum,
           bool skipEmpty) {
    parts.clear();
    if (text.empty()) return;
    // maximum counts the parts. Up to maximum minus one parts come from separators, and the rest
    // is appended whole, so ("a,b,c", ',', 2) gives "a" and "b,c". A maximum of 1 or less keeps
    // the text as one part.
    const int64_t limit = static_cast<int64_t>(maximum) - 1;
    size_t start = 0;
    size_t at;
    while (static_cast<int64_t>(parts.size()) < limit && (at = text.find(separator, start)) != std::string::npos) {
        if (!(skipEmpty && at == start)) parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    // A trailing empty part is never added: "a," gives just "a". With skipEmpty false, ",a" gives
    // "" and "a".
    if (start < text.size()) parts.push_back(text.substr(start));
}

void splitString(const std::string& text, const std::string& separator, std::vector<std::string>& parts,
                 int32_t maximum) {
    parts.clear();
    if (text.empty()) return;
    if (separator.empty()) {
        parts.push_back(text);
        return;
    }
    const int64_t limit = static_cast<int64_t>(maximum) - 1;
    size_t start = 0;
    while (static_cast<int64_t>(parts.size()) < limit) {
        const size_t at = text.find(separator, start);
        if (at == std::string::npos) {
            // Unlike split, an empty piece after a final separator is kept: "a," with "," gives
            // "a" and "".
            parts.push_back(text.substr(start));
            return;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
    parts.push_back(text.substr(start));
}

std::string longToString(int32_t value) { return std::to_string(value); }

std::string unsignedToString(uint32_t value) { return std::to_string(value); }

std::string uint64ToString(uint64_t value) { return std::to_string(value); }

std::string doubleToString(double value) {
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 13);
    std::string text(buffer, result.ec == std::errc() ? result.ptr : buffer);
    // At most 19 characters, but never fewer than the integer part: a cut there
    // would write a different number.
    const size_t point = text.find('.');
    // Example: 123456.5 prints as "123456.5000000000000", 20 characters, and is cut to 19 before
    // the zeros are stripped, ending as "123456.5".
    const size_t keep = point == std::string::npos ? text.size() : std::max<size_t>(19, point);
    if (text.size() > keep) text.resize(keep);
    // Zeros are stripped only from a plain decimal that has a point. 1e20 prints with a 21-digit
    // integer part, keeps no point after the cut and so keeps its zeros; "inf" and "nan" are left
    // as they are.
    if (text.find_first_not_of("0123456789.-") == std::string::npos && text != "." &&
        text.find('.') != std::string::npos) {
        while (!text.empty() && text.back() == '0') text.pop_back();
        if (!text.empty() && text.back() == '.') text.pop_back();
        if (text.empty()) text = "0";
    }
    return text;
}

int32_t decimalToInt32(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    constexpr int64_t kLimit = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // The running value is held at 2^31, so long digit runs cannot overflow: "-99999999999"
        // gives INT32_MIN, and "99999999999" gives INT32_MAX after the cap below.
        value = std::min(value * 10 + (text[i] - '0'), kLimit);
    }
    if (negative) return static_cast<int32_t>(-value);
    return static_cast<int32_t>(std::min(value, kLimit - 1));
}

bool parseByteSize(const std::string& text, uint64_t& bytes) {
    std::string rest = text;
    trim(rest);
    uint64_t unit = 1;
    if (!rest.empty()) {
        // The suffixes are binary and case-insensitive: "2k" is 2048 and "1M" is 1048576. A bare
        // "k" is left empty and refused.
        switch (rest.back()) {
            case 'K': case 'k': unit = uint64_t{1} << 10; break;
            case 'M': case 'm': unit = uint64_t{1} << 20; break;
            case 'G': case 'g': unit = uint64_t{1} << 30; break;
            default: break;
        }
        if (unit != 1) rest.pop_back();
    }
    if (rest.empty()) return false;
    uint64_t value = 0;
    for (char c : rest) {
        // Any other character fails, including a sign or a blank before the suffix: " 10 M" trims
        // to "10 M" and is refused for its space.
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
        value = value * 10 + digit;
    }
    if (value > std::numeric_limits<uint64_t>::max() / unit) return false;
    bytes = value * unit;
    return true;
}

bool wildcardMatch(const std::string& pattern, const std::string& text) {
    // "*" matches even empty text, "?" matches exactly one character, and "?*" matches any
    // non-empty text. Otherwise an empty pattern or an empty text never matches.
    if (pattern == "*") return true;
    if (pattern == "?") return text.size() == 1;
    if (text.empty() || pattern.empty()) return false;
    if (pattern == "?*") return true;
    std::string simplified;
    simplified.reserve(pattern.size());
    for (char c : pattern) {
        // A '*' or '?' right after a '*' is dropped, so "a**?b" is matched as "a*b".
        const bool afterStar = !simplified.empty() && simplified.back() == '*';
        if (afterStar && (c == '*' || c == '?')) continue;
        simplified.push_back(c);
    }
    return matchSimplified(simplified, text);
}

bool wildcardMatchNoCase(const std::string& pattern, const std::string& text) {
    return wildcardMatch(toLowerCopy(pattern), toLowerCopy(text));
}

bool getEnv(const std::string& name, std::string& value) { return Platform::getEnvironmentVariable(name, value); }

}  // namespace Ulmaro
