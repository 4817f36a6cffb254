#pragma once

#include <string>
#include <vector>

// Command lines of programs the server starts. A command line is only ever
// split into an argument vector; no shell reads it.
namespace Ulmaro {

// The program's path, between double quotes when it holds a blank and is not
// quoted yet, then one blank and the arguments when there are any.
std::string buildCommandLine(const std::string& path, const std::string& arguments);

// Splits a command line as Windows programs read theirs. The program name
// (first word) ends at the first blank, or is a double-quoted text taken as
// it is. In the arguments blanks (space, tab) separate words outside double
// quotes; a double quote starts or ends a quoted part; inside one, two double
// quotes give one; backslashes count only before a double quote: 2n of them
// give n backslashes, 2n + 1 give n and a literal double quote.
std::vector<std::string> splitCommandLine(const std::string& commandLine);

}  // namespace Ulmaro
