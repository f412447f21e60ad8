// The host HAL keeps the HAL contract on virtual time: delays and time-outs, wire times of
// bytes and transactions, the clock tree's limits, the record and the run harness.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board_config.h"
#include "hal_host.h"

namespace {

using hal_host::Op;

// Microseconds in a millisecond: the virtual clock counts microseconds, while HAL delays and
// time-outs are given in milliseconds.
constexpr uint64_t kMs = 1000;

// The host's clock, record and settings are global, so they are reset on both sides of each test.
// Many tests compare now_us() with an absolute time and depend on starting from zero.
class HalHost : public ::testing::Test {
 protected:
  void SetUp() override { hal_host::reset(); }
  void TearDown() override { hal_host::reset(); }
};

// The board's clock tree: 25 MHz crystal, 1 MHz into the PLL, VCO 336 MHz, 84 MHz out of it,
// APB1 42 MHz, APB2 84 MHz.
RCC_OscInitTypeDef board_osc() {
  RCC_OscInitTypeDef osc{};
  osc.OscillatorType = RCC_OSCILLATORTYPE_HSE;
  osc.HSEState = RCC_HSE_ON;
  osc.PLL.PLLState = RCC_PLL_ON;
  osc.PLL.PLLSource = RCC_PLLSOURCE_HSE;
  osc.PLL.PLLM = 25;
  osc.PLL.PLLN = 336;
  osc.PLL.PLLP = RCC_PLLP_DIV4;
  // 336 MHz / 7 = 48 MHz on the PLL's Q output; it has no part in the 84 MHz system clock.
  osc.PLL.PLLQ = 7;
  return osc;
}

RCC_ClkInitTypeDef board_clk() {
  RCC_ClkInitTypeDef clk{};
  clk.ClockType =
      RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
  clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
  clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
  clk.APB1CLKDivider = RCC_HCLK_DIV2;
  clk.APB2CLKDivider = RCC_HCLK_DIV1;
  return clk;
}

// The order matters: HAL_RCC_ClockConfig can select the PLL only once HAL_RCC_OscConfig has
// started it. A failed ASSERT returns from this helper alone, so the calling test carries on with
// the clock it had.
void clock_84mhz() {
  RCC_OscInitTypeDef osc = board_osc();
  RCC_ClkInitTypeDef clk = board_clk();
  ASSERT_EQ(HAL_RCC_OscConfig(&osc), HAL_OK);
  ASSERT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_2), HAL_OK);
}

// Fills in the settings only. The caller still has to pass the handle to HAL_UART_Init, and has to
// set the clock tree before that, because the baud divider is derived from the bus clock at that
// moment.
UART_HandleTypeDef uart_9600_8n1() {
  UART_HandleTypeDef huart{};
  huart.Instance = USART1;
  huart.Init.BaudRate = 9600;
  huart.Init.WordLength = UART_WORDLENGTH_8B;
  huart.Init.StopBits = UART_STOPBITS_1;
  huart.Init.Parity = UART_PARITY_NONE;
  huart.Init.Mode = UART_MODE_TX_RX;
  huart.Init.OverSampling = UART_OVERSAMPLING_16;
  return huart;
}

// ---- tick and delay -----------------------------------------------------------------------------

struct DelayCase {
  uint64_t phase_us;  // how far into a millisecond the delay starts
  uint32_t delay;
};

// GoogleTest prints a failing parameter through this operator; without it the report would show
// the raw bytes of the struct.
std::ostream &operator<<(std::ostream &os, const DelayCase &c) {
  return os << "HAL_Delay(" << c.delay << ") starting " << c.phase_us << " us into a tick";
}

class DelayLength : public HalHost, public ::testing::WithParamInterface<DelayCase> {};

// HAL_Delay waits for one tick more than asked, because the tick in progress may be nearly over.
// From phase 0, a delay of 1 lasts 2000 us, the upper bound. From phase 999 the first tick comes
// after 1 us and the second 1000 us later, so it lasts 1001 us, just above the lower bound.
TEST_P(DelayLength, LastsAtLeastTheCountAndAtMostOneMore) {
  const DelayCase c = GetParam();
  HAL_Init();
  // Whole milliseconds first, then the phase, so the delay starts phase_us after a tick.
  hal_host::advance_us(5 * kMs + c.phase_us);
  const uint64_t start = hal_host::now_us();
  HAL_Delay(c.delay);
  const uint64_t elapsed = hal_host::now_us() - start;
  EXPECT_GE(elapsed, uint64_t{c.delay} * kMs);
  EXPECT_LE(elapsed, uint64_t{c.delay} * kMs + kMs);
}

INSTANTIATE_TEST_SUITE_P(Table, DelayLength,
                         ::testing::Values(DelayCase{0, 0}, DelayCase{999, 0}, DelayCase{0, 1},
                                           DelayCase{1, 1}, DelayCase{999, 1}, DelayCase{0, 100},
                                           DelayCase{500, 100}, DelayCase{999, 2000},
                                           DelayCase{1, 500}));

// The wait survives the wrap because elapsed ticks are an unsigned difference: 90 - (2^32 - 11) is
// 101 modulo 2^32. Comparing the tick with a precomputed end value would go wrong here.
TEST_F(HalHost, DelayAcrossTheTickWrapIsUnaffected) {
  HAL_Init();
  hal_host::set_tick(UINT32_MAX - 10U);
  const uint64_t start = hal_host::now_us();
  HAL_Delay(100);
  EXPECT_EQ(HAL_GetTick(), 90U);  // wrapped: 2^32 - 11 + 101
  EXPECT_GE(hal_host::now_us() - start, 100 * kMs);
  EXPECT_LE(hal_host::now_us() - start, 101 * kMs);
}

