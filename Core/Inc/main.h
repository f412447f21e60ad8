// The application: the globals it owns and the bring-up functions other modules call.
#ifndef MAIN_H
#define MAIN_H

#include <stdint.h>

#include "bmp280.h"
#include "stm32f4xx_hal.h"

// Globals of the application module, in declaration order. All start zeroed: the two HAL
// handles are then in the HAL's reset state.
extern I2C_HandleTypeDef hi2c1;
extern UART_HandleTypeDef huart1;
extern BMP280_HandleTypedef bmp280;
extern float pressure, temperature, humidity;
extern uint8_t Data[256];

extern "C" {
// 84 MHz from the 25 MHz crystal; Error_Handler on any failure.
void SystemClock_Config(void);
// Masks interrupts and stops here for ever, without a message.
[[noreturn]] void Error_Handler(void);
}

#endif  // MAIN_H
