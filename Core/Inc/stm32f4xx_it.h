// Exception handlers, in the slots of the vector table that the firmware fills itself.
#ifndef STM32F4XX_IT_H
#define STM32F4XX_IT_H

extern "C" {
// Faults: stop in the handler for ever.
[[noreturn]] void NMI_Handler(void);
[[noreturn]] void HardFault_Handler(void);
[[noreturn]] void MemManage_Handler(void);
[[noreturn]] void BusFault_Handler(void);
[[noreturn]] void UsageFault_Handler(void);
// Not used by the firmware: return at once.
void SVC_Handler(void);
void DebugMon_Handler(void);
void PendSV_Handler(void);
// The 1 ms tick.
void SysTick_Handler(void);
}

#endif  // STM32F4XX_IT_H
