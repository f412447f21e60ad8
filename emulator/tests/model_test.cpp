// The peripheral models on their own: the clock tree, baud rate, SCL frequency and SysTick
// period derived from register values, and the oscillators' start-up timing.
#include <gtest/gtest.h>

#include "bmp280_model.h"
#include "faulty_target.h"
#include "regs/i2c.h"
#include "regs/rcc.h"
#include "regs/scs.h"
#include "regs/usart.h"
#include "soc/stm32f401.h"

namespace {

// Register offsets and bits by their reference-manual names.
namespace flash = emu::regs::flash;
namespace i2c = emu::regs::i2c;
namespace pwr = emu::regs::pwr;
namespace rcc = emu::regs::rcc;
namespace scs = emu::regs::scs;
namespace usart = emu::regs::usart;

using emu::kQuantaPerMs;
using emu::kQuantaPerUs;

constexpr uint32_t RCC_CR = 0x00, RCC_PLLCFGR = 0x04, RCC_CFGR = 0x08;
constexpr uint32_t HSEON = 1U << 16, HSERDY = 1U << 17, PLLON = 1U << 24, PLLRDY = 1U << 25;

// The chip as the board builds it, without a core: each test drives one block's registers.
struct Fixture {
  emu::Context ctx;
  emu::Stm32f401 soc{ctx};
  emu::Rcc &rcc = soc.rcc();
  emu::Gpio &gpio = soc.gpio();

  void at(emu::Time t) {
    ctx.now = t;
    rcc.advance();
  }
  // Crystal and PLL on with `pllcfgr`, waited for, then `cfgr` (SW and prescalers) written.
  void run_pll(uint32_t pllcfgr, uint32_t cfgr, uint32_t latency) {
    rcc.write_flash(flash::ACR, latency);
    rcc.write_rcc(RCC_CR, rcc.read_rcc(RCC_CR) | HSEON);
    at(ctx.now + 3 * kQuantaPerMs);
    rcc.write_rcc(RCC_PLLCFGR, pllcfgr);
    rcc.write_rcc(RCC_CR, rcc.read_rcc(RCC_CR) | PLLON);
    at(ctx.now + kQuantaPerMs);
    rcc.write_rcc(RCC_CFGR, cfgr);
  }
};

constexpr uint32_t pllcfgr(uint32_t m, uint32_t n, uint32_t p_bits, bool hse) {
  return m | (n << 6) | (p_bits << 16) | (hse ? 1U << 22 : 0U) | (4U << 24);
}

struct TreeCase {
  const char *name;
  uint32_t pllcfgr, cfgr, latency;
  uint64_t sysclk, hclk, pclk1, pclk2;
};

class ClockTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(ClockTree, FollowsTheRegisters) {
  const TreeCase c = GetParam();
  Fixture f;
  f.run_pll(c.pllcfgr, c.cfgr, c.latency);
  const emu::ClockTree &t = f.rcc.clocks();
  EXPECT_EQ(t.sysclk, c.sysclk);
  EXPECT_EQ(t.hclk, c.hclk);
  EXPECT_EQ(t.pclk1, c.pclk1);
  EXPECT_EQ(t.pclk2, c.pclk2);
  EXPECT_FALSE(f.ctx.stop) << (f.ctx.faults.empty() ? "" : f.ctx.faults[0].what);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, ClockTree,
    ::testing::Values(
        // The board's tree: 25 MHz / 25 * 336 / 4 = 84 MHz, APB1 / 2.
        TreeCase{"board_84MHz", pllcfgr(25, 336, 1, true), 0x1002U, 2, 84'000'000, 84'000'000,
                 42'000'000, 84'000'000},
        TreeCase{"hse_direct", pllcfgr(25, 336, 1, true), 0x0001U, 0, 25'000'000, 25'000'000,
                 25'000'000, 25'000'000},
        TreeCase{"pll_from_hsi_div4", pllcfgr(16, 336, 1, false), 0x0002U | (5U << 10) | (4U << 13),
                 2, 84'000'000, 84'000'000, 21'000'000, 42'000'000},
        TreeCase{"ahb_div2", pllcfgr(25, 336, 1, true), 0x0002U | (8U << 4), 1, 84'000'000,
                 42'000'000, 42'000'000, 42'000'000},
        TreeCase{"hsi_apb_div16", pllcfgr(25, 336, 1, true), (7U << 10) | (7U << 13), 0, 16'000'000,
                 16'000'000, 1'000'000, 1'000'000}),
    [](const ::testing::TestParamInfo<TreeCase> &i) { return std::string(i.param.name); });

// Each limit of the STM32F401 the clock tree can break once SYSCLK runs from the PLL or a bus
// prescaler is applied: a clock-configuration fault that names the setting.
struct LimitCase {
  const char *name;
  uint32_t pllcfgr, cfgr;
  const char *text;  // part of the fault; nullptr: no fault
};

class ClockLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ClockLimits, OutOfRangeSettingsStopTheRunWhenInUse) {
  const LimitCase c = GetParam();
  Fixture f;
  f.run_pll(c.pllcfgr, c.cfgr, 2);
  EXPECT_NE(f.rcc.read_rcc(RCC_CR) & PLLRDY, 0U) << "the PLL locked";
  if (c.text == nullptr) {
    EXPECT_FALSE(f.ctx.stop) << f.ctx.faults[0].what;
    return;
  }
  ASSERT_TRUE(f.ctx.stop) << f.rcc.describe();
  ASSERT_EQ(f.ctx.faults.size(), 1U);
  EXPECT_EQ(f.ctx.faults[0].kind, emu::FaultKind::clock_config);
  EXPECT_EQ(emu::exit_status(f.ctx.faults[0].kind), 19);
  EXPECT_NE(f.ctx.faults[0].what.find(c.text), std::string::npos)
      << "expected \"" << c.text << "\" in: " << f.ctx.faults[0].what;
}

