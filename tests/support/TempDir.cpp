/*
 * A temporary test directory made by mkdtemp and removed recursively on destruction, with helpers
 * that write, read and list files below it.
 */
#include "support/TempDir.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace UlmaroTest {

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in the buffer in place, so the string then holds the
    // created path.
    std::string pattern = (std::filesystem::temp_directory_path() / "ulmaro-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

std::string TempDir::write(const std::string& name, const std::string& content) const {
    const std::filesystem::path target = file(name);
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << content;
    return target.string();
}

// A missing or unreadable file yields an empty string.
std::string TempDir::read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> TempDir::names(const std::string& directory) const {
    std::vector<std::string> result;
    // directory_iterator throws when the subdirectory does not exist; sorting makes the order
    // independent of the file system.
    for (const auto& entry : std::filesystem::directory_iterator(directory.empty() ? path_ : file(directory))) {
        result.push_back(entry.path().filename().string());
    }
    std::sort(result.begin(), result.end());
    return result;
}

}  // namespace UlmaroTest
