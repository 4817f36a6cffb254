#pragma once

#include <string>

#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace UlmaroTest {

// Points ULMARO_LOCK_DIR at a fresh temporary directory for its lifetime, so
// that named locks in tests never touch the machine's lock directory. It sets
// the environment: create it before starting threads.
class TempLockDir {
public:
    TempLockDir() : environment_("ULMARO_LOCK_DIR", dir_.path()) {}
    TempLockDir(const TempLockDir&) = delete;
    TempLockDir& operator=(const TempLockDir&) = delete;

    const std::string& path() const { return dir_.path(); }

private:
    TempDir dir_;
    ScopedEnvironment environment_;
};

}  // namespace UlmaroTest
