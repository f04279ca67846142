# Writes BuildInfo.h (run with cmake -P): the commit of SOURCE_DIR, or a placeholder when it has no
# git metadata, and the time of this run in UTC (SOURCE_DATE_EPOCH, when set, fixes it).
#   -DSOURCE_DIR=... -DVARS=<configure-time values> -DTEMPLATE=BuildInfo.h.in -DOUTPUT=BuildInfo.h
include(${VARS})
set(VARNHOLT_COMMIT "(no git metadata)")
if(GIT_EXECUTABLE AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND commit)
    set(VARNHOLT_COMMIT "${commit}")
  endif()
endif()
string(TIMESTAMP VARNHOLT_BUILD_TIME "%Y-%m-%d %H:%M:%S UTC" UTC)
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
