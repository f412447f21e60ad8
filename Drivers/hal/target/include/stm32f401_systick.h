// SysTick, the Cortex-M4 system timer: a 24-bit down-counter reloaded from LOAD, raising the
// SysTick exception each time it wraps.
#ifndef STM32F401_SYSTICK_H
#define STM32F401_SYSTICK_H

#include <stdint.h>

typedef struct {
  volatile uint32_t CTRL;   // 0x00 control and status
  volatile uint32_t LOAD;   // 0x04 reload value
  volatile uint32_t VAL;    // 0x08 current value
  volatile uint32_t CALIB;  // 0x0C calibration
} SysTick_Type;

inline constexpr uint32_t SysTick_BASE = 0xE000E010U;

// SYST_CSR (CTRL)
inline constexpr uint32_t SysTick_CTRL_ENABLE = 1U << 0;
inline constexpr uint32_t SysTick_CTRL_TICKINT = 1U << 1;
inline constexpr uint32_t SysTick_CTRL_CLKSOURCE = 1U << 2;  // 1 = processor clock (HCLK)
inline constexpr uint32_t SysTick_CTRL_COUNTFLAG = 1U << 16;

// SYST_RVR (LOAD): the period is LOAD + 1 clocks.
inline constexpr uint32_t SysTick_LOAD_RELOAD_Msk = 0x00FFFFFFU;

#define SysTick (reinterpret_cast<SysTick_Type *>(SysTick_BASE))

#endif  // STM32F401_SYSTICK_H