TEST_F(HalHost, TickCountsMillisecondsOnlyOnceArmedAndWhileUnmasked) {
  hal_host::advance_us(10 * kMs);
  EXPECT_EQ(HAL_GetTick(), 0U) << "SysTick is armed by HAL_Init";
  HAL_Init();
  // The first tick comes a full millisecond after arming: 999 us leave the count at 0 and one more
  // makes it 1.
  hal_host::advance_us(999);
  EXPECT_EQ(HAL_GetTick(), 0U);
  hal_host::advance_us(1);
  EXPECT_EQ(HAL_GetTick(), 1U);
  hal_host::advance_us(41 * kMs);
  EXPECT_EQ(HAL_GetTick(), 42U);
  __disable_irq();
  EXPECT_FALSE(hal_host::tick_running());
  // Time passes while interrupts are masked, but its ticks are lost, not made up later: the count
  // resumes from 42 and reaches 45, not 55.
  hal_host::advance_us(10 * kMs);
  EXPECT_EQ(HAL_GetTick(), 42U);
  __enable_irq();
  hal_host::advance_us(3 * kMs);
  EXPECT_EQ(HAL_GetTick(), 45U);
}

TEST_F(HalHost, TickRunsTheInstalledHandler) {
  static int handled = 0;
  // A static is initialised once per process, so this assignment supplies the zero when the test
  // is repeated in the same run.
  handled = 0;
  hal_host::set_tick_handler([] { ++handled; });
  HAL_Init();
  hal_host::advance_us(7 * kMs);
  EXPECT_EQ(handled, 7);
  EXPECT_EQ(HAL_GetTick(), 0U) << "the handler, not the HAL, decides what a tick does";
}

TEST_F(HalHost, DelayWithTheTickStoppedHaltsInsteadOfHanging) {
  HAL_Init();
  __disable_irq();
  // With interrupts masked the tick cannot advance, so the delay could never finish. The run has
  // to end as halted, naming the place, and not as a deadline after 10 ms.
  auto body = [] { HAL_Delay(1); };
  const hal_host::RunResult result = hal_host::run_for(body, 10 * kMs);
  EXPECT_EQ(result.end, hal_host::RunEnd::halted);
  EXPECT_STREQ(result.halted_at, "HAL_Delay with the tick stopped");
}

// Events are registered out of time order and must run by time, with equal times in order of
// registration: id 2 before id 3, both at 2500 us. The clock has to stop at each event, since the
// callback reads now_us() and expects 2500 although the ticks around it fall at 2000 and 3000.
TEST_F(HalHost, ScheduledEventsRunAtTheirTimeInOrder) {
  static std::vector<std::pair<int, uint64_t>> seen;
  seen.clear();
  static int ids[3] = {1, 2, 3};
  auto note = [](void *ctx) { seen.emplace_back(*static_cast<int *>(ctx), hal_host::now_us()); };
  hal_host::at_us(2500, note, &ids[1]);
  hal_host::at_us(700, note, &ids[0]);
  hal_host::at_us(2500, note, &ids[2]);
  HAL_Init();
  // Advancing time is what runs the events; five milliseconds cover the latest of them.
  HAL_Delay(5);
  const std::vector<std::pair<int, uint64_t>> expected{{1, 700}, {2, 2500}, {3, 2500}};
  EXPECT_EQ(seen, expected);
}

// ---- run harness
// ----------------------------------------------------------------------------------

TEST_F(HalHost, RunEndsExactlyAtItsDeadline) {
  HAL_Init();
  static uint32_t loops = 0;
  loops = 0;
  // The body has no exit of its own, so run_for can take control back only by leaving it from
  // inside HAL_Delay.
  auto forever = [] {
    for (;;) {
      HAL_Delay(9);
      ++loops;
    }
  };
  const hal_host::RunResult result = hal_host::run_for(forever, 1000 * kMs);
  EXPECT_EQ(result.end, hal_host::RunEnd::deadline);
  EXPECT_EQ(result.end_us, 1000 * kMs);
  EXPECT_EQ(hal_host::now_us(), 1000 * kMs);
  // Each HAL_Delay(9) from a tick boundary lasts 10 ms; the hundredth ends on the deadline,
  // which ends the run before the delay returns.
  EXPECT_EQ(loops, 99U);
}

TEST_F(HalHost, HaltNeverReturnsToItsCaller) {
  static bool after_halt = false;
  after_halt = false;
  auto body = [] {
    hal_host_halt("Somewhere_Handler");
    // cppcheck-suppress unreachableCode ; reaching it is the fault this test catches
    after_halt = true;  // NOLINT: must not be reached
  };
  // With no deadline, the halt is the only thing that can end this run, and the reason it reports
  // must be the string passed to hal_host_halt.
  const hal_host::RunResult result = hal_host::run_for(body, hal_host::kForever);
  EXPECT_EQ(result.end, hal_host::RunEnd::halted);
  EXPECT_STREQ(result.halted_at, "Somewhere_Handler");
  EXPECT_FALSE(after_halt);
}

// Outside run_for there is no run to end, so the halt exits the process. EXPECT_EXIT runs the
// statement in a child process, which keeps the test program alive, and matches the message
// against the child's standard error.
TEST_F(HalHost, HaltOutsideARunEndsTheProcessWithItsOwnStatus) {
  EXPECT_EXIT(hal_host_halt("Error_Handler"), ::testing::ExitedWithCode(hal_host::kHaltExitStatus),
              "stopped for ever in Error_Handler");
}

TEST_F(HalHost, StopRequestEndsTheRunAtTheNextStep) {
  HAL_Init();
  // Each HAL_Delay(1) from a tick boundary lasts 2 ms, so the request arrives as the fifteenth one
  // reaches its end. The run must end at that same instant, with no further delay added.
  hal_host::at_us(
      30 * kMs, [](void *) { hal_host::request_stop(); }, nullptr);
  auto forever = [] {
    for (;;) {
      HAL_Delay(1);
    }
  };
  const hal_host::RunResult result = hal_host::run_for(forever, hal_host::kForever);
  EXPECT_EQ(result.end, hal_host::RunEnd::stopped);
  EXPECT_EQ(result.end_us, 30 * kMs);
}

