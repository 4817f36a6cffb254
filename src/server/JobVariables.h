#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Ulmaro {

// The variables of one run of a job definition, on its thread only.
struct JobVariables {
    // s0 to s3; s3 is the data directory of the definitions language.
    std::array<std::string, 4> strings;
    // i0 to i3.
    std::array<int32_t, 4> integers{};
    // f0 to f2.
    std::array<double, 3> reals{};
    // b0 to b3.
    std::array<bool, 4> flags{};
    // Full paths found by "readdir".
    std::vector<std::string> files;
    // The data type "readdir" recognised (0 none).
    int32_t dataType = 0;
    // The data-file tag that the pattern of "readdir" names, which "sendfiles"
    // then sends with, whatever the directory says; empty when it names none.
    std::string tag;
    // The bare names "readdir" found.
    std::vector<std::string> foundNames;
    // The key of "getconf", the directory of "readdir", the definition of "if" and "run".
    std::string lookupText;
    // The file-name pattern of "readdir".
    std::string pattern;
    // The variable "getconf" writes.
    int32_t targetIndex = 0;
    // The files the upstream server acknowledged in the last "sendfiles"
    // since "readdir", and whether one ran: "deletefiles" then deletes only those.
    std::vector<std::string> acknowledgedFiles;
    bool sendRan = false;
};

}  // namespace Ulmaro
