/* Board code for the C test, written in C++ against the host HAL: powers the host on, puts a
 * simulated sensor on the bus, and reports how the C++ side lays out the driver's records. */
#ifndef TESTS_C_API_C_BOARD_H
#define TESTS_C_API_C_BOARD_H

#include <stddef.h>
#include <stdint.h>

#include "stm32f4xx_hal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Host at power-on with the 1 ms tick armed (HAL_Init), a simulated BME280 (bme != 0) or BMP280
 * at 0x76 reading `celsius` and `pascal`, and the serial line captured. */
void c_board_power_on(int bme, double celsius, double pascal);
I2C_HandleTypeDef *c_board_i2c(void);
UART_HandleTypeDef *c_board_uart(void);
/* The board's clock moves on, as HAL_Delay moves it. */
void c_board_wait_ms(uint32_t ms);
/* The bytes sent on the serial line so far, NUL-terminated, cut to `size` - 1. */
void c_board_serial_text(char *out, size_t size);

/* The sizes and offsets both languages must agree on; each side evaluates the list with the
 * driver's header included. */
/* clang-format off */
#define C_BOARD_LAYOUT(X)                                  \
  X(sizeof(bmp280_params_t))                               \
  X(offsetof(bmp280_params_t, mode))                       \
  X(offsetof(bmp280_params_t, filter))                     \
  X(offsetof(bmp280_params_t, oversampling_pressure))      \
  X(offsetof(bmp280_params_t, oversampling_temperature))   \
  X(offsetof(bmp280_params_t, oversampling_humidity))      \
  X(offsetof(bmp280_params_t, standby))                    \
  X(sizeof(BMP280_HandleTypedef))                          \
  X(offsetof(BMP280_HandleTypedef, dig_T1))                \
  X(offsetof(BMP280_HandleTypedef, dig_P9))                \
  X(offsetof(BMP280_HandleTypedef, dig_H1))                \
  X(offsetof(BMP280_HandleTypedef, dig_H6))                \
  X(offsetof(BMP280_HandleTypedef, addr))                  \
  X(offsetof(BMP280_HandleTypedef, i2c))                   \
  X(offsetof(BMP280_HandleTypedef, params))                \
  X(offsetof(BMP280_HandleTypedef, id))
/* clang-format on */

/* Entry `index` of C_BOARD_LAYOUT as compiled by C++; 0 past its end. */
size_t c_board_cxx_layout(unsigned index);

#ifdef __cplusplus
}
#endif

#endif /* TESTS_C_API_C_BOARD_H */
