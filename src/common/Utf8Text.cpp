/*
 * Checks UTF-8 by the length of each sequence. Text that is not valid or holds NUL bytes is
 * escaped as \xHH codes, keeping its valid sequences.
 */
#include "common/Utf8Text.h"

namespace Ulmaro {

namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

size_t Utf8Text::sequenceLength(const std::string& text, size_t at) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const unsigned char lead = byte(0);
    // Expects at to lie before the end of the text. A return of 0 marks an invalid sequence: a
    // stray continuation byte, a C0, C1 or F5-and-above lead, a short tail, or a bad continuation
    // byte.
    if (lead < 0x80) return 1;
    size_t length = 0;
    // The range of the second byte narrows for the leads whose shortest
    // forms, surrogates or values beyond U+10FFFF it would otherwise allow.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // The length is checked before any byte after the lead is read.
    if (text.size() - at < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (size_t k = 2; k < length; ++k) {
        if (!isContinuation(byte(k))) return 0;
    }
    return length;
}

bool Utf8Text::isValid(const std::string& text) {
    for (size_t at = 0; at < text.size();) {
        const size_t length = sequenceLength(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string Utf8Text::escaped(const std::string& text) {
    // The text is returned unchanged unless something must be escaped.
    if (isValid(text) && text.find('\0') == std::string::npos) return text;
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + 16);
    for (size_t at = 0; at < text.size();) {
        const size_t length = sequenceLength(text, at);
        const char first = text[at];
        // Each byte of an invalid sequence, each NUL and, on this path, each backslash becomes
        // \xHH. For example, a lone 0xFF byte turns into the four characters \xFF.
        if (length > 1 || (length == 1 && first != '\0' && first != '\\')) {
            out.append(text, at, length);
            at += length;
            continue;
        }
        const auto byte = static_cast<unsigned char>(first);
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
        ++at;
    }
    return out;
}

}  // namespace Ulmaro
