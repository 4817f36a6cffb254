# Writes OUTPUT, a header defining ULMARO_REVISION: REVISION when given, else
# the git commit of SOURCE_DIR ("-dirty" with changes not committed), else
# "unknown". The file is rewritten only when its text changes, so that a build
# without a new commit recompiles nothing.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... [-DREVISION=...] -P revision.cmake
if(NOT REVISION)
  set(REVISION unknown)
  # Never take git's index lock: the build may run beside a commit.
  set(ENV{GIT_OPTIONAL_LOCKS} 0)
  execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed AND commit)
    set(REVISION ${commit})
    execute_process(COMMAND git -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed AND changes)
      set(REVISION ${commit}-dirty)
    endif()
  endif()
endif()
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "#define ULMARO_REVISION \"${REVISION}\"\n")
