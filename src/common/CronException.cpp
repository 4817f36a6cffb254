/*
 * Supplies the Cron module's code rows, one for each Code value from CR_NONE to
 * CR_NO_MESSAGE_FILE, to the shared lookup.
 */
#include "common/CronException.h"

#include <iterator>

namespace Ulmaro {

std::string CronException::describe() const {
    static const CodeRow kRows[] = {
        {0, "CR_NONE", "No exception!"},
        {1, "CR_MEM", "Out of memory."},
        {2, "CR_IS_RUNNING", "The main loop is already running."},
        {3, "CR_NOT_RUNNING", "The main loop is not running."},
        {4, "CR_NO_MESSAGE_FILE", "Cannot find message file for Cron."},
    };
    return describeFromTable("Cron", kRows, std::size(kRows));
}

}  // namespace Ulmaro
