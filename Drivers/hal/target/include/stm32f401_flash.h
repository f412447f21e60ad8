// FLASH interface registers of the STM32F401: wait states, prefetch and the two caches.
#ifndef STM32F401_FLASH_H
#define STM32F401_FLASH_H

#include <stdint.h>

typedef struct {
  volatile uint32_t ACR;      // 0x00 access control
  volatile uint32_t KEYR;     // 0x04
  volatile uint32_t OPTKEYR;  // 0x08
  volatile uint32_t SR;       // 0x0C
  volatile uint32_t CR;       // 0x10
  volatile uint32_t OPTCR;    // 0x14
} FLASH_TypeDef;

// FLASH_ACR
inline constexpr uint32_t FLASH_ACR_LATENCY_Pos = 0U;
inline constexpr uint32_t FLASH_ACR_LATENCY_Msk = 0xFU << FLASH_ACR_LATENCY_Pos;
inline constexpr uint32_t FLASH_ACR_PRFTEN = 1U << 8;
inline constexpr uint32_t FLASH_ACR_ICEN = 1U << 9;
inline constexpr uint32_t FLASH_ACR_DCEN = 1U << 10;
inline constexpr uint32_t FLASH_ACR_ICRST = 1U << 11;
inline constexpr uint32_t FLASH_ACR_DCRST = 1U << 12;

#define FLASH (reinterpret_cast<FLASH_TypeDef *>(FLASH_R_BASE))

#endif  // STM32F401_FLASH_H
