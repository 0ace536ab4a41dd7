# 32-bit big-endian MIPS with glibc: Debian's cross compilers
# (g++-mips-linux-gnu). Debian ships no libgtest-dev for this architecture:
# scripts/cross-runtime builds GoogleTest from /usr/src/googletest into its
# cache, and scripts/cross-test hands it over as GTest_DIR.
set(FWCONF_CROSS_TRIPLE mips-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR mips)
include(${CMAKE_CURRENT_LIST_DIR}/glibc-cross.cmake)
