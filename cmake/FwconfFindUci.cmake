# fwconf_find_system_uci(): looks for a system libuci (uci.h and libuci.so)
# and, when one is found, defines the imported target fwconf::uci and sets
# UCI_INCLUDE_DIR, UCI_LIBRARY and FWCONF_UCI_LIBDIR (its directory, symbolic
# links resolved).
#
# fwconf's own layer is never taken for a system libuci: earlier fwconf
# releases installed it as libuci.so with its uci.h (into /usr/local by
# default), and such an install may linger. Our uci.h declares every call
# with UCI_API, which the real header does not know; a header that does is
# skipped, with the reason in FWCONF_UCI_REJECTED for the error message.
function(fwconf_find_system_uci)
  set(FWCONF_UCI_REJECTED "" PARENT_SCOPE)
  # A prefix named in CMAKE_PREFIX_PATH is searched as it is given: a cross
  # toolchain file that confines searches to its sysroot (the musl one does)
  # would otherwise re-root it below that sysroot, where it is not. The
  # usual search, re-rooted or not, follows when the prefixes hold none.
  set(prefixes ${CMAKE_PREFIX_PATH})
  if(DEFINED ENV{CMAKE_PREFIX_PATH})
    string(REPLACE ":" ";" env_prefixes "$ENV{CMAKE_PREFIX_PATH}")
    list(APPEND prefixes ${env_prefixes})
  endif()
  if(prefixes)
    find_path(UCI_INCLUDE_DIR uci.h PATHS ${prefixes} PATH_SUFFIXES include
              NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    find_library(UCI_LIBRARY uci PATHS ${prefixes} PATH_SUFFIXES lib
                 NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  endif()
  find_path(UCI_INCLUDE_DIR uci.h)
  find_library(UCI_LIBRARY uci)
  if(NOT (UCI_INCLUDE_DIR AND UCI_LIBRARY))
    return()
  endif()
  file(STRINGS "${UCI_INCLUDE_DIR}/uci.h" ours REGEX "^#define UCI_API ")
  if(ours)
    message(STATUS "fwconf: ${UCI_INCLUDE_DIR}/uci.h and ${UCI_LIBRARY} are fwconf's "
                   "own libuci layer from an earlier install, not a system libuci: ignored")
    set(FWCONF_UCI_REJECTED
        " (${UCI_INCLUDE_DIR}/uci.h is fwconf's own layer from an earlier install)"
        PARENT_SCOPE)
    return()
  endif()
  # Its directory as the file system has it (no symbolic links): the run
  # paths of the build tree name it, and the test sandbox binds it back.
  get_filename_component(dir "${UCI_LIBRARY}" DIRECTORY)
  get_filename_component(dir "${dir}" REALPATH)
  get_filename_component(name "${UCI_LIBRARY}" NAME)
  set(FWCONF_UCI_LIBDIR "${dir}" PARENT_SCOPE)
  add_library(fwconf_uci SHARED IMPORTED GLOBAL)
  set_target_properties(fwconf_uci PROPERTIES IMPORTED_LOCATION "${dir}/${name}"
                        INTERFACE_INCLUDE_DIRECTORIES "${UCI_INCLUDE_DIR}")
  add_library(fwconf::uci ALIAS fwconf_uci)
  message(STATUS "fwconf: using the system libuci ${UCI_LIBRARY}")
endfunction()
