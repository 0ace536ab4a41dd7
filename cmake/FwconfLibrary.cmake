# Compiler and linker settings shared by the shipped libraries.

# Flags for every library target built from C++ sources.
add_library(fwconf_flags INTERFACE)
target_compile_options(fwconf_flags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>
  -Wall -Wextra -Werror -Wmissing-declarations
  -ffunction-sections -fdata-sections)

# Makes TARGET a shipped shared library: hidden symbols by default, linked
# with the C driver so that no C++ runtime can slip in, and every symbol
# resolved at link time. A stray runtime reference is then a link error.
function(fwconf_shipped_library target)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINKER_LANGUAGE C)
  target_link_libraries(${target} PRIVATE fwconf_flags)
  target_link_options(${target} PRIVATE -Wl,--gc-sections -Wl,--as-needed)
  # clang's sanitizer runtimes live in the executable, not in the library.
  if(NOT (FWCONF_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