// ---- clock tree
// -----------------------------------------------------------------------------------

TEST_F(HalHost, BoardClockTreeGives84MHzWith42MHzOnApb1) {
  EXPECT_EQ(hal_host::clocks().sysclk, 16000000U) << "internal oscillator from reset";
  clock_84mhz();
  const hal_host::Clocks clocks = hal_host::clocks();
  EXPECT_EQ(clocks.sysclk, 84000000U);
  EXPECT_EQ(clocks.hclk, 84000000U);
  EXPECT_EQ(clocks.pclk1, 42000000U);
  EXPECT_EQ(clocks.pclk2, 84000000U);
  // The HAL's global frequency variable has to follow the switch too, not just the host's own
  // report.
  EXPECT_EQ(SystemCoreClock, 84000000U);
}

// One change to the board's settings and the status expected from each of the two calls. They are
// kept apart because limits on the PLL input and VCO show up in HAL_RCC_OscConfig, while those on
// bus clocks and flash wait states show up only in HAL_RCC_ClockConfig.
struct ClockCase {
  const char *name;
  void (*change)(RCC_OscInitTypeDef &osc, RCC_ClkInitTypeDef &clk, uint32_t &latency);
  HAL_StatusTypeDef osc_status;
  HAL_StatusTypeDef clk_status;
};

std::ostream &operator<<(std::ostream &os, const ClockCase &c) {
  return os << c.name;
}

class ClockLimits : public HalHost, public ::testing::WithParamInterface<ClockCase> {};

// Both calls are made even if the first fails. The second must then return HAL_ERROR, because the
// PLL it is told to select is not running.
TEST_P(ClockLimits, RefusesSettingsTheChipCannotRun) {
  const ClockCase c = GetParam();
  RCC_OscInitTypeDef osc = board_osc();
  RCC_ClkInitTypeDef clk = board_clk();
  uint32_t latency = FLASH_LATENCY_2;
  c.change(osc, clk, latency);
  EXPECT_EQ(HAL_RCC_OscConfig(&osc), c.osc_status);
  EXPECT_EQ(HAL_RCC_ClockConfig(&clk, latency), c.clk_status);
  // After a refusal the chip must still run from the 16 MHz internal oscillator, with no
  // half-applied switch.
  if (c.clk_status != HAL_OK) {
    EXPECT_EQ(hal_host::clocks().sysclk, 16000000U) << "a refused switch leaves the clock";
  }
}

// The figures follow from VCO = 25 MHz / PLLM * PLLN and system clock = VCO / PLLP. PLLN 400 gives
// 400 / 4 = 100 MHz: the VCO is within its limits, so the first call passes, and the second
// refuses the system clock. PLLN 192 gives 48 MHz, which both accept.
INSTANTIATE_TEST_SUITE_P(
    Table, ClockLimits,
    ::testing::Values(
        ClockCase{"board values", [](RCC_OscInitTypeDef &, RCC_ClkInitTypeDef &, uint32_t &) {},
                  HAL_OK, HAL_OK},
        ClockCase{"one wait state too few",
                  [](RCC_OscInitTypeDef &, RCC_ClkInitTypeDef &, uint32_t &l) { l = 1; }, HAL_OK,
                  HAL_ERROR},
        ClockCase{"APB1 undivided at 84 MHz",
                  [](RCC_OscInitTypeDef &, RCC_ClkInitTypeDef &c, uint32_t &) {
                    // The PLL is untouched and valid; only the bus divider puts 84 MHz on APB1
                    // where the board has 42, so the refusal comes from the second call.
                    c.APB1CLKDivider = RCC_HCLK_DIV1;
                  },
                  HAL_OK, HAL_ERROR},
        ClockCase{"PLLN 400 gives 100 MHz",
                  [](RCC_OscInitTypeDef &o, RCC_ClkInitTypeDef &, uint32_t &) { o.PLL.PLLN = 400; },
                  HAL_OK, HAL_ERROR},
        ClockCase{"PLLP 2 gives 168 MHz",
                  [](RCC_OscInitTypeDef &o, RCC_ClkInitTypeDef &, uint32_t &) {
                    o.PLL.PLLP = RCC_PLLP_DIV2;
                  },
                  HAL_OK, HAL_ERROR},
        ClockCase{"VCO at 168 MHz, below the 192 MHz floor",
                  [](RCC_OscInitTypeDef &o, RCC_ClkInitTypeDef &, uint32_t &) {
                    // 168 / 2 is again 84 MHz, the board's own system clock, so nothing but the
                    // VCO floor can cause the refusal.
                    o.PLL.PLLN = 168;
                    o.PLL.PLLP = RCC_PLLP_DIV2;
                    o.PLL.PLLQ = 4;
                  },
                  HAL_ERROR, HAL_ERROR},
        ClockCase{"VCO at 191 MHz",
                  [](RCC_OscInitTypeDef &o, RCC_ClkInitTypeDef &, uint32_t &) { o.PLL.PLLN = 191; },
                  HAL_ERROR, HAL_ERROR},
        ClockCase{"VCO at 192 MHz, the floor",
                  [](RCC_OscInitTypeDef &o, RCC_ClkInitTypeDef &, uint32_t &) { o.PLL.PLLN = 192; },
                  HAL_OK, HAL_OK},
        ClockCase{"VCO at 432 MHz, the ceiling",
                  [](RCC_OscInitTypeDef &o, RCC_ClkInitTypeDef &, uint32_t &) {
                    o.PLL.PLLN = 432;
                    // 432 / 6 = 72 MHz keeps the system clock within its limit; the board's
                    // divider of 4 would give 108 MHz and fail for another reason.
                    o.PLL.PLLP = RCC_PLLP_DIV6;
                  },
                  HAL_OK, HAL_OK},
        ClockCase{"VCO at 433 MHz from a 1.92 MHz input",
                  [](RCC_OscInitTypeDef &o, RCC_ClkInitTypeDef &, uint32_t &) {
                    o.PLL.PLLM = 13;
                    o.PLL.PLLN = 226;
                    o.PLL.PLLP = RCC_PLLP_DIV6;
                  },
                  HAL_ERROR, HAL_ERROR},
        ClockCase{"PLLM 26 puts 0.96 MHz into the PLL",
                  [](RCC_OscInitTypeDef &o, RCC_ClkInitTypeDef &, uint32_t &) { o.PLL.PLLM = 26; },
                  HAL_ERROR, HAL_ERROR},
        ClockCase{"PLLM 10 puts 2.5 MHz into the PLL",
                  [](RCC_OscInitTypeDef &o, RCC_ClkInitTypeDef &, uint32_t &) { o.PLL.PLLM = 10; },
                  HAL_ERROR, HAL_ERROR},
        ClockCase{"PLL from a crystal left off",
                  [](RCC_OscInitTypeDef &o, RCC_ClkInitTypeDef &, uint32_t &) {
                    // HSEState still says on, but OscillatorType decides which oscillators the
                    // call touches, so the crystal is never started. The PLL then waits for a
                    // source that is not there and times out.
                    o.OscillatorType = RCC_OSCILLATORTYPE_NONE;
                  },
                  HAL_TIMEOUT, HAL_ERROR}));

