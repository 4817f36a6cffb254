# Turns one manual page from scdoc into roff (OUTPUT) and its gzip form
# (OUTPUT.gz, as Debian installs it). With KEYS_PROGRAM, the line
# "@CONFIG_KEYS@" of the source becomes the key table that program prints
# with --config-keys: the one the configuration check reads.
#   cmake -DSCDOC=... -DSOURCE=... -DOUTPUT=... [-DKEYS_PROGRAM=...] -P man.cmake
file(READ "${SOURCE}" text)
if(KEYS_PROGRAM)
  execute_process(COMMAND "${KEYS_PROGRAM}" --config-keys
                  OUTPUT_VARIABLE keys RESULT_VARIABLE failed)
  if(failed OR NOT keys)
    message(FATAL_ERROR "${KEYS_PROGRAM} --config-keys printed no key table (${failed})")
  endif()
  string(FIND "${text}" "@CONFIG_KEYS@\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${SOURCE} has no line @CONFIG_KEYS@ for the key table")
  endif()
  string(REPLACE "@CONFIG_KEYS@\n" "${keys}" text "${text}")
endif()
set(expanded "${OUTPUT}.scd")
file(WRITE "${expanded}" "${text}")
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${expanded}" OUTPUT_FILE "${OUTPUT}"
                ERROR_VARIABLE errors RESULT_VARIABLE failed)
if(failed)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "scdoc refused ${SOURCE}: ${errors}")
endif()
# -n: no name or time inside, so that the same page gives the same bytes.
execute_process(COMMAND gzip -9 -n -c "${OUTPUT}" OUTPUT_FILE "${OUTPUT}.gz" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip failed on ${OUTPUT}")
endif()
