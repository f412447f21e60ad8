# The STM32F401CC image: the firmware's sources from cmake/sources.cmake, our register-level HAL
# and start-up code, linked into build/.../firmware with .bin, .hex and .map beside it.
set(FW_STARTUP_DIR ${FW_ROOT}/Core/Startup)
set(FW_LINKER_SCRIPT ${FW_STARTUP_DIR}/stm32f401cc_flash.ld)

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE MinSizeRel CACHE STRING "Build type" FORCE)
endif()

# Settings every object of the image shares.
add_library(fw_arm_options INTERFACE)
target_compile_definitions(fw_arm_options INTERFACE STM32F401xC USE_HAL_DRIVER)
# Size first in every build type; the debug information stays in the ELF, not in flash.
target_compile_options(fw_arm_options INTERFACE -Os -g)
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
# data exists.
set_source_files_properties(${FW_STARTUP_SOURCES} PROPERTIES
  COMPILE_OPTIONS -fno-tree-loop-distribute-patterns)

add_executable(firmware
  ${FW_DRIVER_SOURCES}
  ${FW_BOARD_SOURCES}
  ${FW_SYSCALL_SOURCES}
  ${FW_STARTUP_SOURCES})
target_link_libraries(firmware PRIVATE main hal_target fw_arm_options)
fw_warnings(firmware)
set(FW_IMAGE ${CMAKE_BINARY_DIR}/firmware)
set_target_properties(firmware PROPERTIES
  SUFFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  LINK_DEPENDS ${FW_LINKER_SCRIPT})
target_link_options(firmware PRIVATE
  -T${FW_LINKER_SCRIPT}
  -Wl,-Map=${FW_IMAGE}.map,--cref
  -Wl,--print-memory-usage)
add_custom_command(TARGET firmware POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:firmware> ${FW_IMAGE}.bin
  COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:firmware> ${FW_IMAGE}.hex
  COMMAND ${CMAKE_SIZE} $<TARGET_FILE:firmware>
  BYPRODUCTS ${FW_IMAGE}.bin ${FW_IMAGE}.hex ${FW_IMAGE}.map
  VERBATIM)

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
  add_executable(firmware-recovery-${variant}
    ${FW_DRIVER_SOURCES} ${FW_BOARD_SOURCES} ${FW_SYSCALL_SOURCES} ${FW_STARTUP_SOURCES})
  target_link_libraries(firmware-recovery-${variant} PRIVATE main hal_i2c_${variant} hal_target
                        fw_arm_options)
  set_target_properties(firmware-recovery-${variant} PROPERTIES
    SUFFIX "" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR} LINK_DEPENDS ${FW_LINKER_SCRIPT})
  target_link_options(firmware-recovery-${variant} PRIVATE -T${FW_LINKER_SCRIPT})
endforeach()

# The image's structure, and proof that the check rejects images that break it.
enable_testing()
add_test(NAME firmware-image-check
  COMMAND ${FW_ROOT}/scripts/check-image $<TARGET_FILE:firmware>)
add_test(NAME firmware-image-check-rejects-broken-images
  COMMAND ${FW_ROOT}/scripts/check-image --self-test $<TARGET_FILE:firmware>)
