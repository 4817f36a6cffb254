/*
 * Text conversion and escaping helpers for the streams and path functions. One template each for
 * escaping and unescaping serves both narrow and wide text. Numbers are written with to_chars, or
 * with snprintf for doubles. Each parser has its own rules for blanks, signs and overflow.
 */
#include "corelib/TextHelpers.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common/StringUtils.h"

namespace UlmaroCorelib {

namespace {

// The escape character is doubled before specials are handled, so the unescaper can tell the two
// apart. With newline, 'n' and '\', "a\b" plus a newline becomes a, two backslashes, b, backslash,
// n.
template <class Text, class Char>
Text escapeText(const Text& text, Char special, Char replacement, Char escape) {
    Text out;
    out.reserve(text.size());
    for (Char c : text) {
        if (c == escape) {
            out += escape;
            out += escape;
        } else if (c == special) {
            out += escape;
            out += replacement;
        } else {
            out += c;
        }
    }
    return out;
}

template <class Text, class Char>
Text unescapeText(const Text& text, Char replacement, Char special, Char escape) {
    Text out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const Char c = text[i];
        // An escape before any other character, or at the very end, is copied as it stands: "\x"
        // stays "\x".
        if (c == escape && i + 1 < text.size()) {
            const Char next = text[i + 1];
            if (next == replacement) {
                out += special;
                ++i;
                continue;
            }
            if (next == escape) {
                out += escape;
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

template <class T>
std::string decimal(T value) {
    // 24 bytes hold the longest result, such as the 20 characters of the minimum int64.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// Blanks are the space and '\t' through '\r', covering tab, line feed, vertical tab, form feed and
// carriage return.
bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

uint64_t accumulateDigits(const std::string& text, size_t i) {
    uint64_t value = 0;
    // Parsing stops at the first non-digit and wraps modulo 2^64 on overflow. So "12ab" gives 12,
    // and "" or " 5" gives 0.
    for (; i < text.size() && isDigit(text[i]); ++i) value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    return value;
}

}  // namespace

int32_t compareIgnoringCase(const std::string& left, const std::string& right) {
    const int result = Ulmaro::toLowerCopy(left).compare(Ulmaro::toLowerCopy(right));
    // Lower-cased copies are compared, and the result is clamped to -1, 0 or 1.
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

void toLowerCase(std::string& text) { Ulmaro::toLower(text); }

// "a,b,c" with ',' returns "a" and leaves "b,c". Without a separator, the whole text is taken and
// the text is left empty.
std::string takeToken(std::string& text, char separator) {
    const size_t at = text.find(separator);
    std::string token;
    if (at == std::string::npos) {
        token.swap(text);
    } else {
        token = text.substr(0, at);
        text.erase(0, at + 1);
    }
    return token;
}

// "a,b,c" with ',' returns "c" and leaves "a,b".
std::string takeLastToken(std::string& text, char separator) {
    const size_t at = text.rfind(separator);
    std::string token;
    if (at == std::string::npos) {
        token.swap(text);
    } else {
        token = text.substr(at + 1);
        text.erase(at);
    }
    return token;
}

// "a,,b" with dropEmpty gives [a, b]. A maximum of 2 on "a,b,c" gives [a, "b,c"], because the rest
// after the last taken separator becomes the final piece.
std::vector<std::string> splitText(const std::string& text, char separator, uint32_t maximum, bool dropEmpty) {
    std::vector<std::string> pieces;
    if (text.empty()) return pieces;
    size_t position = 0;
    for (size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, position)) {
        // Unsigned on purpose: a maximum of 0 wraps to no limit.
        if (pieces.size() == static_cast<uint32_t>(maximum - 1)) break;
        if (!dropEmpty || at > position) pieces.push_back(text.substr(position, at - position));
        position = at + 1;
    }
    // A trailing separator adds no empty last piece, even when dropEmpty is false: "a," gives [a].
    if (position < text.size()) pieces.push_back(text.substr(position));
    return pieces;
}

void reverseText(std::string& text, size_t start, size_t length) {
    // The length is clamped to the text: "abcdef" from 2 for 10 gives "abfedc".
    if (start >= text.size()) return;
    length = std::min(length, text.size() - start);
    std::reverse(text.begin() + static_cast<std::ptrdiff_t>(start),
                 text.begin() + static_cast<std::ptrdiff_t>(start + length));
}

std::string boolToText(bool value) { return value ? "1" : "0"; }
// The value is truncated to 16 bits first, so 40000 gives "-25536".
std::string int16ToText(int32_t value) { return decimal(static_cast<int16_t>(value)); }
std::string int32ToText(int32_t value) { return decimal(value); }
std::string uint32ToText(uint32_t value) { return decimal(value); }
std::string int64ToText(int64_t value) { return decimal(value); }
std::string uint64ToText(uint64_t value) { return decimal(value); }

std::string doubleToText(double value) {
    // Both zero and negative zero give "0".
    if (value == 0) return "0";
    const double magnitude = std::fabs(value);
    char buffer[400];
    // Beyond 1e15 or below 1e-15 in magnitude, exponent form is used: 1e20 gives
    // "1.000000000000000e+20". Infinity also takes this branch.
    if (magnitude > 1e15 || magnitude < 1e-15) {
        std::snprintf(buffer, sizeof buffer, "%.15e", value);
        return buffer;
    }
    std::snprintf(buffer, sizeof buffer, "%.14f", value);
    std::string text = buffer;
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return text;
}

// Any text other than "" and "0" is true, even "false".
bool textToBool(const std::string& text) { return !text.empty() && text != "0"; }

int32_t textToInt32(const std::string& text) { return Ulmaro::decimalToInt32(text); }

uint32_t textToUInt32(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    bool negative = false;
    // A sign is allowed after the leading blanks.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint64_t value = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        // An overflow returns the maximum before any sign is applied, so "-99999999999" also gives
        // 4294967295.
        if (value > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
    }
    const uint32_t result = static_cast<uint32_t>(value);
    // A minus wraps modulo 2^32: "-5" gives 4294967291.
    return negative ? 0u - result : result;
}

int64_t textToInt64(const std::string& text) {
    // Blanks and a '+' are not accepted. For "-12", digits are read from index 1, and the value 12
    // is negated to -12.
    const bool negative = !text.empty() && text[0] == '-';
    // Unsigned, so that an overflowing text wraps instead of being undefined.
    uint64_t value = accumulateDigits(text, negative ? 1 : 0);
    if (negative) value = 0 - value;
    return static_cast<int64_t>(value);
}

uint64_t textToUInt64(const std::string& text) { return accumulateDigits(text, 0); }

double textToDouble(const std::string& text) {
    const double value = std::strtod(text.c_str(), nullptr);
    // Positive overflow, reported by strtod as HUGE_VAL, becomes DBL_MAX. Text that does not parse
    // gives 0.
    return value == HUGE_VAL ? DBL_MAX : value;
}

std::string escapeChar(const std::string& text, char special, char replacement, char escape) {
    return escapeText(text, special, replacement, escape);
}

std::u16string escapeCharWide(const std::u16string& text, char16_t special, char16_t replacement, char16_t escape) {
    return escapeText(text, special, replacement, escape);
}

void escapeCharInPlace(std::string& text, char special, char replacement, char escape) {
    text = escapeText(text, special, replacement, escape);
}

std::string escapeChars(const std::string& text, const std::string& specials, const std::string& replacements,
                        char escape) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const size_t at = specials.find(c);
        // The escape is checked first, so it is doubled even if it also appears in specials.
        if (c == escape) {
            out += escape;
            out += escape;
        } else if (at != std::string::npos && at < replacements.size()) {
            out += escape;
            out += replacements[at];
        } else {
            out += c;
        }
    }
    return out;
}

std::string unescapeChar(const std::string& text, char replacement, char special, char escape) {
    return unescapeText(text, replacement, special, escape);
}

std::u16string unescapeCharWide(const std::u16string& text, char16_t replacement, char16_t special,
                                char16_t escape) {
    return unescapeText(text, replacement, special, escape);
}

void unescapeCharInPlace(std::string& text, char replacement, char special, char escape) {
    text = unescapeText(text, replacement, special, escape);
}

HexPair toHexPair(unsigned char byte) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // High nibble first, in upper-case digits: the byte 0x3C gives '3' then 'C'.
    return HexPair{kDigits[byte >> 4], kDigits[byte & 0x0F]};
}

std::string bytesToHex(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const HexPair pair = toHexPair(static_cast<unsigned char>(c));
        out += pair.high;
        out += pair.low;
    }
    return out;
}

}  // namespace UlmaroCorelib
