#pragma once

#include <ostream>

#include "common/SyntaxIssue.h"

namespace Ulmaro {

// How GoogleTest shows an issue in a failed expectation.
inline void PrintTo(const SyntaxIssue& issue, std::ostream* out) { *out << issue.line << ": " << issue.text; }

}  // namespace Ulmaro
