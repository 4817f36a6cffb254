#pragma once

#include <cstdint>
#include <string>

#include "common/ResourceReader.h"

// The product's resource values: registry values below the resource key, in
// which an environment variable of the same name always wins. Each operation
// returns 0 on success and never throws.
namespace Ulmaro {

// The resource key (resourceKeyPathFor) of the installation's module type.
std::string resourceKeyPath(const std::string& moduleKey);

// 0 and the text; 1 out of memory, 2 not found, 3 not a text value. An
// environment variable of the name is taken as it is.
int32_t getResource(const std::string& name, std::string& text);
// 0 and the number; 2 not found, 3 not a number value. An environment
// variable of the name is read as a decimal number (leading digits; none give 0).
int32_t getResourceNumber(const std::string& name, int32_t& number);
// Stores a text value below the resource key (the environment is not
// consulted): 0 when stored, else 1.
int32_t setResource(const std::string& name, const std::string& text);

// A text value of the resource key of the module "Client" or "Server"
// (results as getResource, without the environment).
int32_t readClientValue(const std::string& name, std::string& text);
int32_t readServerValue(const std::string& name, std::string& text);

}  // namespace Ulmaro
