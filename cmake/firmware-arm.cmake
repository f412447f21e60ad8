# The STM32F401CC image: the firmware's sources from cmake/sources.cmake, our register-level HAL
# and start-up code, linked into build/.../firmware with .bin, .hex and .map beside it.
set(FW_STARTUP_DIR ${FW_ROOT}/Core/Startup)
set(FW_LINKER_SCRIPT ${FW_STARTUP_DIR}/stm32f401cc_flash.ld)

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE MinSizeRel CACHE STRING "Build type" FORCE)
endif()

# Only the comparison image links the C library's %f (below); trees configured when the
# toolchain file still gave it to every image keep it in their cache.
string(REPLACE "-u _printf_float" "" CMAKE_EXE_LINKER_FLAGS "${CMAKE_EXE_LINKER_FLAGS}")

# Settings every object of the image shares.
add_library(fw_arm_options INTERFACE)
target_compile_definitions(fw_arm_options INTERFACE STM32F401xC USE_HAL_DRIVER)
# Size first in the shipped image (every build type but Debug); the debug information stays in
# the ELF, not in flash. The debug image (preset arm-debug, build type Debug) keeps every local
# and macro for gdb instead: -Og -g3, and it keeps the probe's access alive while the core sleeps
# in WFI (FW_DEBUG_IN_SLEEP: DBGMCU_CR.DBG_SLEEP).
# -fstack-usage, -fcallgraph-info=su: per-function stack use and calls (.su, .ci beside each
# object) for the stack bound scripts/check-image computes.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(FW_DEBUG_IMAGE ON)
  target_compile_options(fw_arm_options INTERFACE -Og -g3)
  target_compile_definitions(fw_arm_options INTERFACE FW_DEBUG_IN_SLEEP=1)
else()
  set(FW_DEBUG_IMAGE OFF)
  target_compile_options(fw_arm_options INTERFACE -Os -g)
endif()
target_compile_options(fw_arm_options INTERFACE -fstack-usage -fcallgraph-info=su)
# Link-time optimisation in the shipped images: the HAL's checks and the writer's loop are
# compiled together, constants travel across files, and the image is about 1.3 KB smaller. The
# debug image stays without it, so that every function keeps its own code for gdb.
if(FW_DEBUG_IMAGE)
  set(fw_lto_default OFF)
else()
  set(fw_lto_default ON)
endif()
option(FW_LTO "Link-time optimisation of the ARM images" ${fw_lto_default})
if(FW_LTO)
  # One unit for the whole image; its stack use and calls go to IMAGE.ltrans0.ltrans.su/.ci beside
  # the image, where scripts/stack-bound reads them. Error_Handler and the reading stay functions
  # of their own (the link would inline them): the emulator names the stop by the first, and a
  # breakpoint on bmp280_read_float sees the handle in r0.
  set(fw_lto_flags -flto -flto-partition=one)
  target_compile_options(fw_arm_options INTERFACE ${fw_lto_flags})
  target_link_options(fw_arm_options INTERFACE ${fw_lto_flags} -fstack-usage -fcallgraph-info=su
                      -Wl,--undefined=Error_Handler -Wl,--undefined=bmp280_read_float)
endif()
# The firmware is C++ on C headers alone: no C++ library header (-nostdinc++) and, linked by the
# C driver, no C++ library either; so the toolchain needs no libstdc++-arm-none-eabi-newlib.
target_compile_options(fw_arm_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-nostdinc++>)
target_include_directories(fw_arm_options INTERFACE
  ${FW_INCLUDE_DIRS}
  ${FW_ROOT}/Drivers/hal/target/include)

add_subdirectory(${FW_ROOT}/Drivers/hal/target ${CMAKE_BINARY_DIR}/hal_target)

# The application module as its own relocatable object.
add_library(main OBJECT ${FW_APP_SOURCES})
target_link_libraries(main PRIVATE fw_arm_options)
fw_warnings(main)

set(FW_STARTUP_SOURCES ${FW_STARTUP_DIR}/startup_stm32f401xc.cpp)
# The copy and clear loops must not turn into memcpy/memset: they run before the C library's
# data exists. The start-up is an ordinary object even with link-time optimisation: its calls
# into main and the C runtime are made from assembly, which the optimiser does not see, so the
# linker must.
set_source_files_properties(${FW_STARTUP_SOURCES} PROPERTIES
  COMPILE_OPTIONS "-fno-tree-loop-distribute-patterns;-fno-lto")

# Start files: our Reset_Handler is the start-up, so the C runtime's crt0 and crtbegin/crtend
# (transactional-memory clone tables, frame-info registration: nothing this firmware uses) stay
# out. Only crti.o and crtn.o come in, first and last: they frame _init and _fini, which
# __libc_init_array calls.
separate_arguments(fw_cpu_flags UNIX_COMMAND "${FW_ARM_CPU_FLAGS}")
foreach(crt crti crtn)
  execute_process(COMMAND ${CMAKE_C_COMPILER} ${fw_cpu_flags} -print-file-name=${crt}.o
                  OUTPUT_VARIABLE FW_${crt} OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT EXISTS "${FW_${crt}}")
    message(FATAL_ERROR "${crt}.o not found for ${FW_ARM_CPU_FLAGS}: is libnewlib-arm-none-eabi installed?")
  endif()
endforeach()

