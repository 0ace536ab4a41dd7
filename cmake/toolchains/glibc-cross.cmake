# What the glibc cross toolchains share: Debian's cross compilers for the
# triple FWCONF_CROSS_TRIPLE, the cross sysroot /usr/TRIPLE, and qemu-user
# (through qemu-run) with that sysroot as the loader's root. The including
# file sets FWCONF_CROSS_TRIPLE and CMAKE_SYSTEM_PROCESSOR first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${FWCONF_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${FWCONF_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${FWCONF_CROSS_TRIPLE}-g++)

# 64-bit file offsets, as musl always has them. Without them glibc's 32-bit
# readdir fails with EOVERFLOW under qemu-user on a 64-bit host, whose ext4
# hands out 64-bit directory cookies.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")

# Libraries and headers only from the cross sysroot. Packages also from
# Debian's multiarch directories: libgtest-dev:ARCH installs its CMake
# package in /usr/lib/TRIPLE/cmake, with full paths to its archives.
# Programs (pkg-config, the shell) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${FWCONF_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# qemu-run picks the emulator from the program's ELF header and runs host
# programs (test scripts) directly.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/qemu-run -L /usr/${FWCONF_CROSS_TRIPLE})
