// Host system HAL: HAL_Init, the clock tree (RCC/PWR register model), GPIO pin configuration,
// injected failures and power-on reset.
#include <algorithm>
#include <array>
#include <vector>

#include "hal_host.h"
#include "internal.h"
#include "stm32f401_rcc.h"
#include "stm32f401_reg_math.h"

// The registers the clock-enable steps of the HAL contract act on.
RCC_TypeDef hal_host_rcc;
PWR_TypeDef hal_host_pwr;

extern "C" {
uint32_t SystemCoreClock = HSI_VALUE;
}

namespace hal_host {
namespace {

// The register bits and clock arithmetic are the target HAL's (stm32f401_rcc.h,
// stm32f401_reg_math.h); only the register model is the host's own.
constexpr uint32_t PWR_CR_RESET = PWR_REGULATOR_VOLTAGE_SCALE2;

// Limits of the STM32F401 (reference manual RM0368, datasheet DS9716) that the PLL's own
// (stm32f401::kPllVco*) do not cover.
constexpr uint32_t kSysclkMaxScale2Hz = 84000000;
constexpr uint32_t kSysclkMaxScale3Hz = 60000000;
constexpr uint32_t kPclk1MaxHz = 42000000;
constexpr uint32_t kPclk2MaxHz = 84000000;
constexpr uint32_t kHzPerWaitState = 30000000;  // at 2.7 V to 3.6 V
// PPRE2 sits three bits above PPRE1 and takes the same RCC_HCLK_DIVx codes.
constexpr uint32_t kPpre2Shift = RCC_CFGR_PPRE2_Pos - RCC_CFGR_PPRE1_Pos;

constexpr std::size_t kPorts = 8;  // GPIOA .. GPIOH
constexpr uintptr_t kPortStride = GPIOB_BASE - GPIOA_BASE;
constexpr std::size_t kOpCount = static_cast<std::size_t>(Op::Delay) + 1;

struct Injection {
  Op op;
  uint32_t nth;
  // cppcheck-suppress unusedStructMember ; read through the find_if iterator in injected()
  HAL_StatusTypeDef status;
};

struct SystemState {
  bool hse_ready = false;
  bool pll_ready = false;
  uint32_t pll_out_hz = 0;
  Clocks clocks{HSI_VALUE, HSI_VALUE, HSI_VALUE, HSI_VALUE, 0};
  std::array<std::array<PinConfig, 16>, kPorts> pins{};
  std::array<uint32_t, kOpCount> call_counts{};
  std::vector<Injection> injections;
  bool wiring_checks = false;
};

SystemState &system_state() {
  static SystemState state;
  return state;
}

// Index of a GPIO port from its base address, or kPorts when it is none.
std::size_t port_index(uintptr_t base) {
  if (base < GPIOA_BASE || (base - GPIOA_BASE) % kPortStride != 0U) {
    return kPorts;
  }
  const auto index = static_cast<std::size_t>((base - GPIOA_BASE) / kPortStride);
  return index < kPorts ? index : kPorts;
}

HAL_StatusTypeDef osc_config(const RCC_OscInitTypeDef &osc) {
  SystemState &s = system_state();
  if ((osc.OscillatorType & RCC_OSCILLATORTYPE_HSE) != 0U) {
    if (osc.HSEState == RCC_HSE_ON) {
      hal_host_rcc.CR = hal_host_rcc.CR | RCC_CR_HSEON | RCC_CR_HSERDY;
      s.hse_ready = true;
    } else if (osc.HSEState == RCC_HSE_OFF) {
      hal_host_rcc.CR = hal_host_rcc.CR & ~(RCC_CR_HSEON | RCC_CR_HSERDY);
      s.hse_ready = false;
    } else {
      return HAL_ERROR;
    }
  }
  if (osc.PLL.PLLState == RCC_PLL_ON) {
    const RCC_PLLInitTypeDef &pll = osc.PLL;
    const bool from_hse = pll.PLLSource == RCC_PLLSOURCE_HSE;
    if (!from_hse && pll.PLLSource != RCC_PLLSOURCE_HSI) {
      return HAL_ERROR;
    }
    if (from_hse && !s.hse_ready) {
      return HAL_TIMEOUT;  // the PLL never locks without its input
    }
    if (pll.PLLM < RCC_PLLM_MIN || pll.PLLM > RCC_PLLM_MAX || pll.PLLN < RCC_PLLN_MIN ||
        pll.PLLN > RCC_PLLN_MAX ||
        (pll.PLLP != RCC_PLLP_DIV2 && pll.PLLP != RCC_PLLP_DIV4 && pll.PLLP != RCC_PLLP_DIV6 &&
         pll.PLLP != RCC_PLLP_DIV8) ||
        pll.PLLQ < RCC_PLLQ_MIN || pll.PLLQ > RCC_PLLQ_MAX) {
      return HAL_ERROR;
    }
    const uint32_t input_hz = from_hse ? HSE_VALUE : HSI_VALUE;
    if (!stm32f401::pll_vco_in_range(input_hz, pll.PLLM, pll.PLLN)) {
      return HAL_ERROR;  // the VCO would run outside 192..432 MHz, or its input outside 1..2 MHz
    }
    const uint32_t fields = stm32f401::pllcfgr_fields(from_hse ? RCC_PLLCFGR_PLLSRC : 0U, pll.PLLM,
                                                      pll.PLLN, pll.PLLP, pll.PLLQ);
    hal_host_rcc.PLLCFGR = (RCC_PLLCFGR_RESET_VALUE & ~RCC_PLLCFGR_CONFIG_Msk) | fields;
    hal_host_rcc.CR = hal_host_rcc.CR | RCC_CR_PLLON | RCC_CR_PLLRDY;
    s.pll_ready = true;
    s.pll_out_hz = stm32f401::pll_sysclk_hz(fields, HSI_VALUE, HSE_VALUE);
  } else if (osc.PLL.PLLState == RCC_PLL_OFF) {
    hal_host_rcc.CR = hal_host_rcc.CR & ~(RCC_CR_PLLON | RCC_CR_PLLRDY);
    s.pll_ready = false;
  }
  return HAL_OK;
}

HAL_StatusTypeDef clock_config(const RCC_ClkInitTypeDef &clk, uint32_t latency) {
  SystemState &s = system_state();
  Clocks next = s.clocks;
  if ((clk.ClockType & RCC_CLOCKTYPE_SYSCLK) != 0U) {
    switch (clk.SYSCLKSource) {
      case RCC_SYSCLKSOURCE_HSI:
        next.sysclk = HSI_VALUE;
        break;
      case RCC_SYSCLKSOURCE_HSE:
        if (!s.hse_ready) {
          return HAL_ERROR;
        }
        next.sysclk = HSE_VALUE;
        break;
      case RCC_SYSCLKSOURCE_PLLCLK:
        if (!s.pll_ready) {
          return HAL_ERROR;
        }
        next.sysclk = s.pll_out_hz;
        break;
      default:
        return HAL_ERROR;
    }
  }
  uint32_t hpre = hal_host_rcc.CFGR & RCC_CFGR_HPRE_Msk;
  uint32_t ppre1 = hal_host_rcc.CFGR & RCC_CFGR_PPRE1_Msk;
  uint32_t ppre2 = (hal_host_rcc.CFGR & RCC_CFGR_PPRE2_Msk) >> kPpre2Shift;
  if ((clk.ClockType & RCC_CLOCKTYPE_HCLK) != 0U) {
    hpre = clk.AHBCLKDivider & RCC_CFGR_HPRE_Msk;
  }
  if ((clk.ClockType & RCC_CLOCKTYPE_PCLK1) != 0U) {
    ppre1 = clk.APB1CLKDivider & RCC_CFGR_PPRE1_Msk;
  }
  if ((clk.ClockType & RCC_CLOCKTYPE_PCLK2) != 0U) {
    ppre2 = clk.APB2CLKDivider & RCC_CFGR_PPRE1_Msk;
  }
  const uint32_t prescalers = hpre | ppre1 | (ppre2 << kPpre2Shift);
  next.hclk = stm32f401::hclk_hz(next.sysclk, prescalers);
  next.pclk1 = stm32f401::pclk1_hz(next.hclk, prescalers);
  next.pclk2 = stm32f401::pclk2_hz(next.hclk, prescalers);
  next.flash_latency = latency;

  const bool scale3 = (hal_host_pwr.CR & PWR_CR_VOS) == PWR_REGULATOR_VOLTAGE_SCALE3;
  const uint32_t sysclk_max = scale3 ? kSysclkMaxScale3Hz : kSysclkMaxScale2Hz;
  // Too few wait states for the new clock: the flash would return wrong words.
  const uint32_t wait_states_needed = (next.hclk - 1U) / kHzPerWaitState;
  if (next.sysclk > sysclk_max || next.pclk1 > kPclk1MaxHz || next.pclk2 > kPclk2MaxHz ||
      latency < wait_states_needed || latency > FLASH_LATENCY_3) {
    return HAL_ERROR;
  }

  const uint32_t sw = (clk.ClockType & RCC_CLOCKTYPE_SYSCLK) != 0U
                          ? clk.SYSCLKSource
                          : (hal_host_rcc.CFGR & RCC_CFGR_SWS_Msk) >> RCC_CFGR_SWS_Pos;
  hal_host_rcc.CFGR = (sw << RCC_CFGR_SW_Pos) | (sw << RCC_CFGR_SWS_Pos) | prescalers;
  s.clocks = next;
  SystemCoreClock = next.hclk;
  // The tick is re-armed for the new clock and stays 1 ms.
  return HAL_OK;
}

}  // namespace

namespace detail {

void reset_system() {
  SystemState &s = system_state();
  s = SystemState{};
  hal_host_rcc.CR = RCC_CR_HSION | RCC_CR_HSIRDY;
  hal_host_rcc.PLLCFGR = RCC_PLLCFGR_RESET_VALUE;
  hal_host_rcc.CFGR = 0;
  hal_host_rcc.AHB1ENR = 0;
  hal_host_rcc.APB1ENR = 0;
  hal_host_rcc.APB2ENR = 0;
  hal_host_pwr.CR = PWR_CR_RESET;
  hal_host_pwr.CSR = 0;
  SystemCoreClock = HSI_VALUE;
}

HAL_StatusTypeDef injected(Op op) {
  SystemState &s = system_state();
  const auto index = static_cast<std::size_t>(op);
  s.call_counts[index] += 1U;
  const uint32_t nth = s.call_counts[index];
  const auto it =
      std::find_if(s.injections.begin(), s.injections.end(),
                   [op, nth](const Injection &i) { return i.op == op && i.nth == nth; });
  return it != s.injections.end() ? it->status : HAL_OK;
}

bool wiring_checks() {
  return system_state().wiring_checks;
}

bool rcc_enabled(uint32_t ahb1_bit, uint32_t apb1_bit, uint32_t apb2_bit) {
  return (hal_host_rcc.AHB1ENR & ahb1_bit) == ahb1_bit &&
         (hal_host_rcc.APB1ENR & apb1_bit) == apb1_bit &&
         (hal_host_rcc.APB2ENR & apb2_bit) == apb2_bit;
}

uintptr_t gpio_port_base(unsigned index) {
  return GPIOA_BASE + index * kPortStride;
}

bool pin_routed(uintptr_t port_base, unsigned pin, uint32_t mode, uint32_t af) {
  const std::size_t port = port_index(port_base);
  if (port == kPorts || pin > 15U) {
    return false;
  }
  const PinConfig &config = system_state().pins[port][pin];
  return config.configured && config.mode == mode && config.alternate == af;
}

}  // namespace detail

void reset() {
  detail::reset_clock();
  detail::reset_system();
  detail::reset_record();
  detail::reset_i2c();
  detail::reset_uart();
}

void set_wiring_checks(bool on) {
  system_state().wiring_checks = on;
}

void fail_call(Op op, uint32_t nth, HAL_StatusTypeDef status) {
  system_state().injections.push_back(Injection{op, nth, status});
}

void fail_next(Op op, HAL_StatusTypeDef status, uint32_t count) {
  const uint32_t done = call_count(op);
  for (uint32_t i = 1; i <= count; ++i) {
    fail_call(op, done + i, status);
  }
}

uint32_t call_count(Op op) {
  return system_state().call_counts[static_cast<std::size_t>(op)];
}

Clocks clocks() {
  return system_state().clocks;
}

PinConfig pin_config(const GPIO_TypeDef *port, unsigned pin) {
  const std::size_t index = port_index(reinterpret_cast<uintptr_t>(port));
  if (index == kPorts || pin > 15U) {
    return PinConfig{};
  }
  return system_state().pins[index][pin];
}

}  // namespace hal_host

