// The arithmetic between clock frequencies and register values of the STM32F401: clock tree
// decoding from PLLCFGR/CFGR, the SysTick reload, the USART baud-rate divisor and the I2C timing
// registers. Everything is constexpr and free of register access so the host tests it directly
// and the target evaluates it at compile time where the inputs are constants.
#ifndef STM32F401_REG_MATH_H
#define STM32F401_REG_MATH_H

#include <stdint.h>

#include "stm32f401_i2c.h"
#include "stm32f401_rcc.h"
#include "stm32f401_systick.h"
#include "stm32f401_usart.h"

namespace stm32f401 {

inline constexpr uint32_t kHzPerMHz = 1000000U;
inline constexpr uint32_t kNsPerUs = 1000U;

// ---------------------------------------------------------------------------------------------
// Clock tree

// Divider selected by a CFGR HPRE field value (0..15).
constexpr uint32_t ahb_divider(uint32_t hpre) {
  if ((hpre & RCC_CFGR_HPRE_DIV_FLAG) == 0U) {
    return 1U;
  }
  // 1000 -> 2, 1001 -> 4, 1010 -> 8, 1011 -> 16, then 64 .. 512: the /32 step is skipped.
  const uint32_t step = hpre & (RCC_CFGR_HPRE_DIV_FLAG - 1U);
  const uint32_t shift = step < 4U ? step + 1U : step + 2U;
  return 1U << shift;
}

// Divider selected by a CFGR PPRE1/PPRE2 field value (0..7).
constexpr uint32_t apb_divider(uint32_t ppre) {
  if ((ppre & RCC_CFGR_PPRE_DIV_FLAG) == 0U) {
    return 1U;
  }
  return 1U << ((ppre & (RCC_CFGR_PPRE_DIV_FLAG - 1U)) + 1U);
}

// PLLCFGR field bits for source (RCC_PLLCFGR_PLLSRC or 0), PLLM, PLLN, PLLP (2, 4, 6 or 8) and
// PLLQ. Only the configuration fields; the caller keeps the reserved bits.
constexpr uint32_t pllcfgr_fields(uint32_t source, uint32_t m, uint32_t n, uint32_t p, uint32_t q) {
  const uint32_t p_code = (p / 2U) - 1U;
  return (source & RCC_PLLCFGR_PLLSRC) | ((m << RCC_PLLCFGR_PLLM_Pos) & RCC_PLLCFGR_PLLM_Msk) |
         ((n << RCC_PLLCFGR_PLLN_Pos) & RCC_PLLCFGR_PLLN_Msk) |
         ((p_code << RCC_PLLCFGR_PLLP_Pos) & RCC_PLLCFGR_PLLP_Msk) |
         ((q << RCC_PLLCFGR_PLLQ_Pos) & RCC_PLLCFGR_PLLQ_Msk);
}

constexpr uint32_t pllcfgr_m(uint32_t pllcfgr) {
  return (pllcfgr & RCC_PLLCFGR_PLLM_Msk) >> RCC_PLLCFGR_PLLM_Pos;
}
constexpr uint32_t pllcfgr_n(uint32_t pllcfgr) {
  return (pllcfgr & RCC_PLLCFGR_PLLN_Msk) >> RCC_PLLCFGR_PLLN_Pos;
}
constexpr uint32_t pllcfgr_p(uint32_t pllcfgr) {
  return (((pllcfgr & RCC_PLLCFGR_PLLP_Msk) >> RCC_PLLCFGR_PLLP_Pos) + 1U) * 2U;
}
constexpr uint32_t pllcfgr_q(uint32_t pllcfgr) {
  return (pllcfgr & RCC_PLLCFGR_PLLQ_Msk) >> RCC_PLLCFGR_PLLQ_Pos;
}

// Main PLL output (the PLLP branch that feeds SYSCLK), f(in) * PLLN / PLLM / PLLP rounded down;
// 0 when PLLM is 0 (not a valid setting). f(in) * PLLN exceeds 32 bits for a 25 MHz input, so
// f(in) is split by PLLM * PLLP (at most 504) into quotient and remainder: the remainder times
// PLLN (at most 511) stays small, and the result is exact in 32-bit arithmetic.
constexpr uint32_t pll_sysclk_hz(uint32_t pllcfgr, uint32_t hsi_hz, uint32_t hse_hz) {
  const uint32_t m = pllcfgr_m(pllcfgr);
  if (m == 0U) {
    return 0U;
  }
  const uint32_t in = (pllcfgr & RCC_PLLCFGR_PLLSRC) != 0U ? hse_hz : hsi_hz;
  const uint32_t n = pllcfgr_n(pllcfgr);
  const uint32_t divisor = m * pllcfgr_p(pllcfgr);
  return (in / divisor) * n + (in % divisor) * n / divisor;
}

// The PLL's operating limits (datasheet DS9716): 1..2 MHz into the VCO, 192..432 MHz out of it.
// Outside them the PLL may not lock, or lock off frequency.
inline constexpr uint32_t kPllVcoInMinHz = 1000000U;
inline constexpr uint32_t kPllVcoInMaxHz = 2000000U;
inline constexpr uint32_t kPllVcoOutMinHz = 192000000U;
inline constexpr uint32_t kPllVcoOutMaxHz = 432000000U;

// True when `in_hz` / PLLM and that times PLLN lie inside the limits above (PLLM 0 never does).
constexpr bool pll_vco_in_range(uint32_t in_hz, uint32_t m, uint32_t n) {
  if (m == 0U) {
    return false;
  }
  const uint32_t vco_in = in_hz / m;
  const uint64_t vco = static_cast<uint64_t>(vco_in) * n;
  return vco_in >= kPllVcoInMinHz && vco_in <= kPllVcoInMaxHz && vco >= kPllVcoOutMinHz &&
         vco <= kPllVcoOutMaxHz;
}

// SYSCLK as the switch status CFGR.SWS reports it.
constexpr uint32_t sysclk_hz(uint32_t cfgr, uint32_t pllcfgr, uint32_t hsi_hz, uint32_t hse_hz) {
  switch ((cfgr & RCC_CFGR_SWS_Msk) >> RCC_CFGR_SWS_Pos) {
    case RCC_CFGR_SW_HSE:
      return hse_hz;
    case RCC_CFGR_SW_PLL:
      return pll_sysclk_hz(pllcfgr, hsi_hz, hse_hz);
    default:
      return hsi_hz;
  }
}

constexpr uint32_t hclk_hz(uint32_t sysclk, uint32_t cfgr) {
  return sysclk / ahb_divider((cfgr & RCC_CFGR_HPRE_Msk) >> RCC_CFGR_HPRE_Pos);
}
constexpr uint32_t pclk1_hz(uint32_t hclk, uint32_t cfgr) {
  return hclk / apb_divider((cfgr & RCC_CFGR_PPRE1_Msk) >> RCC_CFGR_PPRE1_Pos);
}
constexpr uint32_t pclk2_hz(uint32_t hclk, uint32_t cfgr) {
  return hclk / apb_divider((cfgr & RCC_CFGR_PPRE2_Msk) >> RCC_CFGR_PPRE2_Pos);
}

// ---------------------------------------------------------------------------------------------
// SysTick

// LOAD for `tick_hz` interrupts per second from HCLK: the counter runs LOAD + 1 clocks per
// period. Does not fit the 24-bit register when systick_reload_fits is false.
constexpr uint32_t systick_reload(uint32_t hclk, uint32_t tick_hz) {
  return hclk / tick_hz - 1U;
}
constexpr bool systick_reload_fits(uint32_t hclk, uint32_t tick_hz) {
  return tick_hz != 0U && hclk / tick_hz >= 1U &&
         systick_reload(hclk, tick_hz) <= SysTick_LOAD_RELOAD_Msk;
}

// ---------------------------------------------------------------------------------------------
// USART

// PCLK / baud rounded to the nearest, halves up: (PCLK + baud / 2) / baud, with the remainder
// deciding the rounding so that the sum cannot overflow 32 bits.
constexpr uint32_t divide_nearest(uint32_t pclk, uint32_t baud) {
  const uint32_t rest = pclk % baud;
  return pclk / baud + (rest >= baud - baud / 2U ? 1U : 0U);
}

// BRR for `baud` from the peripheral clock. BRR holds USARTDIV in sixteenths (16x oversampling),
// which is PCLK / baud rounded to the nearest; a fraction that rounds up to 16 carries into the
// mantissa by itself. With 8x oversampling the register holds eighths, the fraction in bits 2:0.
constexpr uint32_t usart_brr(uint32_t pclk, uint32_t baud, bool over8) {
  if (!over8) {
    return divide_nearest(pclk, baud);
  }
  // USARTDIV = PCLK / (8 * baud), so in eighths it is PCLK / baud as well.
  const uint32_t eighths = divide_nearest(pclk, baud);
  return ((eighths >> USART_BRR_DIV_Fraction_OVER8_Bits) << USART_BRR_DIV_Mantissa_Pos) |
         (eighths & USART_BRR_DIV_Fraction_OVER8_Msk);
}

// True when BRR can be programmed: USARTDIV of at least 1 (a mantissa) and within 16 bits.
constexpr bool usart_brr_programmable(uint32_t brr) {
  return (brr & USART_BRR_DIV_Mantissa_Msk) != 0U &&
         brr <= (USART_BRR_DIV_Mantissa_Msk | USART_BRR_DIV_Fraction_Msk);
}

// Peripheral clocks per bit for a BRR value: 16 x USARTDIV, or 8 x USARTDIV with OVER8, which is
// the register read as sixteenths or as eighths.
constexpr uint32_t usart_bit_clocks(uint32_t brr, bool over8) {
  if (!over8) {
    return brr;
  }
  return (((brr & USART_BRR_DIV_Mantissa_Msk) >> USART_BRR_DIV_Mantissa_Pos)
          << USART_BRR_DIV_Fraction_OVER8_Bits) |
         (brr & USART_BRR_DIV_Fraction_OVER8_Msk);
}

// ---------------------------------------------------------------------------------------------
// I2C

// CR2.FREQ: the peripheral clock in whole MHz.
constexpr uint32_t i2c_freq_mhz(uint32_t pclk1) {
  return pclk1 / kHzPerMHz;
}

// CCR for `scl_hz` from PCLK1, with F/S and DUTY. Standard mode: Thigh = Tlow = CCR * Tpclk1, so
// CCR = PCLK1 / (2 * SCL). Fast mode: Tlow/Thigh = 2 (CCR = PCLK1 / (3 * SCL)) or 16/9 with
// DUTY (CCR = PCLK1 / (25 * SCL)). Rounded up so the bus never runs faster than asked, and kept at
// the smallest value the mode allows.
constexpr uint32_t i2c_ccr(uint32_t pclk1, uint32_t scl_hz, bool duty_16_9) {
  if (scl_hz <= I2C_STANDARD_MODE_MAX_HZ) {
    const uint32_t ccr = (pclk1 - 1U) / (2U * scl_hz) + 1U;
    return ccr < I2C_CCR_MIN_SM ? I2C_CCR_MIN_SM : (ccr & I2C_CCR_CCR_Msk);
  }
  const uint32_t periods = duty_16_9 ? 25U : 3U;
  // Rounded up, this is at least 1 (I2C_CCR_MIN_FM).
  const uint32_t ccr = ((pclk1 - 1U) / (periods * scl_hz) + 1U) & I2C_CCR_CCR_Msk;
  return I2C_CCR_FS | (duty_16_9 ? I2C_CCR_DUTY : 0U) | ccr;
}

// TRISE: the longest SCL rise time of the mode (1000 ns standard, 300 ns fast) in PCLK1 periods,
// plus one.
constexpr uint32_t i2c_trise(uint32_t pclk1, uint32_t scl_hz) {
  const uint32_t rise_ns =
      scl_hz <= I2C_STANDARD_MODE_MAX_HZ ? I2C_STANDARD_MODE_TRISE_NS : I2C_FAST_MODE_TRISE_NS;
  return ((i2c_freq_mhz(pclk1) * rise_ns) / kNsPerUs + 1U) & I2C_TRISE_TRISE_Msk;
}

// ---------------------------------------------------------------------------------------------
// Millisecond tick

// True once `timeout` ticks have passed since `start`. The unsigned difference stays right when
// the 32-bit tick wraps between the two readings.
constexpr bool tick_expired(uint32_t now, uint32_t start, uint32_t timeout) {
  return static_cast<uint32_t>(now - start) > timeout;
}

// How many ticks a delay of `delay` ms waits for: one more than asked, since the first tick may
// come at once, so the wait is at least `delay` ms and at most one more; the "for ever" value is
// left alone.
constexpr uint32_t delay_ticks(uint32_t delay, uint32_t max_delay) {
  return delay < max_delay ? delay + 1U : delay;
}

}  // namespace stm32f401

#endif  // STM32F401_REG_MATH_H
