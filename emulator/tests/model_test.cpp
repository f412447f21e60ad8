// The peripheral models on their own: the clock tree, baud rate, SCL frequency and SysTick
// period derived from register values, the oscillators' start-up timing, and the supply-current
// estimate from the clocks.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "bmp280_model.h"
#include "faulty_target.h"
#include "regs/gpio.h"
#include "regs/i2c.h"
#include "regs/rcc.h"
#include "regs/scs.h"
#include "regs/usart.h"
#include "soc/stm32f401.h"
#include "soc/supply.h"

namespace {

// Register offsets and bits by their reference-manual names.
namespace flash = emu::regs::flash;
namespace gpio = emu::regs::gpio;
namespace i2c = emu::regs::i2c;
namespace pwr = emu::regs::pwr;
namespace rcc = emu::regs::rcc;
namespace scs = emu::regs::scs;
namespace usart = emu::regs::usart;

using emu::kQuantaPerMs;
using emu::kQuantaPerUs;

constexpr uint32_t RCC_CR = 0x00, RCC_PLLCFGR = 0x04, RCC_CFGR = 0x08;
constexpr uint32_t HSEON = 1U << 16, HSERDY = 1U << 17, PLLON = 1U << 24, PLLRDY = 1U << 25;

// What a case expects the models to say: nothing, a note or a warning.
enum class Severity : uint8_t { none, note, warning };

// The chip as the board builds it, without a core: each test drives one block's registers.
struct Fixture {
  explicit Fixture(const emu::SocChip &chip = {}) : soc(ctx, {}, chip) {}
  emu::Context ctx;
  emu::Stm32f401 soc;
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

// The part sets the limits and the board's crystal feeds HSE: the same registers are a valid
// tree on one and a fault on another.
struct PartCase {
  const char *name;
  const char *part;
  uint64_t hse_hz;
  uint32_t pllcfgr, cfgr, latency, vos;
  uint64_t sysclk;   // without a fault
  const char *text;  // part of the fault; nullptr: no fault
};
class PartLimits : public ::testing::TestWithParam<PartCase> {};
TEST_P(PartLimits, ComeFromThePartAndTheClocksFromItsCrystal) {
  const PartCase c = GetParam();
  const emu::Part *part = emu::find_part(c.part);
  ASSERT_NE(part, nullptr);
  Fixture f(emu::SocChip{part, c.hse_hz});
  f.rcc.write_rcc(rcc::APB1ENR, 1U << rcc::APB1_PWR);
  f.rcc.write_pwr(pwr::CR, c.vos << pwr::PWR_CR_VOS_SHIFT);
  f.run_pll(c.pllcfgr, c.cfgr, c.latency);
  if (c.text == nullptr) {
    EXPECT_FALSE(f.ctx.stop) << f.ctx.faults[0].what;
    EXPECT_EQ(f.rcc.clocks().sysclk, c.sysclk) << f.rcc.describe();
    return;
  }
  ASSERT_TRUE(f.ctx.stop) << f.rcc.describe();
  EXPECT_EQ(f.ctx.faults[0].kind, emu::FaultKind::clock_config);
  EXPECT_NE(f.ctx.faults[0].what.find(c.text), std::string::npos)
      << "expected \"" << c.text << "\" in: " << f.ctx.faults[0].what;
}
// 25 MHz / 25 * 400 / 4 = 100 MHz, APB1 / 2; VOS 3 is scale 1 on the STM32F411.
constexpr uint32_t kPll100 = pllcfgr(25, 400, 1, true);
INSTANTIATE_TEST_SUITE_P(
    Parts, PartLimits,
    ::testing::Values(
        PartCase{"f411_100MHz", "STM32F411CE", 25'000'000, kPll100, kPllApb1Div2, 3, 3, 100'000'000,
                 nullptr},
        PartCase{"f401_100MHz", "STM32F401CE", 25'000'000, kPll100, kPllApb1Div2, 3, 3, 0,
                 "exceeds the 84 MHz of the STM32F401"},
        PartCase{"f411_100MHz_scale2", "STM32F411CC", 25'000'000, kPll100, kPllApb1Div2, 3, 2, 0,
                 "HCLK 100 MHz above the 84 MHz of regulator scale 2"},
        PartCase{"f411_100MHz_2_wait_states", "STM32F411CE", 25'000'000, kPll100, kPllApb1Div2, 2,
                 3, 0, "flash latency 2 wait states at HCLK 100 MHz (needs 3)"},
        PartCase{"f411_pclk1_above_50MHz", "STM32F411CE", 25'000'000, kPll100, kPll, 3, 3, 0,
                 "PCLK1 100 MHz exceeds the 50 MHz of APB1"},
        PartCase{"f411_84MHz_scale3", "STM32F411CE", 25'000'000, pllcfgr(25, 336, 1, true),
                 kPllApb1Div2, 2, 1, 0, "HCLK 84 MHz above the 64 MHz of regulator scale 3"},
        // 25 MHz / 25 * 150 / 2 = 75 MHz: the STM32F411's VCO goes down to 100 MHz.
        PartCase{"f411_vco_150MHz", "STM32F411CE", 25'000'000, pllcfgr(25, 150, 0, true),
                 kPllApb1Div2, 3, 3, 75'000'000, nullptr},
        PartCase{"f401_vco_150MHz", "STM32F401CC", 25'000'000, pllcfgr(25, 150, 0, true),
                 kPllApb1Div2, 3, 2, 0,
                 "PLL VCO 150 MHz outside the 192..432 MHz of the STM32F401"},
        PartCase{"f411_vco_99MHz", "STM32F411CE", 25'000'000, pllcfgr(25, 99, 0, true),
                 kPllApb1Div2, 3, 3, 0, "PLL VCO 99 MHz outside the 100..432 MHz of the STM32F411"},
        // An 8 MHz crystal: / 8 * 336 / 4 = 84 MHz, and straight as SYSCLK.
        PartCase{"crystal_8MHz_pll", "STM32F401CC", 8'000'000, pllcfgr(8, 336, 1, true),
                 kPllApb1Div2, 2, 2, 84'000'000, nullptr},
        PartCase{"crystal_8MHz_direct", "STM32F401CC", 8'000'000, pllcfgr(8, 336, 1, true), 0x0001U,
                 0, 2, 8'000'000, nullptr},
        // Settings for 25 MHz on an 8 MHz board: 0.32 MHz into the VCO.
        PartCase{"crystal_8MHz_set_for_25MHz", "STM32F401CC", 8'000'000, pllcfgr(25, 336, 1, true),
                 kPllApb1Div2, 2, 2, 0, "PLL input 0.32 MHz outside the 1..2 MHz"}),
    [](const ::testing::TestParamInfo<PartCase> &i) { return std::string(i.param.name); });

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
// The supply-current estimate: the part's figures at the clocks, over the run and sleep shares

// The clocks of a case by peripheral, in MHz; the others off.
emu::SupplyClocks clocks_of(double hclk_mhz,
                            std::initializer_list<std::pair<emu::SupplyPeripheral, double>> on) {
  emu::SupplyClocks c;
  c.hclk_mhz = hclk_mhz;
  for (const auto &[p, mhz] : on) c.peripheral_mhz[static_cast<unsigned>(p)] = mhz;
  return c;
}

struct SupplyCase {
  const char *name;
  const emu::SupplyFigures *figures;
  emu::SupplyClocks clocks;
  double ran, asleep;
  double run_ua, sleep_ua, average_ua;  // worked out by hand from the figures
};
class Supply : public ::testing::TestWithParam<SupplyCase> {};
TEST_P(Supply, IsTheCoresFigureAtHclkPlusThePeripheralsAtTheirBusClocks) {
  const SupplyCase &c = GetParam();
  const emu::SupplyEstimate e = emu::estimate_supply_ua(*c.figures, c.clocks, c.ran, c.asleep);
  EXPECT_NEAR(e.run_ua, c.run_ua, 1e-6);
  EXPECT_NEAR(e.sleep_ua, c.sleep_ua, 1e-6);
  EXPECT_NEAR(e.average_ua, c.average_ua, 1e-6);
}
using SP = emu::SupplyPeripheral;
INSTANTIATE_TEST_SUITE_P(
    Parts, Supply,
    ::testing::Values(
        // 84 * 146 = 12264 and 84 * 50 = 4200, plus GPIOA, B, H 3 * 1.6 * 84 = 403.2, I2C1
        // 2.5 * 42 = 105, USART1 3.0 * 84 = 252, PWR 0.5 * 42 = 21: 781.2.
        SupplyCase{"f401cc_the_board_a_quarter_awake", &emu::kStm32f401bcSupply,
                   clocks_of(84, {{SP::gpioa, 84},
                                  {SP::gpiob, 84},
                                  {SP::gpioh, 84},
                                  {SP::i2c1, 42},
                                  {SP::usart1, 84},
                                  {SP::pwr, 42}}),
                   0.25, 0.75, 13045.2, 4981.2, 0.25 * 13045.2 + 0.75 * 4981.2},
        // 16 * 128, 16 * 45: no peripheral, never asleep.
        SupplyCase{"f401ce_hsi_alone_never_asleep", &emu::kStm32f401deSupply, clocks_of(16, {}),
                   1.0, 0.0, 2048, 720, 2048},
        // 100 * 100 + 3.0 * 100, 100 * 35 + 300: always asleep.
        SupplyCase{"f411_usart1_always_asleep", &emu::kStm32f411Supply,
                   clocks_of(100, {{SP::usart1, 100}}), 0.0, 1.0, 10300, 3800, 3800},
        // A port clocked half the time counts at a mean of half its clock: 16 * 146 + 1.6 * 8.
        SupplyCase{"f401cb_gpioc_half_the_time", &emu::kStm32f401bcSupply,
                   clocks_of(16, {{SP::gpioc, 8}}), 0.5, 0.5, 2348.8, 812.8, (2348.8 + 812.8) / 2}),
    [](const ::testing::TestParamInfo<SupplyCase> &i) { return std::string(i.param.name); });

TEST(Supply, TheLineGivesTheAverageBetweenItsFiguresAndNamesWhatItCounts) {
  const emu::SupplyClocks board = clocks_of(
      84, {{SP::gpioa, 84}, {SP::gpiob, 84}, {SP::i2c1, 42}, {SP::usart1, 84}, {SP::pwr, 42}});
  // 12264 + 646.8 and 4200 + 646.8, a tenth awake.
  EXPECT_EQ(emu::describe_supply(emu::kStm32f401bcSupply, board, 0.1, 0.9),
            "supply: about 5.65 mA on average (estimate: run 12.91 mA, sleep 4.85 mA at a mean "
            "HCLK of 84 MHz with GPIOA, GPIOB, I2C1, USART1, PWR clocked; typical figures of "
            "DS9716, see README)");
  EXPECT_EQ(emu::describe_supply(emu::kStm32f411Supply, clocks_of(16, {}), 1.0, 0.0),
            "supply: about 1.60 mA on average (estimate: run 1.60 mA, sleep 0.56 mA at a mean "
            "HCLK of 16 MHz with no peripheral clocked; typical figures of DS10314, see README)");
}

// RCC keeps the clocks' time-weighted means: HSI for 4 ms, then the PLL at 84 MHz; GPIOA from
// the start, I2C1 on PCLK1 from 50 ms; all read at 100 ms.
TEST(Supply, ClocksAreTimeWeightedFromEveryChangeOfTheTreeAndTheEnableBits) {
  Fixture f;
  f.rcc.write_rcc(rcc::AHB1ENR, 1U << rcc::AHB1_GPIOA);
  const emu::SupplyClocks at_start = f.rcc.mean_supply_clocks();
  EXPECT_DOUBLE_EQ(at_start.hclk_mhz, 16.0) << "the clocks of the moment at time 0";
  EXPECT_DOUBLE_EQ(at_start.peripheral_mhz[static_cast<unsigned>(SP::gpioa)], 16.0);
  f.run_pll(pllcfgr(25, 336, 1, true), 0x1002U, 2);  // switches at 4 ms
  ASSERT_EQ(f.rcc.clocks().hclk, 84'000'000U);
  f.at(50 * kQuantaPerMs);
  f.rcc.write_rcc(rcc::APB1ENR, 1U << rcc::APB1_I2C1);
  f.at(100 * kQuantaPerMs);
  const emu::SupplyClocks m = f.rcc.mean_supply_clocks();
  const double hclk = (16.0 * 4 + 84.0 * 96) / 100;  // 81.28
  EXPECT_DOUBLE_EQ(m.hclk_mhz, hclk);
  EXPECT_DOUBLE_EQ(m.peripheral_mhz[static_cast<unsigned>(SP::gpioa)], hclk);
  EXPECT_DOUBLE_EQ(m.peripheral_mhz[static_cast<unsigned>(SP::i2c1)], 42.0 / 2);
  EXPECT_DOUBLE_EQ(m.peripheral_mhz[static_cast<unsigned>(SP::usart1)], 0.0);
  EXPECT_DOUBLE_EQ(m.peripheral_mhz[static_cast<unsigned>(SP::pwr)], 0.0);
  // Reading does not move the integral: the same again at the same time.
  EXPECT_DOUBLE_EQ(f.rcc.mean_supply_clocks().hclk_mhz, hclk);
}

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

// The baud error: a note under 2 %, a warning from 2 %, a fault beyond what a receiver at the
// nominal rate tolerates with this oversampling (3.75 % at 16x, 2.5 % at 8x). 16 MHz HSI, 9600
// baud wanted; BRR with OVER8 is the divisor's mantissa and its three-bit fraction.
struct BaudErrorCase {
  uint32_t brr;
  bool over8;
  bool noted, warned, fault;
};
class BaudError : public ::testing::TestWithParam<BaudErrorCase> {};
TEST_P(BaudError, NoteUnderTwoPercentWarningFromTwoFaultBeyondTheReceiversTolerance) {
  const BaudErrorCase c = GetParam();
  Fixture f;
  f.rcc.write_rcc(rcc::APB2ENR, 1U << rcc::APB2_USART1);
  emu::Usart &u = f.soc.usart1();
  u.write(usart::BRR, c.brr);
  u.write(usart::CR1,
          usart::USART_CR1_UE | usart::USART_CR1_TE | (c.over8 ? usart::USART_CR1_OVER8 : 0U));
  u.write(usart::DR, 'x');
  EXPECT_EQ(!f.ctx.notes.empty(), c.noted) << u.describe();
  EXPECT_EQ(!f.ctx.warnings.empty(), c.warned) << u.describe();
  EXPECT_EQ(!f.ctx.faults.empty(), c.fault) << u.describe();
  if (c.fault) {
    EXPECT_EQ(f.ctx.faults[0].kind, emu::FaultKind::baud_rate);
  }
}
INSTANTIATE_TEST_SUITE_P(
    Errors, BaudError,
    ::testing::Values(BaudErrorCase{1667, false, true, false, false},    // -0.02 %
                      BaudErrorCase{1650, false, true, false, false},    // +1.0 %
                      BaudErrorCase{1690, false, true, false, false},    // -1.4 %
                      BaudErrorCase{1630, false, false, true, false},    // +2.2 %
                      BaudErrorCase{1710, false, false, true, false},    // -2.5 %
                      BaudErrorCase{1610, false, false, true, false},    // +3.5 %
                      BaudErrorCase{1600, false, false, false, true},    // +4.2 %
                      BaudErrorCase{1740, false, false, false, true},    // -4.2 %
                      BaudErrorCase{0xD03, true, true, false, false},    // -0.02 %, 8x
                      BaudErrorCase{0xCB6, true, false, true, false},    // +2.2 %, 8x
                      BaudErrorCase{0xCA2, true, false, false, true}));  // +3.0 %, 8x

// USART1 on the HSI with PA9 as its TX pin, and PA11 (nCTS) routed or not; the other end
// listens at exactly the rate BRR gives.
struct UsartFixture : Fixture {
  emu::Usart &u = soc.usart1();
  static constexpr uint32_t kBrr = 1600;  // 10000 baud at 16 MHz
  static constexpr uint32_t kModerReset = 0xA8000000U;
  static constexpr uint32_t kTxAf = 2U << 18, kCtsAf = 2U << 22;
  static constexpr uint32_t kTxAf7 = 7U << 4, kCtsAf7 = 7U << 12;  // AFRH: pins 9 and 11

