/*
 * Saves any previous ULMARO_LOCK_DIR, points it at the temporary directory, and on destruction
 * restores the saved value or unsets the variable.
 */
#include "support/TempLockDir.h"

#include <cstdlib>

namespace UlmaroTest {

namespace {
constexpr const char* kVariable = "ULMARO_LOCK_DIR";
}

TempLockDir::TempLockDir() {
    if (const char* previous = std::getenv(kVariable)) {
        hadPrevious_ = true;
        previous_ = previous;
    }
    ::setenv(kVariable, dir_.path().c_str(), 1);
}

TempLockDir::~TempLockDir() {
    if (hadPrevious_) {
        ::setenv(kVariable, previous_.c_str(), 1);
    } else {
        ::unsetenv(kVariable);
    }
}

}  // namespace UlmaroTest
