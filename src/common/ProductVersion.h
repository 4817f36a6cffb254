#pragma once

#include <string>

namespace Ulmaro {

// The version this program was built as: the text of dist/Configuration/version
// at build time, the same text a laid-out tree answers the version request
// with. Stateless; safe from any thread.
class ProductVersion {
public:
    ProductVersion() = delete;

    static std::string text();
};

}  // namespace Ulmaro
