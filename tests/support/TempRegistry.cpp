/*
 * Makes a key exist by creating its path, with parent folders, below HKEY_LOCAL_MACHINE in dir_.
 */
#include "support/TempRegistry.h"

#include <filesystem>

namespace UlmaroTest {

void TempRegistry::makeKey(const std::string& key) const {
    std::filesystem::create_directories(dir_.file("HKEY_LOCAL_MACHINE/" + key));
}

}  // namespace UlmaroTest