constexpr uint32_t kPll = 0x0002U;                    // SW = PLL, every bus /1
constexpr uint32_t kPllApb1Div2 = kPll | (4U << 10);  // the board's prescalers

INSTANTIATE_TEST_SUITE_P(
    Limits, ClockLimits,
    ::testing::Values(
        LimitCase{"pclk1_above_42MHz", pllcfgr(25, 336, 1, true), kPll,
                  "PCLK1 84 MHz exceeds the 42 MHz"},
        LimitCase{"pllm_below_2", pllcfgr(1, 100, 3, true), kPllApb1Div2, "PLLM 1 outside 2..63"},
        LimitCase{"pllm_zero", pllcfgr(0, 100, 3, true), kPllApb1Div2, "PLLM 0 outside 2..63"},
        LimitCase{"plln_below_50", pllcfgr(13, 49, 0, true), kPllApb1Div2, "PLLN 49 outside"},
        LimitCase{"plln_above_432", pllcfgr(25, 433, 3, true), kPllApb1Div2, "PLLN 433 outside"},
        // 25 MHz / 26 = 0.96 MHz, 25 MHz / 12 = 2.08 MHz
        LimitCase{"vco_input_below_1MHz", pllcfgr(26, 400, 2, true), kPllApb1Div2,
                  "PLL input 0.962 MHz outside the 1..2 MHz"},
        LimitCase{"vco_input_above_2MHz", pllcfgr(12, 100, 1, true), kPllApb1Div2,
                  "PLL input 2.08 MHz outside the 1..2 MHz"},
        // 25 MHz / 13 * 230 = 442 MHz
        LimitCase{"vco_above_432MHz", pllcfgr(13, 230, 3, true), kPllApb1Div2,
                  "PLL VCO 442 MHz outside the 192..432 MHz"},
        // 25 MHz / 25 * 168: the VCO's floor is 192 MHz.
        LimitCase{"vco_below_192MHz", pllcfgr(25, 168, 0, true), kPllApb1Div2,
                  "PLL VCO 168 MHz outside the 192..432 MHz"},
        LimitCase{"vco_191MHz", pllcfgr(25, 191, 1, true), kPllApb1Div2, "PLL VCO 191 MHz"},
        LimitCase{"pllq_zero", pllcfgr(25, 336, 1, true) & ~(0xFU << 24), kPllApb1Div2,
                  "PLLQ 0 outside 2..15"},
        LimitCase{"pllq_one", (pllcfgr(25, 336, 1, true) & ~(0xFU << 24)) | (1U << 24),
                  kPllApb1Div2, "PLLQ 1 outside 2..15"},
        LimitCase{"pllp_output_above_84MHz", pllcfgr(25, 336, 0, true), kPllApb1Div2,
                  "PLL output 168 MHz exceeds the 84 MHz"},
        // Out-of-range settings are a fault once the PLL is started, used or not.
        LimitCase{"bad_pll_not_selected", pllcfgr(13, 230, 0, true), 0x0001U,
                  "PLL started with PLL VCO 442 MHz"},
        LimitCase{"vco_192MHz", pllcfgr(25, 192, 1, true), kPllApb1Div2, nullptr},
        LimitCase{"vco_432MHz", pllcfgr(25, 432, 3, true), kPllApb1Div2, nullptr},
        LimitCase{"vco_336MHz_pllp_4", pllcfgr(25, 336, 1, true), kPllApb1Div2, nullptr}),
    [](const ::testing::TestParamInfo<LimitCase> &i) { return std::string(i.param.name); });

