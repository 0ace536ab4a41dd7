# 32-bit little-endian MIPS with glibc: Debian's cross compilers
# (g++-mipsel-linux-gnu) and, for the tests, libgtest-dev:mipsel. Programs
# run under qemu-user with the cross glibc as the loader's root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

# 64-bit file offsets, as musl always has them. Without them glibc's 32-bit
# readdir fails with EOVERFLOW under qemu-user on a 64-bit host, whose ext4
# hands out 64-bit directory cookies.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")

# Libraries and headers only from the cross sysroot. Packages also from
# Debian's multiarch directories: libgtest-dev:mipsel installs its CMake
# package in /usr/lib/mipsel-linux-gnu/cmake, with full paths to its archives.
# Programs (pkg-config, the shell) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/mipsel-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# qemu-run: qemu-mipsel for mipsel programs, the host for host programs
# (test scripts), with the glibc sysroot as qemu's root.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/qemu-run -L /usr/mipsel-linux-gnu)