TEST_F(HalHost, CrystalThatDoesNotStartTakesItsStartUpTimeOut) {
  // Arms a failure for one call only. The forced time-out also costs the virtual time a real one
  // would, and the failed call is still recorded with its status.
  hal_host::fail_next(Op::RCC_OscConfig, HAL_TIMEOUT);
  RCC_OscInitTypeDef osc = board_osc();
  EXPECT_EQ(HAL_RCC_OscConfig(&osc), HAL_TIMEOUT);
  EXPECT_EQ(hal_host::now_us(), uint64_t{HSE_STARTUP_TIMEOUT} * kMs);
  ASSERT_EQ(hal_host::calls().size(), 1U);
  EXPECT_EQ(hal_host::calls()[0].status, HAL_TIMEOUT);
  EXPECT_EQ(HAL_RCC_OscConfig(&osc), HAL_OK) << "only the next call fails";
}

// ---- pins
// -----------------------------------------------------------------------------------------

TEST_F(HalHost, GpioInitOnAnUnclockedPortChangesNothing) {
  GPIO_InitTypeDef init{GPIO_PIN_6 | GPIO_PIN_7, GPIO_MODE_AF_OD, GPIO_NOPULL,
                        GPIO_SPEED_FREQ_VERY_HIGH, GPIO_AF4_I2C1};
  // Registers of a port without a clock ignore writes, so this call must leave no trace. The same
  // structure is passed again below, and only the clock enable makes the difference.
  HAL_GPIO_Init(GPIOB, &init);
  EXPECT_FALSE(hal_host::pin_config(GPIOB, 6).configured);
  __HAL_RCC_GPIOB_CLK_ENABLE();
  HAL_GPIO_Init(GPIOB, &init);
  // All sixteen pins are read back, so a configuration that spills outside the mask is caught as
  // well as one that misses a pin in it.
  for (unsigned pin = 0; pin < 16; ++pin) {
    const hal_host::PinConfig config = hal_host::pin_config(GPIOB, pin);
    const bool in_mask = pin == 6 || pin == 7;
    EXPECT_EQ(config.configured, in_mask) << "PB" << pin;
    if (in_mask) {
      EXPECT_EQ(config.mode, GPIO_MODE_AF_OD) << "PB" << pin;
      EXPECT_EQ(config.alternate, GPIO_AF4_I2C1) << "PB" << pin;
    }
  }
  EXPECT_FALSE(hal_host::pin_config(GPIOA, 6).configured);
}

// ---- I2C
// ------------------------------------------------------------------------------------------

class TimedBus final : public hal_host::I2cBus {
 public:
  HAL_StatusTypeDef status = HAL_OK;
  uint64_t duration_us = 0;
  std::vector<uint8_t> last_written;

  HAL_StatusTypeDef mem_read(uint16_t, uint16_t, uint16_t, uint8_t *data, uint16_t size,
                             uint32_t) override {
    // Rising values from 0xA0 show both the order and the number of the bytes delivered. The
    // buffer is filled whatever status is returned.
    for (uint16_t i = 0; i < size; ++i) {
      data[i] = static_cast<uint8_t>(0xA0U + i);
    }
    return status;
  }
  HAL_StatusTypeDef mem_write(uint16_t, uint16_t, uint16_t, const uint8_t *data, uint16_t size,
                              uint32_t) override {
    last_written.assign(data, data + size);
    return status;
  }
  uint64_t last_duration_us() const { return duration_us; }
};

// A bus without a duration of its own: the HAL counts the bits at 100 kHz.
class CountingBus final : public hal_host::I2cBus {
 public:
  // The outcome to report, set by the test; the transfer functions ignore their arguments and
  // leave the data buffer alone.
  HAL_StatusTypeDef status = HAL_OK;
  HAL_StatusTypeDef mem_read(uint16_t, uint16_t, uint16_t, uint8_t *, uint16_t, uint32_t) override {
    return status;
  }
  HAL_StatusTypeDef mem_write(uint16_t, uint16_t, uint16_t, const uint8_t *, uint16_t,
                              uint32_t) override {
    return status;
  }
};

