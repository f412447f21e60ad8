// SystemInit, called by Reset_Handler before the static initialisers: everything the C++ start
// of the program may already rely on.
#include "stm32f401_dbgmcu.h"
#include "stm32f401_scb.h"

extern "C" {

// Full access to the FPU (CP10 and CP11). The compiler is free to use FPU registers from here on
// (the hard-float ABI passes floats in them), so the barriers make the grant take effect before
// SystemInit returns.
void SystemInit(void) {
#if defined(FW_DEBUG_IN_SLEEP)
  // HAL_Delay sleeps in WFI; without this a probe loses the core at the first delay.
  DBGMCU->CR = DBGMCU->CR | DBGMCU_CR_DBG_SLEEP;
#endif
  SCB->CPACR = SCB->CPACR | SCB_CPACR_FPU_FULL;
  __DSB();
  __ISB();
}

}  // extern "C"
