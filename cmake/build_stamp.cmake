# Writes OUTPUT from TEMPLATE with the version and the commit SOURCE_DIR is checked out
# at ("unknown" outside a git checkout; "-dirty" after it when tracked files differ from
# that commit). Run at every build; configure_file rewrites OUTPUT only when its text
# changes, so an unchanged commit rebuilds nothing.
#   cmake -DSOURCE_DIR=… -DVERSION=… -DTEMPLATE=… -DOUTPUT=… -P build_stamp.cmake
set(PEISIM_VERSION "${VERSION}")
set(PEISIM_COMMIT "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE commit RESULT_VARIABLE failed
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT failed AND NOT commit STREQUAL "")
    set(PEISIM_COMMIT "${commit}")
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" diff --quiet HEAD --
                    RESULT_VARIABLE dirty OUTPUT_QUIET ERROR_QUIET)
    if(dirty EQUAL 1)
      string(APPEND PEISIM_COMMIT "-dirty")
    endif()
  endif()
endif()
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
