# 32-bit little-endian MIPS with glibc: Debian's cross compilers
# (g++-mipsel-linux-gnu) and, for the tests, libgtest-dev:mipsel.
set(FWCONF_CROSS_TRIPLE mipsel-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/glibc-cross.cmake)
