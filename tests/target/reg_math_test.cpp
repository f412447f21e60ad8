// The register arithmetic of the target HAL against the reference manual's own derivations:
// worked examples and datasheet values as literal rows, and independent floating-point
// formulas over sweeps of clock frequencies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "stm32f401_reg_math.h"

namespace {

using namespace stm32f401;

constexpr uint32_t kMHz = 1000000U;

// ---------------------------------------------------------------------------------------------
// Clock tree

TEST(ClockTree, PrescalerFieldsDecodeAsTheReferenceManualLists) {
  // HPRE 0xxx = 1, then 2, 4, 8, 16, 64, 128, 256, 512: there is no /32.
  constexpr uint32_t kAhb[16] = {1, 1, 1, 1, 1, 1, 1, 1, 2, 4, 8, 16, 64, 128, 256, 512};
  for (uint32_t field = 0; field < 16; ++field) {
    EXPECT_EQ(ahb_divider(field), kAhb[field]) << "HPRE field " << field;
  }
  constexpr uint32_t kApb[8] = {1, 1, 1, 1, 2, 4, 8, 16};
  for (uint32_t field = 0; field < 8; ++field) {
    EXPECT_EQ(apb_divider(field), kApb[field]) << "PPRE field " << field;
  }
}

TEST(ClockTree, PllConfigurationEncodesToItsRegisterValue) {
  // PLLM in 5:0, PLLN in 14:6, PLLP code in 17:16, PLLSRC bit 22, PLLQ in 27:24. The board's
  // tree: 25 MHz crystal / 25 * 336 / 4 = 84 MHz, Q = 7.
  EXPECT_EQ(pllcfgr_fields(RCC_PLLCFGR_PLLSRC, 25, 336, 4, 7), 0x07415419U);
  // 25 / 25 * 168 / 2 gives 84 MHz too, from a 168 MHz VCO below the chip's floor: encodable,
  // though not a clock the chip guarantees (PllVcoLimits).
  EXPECT_EQ(pllcfgr_fields(RCC_PLLCFGR_PLLSRC, 25, 168, 2, 4), 0x04402A19U);
  // The P code: /2 /4 /6 /8 are 0 1 2 3.
  EXPECT_EQ(pllcfgr_fields(0, 0, 0, 8, 0), 3U << RCC_PLLCFGR_PLLP_Pos);
  EXPECT_EQ(pllcfgr_fields(0, 0, 0, 6, 0), 2U << RCC_PLLCFGR_PLLP_Pos);
  // Out-of-field values do not spill into the neighbours.
  EXPECT_EQ(pllcfgr_fields(0, 64, 0, 2, 0), 0U);
}

struct PllRow {
  const char *what;
  uint32_t pllcfgr;
  uint32_t sysclk_hz;
};

TEST(ClockTree, PllOutputFromRegisterValue) {
  constexpr PllRow kRows[] = {
      // Reset value: HSI / 16 * 192 / 2, reserved bit 29 set.
      {"reset value on HSI", RCC_PLLCFGR_RESET_VALUE, 96 * kMHz},
      {"25 MHz / 25 * 168 / 2, a VCO below the floor", 0x24402A19U, 84 * kMHz},
      // The board's 25 MHz / 25 * 336 / 4: the product 25 MHz * 336 overflows 32 bits.
      {"board: HSE * 336 / 4", 0x24000000U | pllcfgr_fields(RCC_PLLCFGR_PLLSRC, 25, 336, 4, 7),
       84 * kMHz},
      {"HSE / 24 * 192 / 2, non-integer PLL input",
       pllcfgr_fields(RCC_PLLCFGR_PLLSRC, 24, 192, 2, 4), 100 * kMHz},
      {"PLLM 0 is not a clock", pllcfgr_fields(RCC_PLLCFGR_PLLSRC, 0, 168, 2, 4), 0},
  };
  for (const PllRow &row : kRows) {
    SCOPED_TRACE(std::string(row.what) + ", PLLCFGR 0x" + std::to_string(row.pllcfgr));
    EXPECT_EQ(pll_sysclk_hz(row.pllcfgr, 16 * kMHz, 25 * kMHz), row.sysclk_hz);
  }
}

// Every PLLM, PLLP and a spread of PLLN and input clocks up to the 32-bit limit, against the
// formula evaluated in 64 bits and cut to 32 bits as the register's result is.
TEST(ClockTree, PllOutputIsExactForEveryDividerAndLargeInputs) {
  constexpr uint32_t kInputs[] = {1U,          16 * kMHz,   25 * kMHz, 26 * kMHz - 1U,
                                  4294967295U, 2147483648U, 123456789U};
  constexpr uint32_t kN[] = {0U, 1U, 2U, 50U, 192U, 336U, 432U, 511U};
  for (uint32_t m = 1; m <= 63; ++m) {
    for (uint32_t p = 2; p <= 8; p += 2) {
      for (uint32_t n : kN) {
        for (uint32_t in : kInputs) {
          const uint32_t pllcfgr = pllcfgr_fields(RCC_PLLCFGR_PLLSRC, m, n, p, 4);
          const auto want = static_cast<uint32_t>(uint64_t{in} * n / m / p);
          ASSERT_EQ(pll_sysclk_hz(pllcfgr, 0, in), want)
              << "in " << in << ", M " << m << ", N " << n << ", P " << p;
        }
      }
    }
  }
}

TEST(ClockTree, PllVcoLimits) {
  const struct {
    const char *what;
    uint32_t in_hz, m, n;
    bool ok;
  } rows[] = {
      {"board: 1 MHz in, 336 MHz VCO", 25 * kMHz, 25, 336, true},
      {"168 MHz VCO, below the floor", 25 * kMHz, 25, 168, false},
      {"191 MHz VCO", 25 * kMHz, 25, 191, false},
      {"192 MHz VCO, the floor", 25 * kMHz, 25, 192, true},
      {"432 MHz VCO, the ceiling", 25 * kMHz, 25, 432, true},
      {"433 MHz VCO", 16 * kMHz, 16, 433, false},
      {"2 MHz in, the ceiling", 16 * kMHz, 8, 100, true},
      {"2.08 MHz in", 25 * kMHz, 12, 100, false},
      {"0.96 MHz in", 25 * kMHz, 26, 300, false},
      {"PLLM 0", 25 * kMHz, 0, 336, false},
  };
  for (const auto &r : rows) {
    EXPECT_EQ(pll_vco_in_range(r.in_hz, r.m, r.n), r.ok) << r.what;
  }
}

struct BusRow {
  const char *what;
  uint32_t cfgr;
  uint32_t sysclk, hclk, pclk1, pclk2;
};

TEST(ClockTree, BusClocksFollowTheSwitchStatusAndPrescalers) {
  constexpr uint32_t kBoardPll = 0x24402A19U;
  constexpr BusRow kRows[] = {
      {"reset: HSI, no prescalers", 0x00000000U, 16 * kMHz, 16 * kMHz, 16 * kMHz, 16 * kMHz},
      {"board: PLL, APB1 /2", 0x0000100AU, 84 * kMHz, 84 * kMHz, 42 * kMHz, 84 * kMHz},
      // SW asks for the PLL but SWS still reports HSI: the clock is what SWS says.
      {"switch requested, not done", 0x00000002U, 16 * kMHz, 16 * kMHz, 16 * kMHz, 16 * kMHz},
      {"HSE direct", 0x00000005U, 25 * kMHz, 25 * kMHz, 25 * kMHz, 25 * kMHz},
      {"HSI, AHB /64", 0x000000C0U, 16 * kMHz, 250000, 250000, 250000},
      {"HSI, AHB /512", 0x000000F0U, 16 * kMHz, 31250, 31250, 31250},
      {"PLL, both APB /16 during a switch", 0x0000FC0AU, 84 * kMHz, 84 * kMHz, 5250000, 5250000},
      {"PLL, AHB /2, APB1 /4, APB2 /2", 0x0000948AU, 84 * kMHz, 42 * kMHz, 10500000, 21 * kMHz},
  };
  for (const BusRow &row : kRows) {
    SCOPED_TRACE(std::string(row.what) + ", CFGR 0x" + std::to_string(row.cfgr));
    const uint32_t sysclk = sysclk_hz(row.cfgr, kBoardPll, 16 * kMHz, 25 * kMHz);
    EXPECT_EQ(sysclk, row.sysclk);
    const uint32_t hclk = hclk_hz(sysclk, row.cfgr);
    EXPECT_EQ(hclk, row.hclk);
    EXPECT_EQ(pclk1_hz(hclk, row.cfgr), row.pclk1);
    EXPECT_EQ(pclk2_hz(hclk, row.cfgr), row.pclk2);
  }
}

// ---------------------------------------------------------------------------------------------
// SysTick

TEST(SysTickReload, ReloadGivesOneMillisecondFromHclk) {
  struct Row {
    uint32_t hclk, reload;
  };
  constexpr Row kRows[] = {{84 * kMHz, 83999},
                           {16 * kMHz, 15999},
                           {25 * kMHz, 24999},
                           {42 * kMHz, 41999},
                           {168 * kMHz, 167999}};
  for (const Row &row : kRows) {
    EXPECT_EQ(systick_reload(row.hclk, 1000), row.reload) << "HCLK " << row.hclk;
    EXPECT_TRUE(systick_reload_fits(row.hclk, 1000)) << "HCLK " << row.hclk;
  }
}

TEST(SysTickReload, ReloadMustFitTwentyFourBits) {
  EXPECT_TRUE(systick_reload_fits(16777216U, 1));  // LOAD 0xFFFFFF, the largest
  EXPECT_FALSE(systick_reload_fits(16777217U, 1));
  EXPECT_FALSE(systick_reload_fits(84 * kMHz, 1));
  EXPECT_FALSE(systick_reload_fits(84 * kMHz, 0));
  EXPECT_FALSE(systick_reload_fits(999, 1000));  // less than one clock per tick
}

// ---------------------------------------------------------------------------------------------
// USART

// The reference manual's method: USARTDIV = PCLK / (8 * (2 - OVER8) * baud), the fraction in
// sixteenths (eighths with OVER8) rounded to the nearest, a carry going into the mantissa.
uint32_t brr_reference(uint32_t pclk, uint32_t baud, bool over8) {
  const double usartdiv = pclk / ((over8 ? 8.0 : 16.0) * baud);
  auto mantissa = static_cast<uint32_t>(std::floor(usartdiv));
  const double steps = over8 ? 8.0 : 16.0;
  auto fraction = static_cast<uint32_t>(std::lround((usartdiv - mantissa) * steps));
  if (fraction >= static_cast<uint32_t>(steps)) {
    fraction = 0;
    ++mantissa;
  }
  return (mantissa << USART_BRR_DIV_Mantissa_Pos) | fraction;
}

struct BrrRow {
  const char *what;
  uint32_t pclk, baud;
  bool over8;
  uint32_t brr;
};

TEST(UsartBrr, WorkedExamplesAndBoardValues) {
  constexpr BrrRow kRows[] = {
      {"board: USART1 9600 at 84 MHz", 84 * kMHz, 9600, false, 0x222E},
      {"115200 at 84 MHz", 84 * kMHz, 115200, false, 0x2D9},
      {"9600 at 16 MHz (HSI)", 16 * kMHz, 9600, false, 0x683},
      {"115200 at 16 MHz", 16 * kMHz, 115200, false, 0x08B},
      {"9600 at 42 MHz (APB1)", 42 * kMHz, 9600, false, 0x1117},
      // USARTDIV 25.62: fraction 16 * 0.62 = 9.92 -> 10.
      {"USARTDIV 25.62", 40992, 100, false, 0x19A},
      // USARTDIV 50.99: fraction 16 * 0.99 = 15.84 -> 16, carried into the mantissa.
      {"USARTDIV 50.99, fraction carries", 81584, 100, false, 0x330},
      // With OVER8 the fraction has 3 bits: 8 * 0.62 = 4.96 -> 5.
      {"OVER8, USARTDIV 25.62", 20496, 100, true, 0x195},
      {"OVER8, USARTDIV 50.99, fraction carries", 40792, 100, true, 0x330},
  };
  for (const BrrRow &row : kRows) {
    SCOPED_TRACE(std::string(row.what) + ": PCLK " + std::to_string(row.pclk) + ", baud " +
                 std::to_string(row.baud) + (row.over8 ? ", OVER8" : ""));
    EXPECT_EQ(usart_brr(row.pclk, row.baud, row.over8), row.brr);
  }
}

TEST(UsartBrr, MatchesTheReferenceMethodAcrossClocksAndRates) {
  constexpr uint32_t kClocks[] = {8 * kMHz, 16 * kMHz, 25 * kMHz, 42 * kMHz, 48 * kMHz, 84 * kMHz};
  constexpr uint32_t kBauds[] = {1200,  2400,  4800,   9600,   19200,
                                 38400, 57600, 115200, 230400, 460800};
  for (uint32_t pclk : kClocks) {
    for (uint32_t baud : kBauds) {
      for (bool over8 : {false, true}) {
        SCOPED_TRACE("PCLK " + std::to_string(pclk) + ", baud " + std::to_string(baud) +
                     (over8 ? ", OVER8" : ""));
        const uint32_t brr = usart_brr(pclk, baud, over8);
        EXPECT_EQ(brr, brr_reference(pclk, baud, over8));
        if (over8) {
          EXPECT_EQ(brr & 0x8U, 0U) << "BRR bit 3 must stay clear with OVER8";
        }
        // The divisor, in sixteenths or eighths of USARTDIV, is the nearest step to PCLK / baud.
        const double div = over8 ? (brr >> 4) * 8.0 + (brr & 0x7U) : brr;
        EXPECT_LE(std::fabs(div - static_cast<double>(pclk) / baud), 0.5)
            << "divisor " << div << " gives " << pclk / div << " baud";
      }
    }
  }
}

// Rounding near the top of the 32-bit range, where PCLK + baud / 2 itself would not fit.
TEST(UsartBrr, RoundsExactlyWhereTheSumWouldOverflow) {
  constexpr uint32_t kClocks[] = {4294967295U, 4294967294U, 4294960000U, 2147483648U, 3U, 1U};
  constexpr uint32_t kBauds[] = {1U, 2U, 3U, 7U, 9600U, 65536U, 2147483647U, 4294967295U};
  for (uint32_t pclk : kClocks) {
    for (uint32_t baud : kBauds) {
      const auto want = static_cast<uint32_t>((uint64_t{pclk} + baud / 2U) / baud);
      EXPECT_EQ(usart_brr(pclk, baud, false), want) << "PCLK " << pclk << ", baud " << baud;
    }
  }
}

TEST(UsartBrr, BitClocksAndProgrammableRange) {
  const struct {
    const char *what;
    uint32_t brr;
    bool over8;
    uint32_t clocks;
    bool programmable;
  } rows[] = {
      {"9600 at 84 MHz", 0x222E, false, 0x222E, true},
      {"OVER8: mantissa 25, fraction 5", 0x195, true, 25 * 8 + 5, true},
      {"OVER8: bit 3 is not part of the fraction", 0x19D, true, 25 * 8 + 5, true},
      {"USARTDIV 1, the smallest", 0x10, false, 16, true},
      {"USARTDIV below 1", 0xF, false, 15, false},
      {"16 bits full", 0xFFFF, false, 0xFFFF, true},
      {"above 16 bits", 0x10000, false, 0x10000, false},
  };
  for (const auto &r : rows) {
    EXPECT_EQ(usart_bit_clocks(r.brr, r.over8), r.clocks) << r.what;
    EXPECT_EQ(usart_brr_programmable(r.brr), r.programmable) << r.what;
  }
}

// ---------------------------------------------------------------------------------------------
// I2C

struct I2cRow {
  const char *what;
  uint32_t pclk1, scl;
  bool duty_16_9;
  uint32_t freq, ccr, trise;
};

TEST(I2cTiming, FreqCcrTriseForStandardAndFastMode) {
  constexpr I2cRow kRows[] = {
      {"board: 100 kHz at 42 MHz", 42 * kMHz, 100000, false, 42, 210, 43},
      {"100 kHz at 16 MHz", 16 * kMHz, 100000, false, 16, 80, 17},
      {"100 kHz at 8 MHz", 8 * kMHz, 100000, false, 8, 40, 9},
      {"100 kHz at the 2 MHz minimum", 2 * kMHz, 100000, false, 2, 10, 3},
      {"50 kHz at 42 MHz", 42 * kMHz, 50000, false, 42, 420, 43},
      // 42.5 MHz / 200 kHz = 212.5: rounded up, so SCL stays at or below 100 kHz.
      {"non-integer divisor rounds up", 42500000, 100000, false, 42, 213, 43},
      // Fast mode: F/S set; Tlow/Thigh 2 gives PCLK1 / (3 * SCL); TRISE 300 ns * 42 + 1.
      {"400 kHz at 42 MHz, duty 2", 42 * kMHz, 400000, false, 42, I2C_CCR_FS | 35, 13},
      // 16/9: PCLK1 / (25 * SCL) = 4.2 -> 5, DUTY set.
      {"400 kHz at 42 MHz, duty 16/9", 42 * kMHz, 400000, true, 42, I2C_CCR_FS | I2C_CCR_DUTY | 5,
       13},
      {"400 kHz at 4 MHz, duty 2", 4 * kMHz, 400000, false, 4, I2C_CCR_FS | 4, 2},
  };
  for (const I2cRow &row : kRows) {
    SCOPED_TRACE(std::string(row.what) + ": PCLK1 " + std::to_string(row.pclk1) + ", SCL " +
                 std::to_string(row.scl));
    EXPECT_EQ(i2c_freq_mhz(row.pclk1), row.freq);
    EXPECT_EQ(i2c_ccr(row.pclk1, row.scl, row.duty_16_9), row.ccr);
    EXPECT_EQ(i2c_trise(row.pclk1, row.scl), row.trise);
  }
}

TEST(I2cTiming, StandardModeRunsAtTheFastestRateNotAboveTheAskedOne) {
  for (uint32_t pclk1 = 2 * kMHz; pclk1 <= 50 * kMHz; pclk1 += 250000) {
    for (uint32_t scl : {10000U, 50000U, 88000U, 100000U}) {
      SCOPED_TRACE("PCLK1 " + std::to_string(pclk1) + ", SCL " + std::to_string(scl));
      const uint32_t ccr = i2c_ccr(pclk1, scl, false);
      ASSERT_EQ(ccr & I2C_CCR_FS, 0U);
      ASSERT_GE(ccr, I2C_CCR_MIN_SM);
      // Thigh = Tlow = CCR periods of PCLK1.
      const double actual = pclk1 / (2.0 * ccr);
      EXPECT_LE(actual, scl);
      // and one step smaller would be too fast: CCR is the smallest that does not exceed SCL.
      if (ccr > I2C_CCR_MIN_SM) {
        EXPECT_GT(pclk1 / (2.0 * (ccr - 1)), scl);
      }
      // TRISE: 1000 ns in whole PCLK1 MHz periods plus one.
      EXPECT_EQ(i2c_trise(pclk1, scl), pclk1 / kMHz + 1);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Millisecond tick

struct ExpiryRow {
  const char *what;
  uint32_t now, start, timeout;
  bool expired;
};

TEST(Tick, ExpiryIsWrapSafe) {
  constexpr ExpiryRow kRows[] = {
      {"exactly the time-out has passed", 100, 0, 100, false},
      {"one tick more", 101, 0, 100, true},
      {"wrap: 32 ticks across zero, time-out 31", 0x10, 0xFFFFFFF0U, 31, true},
      {"wrap: 32 ticks across zero, time-out 32", 0x10, 0xFFFFFFF0U, 32, false},
      {"start just before the wrap", 5, 0xFFFFFFFFU, 5, true},
      {"HAL_MAX_DELAY never expires", 0xFFFFFFFEU, 0xFFFFFFFFU, 0xFFFFFFFFU, false},
      {"time-out 0 expires on the next tick", 1, 0, 0, true},
  };
  for (const ExpiryRow &row : kRows) {
    SCOPED_TRACE(std::string(row.what) + ": now " + std::to_string(row.now) + ", start " +
                 std::to_string(row.start) + ", time-out " + std::to_string(row.timeout));
    EXPECT_EQ(tick_expired(row.now, row.start, row.timeout), row.expired);
  }
}

// HAL_Delay waits until delay_ticks(d) ticks have passed since it read the tick. The first tick
// after that read comes `phase` ms later (0 < phase <= 1), the others every 1 ms, so it returns
// after phase + delay_ticks(d) - 1 ms, which must lie in [d, d + 1].
TEST(Tick, DelayWaitsAtLeastTheCountAndAtMostOneMore) {
  for (uint32_t delay : {0U, 1U, 2U, 10U, 100U, 2000U}) {
    for (double phase : {0.001, 0.25, 0.5, 0.999, 1.0}) {
      SCOPED_TRACE("delay " + std::to_string(delay) + " ms, first tick after " +
                   std::to_string(phase) + " ms");
      const double waited = phase + delay_ticks(delay, 0xFFFFFFFFU) - 1.0;
      EXPECT_GE(waited, static_cast<double>(delay));
      EXPECT_LE(waited, delay + 1.0);
    }
  }
  EXPECT_EQ(delay_ticks(0xFFFFFFFFU, 0xFFFFFFFFU), 0xFFFFFFFFU) << "the for-ever value stays";
  EXPECT_EQ(delay_ticks(0xFFFFFFFEU, 0xFFFFFFFFU), 0xFFFFFFFFU);
}

}  // namespace
