# Texts fixed when the program is built: the firmware version, the source commit and the build time.
# BuildInfo.h is written during the build, and again whenever git's HEAD moves, so the commit stays
# current without a reconfigure. A source tree without git metadata (a tarball) still builds, with a
# placeholder commit.
set(VARNHOLT_FIRMWARE_VERSION "v${PROJECT_VERSION}")
find_package(Git QUIET)

set(build_info_dir ${PROJECT_BINARY_DIR}/generated)
set(build_info_header ${build_info_dir}/BuildInfo.h)
# The values known at configure time, for the script that writes the header.
file(CONFIGURE OUTPUT ${build_info_dir}/BuildInfoVars.cmake CONTENT
"set(VARNHOLT_FIRMWARE_VERSION [==[@VARNHOLT_FIRMWARE_VERSION@]==])
set(VARNHOLT_DEFAULT_ADMIN_PASSWORD [==[@VARNHOLT_DEFAULT_ADMIN_PASSWORD@]==])
set(VARNHOLT_DEFAULT_GUEST_PASSWORD [==[@VARNHOLT_DEFAULT_GUEST_PASSWORD@]==])
set(GIT_EXECUTABLE [==[@GIT_EXECUTABLE@]==])
" @ONLY)

# Files git rewrites when HEAD moves: a checkout changes HEAD, a commit the branch and the reflog.
set(git_state "")
set(git_dir ${PROJECT_SOURCE_DIR}/.git)
if(IS_DIRECTORY ${git_dir} AND EXISTS ${git_dir}/HEAD)
  list(APPEND git_state ${git_dir}/HEAD)
  if(EXISTS ${git_dir}/logs/HEAD)
    list(APPEND git_state ${git_dir}/logs/HEAD)
  endif()
  file(READ ${git_dir}/HEAD head)
  if(head MATCHES "^ref: ([^\n]+)" AND EXISTS ${git_dir}/${CMAKE_MATCH_1})
    list(APPEND git_state ${git_dir}/${CMAKE_MATCH_1})
  endif()
endif()

add_custom_command(OUTPUT ${build_info_header}
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DVARS=${build_info_dir}/BuildInfoVars.cmake
          -DTEMPLATE=${CMAKE_CURRENT_LIST_DIR}/BuildInfo.h.in -DOUTPUT=${build_info_header}
          -P ${CMAKE_CURRENT_LIST_DIR}/WriteBuildInfo.cmake
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/WriteBuildInfo.cmake ${CMAKE_CURRENT_LIST_DIR}/BuildInfo.h.in
          ${build_info_dir}/BuildInfoVars.cmake ${git_state}
  COMMENT "Writing BuildInfo.h"
  VERBATIM)
add_custom_target(varnholt_build_info_header DEPENDS ${build_info_header})

add_library(varnholt_build_info INTERFACE)
target_include_directories(varnholt_build_info INTERFACE ${build_info_dir})
# Everything that links the interface waits for the header.
add_dependencies(varnholt_build_info varnholt_build_info_header)
