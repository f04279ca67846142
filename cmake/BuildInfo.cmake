# Texts fixed when the program is built: the firmware version, the source commit and the build time.
# A source tree without git metadata (a tarball) still builds, with a placeholder commit.
set(VARNHOLT_FIRMWARE_VERSION "v${PROJECT_VERSION}")
set(VARNHOLT_COMMIT "(no git metadata)")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND commit)
    set(VARNHOLT_COMMIT "${commit}")
  endif()
endif()
string(TIMESTAMP VARNHOLT_BUILD_TIME "%Y-%m-%d %H:%M:%S UTC" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/BuildInfo.h.in ${PROJECT_BINARY_DIR}/generated/BuildInfo.h @ONLY)
add_library(varnholt_build_info INTERFACE)
target_include_directories(varnholt_build_info INTERFACE ${PROJECT_BINARY_DIR}/generated)
