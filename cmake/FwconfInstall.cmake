# Install rules: header, libraries, pkg-config file and CMake package.
#
# Three install components (cmake --install --component), so that a firmware
# package can split them:
#   Runtime      libfwconf.so.1.1.0 and its soname link (what the device needs)
#   Development  fwconf.h with fwconf_version.h, the libfwconf.so link,
#                fwconf.pc, the CMake package
#   Cli          the fwconf command-line tool
# Nothing named libuci is installed: the bundled layer is inside libfwconf.so,
# and a system libuci is the system's to install.
include(CMakePackageConfigHelpers)

set(FWCONF_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/fwconf" CACHE STRING
    "Where the CMake package of fwconf is installed, below the prefix")

install(TARGETS fwconf
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
                COMPONENT Runtime NAMELINK_COMPONENT Development)
install(FILES "${PROJECT_SOURCE_DIR}/include/fwconf.h"
              "${PROJECT_BINARY_DIR}/include/fwconf_version.h"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT Development)

# pkg-config: against a system libuci, -luci stands in Libs, beside -lfwconf,
# not in Requires: the firmware's own libuci ships no .pc file. The linker
# looks for libfwconf.so's own dependencies in its default paths only, not in
# -L directories, so a prefix outside those paths links only when libuci is
# named itself. With the layer inside libfwconf.so, -lfwconf is all. The file
# is written at install time, so that it names the prefix actually installed
# to (cmake --install --prefix); the directories are relative to ${prefix}
# where they can be.
if(FWCONF_UCI_BUNDLED)
  set(fwconf_pc_uci_libs "")
else()
  set(fwconf_pc_uci_libs " -luci")
endif()
set(FWCONF_PC_IN "${CMAKE_CURRENT_LIST_DIR}/fwconf.pc.in")
set(FWCONF_PC "${PROJECT_BINARY_DIR}/fwconf.pc")
install(CODE "
  set(pc_in [[${FWCONF_PC_IN}]])
  set(pc_out [[${FWCONF_PC}]])
  set(LIBDIR [[${CMAKE_INSTALL_LIBDIR}]])
  set(INCLUDEDIR [[${CMAKE_INSTALL_INCLUDEDIR}]])
  set(PROJECT_VERSION [[${PROJECT_VERSION}]])
  set(FWCONF_PC_UCI_LIBS [[${fwconf_pc_uci_libs}]])"
  CODE [[
  set(FWCONF_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${${kind}}")
      set(FWCONF_PC_${kind} "${${kind}}")
    else()
      set(FWCONF_PC_${kind} "\${prefix}/${${kind}}")
    endif()
  endforeach()
  configure_file("${pc_in}" "${pc_out}" @ONLY)
  ]] COMPONENT Development)
install(FILES "${FWCONF_PC}"
        DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT Development)

# CMake package: find_package(fwconf) gives the imported target
# fwconf::fwconf. Against a system libuci it links fwconf::uci, the libuci
# the consumer's own search finds (the firmware's libuci has no CMake
# package); with the layer inside libfwconf.so there is nothing more. The
# targets are written out here rather than through install(EXPORT) for that
# reason.
if(FWCONF_UCI_BUNDLED)
  set(FWCONF_PACKAGE_NEEDS_UCI FALSE)
else()
  set(FWCONF_PACKAGE_NEEDS_UCI TRUE)
endif()
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/fwconfConfig.cmake.in"
                              "${PROJECT_BINARY_DIR}/fwconfConfig.cmake.in"
                              INSTALL_DESTINATION "${FWCONF_CMAKE_DIR}"
                              PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/fwconfConfig.cmake"
     INPUT "${PROJECT_BINARY_DIR}/fwconfConfig.cmake.in")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/fwconfConfigVersion.cmake"
                                 COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/fwconfConfig.cmake"
              "${PROJECT_BINARY_DIR}/fwconfConfigVersion.cmake"
        DESTINATION "${FWCONF_CMAKE_DIR}" COMPONENT Development)