TEST(Oscillators, ReadyFlagsComeAfterTheirStartUpTimes) {
  Fixture f;
  f.rcc.write_rcc(RCC_CR, f.rcc.read_rcc(RCC_CR) | HSEON);
  EXPECT_EQ(f.rcc.next_event(), emu::Rcc::kHseStartup);
  f.at(emu::Rcc::kHseStartup - 1);
  EXPECT_EQ(f.rcc.read_rcc(RCC_CR) & HSERDY, 0U);
  f.at(emu::Rcc::kHseStartup);
  EXPECT_NE(f.rcc.read_rcc(RCC_CR) & HSERDY, 0U);
  f.rcc.write_rcc(RCC_PLLCFGR, pllcfgr(25, 336, 1, true));
  f.rcc.write_rcc(RCC_CR, f.rcc.read_rcc(RCC_CR) | PLLON);
  f.at(f.ctx.now + emu::Rcc::kPllLock - 1);
  EXPECT_EQ(f.rcc.read_rcc(RCC_CR) & PLLRDY, 0U);
  f.at(f.ctx.now + 1);
  EXPECT_NE(f.rcc.read_rcc(RCC_CR) & PLLRDY, 0U);
}

TEST(Oscillators, DeadCrystalNeverGetsReadyAndThePllNeverLocks) {
  Fixture f;
  f.rcc.hse_dead = true;
  f.rcc.write_rcc(RCC_PLLCFGR, pllcfgr(25, 336, 1, true));
  f.rcc.write_rcc(RCC_CR, f.rcc.read_rcc(RCC_CR) | HSEON | PLLON);
  EXPECT_EQ(f.rcc.next_event(), emu::kNever);
  f.at(10'000 * kQuantaPerMs);
  EXPECT_EQ(f.rcc.read_rcc(RCC_CR) & (HSERDY | PLLRDY), 0U);
  // A switch to the PLL does not happen while it is not ready.
  f.rcc.write_rcc(RCC_CFGR, 2U);
  EXPECT_EQ(f.rcc.read_rcc(RCC_CFGR) & 0xCU, 0U) << "SWS still HSI";
  EXPECT_EQ(f.rcc.clocks().hclk, 16'000'000U);
}

// The crystal's start-up: after the time the board is given (2 ms unless set), never with the
// bypass set (a crystal is not an external clock) or on a dead crystal.
struct CrystalCase {
  const char *name;
  emu::Time startup;
  uint32_t extra_cr;  // HSEBYP
  bool dead;
  emu::Time ready_at;  // kNever: never ready
};
class Crystal : public ::testing::TestWithParam<CrystalCase> {};
TEST_P(Crystal, BecomesReadyAfterItsStartUpOrNever) {
  const CrystalCase c = GetParam();
  Fixture f;
  f.rcc.hse_startup = c.startup;
  f.rcc.hse_dead = c.dead;
  f.rcc.write_rcc(RCC_CR, f.rcc.read_rcc(RCC_CR) | HSEON | c.extra_cr);
  if (c.ready_at == emu::kNever) {
    f.at(10'000 * kQuantaPerMs);
    EXPECT_EQ(f.rcc.read_rcc(RCC_CR) & HSERDY, 0U);
    return;
  }
  f.at(c.ready_at - 1);
  EXPECT_EQ(f.rcc.read_rcc(RCC_CR) & HSERDY, 0U);
  f.at(c.ready_at);
  EXPECT_NE(f.rcc.read_rcc(RCC_CR) & HSERDY, 0U);
}
INSTANTIATE_TEST_SUITE_P(
    StartUp, Crystal,
    ::testing::Values(CrystalCase{"default_2ms", emu::Rcc::kHseStartup, 0, false, 2 * kQuantaPerMs},
                      CrystalCase{"slow_15ms", 15 * kQuantaPerMs, 0, false, 15 * kQuantaPerMs},
                      CrystalCase{"bypass_on_a_crystal", emu::Rcc::kHseStartup, 1U << 18, false,
                                  emu::kNever},
                      CrystalCase{"dead", emu::Rcc::kHseStartup, 0, true, emu::kNever}),
    [](const ::testing::TestParamInfo<CrystalCase> &i) { return std::string(i.param.name); });

TEST(Oscillators, PllStartedBeforeTheCrystalIsReadyIsNamed) {
  for (const bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "HSERDY awaited" : "PLLON at once");
    Fixture f;
    f.rcc.write_rcc(RCC_PLLCFGR, pllcfgr(25, 336, 1, true));
    f.rcc.write_rcc(RCC_CR, f.rcc.read_rcc(RCC_CR) | HSEON);
    if (wait) f.at(3 * kQuantaPerMs);
    f.rcc.write_rcc(RCC_CR, f.rcc.read_rcc(RCC_CR) | PLLON);
    const bool warned = !f.ctx.warnings.empty() &&
                        f.ctx.warnings[0].find("PLLON set before HSERDY") != std::string::npos;
    EXPECT_EQ(warned, !wait);
    EXPECT_FALSE(f.ctx.stop);
  }
}

// PWR_CR VOS as RM0368 encodes it on the STM32F401: 01 scale 3, 10 scale 2, 00 and 11 reserved
// (scale 3 and scale 2). At 84 MHz only scale 2 will do.
struct VosCase {
  uint32_t vos;
  unsigned scale;
};
class Vos : public ::testing::TestWithParam<VosCase> {};
TEST_P(Vos, ScaleFromTheBitsAndItsLimitAt84MHz) {
  const VosCase c = GetParam();
  Fixture f;
  f.rcc.write_rcc(rcc::APB1ENR, 1U << rcc::APB1_PWR);
  f.rcc.write_pwr(pwr::CR, c.vos << pwr::PWR_CR_VOS_SHIFT);
  f.run_pll(pllcfgr(25, 336, 1, true), 0x1002U, 2);
  EXPECT_EQ(f.rcc.vos_scale(), c.scale);
  EXPECT_EQ(f.ctx.stop, c.scale == 3U) << f.rcc.describe();
  if (c.scale == 3U) {
    ASSERT_FALSE(f.ctx.faults.empty());
    EXPECT_NE(f.ctx.faults[0].what.find("60 MHz of regulator scale 3"), std::string::npos);
  }
}
INSTANTIATE_TEST_SUITE_P(Encodings, Vos,
                         ::testing::Values(VosCase{0, 3}, VosCase{1, 3}, VosCase{2, 2},
                                           VosCase{3, 2}));

struct LatencyCase {
  uint32_t latency;
  bool fault;
};
class FlashLatency : public ::testing::TestWithParam<LatencyCase> {};
TEST_P(FlashLatency, TooFewWaitStatesFor84MHzIsAFault) {
  Fixture f;
  f.run_pll(pllcfgr(25, 336, 1, true), 0x1002U, GetParam().latency);
  EXPECT_EQ(f.ctx.stop, GetParam().fault) << "latency " << GetParam().latency;
  if (GetParam().fault) {
    ASSERT_FALSE(f.ctx.faults.empty());
    EXPECT_EQ(f.ctx.faults[0].kind, emu::FaultKind::clock_config);
  }
}
INSTANTIATE_TEST_SUITE_P(WaitStates, FlashLatency,
                         ::testing::Values(LatencyCase{0, true}, LatencyCase{1, true},
                                           LatencyCase{2, false}, LatencyCase{3, false}));

// ---------------------------------------------------------------------------------------------

struct BaudCase {
  uint32_t cfgr;  // HSI with APB2 prescaler
  uint32_t brr;
  bool over8;
  double baud;
};
class Baud : public ::testing::TestWithParam<BaudCase> {};
TEST_P(Baud, FromBrrOver8AndPclk2) {
  const BaudCase c = GetParam();
  Fixture f;
  f.rcc.write_rcc(RCC_CFGR, c.cfgr);
  f.rcc.write_rcc(rcc::APB2ENR, 1U << rcc::APB2_USART1);
  emu::Usart &u = f.soc.usart1();
  u.write(usart::BRR, c.brr);
  u.write(usart::CR1,
          usart::USART_CR1_UE | usart::USART_CR1_TE | (c.over8 ? usart::USART_CR1_OVER8 : 0U));
  EXPECT_NEAR(u.baud(), c.baud, 0.01) << "BRR 0x" << std::hex << c.brr;
}
INSTANTIATE_TEST_SUITE_P(Rates, Baud,
                         ::testing::Values(BaudCase{0, 0x683, false, 16e6 / 1667},
                                           BaudCase{0, 0x8B, false, 16e6 / 0x8B},
                                           BaudCase{0, 0x683, true, 16e6 / (0x68 * 8 + 3)},
                                           BaudCase{4U << 13, 0x341, false, 8e6 / 0x341}));

struct SclCase {
  uint32_t cfgr;  // HSI with APB1 prescaler
  uint32_t freq, ccr;
  double hz;
};
class Scl : public ::testing::TestWithParam<SclCase> {};
TEST_P(Scl, FromCcrAndPclk1) {
  const SclCase c = GetParam();
  Fixture f;
  f.rcc.write_rcc(RCC_CFGR, c.cfgr);
  f.rcc.write_rcc(rcc::APB1ENR, 1U << rcc::APB1_I2C1);
  emu::I2c &i2c = f.soc.i2c1();
  i2c.write(i2c::CR2, c.freq);
  i2c.write(i2c::CCR, c.ccr);
  i2c.write(i2c::CR1, i2c::I2C_CR1_PE);
  EXPECT_NEAR(i2c.scl_hz(), c.hz, 0.5) << "CCR 0x" << std::hex << c.ccr;
}
INSTANTIATE_TEST_SUITE_P(Rates, Scl,
                         ::testing::Values(SclCase{0, 16, 80, 100000.0},
                                           SclCase{4U << 10, 8, 40, 100000.0},
                                           SclCase{0, 16, 0x8000U | 14U, 16e6 / 42.0},
                                           SclCase{0, 16, 0xC000U | 2U, 16e6 / 50.0}));

// What a START checks of the timing: SCL within the mode's limit and TRISE at least the mode's
// rise time in PCLK1 cycles plus one, at PCLK1 16 MHz; and CCR/TRISE only written with PE = 0.
struct TimingCase {
  const char *name;
  uint32_t ccr, trise;
  bool pe_first;     // PE set before CCR and TRISE are written
  const char *text;  // part of the fault; nullptr: none
};
class I2cTiming : public ::testing::TestWithParam<TimingCase> {};
TEST_P(I2cTiming, CheckedAtStartAgainstTheMode) {
  const TimingCase c = GetParam();
  Fixture f;
  f.rcc.write_rcc(rcc::APB1ENR, 1U << rcc::APB1_I2C1);
  emu::I2c &i2c = f.soc.i2c1();
  i2c.write(i2c::CR2, 16);
  if (c.pe_first) i2c.write(i2c::CR1, i2c::I2C_CR1_PE);
  i2c.write(i2c::CCR, c.ccr);
  i2c.write(i2c::TRISE, c.trise);
  i2c.write(i2c::CR1, i2c::I2C_CR1_PE);
  i2c.write(i2c::CR1, i2c::I2C_CR1_PE | i2c::I2C_CR1_START);
  if (c.text == nullptr) {
    EXPECT_FALSE(f.ctx.stop) << f.ctx.faults[0].what;
    return;
  }
  ASSERT_TRUE(f.ctx.stop);
  EXPECT_EQ(f.ctx.faults[0].kind, emu::FaultKind::peripheral_config);
  EXPECT_NE(f.ctx.faults[0].what.find(c.text), std::string::npos) << f.ctx.faults[0].what;
}
INSTANTIATE_TEST_SUITE_P(
    Modes, I2cTiming,
    ::testing::Values(
        TimingCase{"standard_100kHz", 80, 17, false, nullptr},
        TimingCase{"standard_trise_a_little_larger", 80, 20, false, nullptr},
        TimingCase{"standard_200kHz", 40, 17, false, "SCL 200.0 kHz above the 100 kHz"},
        TimingCase{"standard_trise_short", 80, 16, false, "TRISE 16 below the 17"},
        TimingCase{"fast_400kHz", 0x8000U | 14U, 5, false, nullptr},  // 16 MHz / 42 = 381 kHz
        TimingCase{"fast_533kHz", 0x8000U | 10U, 5, false, "SCL 533.3 kHz above the 400 kHz"},
        TimingCase{"fast_trise_short", 0x8000U | 14U, 4, false, "TRISE 4 below the 5"},
        TimingCase{"ccr_written_while_enabled", 80, 17, true, "CCR written with PE = 1"}),
    [](const ::testing::TestParamInfo<TimingCase> &i) { return std::string(i.param.name); });

// The frame error a receiver tolerates: up to 0.5 % quietly, up to 2 % with a warning, beyond
// that a baud-rate fault. 16 MHz HSI, 9600 baud wanted.
struct BaudErrorCase {
  uint32_t brr;
  bool warned, fault;
};
class BaudError : public ::testing::TestWithParam<BaudErrorCase> {};
TEST_P(BaudError, WarnsFromHalfAPercentAndFaultsBeyondTwo) {
  const BaudErrorCase c = GetParam();
  Fixture f;
  f.rcc.write_rcc(rcc::APB2ENR, 1U << rcc::APB2_USART1);
  emu::Usart &u = f.soc.usart1();
  u.write(usart::BRR, c.brr);
  u.write(usart::CR1, usart::USART_CR1_UE | usart::USART_CR1_TE);
  u.write(usart::DR, 'x');
  EXPECT_EQ(!f.ctx.warnings.empty(), c.warned) << u.describe();
  EXPECT_EQ(!f.ctx.faults.empty(), c.fault) << u.describe();
  if (c.fault) {
    EXPECT_EQ(f.ctx.faults[0].kind, emu::FaultKind::baud_rate);
  }
}
INSTANTIATE_TEST_SUITE_P(Errors, BaudError,
                         ::testing::Values(BaudErrorCase{1667, false, false},   // -0.02 %
                                           BaudErrorCase{1650, true, false},    // +1.0 %
                                           BaudErrorCase{1690, true, false},    // -1.4 %
                                           BaudErrorCase{1630, false, true},    // +2.2 %
                                           BaudErrorCase{1710, false, true}));  // -2.6 %

// ---------------------------------------------------------------------------------------------
// Bit-banged bus recovery on PB6/PB7 against a sensor stuck in the middle of a byte of zeros:
// only SCL edges move it on, only an open-drain drive counts, and BUSY stays locked until SWRST.

struct BusFixture {
  emu::Context ctx;
  // The chip wires PB6/PB7 to I2C1 and their levels to the bus with its pull-ups, as on the
  // board.
  emu::Stm32f401 soc{ctx};
  emu::Rcc &rcc = soc.rcc();
  emu::Gpio &gpio = soc.gpio();
  emu::I2c &i2c = soc.i2c1();
  sim::Bmp280Model sensor{sim::Chip::bme280};
  sim::FaultyTarget wire{sensor, sensor.address7()};  // the stuck byte is a fault rule's

  static constexpr uint32_t MODER = 0x00, OTYPER = 0x04, BSRR = 0x18, I2C_CR1 = 0x00,
                            I2C_SR2 = 0x18;
  static constexpr uint32_t SCL = 1U << 6, SDA = 1U << 7;

  explicit BusFixture(bool open_drain) {
    rcc.write_rcc(rcc::AHB1ENR, 1U << rcc::AHB1_GPIOB);
    rcc.write_rcc(rcc::APB1ENR, 1U << rcc::APB1_I2C1);
    sim::FaultRule stuck;
    stuck.kind = sim::Fault::stuck_mid_byte;
    wire.add_fault(stuck);
    i2c.attach(&wire);
    i2c.write(i2c::CR2, 16);
    i2c.write(i2c::CCR, 80);
    i2c.write(i2c::TRISE, 17);
    i2c.write(I2C_CR1, 1U);  // PE
    // PB6/PB7 as AF4 open drain, then released outputs of the chosen type.
    gpio.write(emu::Gpio::kPortB, 0x20, 0x44000000U);
    gpio.write(emu::Gpio::kPortB, OTYPER, SCL | SDA);
    gpio.write(emu::Gpio::kPortB, MODER, 0xAU << 12);
    i2c.write(I2C_CR1, 0U);
    gpio.write(emu::Gpio::kPortB, BSRR, SCL | SDA);
    if (!open_drain) gpio.write(emu::Gpio::kPortB, OTYPER, 0U);
    gpio.write(emu::Gpio::kPortB, MODER, 0x5U << 12);
  }
  void drive(uint32_t pin, bool high) {
    gpio.write(emu::Gpio::kPortB, BSRR, high ? pin : pin << 16);
  }
  void pulses(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      drive(SCL, false);
      drive(SCL, true);
    }
  }
  void stop() {
    drive(SCL, false);
    drive(SDA, false);
    drive(SCL, true);
    drive(SDA, true);
  }
  void back_to_af() {
    gpio.write(emu::Gpio::kPortB, OTYPER, SCL | SDA);
    gpio.write(emu::Gpio::kPortB, MODER, 0xAU << 12);
  }
  bool busy() { return (i2c.read(I2C_SR2) & 0x2U) != 0; }
};

