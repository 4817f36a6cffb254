/*
 * Describes a protocol exception by looking up its code in a table of code, symbolic name and
 * message, under the module heading "Protocol/Network".
 */
#include "common/ProtocolException.h"

#include <iterator>

namespace Ulmaro {

std::string ProtocolException::describe() const {
    // The rows mirror the Code enum, which has no value 14, so no row exists for it.
    static const CodeRow kRows[] = {
        {0, "", "No exception!"},
        {1, "PR_MEM", "Out of memory."},
        {2, "PR_MULTIPLE", "Multiple instances are not allowed."},
        {3, "PR_FATAL", "A fatal error occurred."},
        {4, "PR_TYPE_LENGTH", "Illegal length of type."},
        {5, "PR_SEND", "Unable to send."},
        {6, "PR_RECEIVE", "Unable to receive."},
        {7, "PR_MISSING_LOGGER", "The protocol logger has not been registered."},
        {8, "PR_SOCKET_CLOSED", "Socket closed/socket error."},
        {9, "PR_TYPE", "Wrong type received."},
        {10, "PR_UNKNOWN", "An unknown error has occurred."},
        {11, "PR_INVALID_JOB_NO", "Job-number is out of range."},
        {12, "PR_CANNOT_RUN", "Could not run job."},
        {13, "PR_PROCESS_ERROR", "Error while running process."},
        {15, "PR_THREAD_ERROR", "Error while running thread."},
        {16, "PR_JOB_UNDEF", "Job not defined."},
    };
    // std::size counts the rows, so adding a row needs no other change here.
    return describeFromTable("Protocol/Network", kRows, std::size(kRows));
}

}  // namespace Ulmaro
