#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Ulmaro {

// What loading the message catalogue did.
struct MessageLoadResult {
    // The catalogue directory was read to the end.
    bool success = false;
    // Why loading stopped, when it did.
    std::string errorText;
    // Catalogue names of the files read, in reading order.
    std::vector<std::string> loadedModules;
    // Catalogue names of the files not read.
    std::vector<std::string> rejectedModules;
    // Message lines read, per loaded module in the same order.
    std::vector<int32_t> counts;
};

}  // namespace Ulmaro