  explicit UsartFixture(bool cts_routed, bool line_high = false) {
    rcc.write_rcc(rcc::AHB1ENR, 1U << rcc::AHB1_GPIOA);
    rcc.write_rcc(rcc::APB2ENR, 1U << rcc::APB2_USART1);
    u.cts_line_high = line_high;
    u.expected_baud = 10000;
    route(cts_routed);
  }
  void route(bool cts) {
    gpio.write(emu::Gpio::kPortA, gpio::AFRH, kTxAf7 | (cts ? kCtsAf7 : 0U));
    gpio.write(emu::Gpio::kPortA, gpio::MODER, kModerReset | kTxAf | (cts ? kCtsAf : 0U));
  }
  // Frames end as the model schedules them, for at most `ms` of board time.
  void run(double ms) {
    const emu::Time until = ctx.now + static_cast<emu::Time>(ms * kQuantaPerMs);
    while (u.next_event() <= until) {
      ctx.now = u.next_event();
      u.advance();
    }
    ctx.now = until;
  }
  static bool has(const std::vector<std::string> &said, const char *text) {
    for (const std::string &w : said) {
      if (w.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string said() const {
    std::string s;
    for (const std::string &n : ctx.notes) s += "note: " + n + "\n";
    for (const std::string &w : ctx.warnings) s += "warning: " + w + "\n";
    return s;
  }
};

// With CTSE a data frame starts only while nCTS is low, and nCTS comes only through PA11 in AF7.
// With RTSE nRTS is low while the receiver is on. Flow control the other end does not see is a
// note; one that holds the frames back is a warning.
struct FlowCase {
  const char *name;
  uint32_t cr3;
  bool cts_routed, line_high;
  bool sent;
  Severity severity;
  const char *text;
};
class UsartFlowControl : public ::testing::TestWithParam<FlowCase> {};
TEST_P(UsartFlowControl, FramesStartOnlyWhileNctsIsLow) {
  const FlowCase c = GetParam();
  UsartFixture f(c.cts_routed, c.line_high);
  f.u.write(usart::CR3, c.cr3);
  f.u.write(usart::BRR, UsartFixture::kBrr);
  f.u.write(usart::CR1, usart::USART_CR1_UE | usart::USART_CR1_TE | usart::USART_CR1_RE);
  f.run(2);  // the idle frame
  f.u.write(usart::DR, 'x');
  f.run(5);
  EXPECT_EQ(f.u.sent(), c.sent ? 1U : 0U) << f.said();
  EXPECT_EQ(f.u.rts_asserted(), (c.cr3 & usart::USART_CR3_RTSE) != 0);
  EXPECT_TRUE(f.ctx.faults.empty()) << f.ctx.faults[0].what;
  switch (c.severity) {
    case Severity::none:
      EXPECT_TRUE(f.ctx.notes.empty() && f.ctx.warnings.empty()) << f.said();
      break;
    case Severity::note:
      EXPECT_TRUE(f.ctx.warnings.empty()) << f.said();
      EXPECT_TRUE(UsartFixture::has(f.ctx.notes, c.text)) << f.said();
      break;
    case Severity::warning:
      EXPECT_TRUE(UsartFixture::has(f.ctx.warnings, c.text)) << f.said();
      break;
  }
}
INSTANTIATE_TEST_SUITE_P(
    Lines, UsartFlowControl,
    ::testing::Values(
        FlowCase{"none", 0, false, false, true, Severity::none, nullptr},
        FlowCase{"none_with_the_line_high", 0, true, true, true, Severity::none, nullptr},
        FlowCase{"cts_held_low", usart::USART_CR3_CTSE, true, false, true, Severity::note,
                 "wait for nCTS on PA11 (CTSE), which this board's other end holds low"},
        FlowCase{"cts_pin_not_af7", usart::USART_CR3_CTSE, false, false, false, Severity::warning,
                 "CTSE set while PA11 is not AF7"},
        FlowCase{"cts_held_high", usart::USART_CR3_CTSE, true, true, false, Severity::warning,
                 "holds nCTS (PA11) high"},
        FlowCase{"rts_not_on_a_pin", usart::USART_CR3_RTSE, false, false, true, Severity::note,
                 "drives nRTS (RTSE), but PA12 is not AF7"}),
    [](const ::testing::TestParamInfo<FlowCase> &i) { return std::string(i.param.name); });

TEST(UsartFlowControl, AHeldByteGoesWhenNctsFallsAndTheCtsFlagShowsTheChange) {
  UsartFixture f(false);
  f.u.write(usart::CR3, usart::USART_CR3_CTSE);
  f.u.write(usart::BRR, UsartFixture::kBrr);
  f.u.write(usart::CR1, usart::USART_CR1_UE | usart::USART_CR1_TE);
  f.run(2);
  f.u.write(usart::DR, 'x');
  f.run(5);
  EXPECT_EQ(f.u.sent(), 0U);
  EXPECT_EQ(f.u.read(usart::SR) & usart::USART_SR_TXE, 0U) << "the byte still waits in DR";
  EXPECT_EQ(f.u.read(usart::SR) & usart::USART_SR_CTS, 0U);
  const emu::Time routed = f.ctx.now;
  f.route(true);
  EXPECT_NE(f.u.read(usart::SR) & usart::USART_SR_CTS, 0U) << "nCTS fell";
  f.run(5);
  ASSERT_EQ(f.u.bytes().size(), 1U);
  EXPECT_EQ(f.u.bytes()[0].start, routed) << "the frame starts as nCTS falls";
}

// Set-up order: TE with BRR 0 starts a transmitter without a rate; a BRR written during a frame
// times the rest of that frame at the new rate, the part already sent keeps its time.
TEST(UsartSetUpOrder, TeBeforeBrrIsAWarningAndTheIdleFrameStartsAtTheBrrWrite) {
  UsartFixture f(false);
  f.u.write(usart::CR1, usart::USART_CR1_UE | usart::USART_CR1_TE);
  EXPECT_TRUE(UsartFixture::has(f.ctx.warnings, "TE set while BRR is 0x0000")) << f.said();
  f.run(3);
  const emu::Time written = f.ctx.now;
  f.u.write(usart::BRR, UsartFixture::kBrr);
  const emu::Time bit = UsartFixture::kBrr * emu::quanta_per_cycle(16'000'000);
  EXPECT_EQ(f.u.next_event(), written + 10U * bit) << "the idle frame from the write on";
  f.u.write(usart::DR, 'x');
  f.run(5);
  ASSERT_EQ(f.u.bytes().size(), 1U);
  EXPECT_EQ(f.u.bytes()[0].start, written + 10U * bit);
  EXPECT_FALSE(UsartFixture::has(f.ctx.warnings, "BRR written while a frame")) << f.said();
}

TEST(UsartSetUpOrder, BrrWrittenDuringAFrameRetimesTheRestOfIt) {
  UsartFixture f(false);
  f.u.write(usart::BRR, UsartFixture::kBrr);
  f.u.write(usart::CR1, usart::USART_CR1_UE | usart::USART_CR1_TE);
  f.run(2);
  EXPECT_TRUE(f.ctx.warnings.empty()) << f.said();
  f.u.write(usart::DR, 'x');
  const emu::Time start = f.ctx.now;
  const emu::Time bit = UsartFixture::kBrr * emu::quanta_per_cycle(16'000'000);
  f.ctx.now = start + 4U * bit;  // four of the ten bits sent
  f.u.write(usart::BRR, UsartFixture::kBrr * 2U);
  f.run(5);
  ASSERT_EQ(f.u.bytes().size(), 1U);
  EXPECT_EQ(f.u.bytes()[0].end, start + 4U * bit + 6U * 2U * bit);
  EXPECT_TRUE(UsartFixture::has(f.ctx.warnings, "BRR written while a frame is on PA9")) << f.said();
}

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

// The board's tick: 1 ms at the lowest priority, judged on the second tick after a change. A
// period within a crystal's tolerance, or another priority while SysTick is the only interrupt,
// is a note; more than that is a warning.
struct TickCase {
  const char *name;
  uint32_t load, csr, shpr3;
  uint32_t iser0;  // NVIC lines 0-31 enabled beside the tick
  Severity severity;
  const char *text;  // part of the verdict
};
class Tick : public ::testing::TestWithParam<TickCase> {};
TEST_P(Tick, PeriodAndPriorityAreTheBoards) {
  const TickCase c = GetParam();
  Fixture f;
  emu::Scs &scs = f.soc.scs();
  scs.write(scs::SHPR3, c.shpr3);
  scs.write(scs::NVIC_ISER, c.iser0);
  f.ctx.notes.clear();  // the NVIC line's own note
  scs.write(scs::SYST_RVR, c.load);
  scs.write(scs::SYST_CVR, 0);
  scs.write(scs::SYST_CSR, c.csr);
  for (int i = 0; i < 3; ++i) {
    f.ctx.now = scs.next_event();
    scs.advance();
    scs.clear_pending(emu::kExcSysTick);
  }
  EXPECT_EQ(scs.ticks(), 3U) << "at " << emu::to_ms(f.ctx.now) << " ms";
  const std::vector<std::string> &said =
      c.severity == Severity::warning ? f.ctx.warnings : f.ctx.notes;
  const std::vector<std::string> &other =
      c.severity == Severity::warning ? f.ctx.notes : f.ctx.warnings;
  EXPECT_TRUE(other.empty()) << other[0];
  if (c.severity == Severity::none) {
    EXPECT_TRUE(said.empty()) << said[0];
    return;
  }
  ASSERT_EQ(said.size(), 1U);
  EXPECT_NE(said[0].find(c.text), std::string::npos) << said[0];
}
INSTANTIATE_TEST_SUITE_P(
    Ticks, Tick,
    ::testing::Values(
        TickCase{"one_ms_lowest", 15999, 7, 0xF0000000U, 0, Severity::none, nullptr},
        TickCase{"load_off_by_one", 16000, 7, 0xF0000000U, 0, Severity::note, "period 1.000063 ms"},
        TickCase{"load_off_by_two", 16001, 7, 0xF0000000U, 0, Severity::warning,
                 "period 1.000125 ms"},
        TickCase{"hclk_div8", 15999, 3, 0xF0000000U, 0, Severity::warning, "period 8.000000 ms"},
        TickCase{"priority_0_alone", 15999, 7, 0x0F000000U, 0, Severity::note,
                 "SysTick priority 0, not the lowest (15) (the only interrupt"},
        TickCase{"priority_0_beside_a_line", 15999, 7, 0x0F000000U, 1U << 31, Severity::warning,
                 "SysTick priority 0, not the lowest (15), with a peripheral interrupt"}),
    [](const ::testing::TestParamInfo<TickCase> &i) { return std::string(i.param.name); });

}  // namespace
