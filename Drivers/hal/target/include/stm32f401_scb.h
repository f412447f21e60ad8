// System control block and NVIC of the Cortex-M4: priority grouping, the system handler
// priorities, FPU access, and the barrier instructions that make such changes take effect.
#ifndef STM32F401_SCB_H
#define STM32F401_SCB_H

#include <stdint.h>

typedef struct {
  volatile uint32_t CPUID;    // 0x00
  volatile uint32_t ICSR;     // 0x04
  volatile uint32_t VTOR;     // 0x08
  volatile uint32_t AIRCR;    // 0x0C
  volatile uint32_t SCR;      // 0x10
  volatile uint32_t CCR;      // 0x14
  volatile uint32_t SHPR[3];  // 0x18 SHPR1, 0x1C SHPR2, 0x20 SHPR3
  volatile uint32_t SHCSR;    // 0x24
  volatile uint32_t CFSR;     // 0x28
  volatile uint32_t HFSR;     // 0x2C
  volatile uint32_t DFSR;     // 0x30
  volatile uint32_t MMFAR;    // 0x34
  volatile uint32_t BFAR;     // 0x38
  volatile uint32_t AFSR;     // 0x3C
  uint32_t RESERVED0[18];     // 0x40 feature registers, not used here
  volatile uint32_t CPACR;    // 0x88
} SCB_Type;

typedef struct {
  volatile uint32_t ISER[8];  // 0x000 set-enable
  uint32_t RESERVED0[24];
  volatile uint32_t ICER[8];  // 0x080 clear-enable
  uint32_t RESERVED1[24];
  volatile uint32_t ISPR[8];  // 0x100 set-pending
  uint32_t RESERVED2[24];
  volatile uint32_t ICPR[8];  // 0x180 clear-pending
  uint32_t RESERVED3[24];
  volatile uint32_t IABR[8];  // 0x200 active
  uint32_t RESERVED4[56];
  volatile uint8_t IP[240];  // 0x300 priority, one byte per interrupt
} NVIC_Type;

inline constexpr uint32_t SCB_BASE = 0xE000ED00U;
inline constexpr uint32_t NVIC_BASE = 0xE000E100U;

// SCB_AIRCR: writes are ignored unless VECTKEY holds 0x05FA.
inline constexpr uint32_t SCB_AIRCR_VECTKEY_Pos = 16U;
inline constexpr uint32_t SCB_AIRCR_VECTKEY_Msk = 0xFFFFU << SCB_AIRCR_VECTKEY_Pos;
inline constexpr uint32_t SCB_AIRCR_VECTKEY = 0x05FAU << SCB_AIRCR_VECTKEY_Pos;
inline constexpr uint32_t SCB_AIRCR_PRIGROUP_Pos = 8U;
inline constexpr uint32_t SCB_AIRCR_PRIGROUP_Msk = 0x7U << SCB_AIRCR_PRIGROUP_Pos;
inline constexpr uint32_t SCB_AIRCR_SYSRESETREQ = 1U << 2;

// SCB_SHPR3: PRI_14 (PendSV) in bits 23:16, PRI_15 (SysTick) in bits 31:24.
inline constexpr uint32_t SCB_SHPR3_INDEX = 2U;
inline constexpr uint32_t SCB_SHPR3_PRI_14_Pos = 16U;
inline constexpr uint32_t SCB_SHPR3_PRI_15_Pos = 24U;
inline constexpr uint32_t SCB_SHPR_PRI_Msk = 0xFFU;

// The STM32F4 implements the top 4 bits of each 8-bit priority field.
inline constexpr uint32_t NVIC_PRIO_BITS = 4U;
inline constexpr uint32_t NVIC_PRIO_SHIFT = 8U - NVIC_PRIO_BITS;
inline constexpr uint32_t NVIC_PRIO_LOWEST = (1U << NVIC_PRIO_BITS) - 1U;

// SCB_CPACR: access to the coprocessors CP10 and CP11, which together are the FPU.
inline constexpr uint32_t SCB_CPACR_CP10_Pos = 20U;
inline constexpr uint32_t SCB_CPACR_CP11_Pos = 22U;
inline constexpr uint32_t SCB_CPACR_FULL_ACCESS = 0x3U;
inline constexpr uint32_t SCB_CPACR_FPU_FULL =
    (SCB_CPACR_FULL_ACCESS << SCB_CPACR_CP10_Pos) | (SCB_CPACR_FULL_ACCESS << SCB_CPACR_CP11_Pos);

#define SCB (reinterpret_cast<SCB_Type *>(SCB_BASE))
#define NVIC (reinterpret_cast<NVIC_Type *>(NVIC_BASE))

#if !defined(HAL_HOST)
// Data and instruction synchronisation barriers: a CPACR or SCB write is complete, and the
// pipeline refetched, before the next instruction relies on it.
inline void __DSB(void) {
  __asm volatile("dsb 0xF" ::: "memory");
}
inline void __ISB(void) {
  __asm volatile("isb 0xF" ::: "memory");
}

// PRIMASK as it stands, so a masked section can restore the caller's state instead of enabling
// interrupts it did not disable.
inline uint32_t __get_PRIMASK(void) {
  uint32_t value = 0U;
  __asm volatile("mrs %0, primask" : "=r"(value)::"memory");
  return value;
}
inline void __set_PRIMASK(uint32_t value) {
  __asm volatile("msr primask, %0" ::"r"(value) : "memory");
}
#endif

#endif  // STM32F401_SCB_H
