// PWR registers of the STM32F401 (power control). PWR_CR_VOS itself is part of stm32f4xx_hal.h,
// which the board code uses to select the regulator scale.
#ifndef STM32F401_PWR_H
#define STM32F401_PWR_H

#include <stdint.h>

inline constexpr uint32_t PWR_CR_VOS_Pos = 14U;
// PWR_CSR: the regulator has reached the selected scale.
inline constexpr uint32_t PWR_CSR_VOSRDY = 1U << 14;

#endif  // STM32F401_PWR_H