# The version string of every image (cmake/fw-version.cmake): written at each build, rewritten
# only when VERSION or git describe changes.
set(FW_VERSION_SOURCE ${CMAKE_BINARY_DIR}/fw_version.cpp)
add_custom_target(fw_version_source
  COMMAND ${CMAKE_COMMAND} -DFW_ROOT=${FW_ROOT} -DFW_VERSION_OUT=${FW_VERSION_SOURCE}
          -P ${FW_ROOT}/cmake/fw-version.cmake
  BYPRODUCTS ${FW_VERSION_SOURCE}
  COMMENT "Version string from VERSION and git describe"
  VERBATIM)

# One image: the firmware's sources with the formatter `format_source` and the HAL library `hal`,
# linked into build/.../NAME with NAME.bin, NAME.hex and NAME.map beside it, and its checks as
# tests (unless NO_CHECKS follows).
function(fw_image name format_source hal)
  add_executable(${name}
    ${FW_DRIVER_UART_SOURCES}
    ${format_source}
    ${FW_BOARD_SOURCES}
    ${FW_SYSCALL_SOURCES}
    ${FW_STARTUP_SOURCES}
    ${FW_VERSION_SOURCE})
  add_dependencies(${name} fw_version_source)
  # crtn.o last: after every object and library of ours.
  target_link_libraries(${name} PRIVATE main ${hal} fw_arm_options ${FW_crtn})
  target_link_options(${name} PRIVATE -nostartfiles ${FW_crti})
  fw_warnings(${name})
  set(image ${CMAKE_BINARY_DIR}/${name})
  set_target_properties(${name} PROPERTIES
    LINKER_LANGUAGE C
    SUFFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
    LINK_DEPENDS ${FW_LINKER_SCRIPT})
  target_link_options(${name} PRIVATE
    -T${FW_LINKER_SCRIPT}
    -Wl,-Map=${image}.map,--cref
    -Wl,--print-memory-usage)
  set(check_options)
  if("${format_source}" STREQUAL "${FW_FORMAT_SOURCE_libc}")
    # The C library's %f is left out unless referenced by name; it takes heap on first use.
    target_link_options(${name} PRIVATE -u _printf_float)
    set(check_options --libc-format)
  endif()
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}> ${image}.bin
    COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${name}> ${image}.hex
    COMMAND ${CMAKE_SIZE} $<TARGET_FILE:${name}>
    BYPRODUCTS ${image}.bin ${image}.hex ${image}.map
    VERBATIM)

  if("${ARGV3}" STREQUAL "NO_CHECKS")
    return()
  endif()
  # The image's structure, and proof that the check rejects images that break it.
  add_test(NAME ${name}-image-check
    COMMAND ${FW_ROOT}/scripts/check-image ${check_options} $<TARGET_FILE:${name}>)
  add_test(NAME ${name}-image-check-rejects-broken-images
    COMMAND ${FW_ROOT}/scripts/check-image ${check_options} --self-test $<TARGET_FILE:${name}>)
  # The tree's longest tests (about 12 s each): started first (see tests/CMakeLists.txt).
  set_tests_properties(${name}-image-check-rejects-broken-images PROPERTIES COST 12)
endfunction()

enable_testing()
# The image, with the formatter chosen by REPORT_FORMATTER (default: exact).
fw_image(firmware ${FW_FORMAT_SOURCE_${REPORT_FORMATTER}} hal_target)
if(FW_DEBUG_IMAGE)
  # The debug tree builds the image alone: the comparison and test images below are the shipped
  # tree's.
  return()
endif()
# The same firmware formatting with the C library, for comparison of size and output.
fw_image(firmware-libc-format ${FW_FORMAT_SOURCE_libc} hal_target)
# make release into scratch directories beside the image: its files, sums and notes, and what
# it refuses.
add_test(NAME release-dist
  COMMAND ${FW_ROOT}/tests/release/release_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/release-test)
# The tick 10 s before its wrap (hal_target_tickwrap), for the emulator's wrap test.
fw_image(firmware-tickwrap ${FW_FORMAT_SOURCE_${REPORT_FORMATTER}} hal_target_tickwrap)

# Images whose I2C bus recovery leaves one step out (no SCL pulses, no SWRST, push-pull pins), or
# whose reads end in the wrong order (STOP after RXNE for 1 byte, DR before STOP for 2), for the
# emulator's tests to show that each step and each order is needed. Their own i2c.cpp comes first
# in the link, so the HAL's copy is never pulled in; the image above stays as it is.
set(FW_RECOVERY_VARIANTS
  "no_clocks:I2C_RECOVERY_VARIANT=1" "no_swrst:I2C_RECOVERY_VARIANT=2"
  "push_pull:I2C_RECOVERY_VARIANT=3" "stop_after_rxne:I2C_READ_VARIANT=1"
  "dr_before_stop:I2C_READ_VARIANT=2")
foreach(entry ${FW_RECOVERY_VARIANTS})
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 variant)
  list(GET parts 1 definition)
  add_library(hal_i2c_${variant} STATIC ${FW_ROOT}/Drivers/hal/target/i2c.cpp)
  target_compile_definitions(hal_i2c_${variant} PRIVATE ${definition})
  target_include_directories(hal_i2c_${variant} PRIVATE ${FW_ROOT}/Drivers/hal/target)
  target_link_libraries(hal_i2c_${variant} PRIVATE fw_arm_options)
  fw_warnings(hal_i2c_${variant})
  fw_image(firmware-recovery-${variant} ${FW_FORMAT_SOURCE_${REPORT_FORMATTER}}
           "hal_i2c_${variant};hal_target" NO_CHECKS)
endforeach()
