// What the parts of the target HAL share among themselves; not part of the HAL contract.
#ifndef HAL_TARGET_H
#define HAL_TARGET_H

#include <stdint.h>

#include "stm32f4xx_hal.h"

namespace hal_target {

// Programs SysTick for a 1 ms period from the current SystemCoreClock at `priority` (0..15) and
// starts it. HAL_ERROR when the reload value does not fit the 24-bit counter.
HAL_StatusTypeDef init_tick(uint32_t priority);

// The bus clocks as RCC is programmed right now.
uint32_t hclk_hz();
uint32_t pclk1_hz();
uint32_t pclk2_hz();

// Sets the MODER field of one pin and nothing else (the I2C bus recovery flips its pins between
// alternate function and output this way).
void gpio_set_mode(GPIO_TypeDef *port, uint32_t pin, uint32_t moder);

}  // namespace hal_target

#endif  // HAL_TARGET_H