struct RecoveryCase {
  const char *name;
  bool open_drain;
  unsigned pulses;
  bool stop;
  bool freed;
};
class BitBangedRecovery : public ::testing::TestWithParam<RecoveryCase> {};
TEST_P(BitBangedRecovery, FreesTheStuckSensorOnlyWhenDoneRight) {
  const RecoveryCase c = GetParam();
  BusFixture f(c.open_drain);
  ASSERT_TRUE(f.wire.mid_byte());
  EXPECT_FALSE(f.i2c.sda_level()) << "the sensor pulls SDA low";
  f.pulses(c.pulses);
  if (c.stop) f.stop();
  EXPECT_EQ(f.i2c.sda_level(), c.freed);
  EXPECT_EQ(f.wire.mid_byte(), !c.freed);
  bool contention = false;
  for (const std::string &w : f.ctx.warnings) {
    contention = contention || w.find("drive contention") != std::string::npos;
  }
  EXPECT_EQ(contention, !c.open_drain);
}
INSTANTIATE_TEST_SUITE_P(
    Sequences, BitBangedRecovery,
    ::testing::Values(
        // Eight zero bits: SDA comes free after the eighth falling edge of SCL (the STOP
        // sequence's own first edge counts), and the ninth clock ends the acknowledge slot.
        RecoveryCase{"nine_pulses_and_stop", true, 9, true, true},
        RecoveryCase{"nine_pulses_no_stop", true, 9, false, true},
        RecoveryCase{"seven_pulses_and_stop", true, 7, true, true},
        RecoveryCase{"six_pulses_and_stop", true, 6, true, false},
        RecoveryCase{"seven_pulses_no_stop", true, 7, false, false},
        RecoveryCase{"stop_alone", true, 0, true, false},
        RecoveryCase{"push_pull_nine_pulses_and_stop", false, 9, true, false}),
    [](const ::testing::TestParamInfo<RecoveryCase> &i) { return std::string(i.param.name); });

