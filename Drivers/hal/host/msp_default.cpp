// The platform callbacks' defaults, as the HAL has them: they do nothing. The board's own
// (Core/Src/stm32f4xx_hal_msp.cpp) replace them wherever they are linked; a test that only
// exercises transfers needs none.
#include "stm32f4xx_hal.h"

extern "C" {
__attribute__((weak)) void HAL_MspInit(void) {}
__attribute__((weak)) void HAL_I2C_MspInit(I2C_HandleTypeDef * /*hi2c*/) {}
__attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef * /*huart*/) {}
}
