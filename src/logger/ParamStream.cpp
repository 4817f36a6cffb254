/*
 * Appends typed entries to the parameter text of a coded message. Each entry is a type byte, the
 * value and a separator. Numbers are written in decimal by std::to_string. appendStream joins
 * another stream's entries unchanged.
 */
#include "logger/ParamStream.h"

namespace Ulmaro {

ParamStream& ParamStream::appendString(const std::string& value) {
    text_.push_back(kTextType);
    text_ += value;
    // A text that already ends in the separator serves as its own.
    if (value.empty() || value.back() != kSeparator) text_.push_back(kSeparator);
    return *this;
}

ParamStream& ParamStream::appendCString(const char* value) {
    return appendString(value == nullptr ? std::string() : std::string(value));
}

ParamStream& ParamStream::appendInt(int32_t value) { return appendNumber(std::to_string(value)); }

ParamStream& ParamStream::appendLong(int32_t value) { return appendNumber(std::to_string(value)); }

ParamStream& ParamStream::appendUnsigned(uint32_t value) { return appendNumber(std::to_string(value)); }

ParamStream& ParamStream::appendUnsignedLong(uint32_t value) { return appendNumber(std::to_string(value)); }

ParamStream& ParamStream::appendUInt64(uint64_t value) { return appendNumber(std::to_string(value)); }

ParamStream& ParamStream::appendStream(const ParamStream& other) {
    text_ += other.text_;
    return *this;
}

// Decimal digits never contain the separator, so every number entry gets one. For example,
// appendInt(-7) adds 'n', "-7" and the separator.
ParamStream& ParamStream::appendNumber(const std::string& digits) {
    text_.push_back(kNumberType);
    text_ += digits;
    text_.push_back(kSeparator);
    return *this;
}

}  // namespace Ulmaro