// ---- the HAL's system, clock and pin operations -------------------------------------------------

extern "C" {

// Flash prefetch and caches, priority grouping 4 and the 1 ms tick at priority 15: on the host
// only the tick has an effect. Then the platform callback.
HAL_StatusTypeDef HAL_Init(void) {
  const size_t entry = hal_host::detail::record(hal_host::Op::Init, std::monostate{});
  (void)entry;
  (void)hal_host::detail::injected(hal_host::Op::Init);
  hal_host::detail::arm_tick();
  (void)hal_host::detail::record(hal_host::Op::MspInit, hal_host::MspArgs{0});
  HAL_MspInit();
  return HAL_OK;
}

// Starts the oscillators and the PLL the record asks for. HAL_OK once they run; HAL_ERROR for
// settings outside the chip's limits; HAL_TIMEOUT when the PLL's input does not run.
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct) {
  HAL_StatusTypeDef status = HAL_ERROR;
  size_t entry = hal_host::detail::kNotRecorded;
  if (RCC_OscInitStruct != nullptr) {
    entry = hal_host::detail::record(hal_host::Op::RCC_OscConfig, *RCC_OscInitStruct);
    status = hal_host::detail::injected(hal_host::Op::RCC_OscConfig);
    if (status == HAL_OK) {
      status = hal_host::osc_config(*RCC_OscInitStruct);
    }
  }
  hal_host::detail::set_status(entry, status);
  if (status == HAL_TIMEOUT) {
    hal_host::advance_us(uint64_t{HSE_STARTUP_TIMEOUT} * 1000U);
  }
  return status;
}

