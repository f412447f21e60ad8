// RCC registers of the STM32F401 (reset and clock control): the bits of CR, PLLCFGR and CFGR that
// the clock set-up uses. The enable bits of AHB1ENR/APB1ENR/APB2ENR that the board code needs are
// part of stm32f4xx_hal.h. Plain constants only, so the host can include this for its tests.
#ifndef STM32F401_RCC_H
#define STM32F401_RCC_H

#include <stdint.h>

// RCC_CR
inline constexpr uint32_t RCC_CR_HSION = 1U << 0;
inline constexpr uint32_t RCC_CR_HSIRDY = 1U << 1;
inline constexpr uint32_t RCC_CR_HSITRIM_Pos = 3U;
inline constexpr uint32_t RCC_CR_HSITRIM_Msk = 0x1FU << RCC_CR_HSITRIM_Pos;
inline constexpr uint32_t RCC_CR_HSEON = 1U << 16;
inline constexpr uint32_t RCC_CR_HSERDY = 1U << 17;
inline constexpr uint32_t RCC_CR_HSEBYP = 1U << 18;
inline constexpr uint32_t RCC_CR_CSSON = 1U << 19;
inline constexpr uint32_t RCC_CR_PLLON = 1U << 24;
inline constexpr uint32_t RCC_CR_PLLRDY = 1U << 25;

// RCC_PLLCFGR: f(VCO) = f(in) / PLLM * PLLN, f(SYSCLK) = f(VCO) / PLLP, f(48 MHz domain) =
// f(VCO) / PLLQ. PLLP is coded 0..3 for /2, /4, /6, /8.
inline constexpr uint32_t RCC_PLLCFGR_PLLM_Pos = 0U;
inline constexpr uint32_t RCC_PLLCFGR_PLLM_Msk = 0x3FU << RCC_PLLCFGR_PLLM_Pos;
inline constexpr uint32_t RCC_PLLCFGR_PLLN_Pos = 6U;
inline constexpr uint32_t RCC_PLLCFGR_PLLN_Msk = 0x1FFU << RCC_PLLCFGR_PLLN_Pos;
inline constexpr uint32_t RCC_PLLCFGR_PLLP_Pos = 16U;
inline constexpr uint32_t RCC_PLLCFGR_PLLP_Msk = 0x3U << RCC_PLLCFGR_PLLP_Pos;
inline constexpr uint32_t RCC_PLLCFGR_PLLSRC = 1U << 22;  // 1 = HSE, 0 = HSI
inline constexpr uint32_t RCC_PLLCFGR_PLLQ_Pos = 24U;
inline constexpr uint32_t RCC_PLLCFGR_PLLQ_Msk = 0xFU << RCC_PLLCFGR_PLLQ_Pos;
// Every field above; the other bits are reserved and keep their reset value.
inline constexpr uint32_t RCC_PLLCFGR_CONFIG_Msk = RCC_PLLCFGR_PLLM_Msk | RCC_PLLCFGR_PLLN_Msk |
                                                   RCC_PLLCFGR_PLLP_Msk | RCC_PLLCFGR_PLLSRC |
                                                   RCC_PLLCFGR_PLLQ_Msk;
inline constexpr uint32_t RCC_PLLCFGR_RESET_VALUE = 0x24003010U;

// Ranges the reference manual allows for the PLL fields.
inline constexpr uint32_t RCC_PLLM_MIN = 2U;
inline constexpr uint32_t RCC_PLLM_MAX = 63U;
inline constexpr uint32_t RCC_PLLN_MIN = 50U;
inline constexpr uint32_t RCC_PLLN_MAX = 432U;
inline constexpr uint32_t RCC_PLLQ_MIN = 2U;
inline constexpr uint32_t RCC_PLLQ_MAX = 15U;

// RCC_CFGR
inline constexpr uint32_t RCC_CFGR_SW_Pos = 0U;
inline constexpr uint32_t RCC_CFGR_SW_Msk = 0x3U << RCC_CFGR_SW_Pos;
inline constexpr uint32_t RCC_CFGR_SW_HSI = 0x0U;
inline constexpr uint32_t RCC_CFGR_SW_HSE = 0x1U;
inline constexpr uint32_t RCC_CFGR_SW_PLL = 0x2U;
inline constexpr uint32_t RCC_CFGR_SWS_Pos = 2U;
inline constexpr uint32_t RCC_CFGR_SWS_Msk = 0x3U << RCC_CFGR_SWS_Pos;
inline constexpr uint32_t RCC_CFGR_HPRE_Pos = 4U;
inline constexpr uint32_t RCC_CFGR_HPRE_Msk = 0xFU << RCC_CFGR_HPRE_Pos;
inline constexpr uint32_t RCC_CFGR_PPRE1_Pos = 10U;
inline constexpr uint32_t RCC_CFGR_PPRE1_Msk = 0x7U << RCC_CFGR_PPRE1_Pos;
inline constexpr uint32_t RCC_CFGR_PPRE2_Pos = 13U;
inline constexpr uint32_t RCC_CFGR_PPRE2_Msk = 0x7U << RCC_CFGR_PPRE2_Pos;

// HPRE: 0xxx = /1, 1000..1111 = /2, /4, /8, /16, /64, /128, /256, /512 (/32 does not exist).
inline constexpr uint32_t RCC_CFGR_HPRE_DIV_FLAG = 0x8U;
// PPREx: 0xx = /1, 100..111 = /2, /4, /8, /16.
inline constexpr uint32_t RCC_CFGR_PPRE_DIV_FLAG = 0x4U;
inline constexpr uint32_t RCC_CFGR_PPRE_DIV16 = 0x7U;

#endif  // STM32F401_RCC_H
