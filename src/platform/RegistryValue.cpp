/*
 * Converts resource-store values between file bytes and RegistryValue: content that is exactly the
 * number form becomes a number, and anything else stays text.
 */
#include "platform/RegistryValue.h"

#include <cstdio>

namespace Ulmaro::Platform {

namespace {

constexpr char kNumberPrefix[] = "dword:";
constexpr size_t kNumberPrefixLength = sizeof kNumberPrefix - 1;
constexpr size_t kNumberDigits = 8;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parseNumber(const std::string& content, uint32_t& number) {
    // The length is checked first, so "dword:1f", which is too short, or a value with nine digits
    // stays text.
    if (content.size() != kNumberPrefixLength + kNumberDigits) return false;
    if (content.compare(0, kNumberPrefixLength, kNumberPrefix) != 0) return false;
    number = 0;
    for (size_t i = kNumberPrefixLength; i < content.size(); ++i) {
        const int digit = hexDigit(content[i]);
        if (digit < 0) return false;
        // Eight digits of four bits each fill exactly 32 bits, so nothing overflows:
        // "dword:0000001f" gives 31.
        number = (number << 4) | static_cast<uint32_t>(digit);
    }
    return true;
}

}  // namespace

RegistryValue RegistryValue::makeText(std::string text) {
    RegistryValue value;
    value.text = std::move(text);
    return value;
}

RegistryValue RegistryValue::makeNumber(uint32_t number) {
    RegistryValue value;
    value.kind = Kind::Number;
    value.number = number;
    return value;
}

RegistryValue RegistryValue::fromFileContent(std::string content) {
    // Only one newline is dropped: "a\n\n" keeps "a\n".
    if (!content.empty() && content.back() == '\n') content.pop_back();
    uint32_t number = 0;
    if (parseNumber(content, number)) return makeNumber(number);
    return makeText(std::move(content));
}

std::string RegistryValue::toFileContent() const {
    if (kind == Kind::Text) return text;
    char digits[kNumberDigits + 1];
    // The digits are lower-case and zero-padded, so 31 writes "dword:0000001f"; the nine-byte
    // buffer holds eight digits and the terminator.
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(number));
    return std::string(kNumberPrefix) + digits;
}

}  // namespace Ulmaro::Platform
