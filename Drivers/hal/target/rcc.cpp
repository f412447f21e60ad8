// Clock tree: the crystal oscillator, the main PLL, and the switch of SYSCLK with its bus
// prescalers and flash wait states.
#include <stdint.h>

#include "hal_target.h"
#include "stm32f401_flash.h"
#include "stm32f401_rcc.h"
#include "stm32f401_reg_math.h"
#include "stm32f4xx_hal.h"

namespace {

// Longest waits, in ms. The crystal's comes from the board configuration; the PLL locks within
// a fraction of a millisecond and the switch takes a few clocks of the slower source.
constexpr uint32_t kHseTimeoutMs = HSE_STARTUP_TIMEOUT;
constexpr uint32_t kHsiTimeoutMs = 2U;
constexpr uint32_t kPllTimeoutMs = 2U;
constexpr uint32_t kClockSwitchTimeoutMs = 5000U;

constexpr uint32_t kFlashLatencyMax = FLASH_ACR_LATENCY_Msk >> FLASH_ACR_LATENCY_Pos;
constexpr uint32_t kHsiOn = 1U;  // RCC_OscInitTypeDef::HSIState: 0 off, otherwise on

// Waits until (RCC->CR & mask) equals `want`. HAL_TIMEOUT after timeout_ms.
HAL_StatusTypeDef wait_cr(uint32_t mask, uint32_t want, uint32_t timeout_ms) {
  const uint32_t start = HAL_GetTick();
  while ((RCC->CR & mask) != want) {
    if (stm32f401::tick_expired(HAL_GetTick(), start, timeout_ms)) {
      // Look once more: the flag may have changed while this code was interrupted.
      return (RCC->CR & mask) == want ? HAL_OK : HAL_TIMEOUT;
    }
  }
  return HAL_OK;
}

uint32_t sysclk_source() {
  return (RCC->CFGR & RCC_CFGR_SWS_Msk) >> RCC_CFGR_SWS_Pos;
}

bool pll_feeds_sysclk() {
  return sysclk_source() == RCC_CFGR_SW_PLL;
}

bool hse_feeds_sysclk() {
  return sysclk_source() == RCC_CFGR_SW_HSE ||
         (pll_feeds_sysclk() && (RCC->PLLCFGR & RCC_PLLCFGR_PLLSRC) != 0U);
}

bool hsi_feeds_sysclk() {
  return sysclk_source() == RCC_CFGR_SW_HSI ||
         (pll_feeds_sysclk() && (RCC->PLLCFGR & RCC_PLLCFGR_PLLSRC) == 0U);
}

bool pll_params_valid(const RCC_PLLInitTypeDef &pll) {
  const bool p_valid = pll.PLLP == RCC_PLLP_DIV2 || pll.PLLP == RCC_PLLP_DIV4 ||
                       pll.PLLP == RCC_PLLP_DIV6 || pll.PLLP == RCC_PLLP_DIV8;
  const bool source_valid =
      pll.PLLSource == RCC_PLLSOURCE_HSE || pll.PLLSource == RCC_PLLSOURCE_HSI;
  return p_valid && source_valid && pll.PLLM >= RCC_PLLM_MIN && pll.PLLM <= RCC_PLLM_MAX &&
         pll.PLLN >= RCC_PLLN_MIN && pll.PLLN <= RCC_PLLN_MAX && pll.PLLQ >= RCC_PLLQ_MIN &&
         pll.PLLQ <= RCC_PLLQ_MAX;
}

HAL_StatusTypeDef config_hse(uint32_t state) {
  if (hse_feeds_sysclk()) {
    // The crystal clocks the core: it can be left on, never switched off from here.
    return state == RCC_HSE_ON ? HAL_OK : HAL_ERROR;
  }
  if (state == RCC_HSE_ON) {
    RCC->CR = RCC->CR | RCC_CR_HSEON;
    return wait_cr(RCC_CR_HSERDY, RCC_CR_HSERDY, kHseTimeoutMs);
  }
  if (state == RCC_HSE_OFF) {
    RCC->CR = RCC->CR & ~(RCC_CR_HSEON | RCC_CR_HSEBYP);
    return wait_cr(RCC_CR_HSERDY, 0U, kHseTimeoutMs);
  }
  return HAL_ERROR;
}

HAL_StatusTypeDef config_hsi(uint32_t state, uint32_t calibration) {
  if (hsi_feeds_sysclk()) {
    if (state != kHsiOn) {
      return HAL_ERROR;
    }
  } else if (state != kHsiOn) {
    RCC->CR = RCC->CR & ~RCC_CR_HSION;
    return wait_cr(RCC_CR_HSIRDY, 0U, kHsiTimeoutMs);
  }
  RCC->CR = RCC->CR | RCC_CR_HSION;
  const HAL_StatusTypeDef status = wait_cr(RCC_CR_HSIRDY, RCC_CR_HSIRDY, kHsiTimeoutMs);
  if (status == HAL_OK) {
    RCC->CR = (RCC->CR & ~RCC_CR_HSITRIM_Msk) |
              ((calibration << RCC_CR_HSITRIM_Pos) & RCC_CR_HSITRIM_Msk);
  }
  return status;
}

HAL_StatusTypeDef config_pll(const RCC_PLLInitTypeDef &pll) {
  if (pll.PLLState == RCC_PLL_NONE) {
    return HAL_OK;
  }
  if (pll.PLLState != RCC_PLL_ON && pll.PLLState != RCC_PLL_OFF) {
    return HAL_ERROR;
  }
  if (pll.PLLState == RCC_PLL_ON && !pll_params_valid(pll)) {
    return HAL_ERROR;
  }
  const uint32_t fields =
      pll.PLLState == RCC_PLL_ON
          ? stm32f401::pllcfgr_fields(pll.PLLSource, pll.PLLM, pll.PLLN, pll.PLLP, pll.PLLQ)
          : 0U;
  if (pll_feeds_sysclk()) {
    // The PLL clocks the core: it can be confirmed as it is, not stopped or reprogrammed.
    const bool unchanged =
        pll.PLLState == RCC_PLL_ON && (RCC->PLLCFGR & RCC_PLLCFGR_CONFIG_Msk) == fields;
    return unchanged ? HAL_OK : HAL_ERROR;
  }

  // PLLCFGR may only be written while the PLL is off and unlocked.
  RCC->CR = RCC->CR & ~RCC_CR_PLLON;
  HAL_StatusTypeDef status = wait_cr(RCC_CR_PLLRDY, 0U, kPllTimeoutMs);
  if (status != HAL_OK || pll.PLLState == RCC_PLL_OFF) {
    return status;
  }
  RCC->PLLCFGR = (RCC->PLLCFGR & ~RCC_PLLCFGR_CONFIG_Msk) | fields;
  RCC->CR = RCC->CR | RCC_CR_PLLON;
  status = wait_cr(RCC_CR_PLLRDY, RCC_CR_PLLRDY, kPllTimeoutMs);
  return status;
}

uint32_t flash_latency() {
  return (FLASH->ACR & FLASH_ACR_LATENCY_Msk) >> FLASH_ACR_LATENCY_Pos;
}

// Writes the wait states and reads them back: the new value is in force only once the read
// returns it. HAL_ERROR when it does not.
HAL_StatusTypeDef set_flash_latency(uint32_t latency) {
  FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY_Msk) |
               ((latency << FLASH_ACR_LATENCY_Pos) & FLASH_ACR_LATENCY_Msk);
  return flash_latency() == latency ? HAL_OK : HAL_ERROR;
}