TEST(BitBangedRecovery, BusyStaysLockedAfterThePinsWereGpioUntilSwrst) {
  BusFixture f(true);
  f.pulses(9);
  f.stop();
  ASSERT_TRUE(f.i2c.sda_level());
  f.back_to_af();
  f.i2c.write(BusFixture::I2C_CR1, 1U);
  EXPECT_TRUE(f.busy()) << "the lines are high, but BUSY is locked";
  f.i2c.write(BusFixture::I2C_CR1, 0U);
  f.i2c.write(BusFixture::I2C_CR1, 1U);
  EXPECT_TRUE(f.busy()) << "PE = 0 does not clear it";
  f.i2c.write(BusFixture::I2C_CR1, 1U << 15);
  f.i2c.write(BusFixture::I2C_CR1, 0U);
  f.i2c.write(BusFixture::I2C_CR1, 1U);
  EXPECT_FALSE(f.busy()) << "SWRST does";
}

TEST(BitBangedRecovery, InternalPullUpDoesNotHideTheSensorHoldingSdaLow) {
  BusFixture f(true);
  constexpr uint32_t PUPDR = 0x0C, IDR = 0x10;
  f.gpio.write(emu::Gpio::kPortB, PUPDR, (1U << 12) | (1U << 14));  // PB6/PB7 pull-up
  EXPECT_EQ(f.gpio.read(emu::Gpio::kPortB, IDR) & BusFixture::SDA, 0U);
  EXPECT_NE(f.gpio.read(emu::Gpio::kPortB, IDR) & BusFixture::SCL, 0U);
  f.pulses(9);
  EXPECT_NE(f.gpio.read(emu::Gpio::kPortB, IDR) & BusFixture::SDA, 0U) << "freed";
}

