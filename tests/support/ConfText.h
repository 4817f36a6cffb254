#pragma once

#include <string>

namespace UlmaroTest {

// One entry of the configuration language: name(type) = "value" { children }.
inline std::string confEntry(const std::string& name, const std::string& type, const std::string& value,
                             const std::string& children = "") {
    return name + "(" + type + ") = \"" + value + "\" {" + children + "}\n";
}

// A group entry without type and value.
inline std::string confGroup(const std::string& name, const std::string& children) {
    return confEntry(name, "", "", children);
}

}  // namespace UlmaroTest
