#pragma once

#include <string>

namespace Ulmaro {

// Checks on names that come from outside (a client, an editable file)
// before they become part of a path. Stateless; safe from any thread.
class SafePath {
public:
    // One plain path component: not empty, no '/', '\', byte below 0x20 or
    // 0x7F, not "." or "..".
    static bool isPlainComponent(const std::string& name);
    // directory (with its separator) + relative, made canonical, when the
    // relative name is not absolute and stays below the directory; empty
    // otherwise, and for an empty directory.
    static std::string below(const std::string& directory, const std::string& relative);
    // Links followed.
    static bool isRegularFile(const std::string& path);
    static bool isDirectory(const std::string& path);
};

}  // namespace Ulmaro