// Bit-banged clocks against the minimum SCL low and high times of the programmed mode
// (standard: 4.7 us low, 4.0 us high).
struct ClockTimingCase {
  const char *name;
  double low_us, high_us;
  const char *warning;  // nullptr: none
};
class BitBangedTiming : public ::testing::TestWithParam<ClockTimingCase> {};
TEST_P(BitBangedTiming, FasterThanTheBusModeIsReported) {
  const ClockTimingCase c = GetParam();
  BusFixture f(true);
  const auto wait_us = [&](double us) {
    f.ctx.now += static_cast<emu::Time>(us * static_cast<double>(kQuantaPerUs));
  };
  for (int i = 0; i < 9; ++i) {
    wait_us(c.high_us);
    f.drive(BusFixture::SCL, false);
    wait_us(c.low_us);
    f.drive(BusFixture::SCL, true);
  }
  std::string timing;
  for (const std::string &w : f.ctx.warnings) {
    if (w.find("bit-banged SCL") != std::string::npos) timing = w;
  }
  if (c.warning == nullptr) {
    EXPECT_EQ(timing, "");
  } else {
    EXPECT_NE(timing.find(c.warning), std::string::npos) << timing;
  }
  EXPECT_TRUE(f.i2c.sda_level()) << "the sensor is freed either way";
}
INSTANTIATE_TEST_SUITE_P(
    Clocks, BitBangedTiming,
    ::testing::Values(ClockTimingCase{"standard_mode_5us", 5.0, 5.0, nullptr},
                      ClockTimingCase{"at_the_limits", 4.75, 4.05, nullptr},
                      ClockTimingCase{"low_too_short", 4.5, 5.0, "SCL low for 4.50 us"},
                      ClockTimingCase{"high_too_short", 5.0, 3.0, "SCL high for 3.00 us"},
                      ClockTimingCase{"one_mhz", 0.5, 0.5, "under the 4.7 us of standard mode"}),
    [](const ::testing::TestParamInfo<ClockTimingCase> &i) { return std::string(i.param.name); });

