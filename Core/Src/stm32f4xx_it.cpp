// Exception handlers. Each fault stops in its own loop, where a debugger finds it by name.
#include "stm32f4xx_it.h"

#include "main.h"

extern "C" {

void NMI_Handler(void) {
  for (;;) {
    HAL_HALT_POINT("NMI_Handler");
  }
}

void HardFault_Handler(void) {
  for (;;) {
    HAL_HALT_POINT("HardFault_Handler");
  }
}

void MemManage_Handler(void) {
  for (;;) {
    HAL_HALT_POINT("MemManage_Handler");
  }
}

void BusFault_Handler(void) {
  for (;;) {
    HAL_HALT_POINT("BusFault_Handler");
  }
}

void UsageFault_Handler(void) {
  for (;;) {
    HAL_HALT_POINT("UsageFault_Handler");
  }
}

void SVC_Handler(void) {}

void DebugMon_Handler(void) {}

void PendSV_Handler(void) {}

void SysTick_Handler(void) {
  HAL_IncTick();
}

}  // extern "C"
