# Writes OUTPUT, a Ninja file with one step per entry of COMPILE_COMMANDS (a
# build's compile_commands.json, whose paths CMake writes absolute) whose
# object is not listed in UNANNOTATED (one per line): CLANG parses the source
# with the entry's defines, include paths and language flags and with
# -Wthread-safety as the only warning, an error. Its dependency files let a
# second run check only what changed.
#   cmake -DCOMPILE_COMMANDS=... -DUNANNOTATED=... -DOUTPUT=... -DCLANG=... -P thread-safety.cmake
cmake_minimum_required(VERSION 3.22)
file(READ "${COMPILE_COMMANDS}" entries)
string(JSON count LENGTH "${entries}")
set(unannotated "")
if(UNANNOTATED AND EXISTS "${UNANNOTATED}")
  file(STRINGS "${UNANNOTATED}" unannotated)
endif()

# Quotes an argument for the shell Ninja runs, with Ninja's own $ escaped.
function(quote argument result)
  if(argument MATCHES "[^-A-Za-z0-9_./=+,:]")
    string(REPLACE "'" "'\\''" argument "${argument}")
    set(argument "'${argument}'")
  endif()
  string(REPLACE "$" "$$" argument "${argument}")
  set(${result} "${argument}" PARENT_SCOPE)
endfunction()

set(ninja "rule check\n")
string(APPEND ninja "  command = ${CLANG} $flags -fsyntax-only -Wno-everything -Wthread-safety")
string(APPEND ninja " -Werror=thread-safety -MD -MT $out -MF $out.d $in && touch $out\n")
string(APPEND ninja "  depfile = $out.d\n  deps = gcc\n  description = thread safety of $in\n\n")

set(stamps "")
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    string(JSON source GET "${entries}" ${index} file)
    string(JSON command GET "${entries}" ${index} command)
    separate_arguments(arguments UNIX_COMMAND "${command}")
    list(POP_FRONT arguments)  # the compiler
    set(flags "")
    set(next "")
    set(object "")
    foreach(argument IN LISTS arguments)
      if(next STREQUAL "object")
        set(object "${argument}")
        set(next "")
      elseif(next STREQUAL "skip")
        set(next "")
      elseif(next STREQUAL "keep" OR argument MATCHES "^-(D|U|I|isystem|iquote|std=|include|f|m)")
        quote("${argument}" quoted)
        string(APPEND flags " ${quoted}")
        set(next "")
        if(argument MATCHES "^-(D|U|I|isystem|iquote|include)$")
          set(next "keep")  # its value is the next argument
        endif()
      elseif(argument STREQUAL "-o")
        set(next "object")
      elseif(argument MATCHES "^-(c|MF|MT|MQ)$")
        set(next "skip")  # the source (given again below), the build's own dependency file
      endif()
    endforeach()
    if(object IN_LIST unannotated)
      continue()
    endif()
    string(MD5 stamp "${source}")
    string(REPLACE "$" "$$" escapedSource "${source}")
    string(REPLACE " " "$ " escapedSource "${escapedSource}")
    string(REPLACE ":" "$:" escapedSource "${escapedSource}")
    string(APPEND ninja "build ${stamp}.checked: check ${escapedSource}\n")
    string(APPEND ninja "  flags =${flags}\n")
    list(APPEND stamps "${stamp}.checked")
  endforeach()
endif()
list(JOIN stamps " " stamps)
string(APPEND ninja "\nbuild all: phony ${stamps}\ndefault all\n")

# Rewritten only when it changes, so that Ninja keeps what it checked.
set(previous "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
endif()
if(NOT previous STREQUAL ninja)
  file(WRITE "${OUTPUT}" "${ninja}")
endif()
