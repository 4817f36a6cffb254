#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

// Byte-string helpers. Every byte is one character; letter case is ASCII only.
namespace Ulmaro {

constexpr int32_t kNoSplitLimit = std::numeric_limits<int32_t>::max();

void trim(std::string& text);
std::string trimCopy(const std::string& text);
size_t trimRight(std::string& text);
size_t stripLineEnd(std::string& text);
void toLower(std::string& text);
std::string toLowerCopy(const std::string& text);
void stripQuotes(std::string& text);
std::string stripQuotesCopy(const std::string& text);
void removeChar(std::string& text, char c);
size_t replaceAll(std::string& text, const std::string& search, const std::string& replacement);
void padLeft(std::string& text, size_t length, char fill);
void padRight(std::string& text, size_t length, char fill);
bool startsWith(const std::string& text, const std::string& prefix, size_t position = 0);
// The text between double quotes, as log lines show names and values.
std::string quoted(const std::string& text);
size_t countChar(char c, const std::string& text, size_t start, size_t length);

std::string splitFirst(std::string& text, char separator);
std::string splitFirstString(std::string& text, const std::string& separator);
void split(const std::string& text, char separator, std::vector<std::string>& parts,
           int32_t maximum = kNoSplitLimit, bool skipEmpty = false);
void splitString(const std::string& text, const std::string& separator, std::vector<std::string>& parts,
                 int32_t maximum = kNoSplitLimit);

std::string longToString(int32_t value);
std::string unsignedToString(uint32_t value);
std::string uint64ToString(uint64_t value);
std::string doubleToString(double value);
// The C library's decimal reading (blanks, a sign, digits; 0 without digits),
// held within the 32-bit range instead of overflowing.
int32_t decimalToInt32(const std::string& text);
// A byte count as the configuration writes sizes: decimal digits, optionally
// followed by K, M or G (any letter case; 1024, 1024^2, 1024^3), blanks
// around it allowed. False for anything else and for more than 64 bits.
bool parseByteSize(const std::string& text, uint64_t& bytes);

bool wildcardMatch(const std::string& pattern, const std::string& text);
bool wildcardMatchNoCase(const std::string& pattern, const std::string& text);

bool getEnv(const std::string& name, std::string& value);

}  // namespace Ulmaro
