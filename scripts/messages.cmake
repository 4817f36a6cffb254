# Writes OUTPUT, a header with the numbers of one module's coded messages as
# constants named as in its catalogue CATALOGUE ("75 SHORT_OF_SPACE: text"),
# in the namespace Ulmaro::NAMESPACE, and kAll, every message in catalogue
# order. Fails on a message line without a number and a name, and on a number
# or a name given twice. The file is rewritten only when its text changes.
#   cmake -DCATALOGUE=... -DOUTPUT=... -DNAMESPACE=... -P messages.cmake
cmake_minimum_required(VERSION 3.22)
get_filename_component(catalogueName "${CATALOGUE}" NAME)
file(READ "${CATALOGUE}" content)
# Only the number and the name matter here: characters that CMake's lists
# treat specially leave the texts.
string(REGEX REPLACE "[][;\\\\]" " " content "${content}")
string(REPLACE "\r" "" content "${content}")
string(REPLACE "\n" ";" lines "${content}")

set(constants "")
set(entries "")
set(numbers "")
set(names "")
set(lineNumber 0)
foreach(line IN LISTS lines)
  math(EXPR lineNumber "${lineNumber} + 1")
  string(STRIP "${line}" stripped)
  if(stripped STREQUAL "" OR line MATCHES "^//")
    continue()
  endif()
  if(NOT line MATCHES "^([0-9]+) ([A-Z][A-Z0-9_]*):")
    message(FATAL_ERROR "${CATALOGUE}:${lineNumber}: a message starts with its number and the name "
                        "the code knows it by, as in \"75 SHORT_OF_SPACE: text\"")
  endif()
  set(number ${CMAKE_MATCH_1})
  set(name ${CMAKE_MATCH_2})
  if(number IN_LIST numbers)
    message(FATAL_ERROR "${CATALOGUE}:${lineNumber}: the number ${number} is taken; use the next free one")
  endif()
  if(name IN_LIST names)
    message(FATAL_ERROR "${CATALOGUE}:${lineNumber}: the name ${name} is taken")
  endif()
  list(APPEND numbers ${number})
  list(APPEND names ${name})
  string(APPEND constants "inline constexpr int32_t ${name} = ${number};\n")
  string(APPEND entries "    {${number}, \"${name}\"},\n")
endforeach()

file(CONFIGURE OUTPUT "${OUTPUT}" @ONLY CONTENT "// Made by the build from ${catalogueName}; edit the catalogue, not this file.
#pragma once

#include <cstdint>

namespace Ulmaro::${NAMESPACE} {

${constants}
struct Named {
    int32_t number;
    const char* name;
};

inline constexpr Named kAll[] = {
${entries}};

}  // namespace Ulmaro::${NAMESPACE}
")
