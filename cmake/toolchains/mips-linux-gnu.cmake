# 32-bit big-endian MIPS with glibc: Debian's cross compilers
# (g++-mips-linux-gnu). Debian ships no libgtest-dev for this architecture:
# scripts/cross-runtime builds GoogleTest from /usr/src/googletest into its
# cache, and scripts/cross-test hands it over as GTest_DIR. Programs run
# under qemu-user with the cross glibc as the loader's root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_LIBRARY_ARCHITECTURE mips-linux-gnu)

set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)

# 64-bit file offsets: see mipsel-linux-gnu.cmake.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")

set(CMAKE_FIND_ROOT_PATH /usr/mips-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# qemu-run: qemu-mips for big-endian MIPS programs, the host for host
# programs (test scripts).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/qemu-run -L /usr/mips-linux-gnu)
