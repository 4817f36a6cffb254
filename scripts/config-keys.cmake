# Writes OUTPUT, a header with the keys of the key table TABLE
# (src/server/ConfigKeyTable.txt) in the namespace Ulmaro::ConfigKeys: each
# key without "*" as a constant named after its components
# ("protocol.network.server-port" is kProtocolNetworkServerPort), each key
# with "*" as a function that takes one name for each "*"
# ("log.channels.*.severity" is logChannelsSeverity(channel)). Fails on two
# keys with one name. The file is rewritten only when its text changes.
#   cmake -DTABLE=... -DOUTPUT=... -P config-keys.cmake
cmake_minimum_required(VERSION 3.22)
get_filename_component(tableName "${TABLE}" NAME)
file(READ "${TABLE}" content)
# Only the key matters here: characters that CMake's lists treat specially
# leave the other fields.
string(REGEX REPLACE "[][;\\\\]" " " content "${content}")
string(REPLACE "\r" "" content "${content}")
string(REPLACE "\n" ";" lines "${content}")

# "server-port" -> "ServerPort", "save_incoming" -> "SaveIncoming".
function(camel_of component result)
  string(REGEX REPLACE "[-_]" ";" words "${component}")
  set(camel "")
  foreach(word IN LISTS words)
    if(word STREQUAL "")
      continue()
    endif()
    string(SUBSTRING "${word}" 0 1 first)
    string(SUBSTRING "${word}" 1 -1 rest)
    string(TOUPPER "${first}" first)
    string(APPEND camel "${first}${rest}")
  endforeach()
  set(${result} "${camel}" PARENT_SCOPE)
endfunction()

set(declarations "")
set(names "")
set(lineNumber 0)
foreach(line IN LISTS lines)
  math(EXPR lineNumber "${lineNumber} + 1")
  string(STRIP "${line}" stripped)
  if(stripped STREQUAL "" OR stripped MATCHES "^#")
    continue()
  endif()
  string(FIND "${stripped}" "|" bar)
  if(bar LESS 1)
    message(FATAL_ERROR "${TABLE}:${lineNumber}: a row starts with its key and a \"|\"")
  endif()
  string(SUBSTRING "${stripped}" 0 ${bar} key)
  string(STRIP "${key}" key)
  if(NOT key MATCHES "^[A-Za-z][A-Za-z0-9_*-]*(\\.[A-Za-z0-9_*-]+)*$")
    message(FATAL_ERROR "${TABLE}:${lineNumber}: \"${key}\" is no dotted key")
  endif()
  string(REPLACE "." ";" components "${key}")
  set(camel "")
  set(parameters "")
  set(expression "")
  set(pending "")
  set(wildcards 0)
  foreach(component IN LISTS components)
    if(component STREQUAL "*")
      math(EXPR wildcards "${wildcards} + 1")
      if(parameters STREQUAL "")
        set(parameters "const std::string& name${wildcards}")
      else()
        string(APPEND parameters ", const std::string& name${wildcards}")
      endif()
      string(APPEND expression "std::string(\"${pending}\") + name${wildcards} + ")
      set(pending ".")
    else()
      camel_of("${component}" word)
      string(APPEND camel "${word}")
      string(APPEND pending "${component}.")
    endif()
  endforeach()
  # The dot after the last component goes.
  string(REGEX REPLACE "\\.$" "" pending "${pending}")
  if(wildcards EQUAL 0)
    set(name "k${camel}")
  else()
    string(SUBSTRING "${camel}" 0 1 first)
    string(SUBSTRING "${camel}" 1 -1 rest)
    string(TOLOWER "${first}" first)
    set(name "${first}${rest}")
  endif()
  if(name IN_LIST names)
    message(FATAL_ERROR "${TABLE}:${lineNumber}: the key \"${key}\" is named ${name}, as a key before it")
  endif()
  list(APPEND names ${name})
  if(wildcards EQUAL 0)
    string(APPEND declarations "inline constexpr char ${name}[] = \"${key}\";\n")
  else()
    if(pending STREQUAL "" OR pending STREQUAL ".")
      string(REGEX REPLACE " \\+ $" "" expression "${expression}")
    else()
      string(APPEND expression "\"${pending}\"")
    endif()
    string(APPEND declarations "// \"${key}\"\ninline std::string ${name}(${parameters}) { return ${expression}; }\n")
  endif()
endforeach()

file(CONFIGURE OUTPUT "${OUTPUT}" @ONLY CONTENT "// Made by the build from ${tableName}; edit the table, not this file.
#pragma once

#include <string>

namespace Ulmaro::ConfigKeys {

${declarations}
}  // namespace Ulmaro::ConfigKeys
")
