// The MCU debug component: what the core's clocks do for a probe in the low-power modes.
#ifndef STM32F401_DBGMCU_H
#define STM32F401_DBGMCU_H

#include <stdint.h>

typedef struct {
  volatile uint32_t IDCODE;   // 0x00 device and revision
  volatile uint32_t CR;       // 0x04 debug in the low-power modes
  volatile uint32_t APB1_FZ;  // 0x08 APB1 peripherals stopped while the core is halted
  volatile uint32_t APB2_FZ;  // 0x0C APB2 peripherals stopped while the core is halted
} DBGMCU_Type;

inline constexpr uint32_t DBGMCU_BASE = 0xE0042000U;

// DBGMCU_CR: DBG_SLEEP keeps HCLK (and with it the debug port) running in Sleep mode, so a probe
// stays attached while the core waits in WFI.
inline constexpr uint32_t DBGMCU_CR_DBG_SLEEP = 1U << 0;

#define DBGMCU (reinterpret_cast<DBGMCU_Type *>(DBGMCU_BASE))

#endif  // STM32F401_DBGMCU_H
