#pragma once

#include <cstdint>
#include <string>

namespace Ulmaro {

// The parameter list of a coded log message: entries of a type letter ('s' or
// 'n'), the value and the separator byte 0x1A, only ever appended.
class ParamStream {
public:
    static constexpr char kSeparator = '\x1A';
    static constexpr char kTextType = 's';
    static constexpr char kNumberType = 'n';

    ParamStream() = default;
    ParamStream(const ParamStream&) = default;
    ParamStream& operator=(const ParamStream&) = default;
    virtual ~ParamStream() = default;

    ParamStream& appendString(const std::string& value);
    ParamStream& appendCString(const char* value);
    ParamStream& appendInt(int32_t value);
    ParamStream& appendLong(int32_t value);
    ParamStream& appendUnsigned(uint32_t value);
    ParamStream& appendUnsignedLong(uint32_t value);
    ParamStream& appendUInt64(uint64_t value);
    ParamStream& appendStream(const ParamStream& other);

    std::string getText() const { return text_; }

private:
    ParamStream& appendNumber(const std::string& digits);

    std::string text_;
};

}  // namespace Ulmaro
