// System start of the HAL: flash accelerator, priority grouping, the 1 ms SysTick tick and the
// delay built on it.
#include <stdint.h>

#include "hal_target.h"
#include "stm32f401_flash.h"
#include "stm32f401_reg_math.h"
#include "stm32f401_scb.h"
#include "stm32f401_systick.h"
#include "stm32f4xx_hal.h"

extern "C" {
// The core clock in Hz. The chip starts on the 16 MHz internal oscillator; HAL_RCC_ClockConfig
// updates it from the registers after each switch.
uint32_t SystemCoreClock = HSI_VALUE;
}

namespace {

constexpr uint32_t kTickHz = 1000U;

// A build may start the tick elsewhere, e.g. just before its 32-bit wrap.
#ifndef FW_TICK_START
#define FW_TICK_START 0U
#endif

// Milliseconds since HAL_Init (plus FW_TICK_START), advanced by SysTick_Handler through
// HAL_IncTick. One aligned word that only the interrupt writes, so reading it needs no lock.
volatile uint32_t tick_ms = FW_TICK_START;

}  // namespace

namespace hal_target {

HAL_StatusTypeDef init_tick(uint32_t priority) {
  if (!stm32f401::systick_reload_fits(SystemCoreClock, kTickHz) || priority > NVIC_PRIO_LOWEST) {
    return HAL_ERROR;
  }
  // Stop the counter while it is reprogrammed, so no period runs with a mix of old and new values.
  SysTick->CTRL = 0U;
  SysTick->LOAD = stm32f401::systick_reload(SystemCoreClock, kTickHz);
  const uint32_t shpr3 = SCB->SHPR[SCB_SHPR3_INDEX] & ~(SCB_SHPR_PRI_Msk << SCB_SHPR3_PRI_15_Pos);
  SCB->SHPR[SCB_SHPR3_INDEX] = shpr3 | ((priority << NVIC_PRIO_SHIFT) << SCB_SHPR3_PRI_15_Pos);
  SysTick->VAL = 0U;  // any write clears the counter and COUNTFLAG; it reloads on the next clock
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_TICKINT | SysTick_CTRL_ENABLE;
  return HAL_OK;
}

}  // namespace hal_target

extern "C" {

// Flash prefetch and caches on (at 84 MHz the flash needs wait states, the accelerator hides
// them), all priority bits for pre-emption, the tick for the current clock, then the board's
// callback. HAL_ERROR only if the tick could not be armed.
HAL_StatusTypeDef HAL_Init(void) {
  uint32_t acr = FLASH->ACR;
  if (INSTRUCTION_CACHE_ENABLE != 0U) {
    acr |= FLASH_ACR_ICEN;
  }
  if (DATA_CACHE_ENABLE != 0U) {
    acr |= FLASH_ACR_DCEN;
  }
  if (PREFETCH_ENABLE != 0U) {
    acr |= FLASH_ACR_PRFTEN;
  }
  FLASH->ACR = acr;

  const uint32_t aircr = SCB->AIRCR & ~(SCB_AIRCR_VECTKEY_Msk | SCB_AIRCR_PRIGROUP_Msk);
  SCB->AIRCR = aircr | SCB_AIRCR_VECTKEY |
               ((NVIC_PRIORITYGROUP_4 << SCB_AIRCR_PRIGROUP_Pos) & SCB_AIRCR_PRIGROUP_Msk);

  const HAL_StatusTypeDef status = hal_target::init_tick(TICK_INT_PRIORITY);
  HAL_MspInit();
  return status;
}

void HAL_IncTick(void) {
  tick_ms = tick_ms + 1U;
}

uint32_t HAL_GetTick(void) {
  return tick_ms;
}

// Waits at least Delay ms and at most one more: the first tick may come right after the start.
// The core sleeps between ticks. The tick is tested with interrupts masked, so a tick that comes
// between the test and WFI stays pending and ends the sleep at once instead of a tick later; the
// caller's mask is restored at each wake, which lets the tick's handler run.
void HAL_Delay(uint32_t Delay) {
  const uint32_t start = HAL_GetTick();
  const uint32_t wait = stm32f401::delay_ticks(Delay, HAL_MAX_DELAY);
  const uint32_t primask = __get_PRIMASK();
  for (;;) {
    __disable_irq();
    if (static_cast<uint32_t>(HAL_GetTick() - start) >= wait) {
      break;
    }
    __WFI();
    __set_PRIMASK(primask);
  }
  __set_PRIMASK(primask);
}

}  // extern "C"
