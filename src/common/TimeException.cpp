/*
 * Gives each TimeException code its name and message. describe holds a table with one row per Code
 * value and passes it to describeFromTable, with the module label "Time", to find the row for the
 * thrown code.
 */
#include "common/TimeException.h"

#include <iterator>

namespace Ulmaro {

std::string TimeException::describe() const {
    // The table is static, so it is built only once. Its row numbers follow the Code values.
    static const CodeRow kRows[] = {
        {0, "TM_NONE", "No exception!"},
        {1, "TM_DAYS", "Days out of range: (0 - 24,855)."},
        {2, "TM_HOURS", "Hours out of range: (0-23)."},
        {3, "TM_MINUTES", "Minutes out of range: (0-59)."},
        {4, "TM_SECONDS", "Seconds out of range: (0-59)."},
        {5, "TM_YEAR", "Year out of range: (1970 - 2037)."},
        {6, "TM_MONTH", "Month out of range: (1 - 12)."},
        {7, "TM_DAY", "Day out of range: (1 - days of the month in question)."},
        {8, "TM_DATETIME", "Illegal date and/or time."},
        {9, "TM_ANCIENT", "Illegal date/time. Cannot have date before 01.01.1970 0:00:00!"},
        {10, "TM_INPUT", "Illegal input format."},
    };
    return describeFromTable("Time", kRows, std::size(kRows));
}

}  // namespace Ulmaro
