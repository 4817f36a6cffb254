#pragma once

#include <cstdint>
#include <string>

namespace Ulmaro {

// One thing a parser found wrong in a text: the line it is on (1 is the
// first; 0 when it concerns no line) and what is wrong, said for an
// administrator. A plain value.
struct SyntaxIssue {
    int32_t line = 0;
    std::string text;

    bool operator==(const SyntaxIssue&) const = default;
};

}  // namespace Ulmaro
