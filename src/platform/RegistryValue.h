#pragma once

#include <cstdint>
#include <string>

namespace Ulmaro::Platform {

// One value of the resource store as its file holds it. A text value's file
// holds the text exactly; one trailing newline is dropped on reading, so that
// `echo shutdown > signal` stores "shutdown". A number value's file holds
// "dword:" and eight hexadecimal digits, as registry exports write it.
struct RegistryValue {
    enum class Kind { Text, Number };

    Kind kind = Kind::Text;
    std::string text;
    uint32_t number = 0;

    static RegistryValue makeText(std::string text);
    static RegistryValue makeNumber(uint32_t number);

    // Reads a value file's bytes.
    static RegistryValue fromFileContent(std::string content);
    std::string toFileContent() const;
};

}  // namespace Ulmaro::Platform
