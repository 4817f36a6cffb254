/*
 * Describes a JobException through a table that pairs each code number with its symbolic name and
 * message, passed to describeFromTable under the module name "Job". The row numbers must follow
 * the enum in the header, so a new code there needs a matching row here.
 */
#include "common/JobException.h"

#include <iterator>

namespace Ulmaro {

std::string JobException::describe() const {
    static const CodeRow kRows[] = {
        {0, "JB_NONE", "No exception!"},
        {1, "JB_NEVER_STARTED", "The job was never started. execute() missing or failed"},
        {2, "JB_UNABLE_TO_START", "Unable to start the job. Consult OS error code for more details."},
        {3, "JB_UNABLE_TO_TERMINATE", "Unable to terminate the job. Consult OS error code for more details."},
        {4, "JB_STILL_RUNNING", "The job is still running. This is not compatible with this method."},
        {5, "JB_UNKNOWN_ERROR", "An unknown error occurred. Consult OS error code and contact developer."},
        {6, "JB_MEM", "Out of memory."},
        {7, "JB_PROCESS", "Unable to access external process."},
        {8, "JB_THREAD", "Unable to access thread in external process."},
    };
    return describeFromTable("Job", kRows, std::size(kRows));
}

}  // namespace Ulmaro
