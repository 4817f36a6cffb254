#pragma once

#include <compare>
#include <string>

namespace UlmaroCorelib {

// The three types of a bus message, or the three patterns of a hook (empty =
// any). Ordered by general, group, then message type. A plain value.
struct ImsMessageType {
    std::string general;
    std::string group;
    std::string message;

    auto operator<=>(const ImsMessageType&) const = default;
    bool operator==(const ImsMessageType&) const = default;
};

}  // namespace UlmaroCorelib
