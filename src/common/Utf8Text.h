#pragma once

#include <string>

namespace Ulmaro {

// Texts checked against UTF-8 (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF), and an escaped form for those that are not, so
// that they survive a JSON file unchanged. Stateless; safe from any thread.
class Utf8Text {
public:
    static bool isValid(const std::string& text);

    // The text itself when it is valid UTF-8 without a NUL byte. Otherwise
    // every byte outside a valid sequence, every NUL and every "\" becomes
    // "\xHH" (upper-case hex): a valid text without NUL, from which the
    // bytes can be read back. A valid text is not escaped, so one that
    // holds such a "\xHH" itself shares its form with the bytes it spells.
    static std::string escaped(const std::string& text);

private:
    // The length of the valid sequence at text[at], 0 when there is none.
    static size_t sequenceLength(const std::string& text, size_t at);
};

}  // namespace Ulmaro
