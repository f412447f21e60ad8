# Writes FW_VERSION_OUT, the source of the image's firmware_version string: VERSION's number and,
# after a '+', what `git describe --always --dirty` says of this tree ("unknown" outside a git
# checkout of it, as in a tarball). The file is only rewritten when the text changes, so an
# unchanged tree relinks nothing. Without FW_VERSION_OUT, prints the string instead.
# Run as: cmake -DFW_ROOT=... [-DFW_VERSION_OUT=...] -P fw-version.cmake
file(STRINGS "${FW_ROOT}/VERSION" version LIMIT_COUNT 1)
string(STRIP "${version}" version)
if(NOT version MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+(-[0-9A-Za-z.-]+)?$")
  message(FATAL_ERROR "VERSION holds '${version}', not a semantic version such as 0.1.0")
endif()

set(describe unknown)
find_program(FW_GIT git)
if(FW_GIT)
  # Only a checkout of this tree: a tarball unpacked inside some other repository is not it.
  execute_process(COMMAND ${FW_GIT} rev-parse --show-toplevel
                  WORKING_DIRECTORY ${FW_ROOT} RESULT_VARIABLE status
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  file(REAL_PATH "${FW_ROOT}" root)
  if(status EQUAL 0 AND EXISTS "${top}")
    file(REAL_PATH "${top}" top)
  endif()
  if(status EQUAL 0 AND top STREQUAL root)
    execute_process(COMMAND ${FW_GIT} describe --always --dirty
                    WORKING_DIRECTORY ${FW_ROOT} RESULT_VARIABLE status
                    OUTPUT_VARIABLE text OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(status EQUAL 0 AND text MATCHES "^[0-9A-Za-z.-]+$")
      set(describe "${text}")
    endif()
  endif()
endif()

set(string "${version}+${describe}")
if(NOT DEFINED FW_VERSION_OUT)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${string}")
  return()
endif()
set(content "// Written by cmake/fw-version.cmake from VERSION and git describe: edits are lost.
// In a flash section of its own that the linker script keeps: a debugger and the tools read it,
// the firmware never sends it.
extern \"C\" {
extern const char firmware_version[];
__attribute__((section(\".fw_version\"), used)) const char firmware_version[] = \"${string}\";
}
")
file(WRITE "${FW_VERSION_OUT}.new" "${content}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${FW_VERSION_OUT}.new" "${FW_VERSION_OUT}")
file(REMOVE "${FW_VERSION_OUT}.new")
