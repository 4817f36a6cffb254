#pragma once

#include <cstdint>
#include <string>

#include "corelib/PrimitiveStream.h"

namespace UlmaroCorelib {

class StringHandle;

// Typed writes and reads over the primitives of a stream. A refused write is
// not reported; a read of the wrong kind keeps its target and consumes the
// primitive. Owned by one thread at a time.
class StreamBase : public PrimitiveStream {
public:
    StreamBase& writeStringHandle(const StringHandle& value);
    StreamBase& writeWString(const std::u16string& value);
    StreamBase& writeString(const std::string& value);
    StreamBase& writeWChars(const char16_t* value);
    StreamBase& writeChars(const char* value);
    StreamBase& writeDouble(double value);
    StreamBase& writeUInt64(uint64_t value);
    StreamBase& writeInt64(int64_t value);
    StreamBase& writeUInt(uint32_t value);
    StreamBase& writeInt(int32_t value);
    StreamBase& writeUShort(uint16_t value);
    StreamBase& writeChar(char value);
    StreamBase& writeBool(bool value);

    StreamBase& readStringHandle(StringHandle& value);
    StreamBase& readWString(std::u16string& value);
    StreamBase& readString(std::string& value);
    StreamBase& readDouble(double& value);
    StreamBase& readUInt64(uint64_t& value);
    StreamBase& readInt64(int64_t& value);
    StreamBase& readUInt(uint32_t& value);
    StreamBase& readInt(int32_t& value);
    StreamBase& readShort(uint16_t& value);
    StreamBase& readChar(char& value);
    StreamBase& readBool(bool& value);

private:
    void putText(int32_t tag, std::string text);
    void putWideText(const std::u16string& value);
    // The text of the next primitive when it has the tag.
    bool take(int32_t tag, std::string& text);
    // Reads the next primitive's text into value through convert when it has the tag.
    template <class Value, class Convert>
    StreamBase& readAs(int32_t tag, Value& value, Convert convert);
};

}  // namespace UlmaroCorelib