void set_cfgr_field(uint32_t mask, uint32_t value) {
  RCC->CFGR = (RCC->CFGR & ~mask) | (value & mask);
}

bool source_ready(uint32_t source) {
  switch (source) {
    case RCC_SYSCLKSOURCE_HSE:
      return (RCC->CR & RCC_CR_HSERDY) != 0U;
    case RCC_SYSCLKSOURCE_PLLCLK:
      return (RCC->CR & RCC_CR_PLLRDY) != 0U;
    case RCC_SYSCLKSOURCE_HSI:
      return (RCC->CR & RCC_CR_HSIRDY) != 0U;
    default:
      return false;
  }
}

// HAL prescaler constants are the field values already in place (HPRE bits 7:4, PPRE1 bits 12:10);
// PPRE2 takes the PPRE1 value three bits higher.
constexpr uint32_t kPpre2FromPpre1Shift = RCC_CFGR_PPRE2_Pos - RCC_CFGR_PPRE1_Pos;
constexpr uint32_t kPpreDiv16 = RCC_CFGR_PPRE_DIV16 << RCC_CFGR_PPRE1_Pos;

// The contract's constants are register values; the code above writes them as they are.
static_assert(RCC_HSE_ON == RCC_CR_HSEON);
static_assert(RCC_PLLSOURCE_HSE == RCC_PLLCFGR_PLLSRC);
static_assert(RCC_SYSCLKSOURCE_HSE == RCC_CFGR_SW_HSE &&
              RCC_SYSCLKSOURCE_PLLCLK == RCC_CFGR_SW_PLL);
static_assert(RCC_SYSCLK_DIV2 == (RCC_CFGR_HPRE_DIV_FLAG << RCC_CFGR_HPRE_Pos));
static_assert(RCC_HCLK_DIV2 == (RCC_CFGR_PPRE_DIV_FLAG << RCC_CFGR_PPRE1_Pos));
static_assert(RCC_HCLK_DIV16 == kPpreDiv16);

bool dividers_valid(const RCC_ClkInitTypeDef &clk) {
  return (clk.AHBCLKDivider & ~RCC_CFGR_HPRE_Msk) == 0U &&
         (clk.APB1CLKDivider & ~RCC_CFGR_PPRE1_Msk) == 0U &&
         (clk.APB2CLKDivider & ~RCC_CFGR_PPRE1_Msk) == 0U &&
         clk.SYSCLKSource <= RCC_SYSCLKSOURCE_PLLCLK;
}