// Switches the system clock and sets the bus prescalers and flash wait states. HAL_ERROR when
// the source is not running, a bus would be over its limit or the wait states are too few.
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency) {
  HAL_StatusTypeDef status = HAL_ERROR;
  size_t entry = hal_host::detail::kNotRecorded;
  if (RCC_ClkInitStruct != nullptr) {
    entry = hal_host::detail::record(hal_host::Op::RCC_ClockConfig,
                                     hal_host::ClockConfigArgs{*RCC_ClkInitStruct, FLatency});
    status = hal_host::detail::injected(hal_host::Op::RCC_ClockConfig);
    if (status == HAL_OK) {
      status = hal_host::clock_config(*RCC_ClkInitStruct, FLatency);
    }
  }
  hal_host::detail::set_status(entry, status);
  return status;
}

// Configures every pin of the mask. A port whose clock is off ignores the writes, as on the chip.
void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init) {
  if (GPIO_Init == nullptr) {
    return;
  }
  const auto base = reinterpret_cast<uintptr_t>(GPIOx);
  (void)hal_host::detail::record(hal_host::Op::GPIO_Init, hal_host::GpioInitArgs{base, *GPIO_Init});
  (void)hal_host::detail::injected(hal_host::Op::GPIO_Init);
  const std::size_t port = hal_host::port_index(base);
  if (port == hal_host::kPorts || (hal_host_rcc.AHB1ENR & (1U << port)) == 0U) {
    return;
  }
  for (unsigned pin = 0; pin < 16U; ++pin) {
    if ((GPIO_Init->Pin & (1U << pin)) != 0U) {
      hal_host::system_state().pins[port][pin] = hal_host::PinConfig{
          true, GPIO_Init->Mode, GPIO_Init->Pull, GPIO_Init->Speed, GPIO_Init->Alternate};
    }
  }
}

}  // extern "C"
