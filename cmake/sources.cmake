# The firmware's own sources: the same files go into the ARM image and into the host build.
set(FW_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

set(FW_DRIVER_SOURCES
  ${FW_ROOT}/Core/Libreria/bmp280.cpp
  ${FW_ROOT}/Core/Libreria/uart.cpp)

# Board and application: main, the HAL callbacks, the exception handlers, the C library hooks.
set(FW_APP_SOURCES
  ${FW_ROOT}/Core/Src/main.cpp)

set(FW_BOARD_SOURCES
  ${FW_ROOT}/Core/Src/stm32f4xx_hal_msp.cpp
  ${FW_ROOT}/Core/Src/stm32f4xx_it.cpp)

# C library hooks (heap growth, console) that only the ARM image links.
set(FW_SYSCALL_SOURCES
  ${FW_ROOT}/Core/Src/sysmem.cpp
  ${FW_ROOT}/Core/Src/syscalls.cpp)

set(FW_INCLUDE_DIRS
  ${FW_ROOT}/Core/Inc
  ${FW_ROOT}/Core/Libreria
  ${FW_ROOT}/Drivers/hal/include)