struct WireTimeCase {
  bool read;
  uint16_t size;
  HAL_StatusTypeDef status;
  uint32_t timeout_ms;
  // Virtual time the whole transaction must take. At 100 kHz a bit is 10 us, so a 6-byte read of
  // 84 bits takes 840 us, and a NACK after START, address and STOP (11 bits) takes 110 us. A busy
  // bus costs 25 ms whatever the caller's time-out, and HAL_TIMEOUT costs the whole of it: 5000 ms
  // is 5000000 us.
  uint64_t expected_us;
};

std::ostream &operator<<(std::ostream &os, const WireTimeCase &c) {
  return os << (c.read ? "read " : "write ") << c.size << " bytes, status " << int{c.status}
            << ", time-out " << c.timeout_ms << " ms";
}

class I2cWireTime : public HalHost, public ::testing::WithParamInterface<WireTimeCase> {};

// The handle goes straight into a transfer without HAL_I2C_Init, clocks or pins, which works only
// while the wiring checks are off. Time starts at zero, so the final clock reading is the duration
// itself.
TEST_P(I2cWireTime, CountedFromTheBitsAt100kHz) {
  const WireTimeCase c = GetParam();
  CountingBus bus;
  bus.status = c.status;
  hal_host::attach_i2c_bus(bus);
  I2C_HandleTypeDef hi2c{};
  hi2c.Init.ClockSpeed = 100000;
  uint8_t data[8] = {};
  const HAL_StatusTypeDef status =
      c.read
          ? HAL_I2C_Mem_Read(&hi2c, 0xEC, 0xF7, I2C_MEMADD_SIZE_8BIT, data, c.size, c.timeout_ms)
          : HAL_I2C_Mem_Write(&hi2c, 0xEC, 0xF4, I2C_MEMADD_SIZE_8BIT, data, c.size, c.timeout_ms);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(hal_host::now_us(), c.expected_us);
}

// Read: START, address+W, register, repeated START, address+R, n bytes, STOP: 1+9+9+1+9+9n+1.
// Write: START, address+W, register, n bytes, STOP: 1+9+9+9n+1. A NACK ends after the address.
INSTANTIATE_TEST_SUITE_P(Table, I2cWireTime,
                         ::testing::Values(WireTimeCase{true, 1, HAL_OK, 5000, 390},
                                           WireTimeCase{true, 6, HAL_OK, 5000, 840},
                                           WireTimeCase{true, 8, HAL_OK, 5000, 1020},
                                           WireTimeCase{false, 1, HAL_OK, 10000, 290},
                                           WireTimeCase{true, 6, HAL_ERROR, 5000, 110},
                                           WireTimeCase{true, 6, HAL_BUSY, 5000, 25000},
                                           WireTimeCase{true, 6, HAL_TIMEOUT, 5000, 5000000},
                                           WireTimeCase{false, 1, HAL_TIMEOUT, 10000, 10000000}));

// A bus that times itself reads the bit time of the handle the transaction came through.
class BitTimeBus final : public hal_host::I2cBus {
 public:
  uint64_t seen_bit_us = 0;
  HAL_StatusTypeDef mem_read(uint16_t, uint16_t, uint16_t, uint8_t *, uint16_t, uint32_t) override {
    // Sampled inside the transfer, when the host already knows which handle it came through.
    seen_bit_us = hal_host::i2c_bit_us();
    return HAL_OK;
  }
  HAL_StatusTypeDef mem_write(uint16_t, uint16_t, uint16_t, const uint8_t *, uint16_t,
                              uint32_t) override {
    seen_bit_us = hal_host::i2c_bit_us();
    return HAL_OK;
  }
};

// Two views of one clock setting: the bit time offered to a bus that times itself, and the
// duration the HAL counts for a bus that does not. A ClockSpeed of 0 falls back to 100 kHz.
TEST_F(HalHost, I2cBitTimeFollowsTheHandlesClockSpeed) {
  EXPECT_EQ(hal_host::i2c_bit_us(), 10U) << "standard mode before any transaction";
  const struct {
    uint32_t clock_hz;
    // 400 kHz is 2.5 us a bit, so this reads 3.
    uint64_t bit_us;        // rounded up
    // Not a multiple of the rounded bit time: at 400 kHz, 84 bits take 84 * 2.5 = 210 us, where 84
    // * 3 would be 252. The rounding must come after the multiplication.
    uint64_t estimated_us;  // a 6-byte read of 84 bits, counted by the HAL
  } rows[] = {{100000, 10, 840}, {400000, 3, 210}, {50000, 20, 1680}, {0, 10, 840}};
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message() << "ClockSpeed " << r.clock_hz);
    I2C_HandleTypeDef hi2c{};
    hi2c.Init.ClockSpeed = r.clock_hz;
    uint8_t data[6] = {};
    BitTimeBus timed;
    hal_host::attach_i2c_bus(timed);
    ASSERT_EQ(HAL_I2C_Mem_Write(&hi2c, 0xEC, 0xF4, I2C_MEMADD_SIZE_8BIT, data, 1, 10000), HAL_OK);
    EXPECT_EQ(timed.seen_bit_us, r.bit_us);
    CountingBus counted;
    // Replaces the self-timing bus, so the read below is counted by the HAL.
    hal_host::attach_i2c_bus(counted);
    // The write above already moved the clock, so this read is measured from here and not from
    // zero.
    const uint64_t start = hal_host::now_us();
    ASSERT_EQ(HAL_I2C_Mem_Read(&hi2c, 0xEC, 0xF7, I2C_MEMADD_SIZE_8BIT, data, 6, 5000), HAL_OK);
    EXPECT_EQ(hal_host::now_us() - start, r.estimated_us);
  }
}

