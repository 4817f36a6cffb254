#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Text, number, escaping and hexadecimal helpers of the core library. Stateless
// and safe from any thread. Numbers are written and read in the C locale;
// letter case is ASCII only.
namespace UlmaroCorelib {

// Three-way comparison of lower-cased copies; 0 when equal.
int32_t compareIgnoringCase(const std::string& left, const std::string& right);
void toLowerCase(std::string& text);

// The text before the first separator; it and the separator leave the text.
// Without a separator the whole text is taken.
std::string takeToken(std::string& text, char separator);
// The text after the last separator; the separator and what follows it leave
// the text. Without a separator the whole text is taken.
std::string takeLastToken(std::string& text, char separator);
// Pieces between separators; at most maximum pieces (0 sets no limit, as the
// unsigned all-ones value does); a trailing separator adds no empty piece.
std::vector<std::string> splitText(const std::string& text, char separator, uint32_t maximum, bool dropEmpty);
// Reverses the range in place; a range past the end is cut at the end.
void reverseText(std::string& text, size_t start, size_t length);

std::string boolToText(bool value);
// The low 16 bits as a signed number.
std::string int16ToText(int32_t value);
std::string int32ToText(int32_t value);
std::string uint32ToText(uint32_t value);
std::string int64ToText(int64_t value);
std::string uint64ToText(uint64_t value);
// "%.14f" without trailing zeros, or "%.15e" for magnitudes above 10^15 or below 10^-15.
std::string doubleToText(double value);

// Not empty and not exactly "0".
bool textToBool(const std::string& text);
// Blanks, a sign, digits; held at the 32-bit limits.
int32_t textToInt32(const std::string& text);
// As the C library's unsigned reading: a "-" negates; overflow gives the maximum.
uint32_t textToUInt32(const std::string& text);
// An optional "-" then digits; wraps around in 64 bits.
int64_t textToInt64(const std::string& text);
// Digits from the first character; wraps around in 64 bits.
uint64_t textToUInt64(const std::string& text);
// Positive infinity becomes the largest finite double.
double textToDouble(const std::string& text);

// Each special becomes escape + replacement, each escape two escapes.
std::string escapeChar(const std::string& text, char special, char replacement, char escape);
std::u16string escapeCharWide(const std::u16string& text, char16_t special, char16_t replacement, char16_t escape);
void escapeCharInPlace(std::string& text, char special, char replacement, char escape);
// Specials by position, each replaced by the replacement at the same position
// when there is one.
std::string escapeChars(const std::string& text, const std::string& specials, const std::string& replacements,
                        char escape);
// Reverses escapeChar; an escape before any other character, or at the end, stays.
std::string unescapeChar(const std::string& text, char replacement, char special, char escape);
std::u16string unescapeCharWide(const std::u16string& text, char16_t replacement, char16_t special,
                                char16_t escape);
void unescapeCharInPlace(std::string& text, char replacement, char special, char escape);

// Two upper-case hexadecimal digits of one byte, high digit first.
struct HexPair {
    char high;
    char low;
};
HexPair toHexPair(unsigned char byte);
std::string bytesToHex(const std::string& bytes);

}  // namespace UlmaroCorelib