uint32_t sysclk_from_registers() {
  return stm32f401::sysclk_hz(RCC->CFGR, RCC->PLLCFGR, HSI_VALUE, HSE_VALUE);
}

}  // namespace

namespace hal_target {

uint32_t hclk_hz() {
  return stm32f401::hclk_hz(sysclk_from_registers(), RCC->CFGR);
}
uint32_t pclk1_hz() {
  return stm32f401::pclk1_hz(hclk_hz(), RCC->CFGR);
}
uint32_t pclk2_hz() {
  return stm32f401::pclk2_hz(hclk_hz(), RCC->CFGR);
}

}  // namespace hal_target

extern "C" {

// Starts the oscillators named in OscillatorType and then the PLL. HAL_OK once each runs;
// HAL_TIMEOUT when a ready flag did not come within its time (crystal: HSE_STARTUP_TIMEOUT);
// HAL_ERROR for invalid settings or for stopping a clock that feeds the core.
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct) {
  if (RCC_OscInitStruct == nullptr) {
    return HAL_ERROR;
  }
  if ((RCC_OscInitStruct->OscillatorType & RCC_OSCILLATORTYPE_HSE) != 0U) {
    const HAL_StatusTypeDef status = config_hse(RCC_OscInitStruct->HSEState);
    if (status != HAL_OK) {
      return status;
    }
  }
  if ((RCC_OscInitStruct->OscillatorType & RCC_OSCILLATORTYPE_HSI) != 0U) {
    const HAL_StatusTypeDef status =
        config_hsi(RCC_OscInitStruct->HSIState, RCC_OscInitStruct->HSICalibrationValue);
    if (status != HAL_OK) {
      return status;
    }
  }
  return config_pll(RCC_OscInitStruct->PLL);
}

// Switches SYSCLK and sets the bus prescalers, in the order that keeps every clock within its
// limits: more flash wait states before the clock rises, APB prescalers at /16 while HCLK and
// SYSCLK change, fewer wait states only after the clock has dropped. Then SystemCoreClock is
// recomputed from the registers and the 1 ms tick re-armed for it.
// HAL_ERROR: invalid arguments, a source that is not ready, wait states that did not take.
// HAL_TIMEOUT: the switch status did not follow within 5 s.
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency) {
  if (RCC_ClkInitStruct == nullptr || FLatency > kFlashLatencyMax ||
      !dividers_valid(*RCC_ClkInitStruct)) {
    return HAL_ERROR;
  }
  const RCC_ClkInitTypeDef &clk = *RCC_ClkInitStruct;

  if (FLatency > flash_latency() && set_flash_latency(FLatency) != HAL_OK) {
    return HAL_ERROR;
  }

  if ((clk.ClockType & RCC_CLOCKTYPE_HCLK) != 0U) {
    if ((clk.ClockType & RCC_CLOCKTYPE_PCLK1) != 0U) {
      set_cfgr_field(RCC_CFGR_PPRE1_Msk, kPpreDiv16);
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_PCLK2) != 0U) {
      set_cfgr_field(RCC_CFGR_PPRE2_Msk, kPpreDiv16 << kPpre2FromPpre1Shift);
    }
    set_cfgr_field(RCC_CFGR_HPRE_Msk, clk.AHBCLKDivider);
  }

  if ((clk.ClockType & RCC_CLOCKTYPE_SYSCLK) != 0U) {
    if (!source_ready(clk.SYSCLKSource)) {
      return HAL_ERROR;
    }
    set_cfgr_field(RCC_CFGR_SW_Msk, clk.SYSCLKSource << RCC_CFGR_SW_Pos);
    const uint32_t start = HAL_GetTick();
    while (sysclk_source() != clk.SYSCLKSource) {
      if (stm32f401::tick_expired(HAL_GetTick(), start, kClockSwitchTimeoutMs)) {
        if (sysclk_source() != clk.SYSCLKSource) {
          return HAL_TIMEOUT;
        }
      }
    }
  }

  if (FLatency < flash_latency() && set_flash_latency(FLatency) != HAL_OK) {
    return HAL_ERROR;
  }

  if ((clk.ClockType & RCC_CLOCKTYPE_PCLK1) != 0U) {
    set_cfgr_field(RCC_CFGR_PPRE1_Msk, clk.APB1CLKDivider);
  }
  if ((clk.ClockType & RCC_CLOCKTYPE_PCLK2) != 0U) {
    set_cfgr_field(RCC_CFGR_PPRE2_Msk, clk.APB2CLKDivider << kPpre2FromPpre1Shift);
  }

  SystemCoreClock = hal_target::hclk_hz();
  return hal_target::init_tick(TICK_INT_PRIORITY);
}

}  // extern "C"
