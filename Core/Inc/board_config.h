// The board's facts, each named once: where the sensor answers and how fast its bus runs, the
// console's line rate, the clock tree from the crystal and which pins carry which signal. The
// bring-up, the platform callbacks, the host HAL's wiring checks and the tests read them here.
// Plain constants with no HAL types, so host code and tests can include this alone.
#ifndef BOARD_CONFIG_H
#define BOARD_CONFIG_H

#include <stdint.h>

#include "stm32f4xx_hal_conf.h"

// The sensor's 7-bit bus address: 0x76 with its SDO pin to ground, 0x77 with SDO to VDDIO. The
// build may set it (CMake: -DSENSOR_ADDRESS=0x77); this is the default.
#ifndef BOARD_SENSOR_ADDRESS
#define BOARD_SENSOR_ADDRESS 0x76
#endif
inline constexpr uint16_t BOARD_SENSOR_ADDRESS7 = BOARD_SENSOR_ADDRESS;
static_assert(BOARD_SENSOR_ADDRESS7 == 0x76 || BOARD_SENSOR_ADDRESS7 == 0x77,
              "a BMP280/BME280 answers at 0x76 or 0x77 only");
// The address the sensor is not strapped to: nothing answers there.
inline constexpr uint16_t BOARD_SENSOR_OTHER_ADDRESS7 = BOARD_SENSOR_ADDRESS7 == 0x76 ? 0x77 : 0x76;

// Whether a BME280's report carries a third line, the relative humidity. The build may set it
// (CMake or make: REPORT_HUMIDITY=ON); this is the default, the two-line report.
#ifndef BOARD_REPORT_HUMIDITY
#define BOARD_REPORT_HUMIDITY 0
#endif
inline constexpr bool BOARD_REPORTS_HUMIDITY = BOARD_REPORT_HUMIDITY != 0;

// The application's waits in milliseconds: before each reading, after each report (so a report
// starts about every 100 + read + send + 500 ms), and before retrying a failed detection or
// reading. Tools outside the build (scripts/serial-check) read these lines too: keep each a
// plain `NAME = VALUEU;`.
inline constexpr uint32_t BOARD_PRE_READ_DELAY_MS = 100U;
inline constexpr uint32_t BOARD_REPORT_PERIOD_MS = 500U;
inline constexpr uint32_t BOARD_RETRY_DELAY_MS = 2000U;

// I2C1's SCL frequency in Hz: standard mode.
inline constexpr uint32_t BOARD_I2C1_CLOCK_HZ = 100000U;

// The console on USART1: 9600 baud, 8 data bits, no parity, 1 stop bit.
inline constexpr uint32_t BOARD_CONSOLE_BAUD = 9600U;

// Clock tree from the HSE_VALUE crystal: / M = 1 MHz into the PLL, x N = 336 MHz VCO (inside
// the chip's 192..432 MHz), / P = 84 MHz system clock, / Q = 48 MHz for the 48 MHz domain.
inline constexpr uint32_t BOARD_PLL_M = 25U;
inline constexpr uint32_t BOARD_PLL_N = 336U;
inline constexpr uint32_t BOARD_PLL_P = 4U;
inline constexpr uint32_t BOARD_PLL_Q = 7U;
// Bus dividers: AHB (core, SysTick) / 1, APB1 (I2C1, at most 42 MHz) / 2, APB2 (USART1) / 1.
inline constexpr uint32_t BOARD_AHB_DIV = 1U;
inline constexpr uint32_t BOARD_APB1_DIV = 2U;
inline constexpr uint32_t BOARD_APB2_DIV = 1U;
// Flash wait states for 84 MHz at 2.7 V to 3.6 V.
inline constexpr uint32_t BOARD_FLASH_LATENCY = 2U;

inline constexpr uint32_t BOARD_VCO_IN_HZ = HSE_VALUE / BOARD_PLL_M;
inline constexpr uint32_t BOARD_VCO_HZ = BOARD_VCO_IN_HZ * BOARD_PLL_N;
inline constexpr uint32_t BOARD_SYSCLK_HZ = BOARD_VCO_HZ / BOARD_PLL_P;
inline constexpr uint32_t BOARD_HCLK_HZ = BOARD_SYSCLK_HZ / BOARD_AHB_DIV;
inline constexpr uint32_t BOARD_PCLK1_HZ = BOARD_HCLK_HZ / BOARD_APB1_DIV;
inline constexpr uint32_t BOARD_PCLK2_HZ = BOARD_HCLK_HZ / BOARD_APB2_DIV;
static_assert(BOARD_SYSCLK_HZ == 84000000U, "the firmware's timing assumes an 84 MHz core");
static_assert(BOARD_PCLK1_HZ <= 42000000U && BOARD_PCLK2_HZ <= 84000000U,
              "APB1 runs at most 42 MHz, APB2 at most 84 MHz");

// A signal's pin: the GPIO port by index (A = 0, as the port addresses and the RCC's AHB1ENR
// enable bits count them), the pin number and the alternate function that routes the signal.
struct BoardPin {
  uint8_t port;
  uint8_t pin;
  uint8_t af;
};
inline constexpr uint8_t BOARD_PORT_A = 0U;
inline constexpr uint8_t BOARD_PORT_B = 1U;
inline constexpr uint8_t BOARD_PORT_H = 7U;

// I2C1 on PB6 (SCL) and PB7 (SDA), AF4; USART1 on PA9 (TX) and PA10 (RX), AF7.
inline constexpr BoardPin BOARD_I2C1_SCL{BOARD_PORT_B, 6U, 4U};
inline constexpr BoardPin BOARD_I2C1_SDA{BOARD_PORT_B, 7U, 4U};
inline constexpr BoardPin BOARD_USART1_TX{BOARD_PORT_A, 9U, 7U};
inline constexpr BoardPin BOARD_USART1_RX{BOARD_PORT_A, 10U, 7U};
static_assert(BOARD_I2C1_SCL.port == BOARD_I2C1_SDA.port && BOARD_I2C1_SCL.af == BOARD_I2C1_SDA.af,
              "the callback configures both I2C1 lines in one call");
static_assert(BOARD_USART1_TX.port == BOARD_USART1_RX.port &&
                  BOARD_USART1_TX.af == BOARD_USART1_RX.af,
              "the callback configures both USART1 lines in one call");

#endif  // BOARD_CONFIG_H
