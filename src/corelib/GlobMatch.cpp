/*
 * Matches text against a glob pattern in one pass, backtracking only to the latest star.
 */
#include "corelib/GlobMatch.h"

namespace UlmaroCorelib {

bool globMatch(const std::string& text, const std::string& pattern) {
    size_t t = 0;
    size_t p = 0;
    // The last "*" seen and the text position it covers up to.
    size_t star = std::string::npos;
    size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            // On a mismatch the latest star absorbs one more text character and matching restarts
            // after it. For "abcbd" and "a*bd" the star grows until it covers "bc".
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace UlmaroCorelib
