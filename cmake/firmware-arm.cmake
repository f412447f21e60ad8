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

# One image: the firmware's sources with the HAL library `hal`, written to build/.../NAME with
# .bin, .hex and .map beside it.
function(fw_image name hal)
  add_executable(${name}
    ${FW_DRIVER_SOURCES}
    ${FW_BOARD_SOURCES}
    ${FW_SYSCALL_SOURCES}
    ${FW_STARTUP_SOURCES})
  target_link_libraries(${name} PRIVATE main ${hal} fw_arm_options)
  fw_warnings(${name})
  set(image ${CMAKE_BINARY_DIR}/${name})
  set_target_properties(${name} PROPERTIES
    SUFFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
    LINK_DEPENDS ${FW_LINKER_SCRIPT})
  target_link_options(${name} PRIVATE
    -T${FW_LINKER_SCRIPT}
    -Wl,-Map=${image}.map,--cref
    -Wl,--print-memory-usage)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}> ${image}.bin
    COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${name}> ${image}.hex
    COMMAND ${CMAKE_SIZE} $<TARGET_FILE:${name}>
    BYPRODUCTS ${image}.bin ${image}.hex ${image}.map
    VERBATIM)
endfunction()

fw_image(firmware hal_target)
# The tick 10 s before its wrap (hal_target_tickwrap), for the emulator's wrap test.
fw_image(firmware-tickwrap hal_target_tickwrap)

# The image's structure, and proof that the check rejects images that break it.
enable_testing()
add_test(NAME firmware-image-check
  COMMAND ${FW_ROOT}/scripts/check-image $<TARGET_FILE:firmware>)
add_test(NAME firmware-image-check-rejects-broken-images
  COMMAND ${FW_ROOT}/scripts/check-image --self-test $<TARGET_FILE:firmware>)
add_test(NAME firmware-tickwrap-image-check
  COMMAND ${FW_ROOT}/scripts/check-image $<TARGET_FILE:firmware-tickwrap>)
