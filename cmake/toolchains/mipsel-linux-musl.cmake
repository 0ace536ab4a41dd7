# 32-bit little-endian MIPS with musl, as on the firmware's target: Debian's
# mipsel cross gcc driven by musl-dev:mipsel's specs file, which swaps in
# musl's headers, start files and libc and the loader /lib/ld-musl-mipsel.so.1.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)

set(FWCONF_MUSL_SPECS /usr/lib/mipsel-linux-musl/musl-gcc.specs)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

# The specs file drops every standard include directory, libstdc++'s too, so
# those come back ahead of musl's. Only libstdc++'s headers are used (the
# libraries link with the C driver and no C++ runtime); they were configured
# for glibc: they test __GLIBC_PREREQ, which musl does not define, and name
# glibc's __locale_t, which musl spells locale_t.
set(_fwconf_cxx_inc /usr/mipsel-linux-gnu/include/c++/12)
file(GLOB _fwconf_cxx_versions LIST_DIRECTORIES true /usr/mipsel-linux-gnu/include/c++/*)
if(_fwconf_cxx_versions)
  list(GET _fwconf_cxx_versions -1 _fwconf_cxx_inc)
endif()
# The compile flags also go to every link, which is where the specs swap in
# musl's start files, libc and loader.
set(CMAKE_C_FLAGS_INIT "-specs ${FWCONF_MUSL_SPECS}")
set(CMAKE_CXX_FLAGS_INIT "-specs ${FWCONF_MUSL_SPECS} -D'__GLIBC_PREREQ(a,b)=0' -D__locale_t=locale_t -isystem ${_fwconf_cxx_inc} -isystem ${_fwconf_cxx_inc}/mipsel-linux-gnu -isystem ${_fwconf_cxx_inc}/backward")

# There is no libstdc++ for musl here, and none may be linked: CMake's
# compiler checks build a static library instead of linking a program.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Searches stay below musl's directory, so that neither the host's files nor
# the glibc sysroot's are ever found for this target.
set(CMAKE_FIND_ROOT_PATH /usr/lib/mipsel-linux-musl)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# musl's loader is installed at its real path (/lib/ld-musl-mipsel.so.1), so
# qemu needs no other root. qemu-run: see mipsel-linux-gnu.cmake.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/qemu-run)
