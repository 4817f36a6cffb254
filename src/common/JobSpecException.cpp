/*
 * Describes a JobSpec error by handing describeFromTable a table, built once, that pairs each code
 * from 0 to 5 with its name and text, together with the module name "JobSpec".
 */
#include "common/JobSpecException.h"

#include <iterator>

namespace Ulmaro {

std::string JobSpecException::describe() const {
    static const CodeRow kRows[] = {
        {0, "", "No exception!"},
        {1, "JS_LOCKED", "The JobSpec is locked. Arguments cannot be changed."},
        {2, "JS_NOT_LOCKED", "Must be locked before an instance can be made."},
        {3, "JS_PARAM_NOT_SET", "Some of the core parameters are not set."},
        {4, "JS_UNABLE_TO_ALLOCATE", "Unable to perform allocation. Most likely out of memory."},
        {5, "JS_WRONG_TYPE", "Wrong type used."},
    };
    return describeFromTable("JobSpec", kRows, std::size(kRows));
}

}  // namespace Ulmaro
