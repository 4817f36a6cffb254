/*
 * Maps the core module's exception codes to names and messages through the shared table lookup,
 * under the title "Core".
 */
#include "common/CoreException.h"

#include <iterator>

namespace Ulmaro {

std::string CoreException::describe() const {
    // Each row's number matches a Code value in the header; CO_CLEAR_SIGNAL (16) has no row, so
    // its text is whatever describeFromTable gives for a code it does not find.
    static const CodeRow kRows[] = {
        {0, "CO_NONE", "No exception!"},
        {1, "CO_INSTANCE", "An instance of the core already exists."},
        {2, "CO_MAINLOGGER", "Failed to create main logger."},
        {3, "CO_MESSAGEFILE", "Failed to load core message file."},
        {4, "CO_MODULELOGGER", "Failed to create core module logger."},
        {5, "CO_SYSINFO", "Failed to access system information."},
        {6, "CO_MEM", "Out of memory."},
        {7, "CO_CONFIGLOGGER", "Failed to create config module logger."},
        {8, "CO_CONFIG", "Failed to create config module."},
        {9, "CO_ERRORS", "Too many errors."},
        {10, "CO_READ_CONFIG", "Unable to read config."},
        {11, "CO_PROTOCOLLOGGER", "Failed to create protocol module logger."},
        {12, "CO_EXECINFOLOGGER", "Failed to create exec-info module logger."},
        {13, "CO_INSTALLDIR", "Could not get InstallDir from SystemInfo."},
        {17, "CO_CONFIG_ERRORS", "The configuration has errors; the server did not start."},
        {18, "CO_PORT", "The port cannot be bound; the server did not start."},
    };
    // std::size counts the rows at compile time, so a new row needs no other change.
    return describeFromTable("Core", kRows, std::size(kRows));
}

}  // namespace Ulmaro
