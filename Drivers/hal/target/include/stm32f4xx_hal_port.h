// The target's half of the HAL contract (stm32f4xx_hal.h): RCC and PWR at their bus addresses,
// PRIMASK for the interrupt mask, WFI, and the empty body of the stop-for-ever loops.
#ifndef STM32F4XX_HAL_PORT_H
#define STM32F4XX_HAL_PORT_H

#define RCC (reinterpret_cast<RCC_TypeDef *>(RCC_BASE))
#define PWR (reinterpret_cast<PWR_TypeDef *>(PWR_BASE))

inline void __disable_irq(void) {
  __asm volatile("cpsid i" ::: "memory");
}
inline void __enable_irq(void) {
  __asm volatile("cpsie i" ::: "memory");
}
// Sleeps until an interrupt is pending; one that PRIMASK masks still wakes the core.
inline void __WFI(void) {
  __asm volatile("wfi" ::: "memory");
}

// A statement with a side effect the compiler must keep, so the loop around it stays a loop.
#define HAL_HALT_POINT(where) __asm volatile("" ::: "memory")

#endif  // STM32F4XX_HAL_PORT_H
