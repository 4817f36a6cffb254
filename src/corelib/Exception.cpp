/*
 * Builds the core exception values, including the source tag text that marks where one was thrown
 * or passed on.
 */
#include "corelib/Exception.h"

namespace UlmaroCorelib {

std::string makeSourceTag(const std::string& path, uint32_t line) {
    const size_t cut = path.find_last_of("/\\");
    const std::string file = cut == std::string::npos ? path : path.substr(cut + 1);
    return " @logsrc{file=\"" + file + "\" line=" + std::to_string(line) + "};";
}

Exception::Exception() = default;

Exception::Exception(const std::string& message) : message_(message) {}

Exception::Exception(const std::string& message, const std::string& sourceTag, const ParamStream& parameters)
    : message_(message), parameters_(parameters), sourceTags_{sourceTag} {}

// A wrapper keeps no message of its own, only the new tag and a copy of the cause.
Exception::Exception(const std::string& sourceTag, const Exception& cause)
    : sourceTags_{sourceTag}, causes_{cause} {}

}  // namespace UlmaroCorelib
