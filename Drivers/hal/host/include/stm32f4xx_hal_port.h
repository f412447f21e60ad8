// The host's half of the HAL contract (stm32f4xx_hal.h): RCC and PWR are register models in
// memory, masking interrupts stops the virtual tick, and a stop-for-ever loop ends the run with a
// message naming where it stopped.
#ifndef STM32F4XX_HAL_PORT_H
#define STM32F4XX_HAL_PORT_H

extern RCC_TypeDef hal_host_rcc;
extern PWR_TypeDef hal_host_pwr;
#define RCC (&hal_host_rcc)
#define PWR (&hal_host_pwr)

void hal_host_disable_irq(void);
void hal_host_enable_irq(void);
inline void __disable_irq(void) {
  hal_host_disable_irq();
}
inline void __enable_irq(void) {
  hal_host_enable_irq();
}

[[noreturn]] void hal_host_halt(const char *where);
#define HAL_HALT_POINT(where) hal_host_halt(where)

#endif  // STM32F4XX_HAL_PORT_H
