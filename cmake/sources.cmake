# The firmware's own sources: the same files go into the ARM image and into the host build.
set(FW_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

# The report texts: `exact` formats with integer arithmetic alone (no double, no heap, no C
# library formatter); `libc` with the C library's snprintf, kept for comparison.
set(REPORT_FORMATTER exact CACHE STRING "Formatter of the serial texts: exact or libc")
set_property(CACHE REPORT_FORMATTER PROPERTY STRINGS exact libc)
set(FW_FORMAT_SOURCE_exact ${FW_ROOT}/Core/Libreria/report_format.cpp)
set(FW_FORMAT_SOURCE_libc ${FW_ROOT}/Core/Libreria/report_format_libc.cpp)
if(NOT DEFINED FW_FORMAT_SOURCE_${REPORT_FORMATTER})
  message(FATAL_ERROR "REPORT_FORMATTER is '${REPORT_FORMATTER}': use exact or libc")
endif()

# On a BME280, a humidity line in the report; off, the report is pressure and temperature only.
# Empty: the board header's default (Core/Inc/board_config.h), so a tree configured once with ON
# follows the header again when the option is given empty.
set(REPORT_HUMIDITY "" CACHE STRING "Add the humidity line to the report on a BME280: ON, OFF or empty (the board header's default)")
if(NOT REPORT_HUMIDITY STREQUAL "")
  if(REPORT_HUMIDITY MATCHES "^(ON|on|1|TRUE|true|YES|yes)$")
    add_compile_definitions(BOARD_REPORT_HUMIDITY=1)
  elseif(REPORT_HUMIDITY MATCHES "^(OFF|off|0|FALSE|false|NO|no)$")
    add_compile_definitions(BOARD_REPORT_HUMIDITY=0)
  else()
    message(FATAL_ERROR "REPORT_HUMIDITY is ON, OFF or empty, not '${REPORT_HUMIDITY}'")
  endif()
endif()

set(FW_DRIVER_UART_SOURCES
  ${FW_ROOT}/Core/Libreria/bmp280.cpp
  ${FW_ROOT}/Core/Libreria/uart.cpp)
set(FW_DRIVER_SOURCES ${FW_DRIVER_UART_SOURCES} ${FW_FORMAT_SOURCE_${REPORT_FORMATTER}})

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
