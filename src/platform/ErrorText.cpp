/*
 * Turns errno values into text for messages: the C library's description, the symbolic name, and
 * both together, each with a fixed fallback for numbers the library does not know.
 */
#include "platform/ErrorText.h"

#include <cstring>

namespace Ulmaro::Platform {

std::string errorText(int error) {
    char buffer[256];
    buffer[0] = '\0';
    // The GNU strerror_r: the text may or may not be put into the buffer.
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    // An unknown number yields the library's own "Unknown error N" text, which is replaced here so
    // the message shows that no text was found.
    if (text == nullptr || *text == '\0' || std::strncmp(text, "Unknown error", 13) == 0) {
        return "--ERROR GETTING ERROR-- (code " + std::to_string(error) + ")";
    }
    return text;
}

std::string errorName(int error) {
    const char* name = ::strerrorname_np(error);
    return name != nullptr ? std::string(name) : "errno " + std::to_string(error);
}

std::string errorDescription(int error) {
    const char* name = ::strerrorname_np(error);
    if (name == nullptr) return "unknown error (errno " + std::to_string(error) + ")";
    return errorText(error) + " (" + name + ")";
}

}  // namespace Ulmaro::Platform
