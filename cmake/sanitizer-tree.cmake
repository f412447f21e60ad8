# What the sanitizer tree spends its time on, chosen with the compile and run times measured on
# 2 cores (docs/figures.md). Every check stays on in the code the tests exercise.

# The emulator at -O1: its runs of the image are most of the tree's test time, and at -O0 under
# ASan a fault matrix row takes three times as long. UBSan's checks go in before the optimiser
# runs; ASan checks every access left after it, and -O1 is what its own documentation advises.
# Reports keep file, line and inlined frames with the tree's -g1 (CMakePresets.json).
if(TARGET emulator_core)
  target_compile_options(emulator_core PRIVATE -O1)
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
