// SystemInit, called by Reset_Handler before the static initialisers: everything the C++ start
// of the program may already rely on.
#include "stm32f401_scb.h"

extern "C" {

// Full access to the FPU (CP10 and CP11). The compiler is free to use FPU registers from here on
// (the hard-float ABI passes floats in them), so the barriers make the grant take effect before
// SystemInit returns.
void SystemInit(void) {
  SCB->CPACR = SCB->CPACR | SCB_CPACR_FPU_FULL;
  __DSB();
  __ISB();
}

}  // extern "C"
