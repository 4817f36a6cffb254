#pragma once

#include <string>
#include <vector>

namespace UlmaroTest {

// A fresh directory for one test, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const;
    // Writes a file below the directory (creating its parent folders) and returns its path.
    std::string write(const std::string& name, const std::string& content) const;
    static std::string read(const std::string& path);
    // The names of the entries of a directory below it ("" for itself), sorted.
    std::vector<std::string> names(const std::string& directory = "") const;

private:
    std::string path_;
};

}  // namespace UlmaroTest