// The bus pins' electrical rules, checked at every configuration write: the pins of the
// fixture start as AF4 open drain without pulls, then one register is rewritten.
struct BusPinCase {
  const char *name;
  uint32_t offset, value;
  const char *warning;  // nullptr: none
};
class BusPins : public ::testing::TestWithParam<BusPinCase> {};
TEST_P(BusPins, PushPullOrPullDownOnTheBusIsReported) {
  const BusPinCase c = GetParam();
  emu::Context ctx;
  emu::Stm32f401 soc{ctx};
  emu::Rcc &rcc = soc.rcc();
  emu::Gpio &gpio = soc.gpio();
  rcc.write_rcc(rcc::AHB1ENR, 1U << rcc::AHB1_GPIOB);
  gpio.write(emu::Gpio::kPortB, 0x20, 0x44000000U);
  gpio.write(emu::Gpio::kPortB, 0x04, 0xC0U);
  gpio.write(emu::Gpio::kPortB, 0x00, 0xAU << 12);
  ASSERT_TRUE(ctx.warnings.empty()) << (ctx.warnings.empty() ? "" : ctx.warnings[0]);
  gpio.write(emu::Gpio::kPortB, c.offset, c.value);
  if (c.warning == nullptr) {
    EXPECT_TRUE(ctx.warnings.empty()) << (ctx.warnings.empty() ? "" : ctx.warnings[0]);
  } else {
    ASSERT_FALSE(ctx.warnings.empty());
    EXPECT_NE(ctx.warnings[0].find(c.warning), std::string::npos) << ctx.warnings[0];
  }
}
INSTANTIATE_TEST_SUITE_P(
    Configs, BusPins,
    ::testing::Values(
        BusPinCase{"pull_up_is_fine", 0x0C, 0x5U << 12, nullptr},
        BusPinCase{"open_drain_output_is_fine", 0x00, 0x5U << 12, nullptr},
        BusPinCase{"input_push_pull_is_fine", 0x00, 0U, nullptr},
        BusPinCase{"pull_down", 0x0C, 0x8U << 12, "PB7 (SDA) has its internal pull-down"},
        BusPinCase{"af_push_pull", 0x04, 0x80U, "PB6 (SCL) is a push-pull alternate function 4"},
        BusPinCase{"sda_af_push_pull", 0x04, 0x40U,
                   "PB7 (SDA) is a push-pull alternate function 4"}),
    [](const ::testing::TestParamInfo<BusPinCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------------

TEST(SysTick, FiresEveryLoadPlusOneClocksAndCountsDownInBetween) {
  Fixture f;
  emu::Scs &scs = f.soc.scs();
  scs.write(scs::SYST_RVR, 15999);  // 1 ms at 16 MHz
  scs.write(scs::SYST_CVR, 0);
  scs.write(scs::SYST_CSR, scs::SYST_CSR_ENABLE | scs::SYST_CSR_TICKINT | scs::SYST_CSR_CLKSOURCE);
  const emu::Time period = 16000ULL * emu::quanta_per_cycle(16'000'000);
  EXPECT_EQ(period, kQuantaPerMs);
  EXPECT_EQ(scs.next_event(), period);
  // cppcheck-suppress unreadVariable ; the model reads the time through the chip's context
  f.ctx.now = period / 2;
  EXPECT_EQ(scs.read(scs::SYST_CVR), 15999U - 7999U);
  for (int i = 1; i <= 3; ++i) {
    f.ctx.now = scs.next_event();
    scs.advance();
    uint32_t prio = 0;
    EXPECT_EQ(scs.pending(&prio), emu::kExcSysTick);
    scs.clear_pending(emu::kExcSysTick);
    EXPECT_EQ(f.ctx.now, static_cast<emu::Time>(i) * period);
  }
  EXPECT_NE(scs.read(scs::SYST_CSR) & scs::SYST_CSR_COUNTFLAG, 0U) << "COUNTFLAG";
  EXPECT_EQ(scs.read(scs::SYST_CSR) & scs::SYST_CSR_COUNTFLAG, 0U) << "cleared by the read";
}

TEST(SysTick, PriorityKeepsTheImplementedBitsAndAircrNeedsItsKey) {
  Fixture f;
  emu::Scs &scs = f.soc.scs();
  scs.write(scs::SHPR3, 0xFFFFFFFFU);
  EXPECT_EQ(scs.priority(emu::kExcSysTick), 0xF0U);
  scs.write(scs::AIRCR, 0x0300U);  // no VECTKEY: ignored
  EXPECT_EQ(scs.prigroup(), 0U);
  scs.write(scs::AIRCR, 0x05FA0300U);
  EXPECT_EQ(scs.prigroup(), 3U);
  EXPECT_EQ(scs.read(scs::AIRCR) >> 16, 0xFA05U);
}

// The board's tick: 1 ms at the lowest priority, judged on the second tick after a change.
struct TickCase {
  const char *name;
  uint32_t load, csr, shpr3;
  const char *warning;  // part of the warning; nullptr: none
};
class Tick : public ::testing::TestWithParam<TickCase> {};
TEST_P(Tick, PeriodAndPriorityAreTheBoards) {
  const TickCase c = GetParam();
  Fixture f;
  emu::Scs &scs = f.soc.scs();
  scs.write(scs::SHPR3, c.shpr3);
  scs.write(scs::SYST_RVR, c.load);
  scs.write(scs::SYST_CVR, 0);
  scs.write(scs::SYST_CSR, c.csr);
  for (int i = 0; i < 3; ++i) {
    f.ctx.now = scs.next_event();
    scs.advance();
    scs.clear_pending(emu::kExcSysTick);
  }
  EXPECT_EQ(scs.ticks(), 3U) << "at " << emu::to_ms(f.ctx.now) << " ms";
  if (c.warning == nullptr) {
    EXPECT_TRUE(f.ctx.warnings.empty()) << f.ctx.warnings[0];
    return;
  }
  ASSERT_EQ(f.ctx.warnings.size(), 1U);
  EXPECT_NE(f.ctx.warnings[0].find(c.warning), std::string::npos) << f.ctx.warnings[0];
}
INSTANTIATE_TEST_SUITE_P(
    Ticks, Tick,
    ::testing::Values(TickCase{"one_ms_lowest", 15999, 7, 0xF0000000U, nullptr},
                      TickCase{"load_off_by_one", 16000, 7, 0xF0000000U, "period 1.000063 ms"},
                      TickCase{"hclk_div8", 15999, 3, 0xF0000000U, "period 8.000000 ms"},
                      TickCase{"priority_0", 15999, 7, 0x0F000000U, "SysTick priority 0"}),
    [](const ::testing::TestParamInfo<TickCase> &i) { return std::string(i.param.name); });

}  // namespace
