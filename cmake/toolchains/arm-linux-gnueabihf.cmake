# 32-bit ARM (hard-float EABI) with glibc: Debian's cross compilers
# (g++-arm-linux-gnueabihf) and, for the tests, libgtest-dev:armhf.
set(FWCONF_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/glibc-cross.cmake)