TEST_F(HalHost, I2cTakesTheDurationTheBusReports) {
  TimedBus bus;
  // Differs on purpose from what counting would give: a 2-byte read is 48 bits, or 480 us.
  bus.duration_us = 1234;
  hal_host::attach_i2c_bus(bus);
  I2C_HandleTypeDef hi2c{};
  uint8_t data[2] = {};
  ASSERT_EQ(HAL_I2C_Mem_Read(&hi2c, 0xEC, 0x88, I2C_MEMADD_SIZE_8BIT, data, 2, 5000), HAL_OK);
  EXPECT_EQ(hal_host::now_us(), 1234U);
  EXPECT_EQ(data[0], 0xA0);
  EXPECT_EQ(data[1], 0xA1);
  const hal_host::Call &call = hal_host::calls().back();
  // The arguments are a variant; std::get throws if the last recorded call was not an I2C
  // transfer, which fails the test.
  const auto &args = std::get<hal_host::I2cTransferArgs>(call.args);
  EXPECT_EQ(args.dev_address, 0xEC);
  EXPECT_EQ(args.mem_address, 0x88);
  EXPECT_EQ(args.size, 2);
  EXPECT_EQ(args.timeout, 5000U);
  // For a read, the record holds the bytes that came back, so they are captured after the bus has
  // answered.
  EXPECT_EQ(args.data, (std::vector<uint8_t>{0xA0, 0xA1}));
}

TEST_F(HalHost, EmptyBusNacksTheAddress) {
  I2C_HandleTypeDef hi2c{};
  // A value to recognise: a failed read must leave the caller's buffer as it was.
  uint8_t id = 0x55;
  EXPECT_EQ(HAL_I2C_Mem_Read(&hi2c, 0xEC, 0xD0, I2C_MEMADD_SIZE_8BIT, &id, 1, 5000), HAL_ERROR);
  EXPECT_EQ(id, 0x55);
  EXPECT_EQ(hi2c.ErrorCode, HAL_I2C_ERROR_AF);
}

// Climbs the bring-up one step at a time: handle, peripheral clock, pins, pin mode. Each read must
// fail on the first thing still wanting, with the status and duration belonging to it, so the
// steps cannot be reordered without changing the expected results.
TEST_F(HalHost, WiringChecksRefuseABusTheBringUpLeftUnusable) {
  TimedBus bus;
  hal_host::attach_i2c_bus(bus);
  // Off after a reset, which is why the other I2C tests can use bare handles.
  hal_host::set_wiring_checks(true);
  clock_84mhz();
  I2C_HandleTypeDef hi2c{};
  hi2c.Instance = I2C1;
  hi2c.Init.ClockSpeed = 100000;
  hi2c.Init.AddressingMode = I2C_ADDRESSINGMODE_7BIT;
  uint8_t byte = 0;
  auto read = [&] {
    return HAL_I2C_Mem_Read(&hi2c, 0xEC, 0xD0, I2C_MEMADD_SIZE_8BIT, &byte, 1, 5000);
  };
  EXPECT_EQ(read(), HAL_BUSY) << "handle not initialised";
  ASSERT_EQ(HAL_I2C_Init(&hi2c), HAL_OK);  // the default callback enables nothing
  uint64_t start = hal_host::now_us();
  EXPECT_EQ(read(), HAL_TIMEOUT) << "peripheral clock off";
  // With its clock off the peripheral never answers, so the caller's full time-out passes.
  EXPECT_EQ(hal_host::now_us() - start, 5000 * kMs);
  __HAL_RCC_I2C1_CLK_ENABLE();
  start = hal_host::now_us();
  EXPECT_EQ(read(), HAL_BUSY) << "pins not assigned";
  // Waiting for a free bus has its own limit, so the 5000 ms passed to the read plays no part.
  EXPECT_EQ(hal_host::now_us() - start, uint64_t{I2C_TIMEOUT_BUSY_FLAG} * kMs);
  __HAL_RCC_GPIOB_CLK_ENABLE();
  // The bus pins the board header names.
  GPIO_InitTypeDef pins{(1U << BOARD_I2C1_SCL.pin) | (1U << BOARD_I2C1_SDA.pin), GPIO_MODE_AF_PP,
                        GPIO_NOPULL, GPIO_SPEED_FREQ_VERY_HIGH, GPIO_AF4_I2C1};
  HAL_GPIO_Init(GPIOB, &pins);
  EXPECT_EQ(read(), HAL_BUSY) << "push-pull is not how an I2C line is driven";
  // Only the mode changes between the last two attempts, which pins the refusal on push-pull
  // drive.
  pins.Mode = GPIO_MODE_AF_OD;
  HAL_GPIO_Init(GPIOB, &pins);
  EXPECT_EQ(read(), HAL_OK);
}

TEST_F(HalHost, I2cInitNeedsAnApb1ClockItCanDivide) {
  I2C_HandleTypeDef hi2c{};
  hi2c.Instance = I2C1;
  // One hertz above the 400 kHz of fast mode, so it tests the exact edge.
  hi2c.Init.ClockSpeed = 400001;
  EXPECT_EQ(HAL_I2C_Init(&hi2c), HAL_ERROR);
  // A failed initialisation must not leave a handle that looks usable.
  EXPECT_NE(hi2c.State, HAL_I2C_STATE_READY);
  hi2c.Init.ClockSpeed = 100000;
  EXPECT_EQ(HAL_I2C_Init(&hi2c), HAL_OK);
  EXPECT_EQ(hi2c.State, HAL_I2C_STATE_READY);
  // The callback runs only from the reset state.
  int msp_calls = 0;
  // The record covers both HAL_I2C_Init calls, the refused and the accepted one, and together they
  // must show a single callback.
  for (const hal_host::Call &call : hal_host::calls()) {
    msp_calls += call.op == Op::I2C_MspInit ? 1 : 0;
  }
  EXPECT_EQ(msp_calls, 1);
}

