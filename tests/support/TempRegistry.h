#pragma once

#include <string>

#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace UlmaroTest {

// A resource store of its own for one test: ULMARO_REGISTRY points at a fresh
// temporary directory for the object's lifetime.
class TempRegistry {
public:
    TempRegistry() : environment_("ULMARO_REGISTRY", dir_.path()) {}
    TempRegistry(const TempRegistry&) = delete;
    TempRegistry& operator=(const TempRegistry&) = delete;

    const std::string& path() const { return dir_.path(); }
    // The file of a value below HKEY_LOCAL_MACHINE; key components separated by "/".
    std::string valueFile(const std::string& key, const std::string& name) const {
        return dir_.file("HKEY_LOCAL_MACHINE/" + key + "/" + name);
    }
    // Writes a value file as an administrator would, creating its keys.
    std::string write(const std::string& key, const std::string& name, const std::string& content) const {
        return dir_.write("HKEY_LOCAL_MACHINE/" + key + "/" + name, content);
    }
    // Creates a key without values.
    void makeKey(const std::string& key) const;

private:
    TempDir dir_;
    ScopedEnvironment environment_;
};

}  // namespace UlmaroTest
