# 32-bit little-endian MIPS with musl, as on the firmware's target: Debian's
# mipsel cross gcc driven by musl-dev:mipsel's specs file, which swaps in
# musl's headers, start files and libc and the loader /lib/ld-musl-mipsel.so.1.
#
# FWCONF_MUSL_CXX_RUNTIME (a cache variable, or the environment variable of
# that name) names a C++ runtime built for musl: libstdc++ and GoogleTest, as
# scripts/cross-runtime builds them. With it, the test suite builds too, its
# programs linking libstdc++ statically; the shipped libraries still link
# with the C driver and no C++ runtime. Without it only the libraries build.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)

set(FWCONF_MUSL_SPECS /usr/lib/mipsel-linux-musl/musl-gcc.specs)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

if(NOT FWCONF_MUSL_CXX_RUNTIME AND DEFINED ENV{FWCONF_MUSL_CXX_RUNTIME})
  set(FWCONF_MUSL_CXX_RUNTIME $ENV{FWCONF_MUSL_CXX_RUNTIME})
endif()
set(FWCONF_MUSL_CXX_RUNTIME "${FWCONF_MUSL_CXX_RUNTIME}" CACHE PATH
    "C++ runtime for musl (libstdc++, GoogleTest); empty: libraries only")
# CMake's compiler checks run in projects of their own, which see this file
# again but not the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FWCONF_MUSL_CXX_RUNTIME)

# The compile flags also go to every link, which is where the specs swap in
# musl's start files, libc and loader. The specs file drops every standard
# include directory, libstdc++'s too, so those come back ahead of musl's.
set(CMAKE_C_FLAGS_INIT "-specs ${FWCONF_MUSL_SPECS}")
if(FWCONF_MUSL_CXX_RUNTIME)
  # libstdc++ configured for musl. Its archive is found ahead of the glibc
  # one in the cross compiler's own directory, which the specs also search.
  # Programs get dl_find_object.o, which the cross compiler's unwinder needs
  # (see cmake/musl/dl_find_object.c), and the table it looks for there: the
  # specs file's link line drops gcc's --eh-frame-hdr.
  set(_fwconf_cxx_inc ${FWCONF_MUSL_CXX_RUNTIME}/include/c++)
  set(CMAKE_CXX_FLAGS_INIT "-specs ${FWCONF_MUSL_SPECS} -isystem ${_fwconf_cxx_inc} -isystem ${_fwconf_cxx_inc}/mipsel-linux-musl -isystem ${_fwconf_cxx_inc}/backward")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${FWCONF_MUSL_CXX_RUNTIME}/lib -static-libstdc++ -Wl,--eh-frame-hdr ${FWCONF_MUSL_CXX_RUNTIME}/lib/dl_find_object.o")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "-L${FWCONF_MUSL_CXX_RUNTIME}/lib")
  set(CMAKE_MODULE_LINKER_FLAGS_INIT "-L${FWCONF_MUSL_CXX_RUNTIME}/lib")
else()
  # Only the glibc cross compiler's libstdc++ headers, for the libraries,
  # which use no C++ runtime. They were configured for glibc: they test
  # __GLIBC_PREREQ, which musl does not define, and name glibc's __locale_t,
  # which musl spells locale_t.
  set(_fwconf_cxx_inc /usr/mipsel-linux-gnu/include/c++/12)
  file(GLOB _fwconf_cxx_versions LIST_DIRECTORIES true /usr/mipsel-linux-gnu/include/c++/*)
  if(_fwconf_cxx_versions)
    list(GET _fwconf_cxx_versions -1 _fwconf_cxx_inc)
  endif()
  set(CMAKE_CXX_FLAGS_INIT "-specs ${FWCONF_MUSL_SPECS} -D'__GLIBC_PREREQ(a,b)=0' -D__locale_t=locale_t -isystem ${_fwconf_cxx_inc} -isystem ${_fwconf_cxx_inc}/mipsel-linux-gnu -isystem ${_fwconf_cxx_inc}/backward")
  # There is no libstdc++ for musl then, and none may be linked: CMake's
  # compiler checks build a static library instead of linking a program.
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
endif()

# Searches stay below musl's directory (and the runtime's), so that neither
# the host's files nor the glibc sysroot's are ever found for this target.
set(CMAKE_FIND_ROOT_PATH /usr/lib/mipsel-linux-musl ${FWCONF_MUSL_CXX_RUNTIME})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# musl's loader is installed at its real path (/lib/ld-musl-mipsel.so.1), so
# qemu needs no other root. qemu-run: see glibc-cross.cmake.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/qemu-run)