// ---- serial
// ---------------------------------------------------------------------------------------

TEST_F(HalHost, SerialFramesAre10BitTimesAt9600Baud) {
  // Comes before HAL_UART_Init so the divider is derived from 84 MHz: 84000000 / 9600 is exactly
  // 8750, which leaves no baud error in the times below.
  clock_84mhz();
  UART_HandleTypeDef huart = uart_9600_8n1();
  ASSERT_EQ(HAL_UART_Init(&huart), HAL_OK);
  for (int i = 0; i < 96; ++i) {
    const auto byte = static_cast<uint8_t>(i);
    ASSERT_EQ(HAL_UART_Transmit(&huart, &byte, 1, 0xFFFF), HAL_OK);
  }
  // 96 frames of 10 bits at 9600 baud are exactly 100 ms; each one starts where the last ended.
  EXPECT_EQ(hal_host::now_us(), 100 * kMs);
  const std::vector<hal_host::SerialByte> &out = hal_host::serial_out();
  ASSERT_EQ(out.size(), 96U);
  for (std::size_t i = 1; i < out.size(); ++i) {
    // Back-to-back frames leave no gap and no overlap, although a frame is not a whole number of
    // microseconds.
    EXPECT_EQ(out[i].start_us, out[i - 1].end_us) << "frame " << i;
    EXPECT_EQ(out[i].value, i);
  }
  // A frame is 1041.67 us and its reported length is cut to 1041. Adding up 96 such lengths would
  // give 99936 us, so the host has to carry the fraction to land on 100 ms.
  EXPECT_EQ(out[0].end_us - out[0].start_us, 1041U);
}

TEST_F(HalHost, BaudRateFollowsTheBusClockItWasDerivedFrom) {
  // Left on the 16 MHz internal oscillator, BRR 1667 gives 9598 baud: 1041.875 us a frame.
  UART_HandleTypeDef huart = uart_9600_8n1();
  ASSERT_EQ(HAL_UART_Init(&huart), HAL_OK);
  const uint8_t text[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(HAL_UART_Transmit(&huart, text, 8, 0xFFFF), HAL_OK);
  // 80 bits * 1667 / 16 MHz = 8335 us; an exact 9600 baud would give 8333, so this tells the
  // rounded divider from the requested rate.
  EXPECT_EQ(hal_host::now_us(), 8335U);
}

TEST_F(HalHost, SerialTransmitFailuresLoseTheByteAndTakeTheirTime) {
  clock_84mhz();
  UART_HandleTypeDef huart = uart_9600_8n1();
  ASSERT_EQ(HAL_UART_Init(&huart), HAL_OK);
  // The call number counts from 1, so 'b' times out and 'c' fails.
  hal_host::fail_call(Op::UART_Transmit, 2, HAL_TIMEOUT);
  hal_host::fail_call(Op::UART_Transmit, 3, HAL_ERROR);
  const uint8_t bytes[4] = {'a', 'b', 'c', 'd'};
  std::vector<HAL_StatusTypeDef> statuses;
  for (const uint8_t &byte : bytes) {
    statuses.push_back(HAL_UART_Transmit(&huart, &byte, 1, 0xFFFF));
  }
  EXPECT_EQ(statuses, (std::vector<HAL_StatusTypeDef>{HAL_OK, HAL_TIMEOUT, HAL_ERROR, HAL_OK}));
  EXPECT_EQ(hal_host::serial_text(), "ad");
  // Only 'a' and 'd' reached the line, so they are entries 0 and 1. The gap between them is
  // exactly the 0xFFFF ms time-out of 'b', which shows that the HAL_ERROR for 'c' took no time.
  EXPECT_EQ(hal_host::serial_out()[1].start_us - hal_host::serial_out()[0].end_us, 65535 * kMs);
}

// Adds what a transmission needs one piece at a time: initialised handle, peripheral clock, routed
// pin.
TEST_F(HalHost, SerialNeedsAnInitialisedClockedRoutedUart) {
  hal_host::set_wiring_checks(true);
  UART_HandleTypeDef huart = uart_9600_8n1();
  const uint8_t byte = 'x';
  EXPECT_EQ(HAL_UART_Transmit(&huart, &byte, 1, 100), HAL_BUSY);
  ASSERT_EQ(HAL_UART_Init(&huart), HAL_OK);
  EXPECT_EQ(HAL_UART_Transmit(&huart, &byte, 1, 100), HAL_TIMEOUT) << "USART1 clock off";
  // Measured from zero, so the HAL_BUSY refusal before it must have cost no time.
  EXPECT_EQ(hal_host::now_us(), 100 * kMs);
  __HAL_RCC_USART1_CLK_ENABLE();
  // The UART cannot tell whether its output reaches a pin, so it reports success although the byte
  // is lost.
  EXPECT_EQ(HAL_UART_Transmit(&huart, &byte, 1, 100), HAL_OK);
  EXPECT_EQ(hal_host::serial_text(), "") << "PA9 not in alternate function 7: nothing on the line";
  __HAL_RCC_GPIOA_CLK_ENABLE();
  GPIO_InitTypeDef pins{GPIO_PIN_9 | GPIO_PIN_10, GPIO_MODE_AF_PP, GPIO_NOPULL,
                        GPIO_SPEED_FREQ_VERY_HIGH, GPIO_AF7_USART1};
  HAL_GPIO_Init(GPIOA, &pins);
  EXPECT_EQ(HAL_UART_Transmit(&huart, &byte, 1, 100), HAL_OK);
  EXPECT_EQ(hal_host::serial_text(), "x");
}

TEST_F(HalHost, ReceiveTakesQueuedBytesAndWaitsForLateOnes) {
  clock_84mhz();
  HAL_Init();
  UART_HandleTypeDef huart = uart_9600_8n1();
  ASSERT_EQ(HAL_UART_Init(&huart), HAL_OK);
  // Both bytes are queued before the call, so the receive finds its data within a 10 ms time-out.
  hal_host::serial_in("ok");
  uint8_t two[2] = {};
  EXPECT_EQ(HAL_UART_Receive(&huart, two, 2, 10), HAL_OK);
  EXPECT_EQ(two[0], 'o');
  EXPECT_EQ(two[1], 'k');

  uint8_t one = 0;
  uint64_t start = hal_host::now_us();
  // The queue is empty by now, so the whole time-out passes.
  EXPECT_EQ(HAL_UART_Receive(&huart, &one, 1, 50), HAL_TIMEOUT);
  EXPECT_EQ(hal_host::now_us() - start, 50 * kMs);

  // Has to be scheduled before the receive: HAL_MAX_DELAY waits without limit, and only an event
  // that fires during the wait can deliver the byte.
  hal_host::at_us(
      hal_host::now_us() + 300 * kMs, [](void *) { hal_host::serial_in("!"); }, nullptr);
  start = hal_host::now_us();
  EXPECT_EQ(HAL_UART_Receive(&huart, &one, 1, HAL_MAX_DELAY), HAL_OK);
  EXPECT_EQ(one, '!');
  EXPECT_GE(hal_host::now_us() - start, 300 * kMs);
  // The 2 ms of slack leave room for a 1.04 ms frame.
  EXPECT_LE(hal_host::now_us() - start, 302 * kMs);
}

// ---- record
// -----------------------------------------------------------------------------------------

TEST_F(HalHost, RecordDescribesEachCallWithItsArguments) {
  // Enabling a clock is a register write and not a recorded HAL call, so the record below holds
  // two entries, not three.
  __HAL_RCC_GPIOB_CLK_ENABLE();
  GPIO_InitTypeDef pins{GPIO_PIN_6 | GPIO_PIN_7, GPIO_MODE_AF_OD, GPIO_NOPULL,
                        GPIO_SPEED_FREQ_VERY_HIGH, GPIO_AF4_I2C1};
  HAL_GPIO_Init(GPIOB, &pins);
  RCC_ClkInitTypeDef clk = board_clk();
  EXPECT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_2), HAL_ERROR);  // the PLL is not running
  ASSERT_EQ(hal_host::calls().size(), 2U);
  // The text shows raw register values: pins 6 and 7 give 0x40 | 0x80 = 0xC0. HAL_GPIO_Init
  // returns nothing, so its line has no arrow; the refused clock switch ends in 1, which is
  // HAL_ERROR.
  EXPECT_EQ(hal_host::describe(hal_host::calls()[0]),
            "HAL_GPIO_Init(0x40020400, Pin=0xC0 Mode=0x12 Pull=0 Speed=3 Alternate=4)");
  // Each entry also keeps the clock-enable registers as they stood at the call, so a test can
  // check that a port was clocked before it was configured.
  EXPECT_EQ(hal_host::calls()[0].rcc.ahb1enr, RCC_AHB1ENR_GPIOBEN);
  EXPECT_EQ(hal_host::describe(hal_host::calls()[1]),
            "HAL_RCC_ClockConfig(ClockType=0xF SYSCLKSource=2 AHBCLKDivider=0x0 "
            "APB1CLKDivider=0x1000 APB2CLKDivider=0x0, 2) -> 1");
  // Stops new entries but keeps the existing ones.
  hal_host::set_recording(false);
  HAL_GPIO_Init(GPIOB, &pins);
  EXPECT_EQ(hal_host::calls().size(), 2U);
  EXPECT_EQ(hal_host::call_count(Op::GPIO_Init), 2U) << "counted even when not recorded";
}

