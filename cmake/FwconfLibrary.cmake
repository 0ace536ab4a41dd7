# Compiler and linker settings shared by the shipped libraries.

# Flags for every library target built from C++ sources.
add_library(fwconf_flags INTERFACE)
target_compile_options(fwconf_flags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>
  -Wall -Wextra -Wmissing-declarations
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
  if(NOT ((FWCONF_SANITIZE OR FWCONF_TSAN) AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# fwconf_version_script(LIST OUTPUT): writes the linker version script for
# the names of LIST (tests/abi/exports.txt): a line "# FWCONF_X.Y: ..." opens
# node FWCONF_X.Y, each later name joins it, other comments are skipped;
# every node inherits the one before, and the first makes the rest local.
function(fwconf_version_script list output)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${list}")
  file(STRINGS "${list}" lines)
  set(script "")
  set(node "")
  set(previous "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^# *(FWCONF_[0-9.]+):")
      if(node)
        string(APPEND script "${local}}${previous};\n")
        set(previous " ${node}")
        set(local "")
      else()
        set(local "  local:\n    *;\n")
      endif()
      set(node "${CMAKE_MATCH_1}")
      string(APPEND script "${node} {\n  global:\n")
    elseif(line MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
      if(NOT node)
        message(FATAL_ERROR "${list}: ${line} comes before any \"# FWCONF_X.Y:\" line")
      endif()
      string(APPEND script "    ${line};\n")
    elseif(NOT (line MATCHES "^#" OR line MATCHES "^[ \t]*$"))
      message(FATAL_ERROR "${list}: not a name: \"${line}\"")
    endif()
  endforeach()
  if(NOT node)
    message(FATAL_ERROR "${list}: no \"# FWCONF_X.Y:\" line")
  endif()
  string(APPEND script "${local}}${previous};\n")
  file(CONFIGURE OUTPUT "${output}" CONTENT "${script}" @ONLY)
endfunction()
