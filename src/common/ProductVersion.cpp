/*
 * Returns the version text that CMake defines at build time, and stops compilation when it is
 * missing.
 */
#include "common/ProductVersion.h"

#ifndef ULMARO_VERSION
#error "ULMARO_VERSION comes from dist/Configuration/version through CMake"
#endif

namespace Ulmaro {

std::string ProductVersion::text() { return ULMARO_VERSION; }

}  // namespace Ulmaro
