# How the host trees build what their tests spend their time in, chosen with the compile and run
# times measured on 2 cores (docs/figures.md). Every check stays on in the code the tests exercise.

# The emulator optimised in a Debug tree built with GCC: its runs of the image are most of the
# host and sanitizer trees' test time. -Og, GCC's level for debugging, runs a fault matrix row
# 2.5 times as fast as -O0 and keeps it steppable in gdb. Under the sanitizers -O1, 3 times as
# fast: UBSan's checks go in before the optimiser runs, ASan checks every access left after it,
# and -O1 is what its own documentation advises; reports keep file, line and inlined frames with
# the tree's -g1 (CMakePresets.json). scripts/tree-coverage turns it off: the line counts of
# optimised code are not exact.
option(FW_OPTIMISED_EMULATOR "In a Debug tree built with GCC, the emulator at -Og (-O1 under the sanitizers)" ON)
if(FW_OPTIMISED_EMULATOR AND TARGET emulator_core AND CMAKE_BUILD_TYPE STREQUAL "Debug"
   AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  if(FW_SANITIZE)
    target_compile_options(emulator_core PRIVATE -O1)
  else()
    target_compile_options(emulator_core PRIVATE -Og)
  endif()
endif()

if(NOT FW_SANITIZE)
  return()
endif()

# The tests' own sources without UBSan's null and alignment checks. Every GoogleTest assertion is
# a few member calls through `this`, and checking each of them is about a quarter of those files'
# compile time under the sanitizers; a null pointer there still stops the test (ASan reports the
# SEGV with its stack), and x86 does not fault on a misaligned test variable. ASan and the other
# UBSan checks stay on in them, and the firmware, the HALs, the models and the emulator keep all.
function(fw_test_sources_in_directory dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
      if(source MATCHES "^\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
      cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE relative)
      if(relative MATCHES "^([^.][^/]*/)*tests/" AND relative MATCHES "\\.(c|cc|cpp)$")
        set_property(SOURCE ${path} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS
                     -fno-sanitize=null,alignment)
      endif()
    endforeach()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    fw_test_sources_in_directory(${subdir})
  endforeach()
endfunction()
fw_test_sources_in_directory(${CMAKE_SOURCE_DIR})
