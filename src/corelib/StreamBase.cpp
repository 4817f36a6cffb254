/*
 * Each typed write turns its value into decimal or escaped text, tags it, and hands it to put.
 * Each typed read takes the next primitive through get, checks its tag and converts the text back.
 * Narrow texts are escaped so that a newline is stored as backslash-n and a backslash is doubled.
 * Wide texts are escaped the same way, then packed two bytes per code unit. The onWrite and onRead
 * hooks see the unescaped text.
 */
#include "corelib/StreamBase.h"

#include "corelib/StringHandle.h"
#include "corelib/TextHelpers.h"

namespace UlmaroCorelib {

namespace {

// With this escaping, the stored text holds no newline character, and unescaped restores the
// original exactly.
std::string escaped(const std::string& text) { return escapeChar(text, '\n', 'n', '\\'); }
std::string unescaped(const std::string& text) { return unescapeChar(text, 'n', '\n', '\\'); }

std::string wideToBytes(const std::u16string& text) {
    const std::u16string escapedText = escapeCharWide(text, u'\n', u'n', u'\\');
    std::string bytes;
    bytes.reserve(escapedText.size() * 2);
    for (char16_t unit : escapedText) {
        // Low byte first: the unit 0x0141 becomes the bytes 0x41 then 0x01.
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

std::u16string bytesToWide(const std::string& bytes) {
    std::u16string text;
    text.reserve(bytes.size() / 2);
    // A trailing odd byte has no partner and is ignored.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto low = static_cast<unsigned char>(bytes[i]);
        const auto high = static_cast<unsigned char>(bytes[i + 1]);
        text += static_cast<char16_t>(low | (high << 8));
    }
    // Unpacking comes before unescaping, the reverse of wideToBytes.
    return unescapeCharWide(text, u'n', u'\n', u'\\');
}

}  // namespace

void StreamBase::putText(int32_t tag, std::string text) {
    Primitive primitive;
    primitive.tag = tag;
    primitive.text = std::move(text);
    put(primitive);
}

void StreamBase::putWideText(const std::u16string& value) { putText(Primitive::kWideText, wideToBytes(value)); }

template <class Value, class Convert>
StreamBase& StreamBase::readAs(int32_t tag, Value& value, Convert convert) {
    std::string text;
    // The cast narrows the converted value to the target type, and a wrong tag leaves the value
    // untouched.
    if (take(tag, text)) value = static_cast<Value>(convert(text));
    return *this;
}

bool StreamBase::take(int32_t tag, std::string& text) {
    Primitive primitive;
    if (!get(primitive) || primitive.tag != tag) return false;
    text = std::move(primitive.text);
    return true;
}

StreamBase& StreamBase::writeStringHandle(const StringHandle& value) {
    // An empty handle is not wide, so it writes an empty narrow text. Unlike writeString, no hook
    // is called.
    if (value.isWide()) {
        putWideText(value.getWideText());
    } else {
        putText(Primitive::kText, escaped(value.getText()));
    }
    return *this;
}

StreamBase& StreamBase::writeWString(const std::u16string& value) {
    onWriteWideText(value);
    putWideText(value);
    return *this;
}

StreamBase& StreamBase::writeString(const std::string& value) {
    onWriteText(value);
    putText(Primitive::kText, escaped(value));
    return *this;
}

StreamBase& StreamBase::writeWChars(const char16_t* value) {
    // A null pointer writes an empty text rather than nothing, and no hook is called.
    putWideText(value != nullptr ? std::u16string(value) : std::u16string());
    return *this;
}

StreamBase& StreamBase::writeChars(const char* value) {
    putText(Primitive::kText, escaped(value != nullptr ? value : ""));
    return *this;
}

StreamBase& StreamBase::writeDouble(double value) {
    putText(Primitive::kDouble, doubleToText(value));
    return *this;
}

StreamBase& StreamBase::writeUInt64(uint64_t value) {
    putText(Primitive::kUInt64, uint64ToText(value));
    return *this;
}

StreamBase& StreamBase::writeInt64(int64_t value) {
    putText(Primitive::kInt64, int64ToText(value));
    return *this;
}

StreamBase& StreamBase::writeUInt(uint32_t value) {
    putText(Primitive::kUInt32, uint32ToText(value));
    return *this;
}

StreamBase& StreamBase::writeInt(int32_t value) {
    putText(Primitive::kInt32, int32ToText(value));
    return *this;
}

StreamBase& StreamBase::writeUShort(uint16_t value) {
    // Every uint16_t value fits an int32_t, so the signed conversion loses nothing.
    putText(Primitive::kUShort, int32ToText(value));
    return *this;
}

StreamBase& StreamBase::writeChar(char value) {
    // Through signed char: plain char is unsigned on some machines.
    putText(Primitive::kChar, int16ToText(static_cast<signed char>(value)));
    // The char 0xFF is written as "-1", and readChar casts that back to the same bits.
    return *this;
}

StreamBase& StreamBase::writeBool(bool value) {
    putText(Primitive::kBool, boolToText(value));
    return *this;
}

StreamBase& StreamBase::readStringHandle(StringHandle& value) {
    Primitive primitive;
    if (!get(primitive)) return *this;
    // Either width is accepted. Any other tag leaves the handle as it was, though the primitive is
    // still consumed.
    if (primitive.tag == Primitive::kText) {
        const std::string text = unescaped(primitive.text);
        onReadText(text);
        // Interning releases the text the handle held before.
        value.intern(text);
    } else if (primitive.tag == Primitive::kWideText) {
        const std::u16string text = bytesToWide(primitive.text);
        onReadWideText(text);
        value.intern(text);
    }
    return *this;
}

StreamBase& StreamBase::readWString(std::u16string& value) {
    std::string text;
    if (take(Primitive::kWideText, text)) {
        value = bytesToWide(text);
        onReadWideText(value);
    }
    return *this;
}

StreamBase& StreamBase::readString(std::string& value) {
    std::string text;
    if (take(Primitive::kText, text)) {
        value = unescaped(text);
        onReadText(value);
    }
    return *this;
}

StreamBase& StreamBase::readDouble(double& value) { return readAs(Primitive::kDouble, value, textToDouble); }

StreamBase& StreamBase::readUInt64(uint64_t& value) { return readAs(Primitive::kUInt64, value, textToUInt64); }

StreamBase& StreamBase::readInt64(int64_t& value) { return readAs(Primitive::kInt64, value, textToInt64); }

StreamBase& StreamBase::readUInt(uint32_t& value) { return readAs(Primitive::kUInt32, value, textToUInt32); }

StreamBase& StreamBase::readInt(int32_t& value) { return readAs(Primitive::kInt32, value, textToInt32); }

StreamBase& StreamBase::readShort(uint16_t& value) {
    // Kept to 16 bits.
    return readAs(Primitive::kUShort, value, textToInt32);
}

StreamBase& StreamBase::readChar(char& value) {
    // Kept to 8 bits.
    return readAs(Primitive::kChar, value, textToInt32);
}

// Only "0" and the empty text read as false.
StreamBase& StreamBase::readBool(bool& value) { return readAs(Primitive::kBool, value, textToBool); }

}  // namespace UlmaroCorelib
