#pragma once

#include <string>

namespace UlmaroCorelib {

// Whether the whole text matches the pattern: "?" is one character, "*" any
// run, the empty one included. An empty text matches only "" or "*"-only
// patterns; a non-empty text never matches an empty pattern.
bool globMatch(const std::string& text, const std::string& pattern);

}  // namespace UlmaroCorelib
