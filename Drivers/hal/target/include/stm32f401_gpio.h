// GPIO port registers of the STM32F401. Every pin has a 2-bit field in MODER, OSPEEDR and PUPDR,
// one bit in OTYPER, IDR and ODR, and a 4-bit alternate-function field in AFR[pin / 8].
#ifndef STM32F401_GPIO_H
#define STM32F401_GPIO_H

#include <stdint.h>

inline constexpr uint32_t GPIO_PIN_COUNT = 16U;

inline constexpr uint32_t GPIO_MODER_WIDTH = 2U;
inline constexpr uint32_t GPIO_MODER_Msk = 0x3U;
inline constexpr uint32_t GPIO_MODER_INPUT = 0x0U;
inline constexpr uint32_t GPIO_MODER_OUTPUT = 0x1U;
inline constexpr uint32_t GPIO_MODER_AF = 0x2U;
inline constexpr uint32_t GPIO_MODER_ANALOG = 0x3U;

inline constexpr uint32_t GPIO_OTYPER_OD = 0x1U;  // open drain; 0 is push-pull

inline constexpr uint32_t GPIO_OSPEEDR_WIDTH = 2U;
inline constexpr uint32_t GPIO_OSPEEDR_Msk = 0x3U;
inline constexpr uint32_t GPIO_PUPDR_WIDTH = 2U;
inline constexpr uint32_t GPIO_PUPDR_Msk = 0x3U;

inline constexpr uint32_t GPIO_AFR_WIDTH = 4U;
inline constexpr uint32_t GPIO_AFR_Msk = 0xFU;
inline constexpr uint32_t GPIO_AFR_PINS_PER_REG = 8U;

// BSRR: writing 1 to BSy sets ODRy, writing 1 to BRy (y + 16) clears it, in one access.
inline constexpr uint32_t GPIO_BSRR_BR_Pos = 16U;

#endif  // STM32F401_GPIO_H
