/*
 * Supplies the configuration module's code rows for CF_MEM and CF_CONF to the shared table lookup.
 */
#include "common/ConfigException.h"

#include <iterator>

namespace Ulmaro {

std::string ConfigException::describe() const {
    static const CodeRow kRows[] = {
        {0, "CF_MEM", "Out of memory."},
        {1, "CF_CONF", "Error in conf file."},
    };
    return describeFromTable("Configuration", kRows, std::size(kRows));
}

}  // namespace Ulmaro