TEST_F(HalHost, CaptureAndRecordAreBoundedAndCountWhatTheyDrop) {
  // Room for three entries: of five calls the first three stay, two are counted as dropped, and
  // the per-operation count still reaches five.
  hal_host::set_recording(true, 3);
  __HAL_RCC_GPIOB_CLK_ENABLE();
  GPIO_InitTypeDef pins{GPIO_PIN_6, GPIO_MODE_AF_OD, GPIO_NOPULL, GPIO_SPEED_FREQ_VERY_HIGH,
                        GPIO_AF4_I2C1};
  for (int i = 0; i < 5; ++i) {
    HAL_GPIO_Init(GPIOB, &pins);
  }
  EXPECT_EQ(hal_host::calls().size(), 3U);
  EXPECT_EQ(hal_host::calls_dropped(), 2U);
  EXPECT_EQ(hal_host::call_count(Op::GPIO_Init), 5U);

  UART_HandleTypeDef uart{};
  uart.Instance = USART1;
  uart.Init.BaudRate = 9600;
  ASSERT_EQ(HAL_UART_Init(&uart), HAL_OK);
  struct Seen {
    int frames = 0;
  } seen;
  // The sink gets its state through the context pointer, so seen must stay alive while frames are
  // being sent.
  hal_host::set_serial_sink(
      [](void *ctx, uint8_t, uint64_t) { ++static_cast<Seen *>(ctx)->frames; }, &seen);
  // The limit applies to the captured text alone: of the five frames of "hello" the first four are
  // kept and the last is counted as dropped.
  hal_host::set_serial_capture(true, 4);
  uint8_t text[] = "hello";
  // Five frames at 9600 baud take about 5.2 ms, well within the 100 ms time-out, so the missing
  // character can only come from the capture limit.
  HAL_UART_Transmit(&uart, text, 5, 100);
  EXPECT_EQ(hal_host::serial_text(), "hell");
  EXPECT_EQ(hal_host::serial_frames_dropped(), 1U);
  EXPECT_EQ(seen.frames, 5) << "the sink sees every frame";
}

}  // namespace
