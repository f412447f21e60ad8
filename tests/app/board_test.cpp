// Board bring-up as the HAL sees it: the order of the calls, every value handed over, the clock
// enables around them, a failing step ending in Error_Handler, the callbacks' instance checks,
// the exception handlers and heap growth.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "board_config.h"
#include "firmware_run.h"
#include "hal_host.h"
#include "main.h"
#include "stm32f4xx_it.h"
#include "sysmem.h"

namespace {

using hal_host::Op;

// Microseconds in a millisecond: the run lengths and time steps below are given in microseconds,
// while the HAL tick counts milliseconds.
constexpr uint64_t kMs = 1000;

// Each test starts from a fresh power-on with an empty bus. The helpers read the host HAL's record
// of calls, so they are meant to be used after the firmware or a single callback has run.
class Board : public ::testing::Test {
 protected:
  void SetUp() override { fw_host::power_on(); }  // no sensor on the bus
  void TearDown() override { hal_host::reset(); }

  // Reduces the whole record to its operations, including any bus transfers, so that a test can
  // demand that nothing at all came after a given call.
  static std::vector<Op> ops() {
    std::vector<Op> result;
    for (const hal_host::Call &call : hal_host::calls()) {
      result.push_back(call.op);
    }
    return result;
  }

  // The bring-up part of the record: everything before the first bus transfer.
  static std::vector<hal_host::Call> bring_up() {
    // The calls are copied, so references taken into the returned vector stay valid for as long as
    // the caller keeps it, whatever happens to the HAL's own record.
    std::vector<hal_host::Call> result;
    for (const hal_host::Call &call : hal_host::calls()) {
      // A read or a write ends the bring-up, whichever comes first; without either, the whole
      // record is returned.
      if (call.op == Op::I2C_Mem_Read || call.op == Op::I2C_Mem_Write) {
        break;
      }
      result.push_back(call);
    }
    return result;
  }
};

// Spells out a call list for the message of a failed comparison.
std::string op_list(const std::vector<Op> &list) {
  std::string text;
  for (const Op op : list) {
    text += std::string(hal_host::op_name(op)) + " ";
  }
  return text;
}

// ---- bring-up
// -------------------------------------------------------------------------------------

// Every global of the application lies in the range power_on clears, and a run's leftovers are
// gone afterwards, as after a reset.
TEST_F(Board, PowerOnClearsEveryGlobalOfTheApplication) {
  // The name goes into the failure message; address and size let both loops treat handles, floats
  // and the buffer alike, as plain bytes.
  const struct {
    const char *name;
    const void *address;
    std::size_t size;
  } globals[] = {{"hi2c1", &hi2c1, sizeof hi2c1},    {"huart1", &huart1, sizeof huart1},
                 {"bmp280", &bmp280, sizeof bmp280}, {"pressure", &pressure, sizeof pressure},
                 {"temperature", &temperature, 4},   {"humidity", &humidity, 4},
                 {"Data", Data, sizeof Data}};
  (void)fw_host::run_firmware(100 * 1000);  // a bring-up leaves the handles ready
  // Shows that the run really got as far as the I2C set-up and left state behind.
  ASSERT_EQ(hi2c1.State, HAL_I2C_STATE_READY);
  for (const auto &g : globals) {
    const auto *bytes = static_cast<const unsigned char *>(g.address);
    // The range is checked before the write below, and ASSERT leaves the test at the first global
    // outside it. The end is exclusive, so a global may finish exactly at fw_app_bss_end.
    ASSERT_GE(bytes, fw_host::fw_app_bss_start) << g.name;
    ASSERT_LE(bytes + g.size, fw_host::fw_app_bss_end) << g.name;
    // The run may have left many bytes at zero, which would hide a byte that power_on skips.
    // Filling each global with a nonzero pattern makes every byte count. This destroys the
    // handles, so nothing may use them until power_on has run.
    std::memset(const_cast<unsigned char *>(bytes), 0xA5, g.size);
  }
  fw_host::power_on();
  for (const auto &g : globals) {
    const auto *bytes = static_cast<const unsigned char *>(g.address);
    for (std::size_t i = 0; i < g.size; ++i) {
      ASSERT_EQ(bytes[i], 0U) << g.name << " byte " << i;
    }
  }
}

TEST_F(Board, BringUpCallsTheHalInItsOrder) {
  fw_host::run_firmware(1 * kMs);
  std::vector<Op> seen;
  for (const hal_host::Call &call : bring_up()) {
    seen.push_back(call.op);
  }
  // Each MspInit stands right after its Init because the HAL calls it from inside the Init
  // function, and GPIO_Init follows because the callback configures the pins. The position in this
  // list is also the index the next two tests use for calls[].
  const std::vector<Op> expected{
      Op::Init,        Op::MspInit,   Op::RCC_OscConfig, Op::RCC_ClockConfig, Op::I2C_Init,
      Op::I2C_MspInit, Op::GPIO_Init, Op::UART_Init,     Op::UART_MspInit,    Op::GPIO_Init};
  EXPECT_EQ(seen, expected) << op_list(seen);
  // Guards the index on the next line: there must be at least one call after the ten of the
  // bring-up.
  ASSERT_GT(hal_host::calls().size(), expected.size());
  EXPECT_EQ(hal_host::calls()[expected.size()].op, Op::I2C_Mem_Read) << "detection follows";
}

TEST_F(Board, BringUpHandsTheHalTheBoardValues) {
  fw_host::run_firmware(1 * kMs);
  const std::vector<hal_host::Call> calls = bring_up();
  // The fixed indices below rely on exactly ten calls in the order checked by the previous test; a
  // missing or extra call stops here instead of shifting every later check.
  ASSERT_EQ(calls.size(), 10U);

  const auto &osc = std::get<RCC_OscInitTypeDef>(calls[2].args);
  EXPECT_EQ(osc.OscillatorType, 0x1U);
  EXPECT_EQ(osc.HSEState, 0x10000U);
  EXPECT_EQ(osc.LSEState, 0U);
  EXPECT_EQ(osc.HSIState, 0U);
  EXPECT_EQ(osc.HSICalibrationValue, 0U);
  EXPECT_EQ(osc.LSIState, 0U);
  EXPECT_EQ(osc.PLL.PLLState, 2U);
  EXPECT_EQ(osc.PLL.PLLSource, 0x400000U);
  // A multiplier of 336 for a 336 MHz VCO means 1 MHz at its input, so a divider of 25 fits a 25
  // MHz crystal. The VCO divided by PLLP 4 gives the 84 MHz system clock checked at the end.
  EXPECT_EQ(osc.PLL.PLLM, 25U);
  EXPECT_EQ(osc.PLL.PLLN, 336U) << "the VCO at 336 MHz, inside 192..432";
  EXPECT_EQ(osc.PLL.PLLP, 4U);
  EXPECT_EQ(osc.PLL.PLLQ, 7U);

  const auto &clk = std::get<hal_host::ClockConfigArgs>(calls[3].args);
  EXPECT_EQ(clk.clk.ClockType, 0xFU);
  EXPECT_EQ(clk.clk.SYSCLKSource, 2U);
  EXPECT_EQ(clk.clk.AHBCLKDivider, 0U);
  EXPECT_EQ(clk.clk.APB1CLKDivider, 0x1000U);
  EXPECT_EQ(clk.clk.APB2CLKDivider, 0U);
  EXPECT_EQ(clk.latency, 2U);

  const auto &i2c = std::get<hal_host::I2cInitArgs>(calls[4].args);
  EXPECT_EQ(i2c.instance, I2C1_BASE);
  EXPECT_EQ(i2c.init.ClockSpeed, 100000U);
  EXPECT_EQ(i2c.init.DutyCycle, 0U);
  EXPECT_EQ(i2c.init.OwnAddress1, 0U);
  EXPECT_EQ(i2c.init.AddressingMode, 0x4000U);
  EXPECT_EQ(i2c.init.DualAddressMode, 0U);
  EXPECT_EQ(i2c.init.OwnAddress2, 0U);
  EXPECT_EQ(i2c.init.GeneralCallMode, 0U);
  EXPECT_EQ(i2c.init.NoStretchMode, 0U);
  EXPECT_EQ(std::get<hal_host::MspArgs>(calls[5].args).instance, I2C1_BASE);

  const auto &pins_b = std::get<hal_host::GpioInitArgs>(calls[6].args);
  // Pin is a mask with one bit per pin, so one GPIO_Init call can set up both bus lines.
  EXPECT_EQ(pins_b.port, GPIOB_BASE);
  // The bus pins as the board header names them: both on one port, one call.
  EXPECT_EQ(pins_b.init.Pin, (1U << BOARD_I2C1_SCL.pin) | (1U << BOARD_I2C1_SDA.pin));
  EXPECT_EQ(pins_b.init.Mode, 0x12U);
  EXPECT_EQ(pins_b.init.Pull, 0U);
  EXPECT_EQ(pins_b.init.Speed, 3U);
  EXPECT_EQ(pins_b.init.Alternate, 4U);

  const auto &uart = std::get<hal_host::UartInitArgs>(calls[7].args);
  EXPECT_EQ(uart.instance, USART1_BASE);
  EXPECT_EQ(uart.init.BaudRate, BOARD_CONSOLE_BAUD);
  EXPECT_EQ(uart.init.WordLength, 0U);
  EXPECT_EQ(uart.init.StopBits, 0U);
  EXPECT_EQ(uart.init.Parity, 0U);
  EXPECT_EQ(uart.init.Mode, 0xCU);
  EXPECT_EQ(uart.init.HwFlowCtl, 0U);
  EXPECT_EQ(uart.init.OverSampling, 0U);
  EXPECT_EQ(std::get<hal_host::MspArgs>(calls[8].args).instance, USART1_BASE);

  const auto &pins_a = std::get<hal_host::GpioInitArgs>(calls[9].args);
  EXPECT_EQ(pins_a.port, GPIOA_BASE);
  // The same kind of mask: 0x600 is 0x200 + 0x400, bits 9 and 10, so the two console pins are 9
  // and 10 of port A.
  EXPECT_EQ(pins_a.init.Pin, 0x600U);
  EXPECT_EQ(pins_a.init.Mode, 0x2U);
  EXPECT_EQ(pins_a.init.Pull, 0U);
  EXPECT_EQ(pins_a.init.Speed, 3U);
  EXPECT_EQ(pins_a.init.Alternate, 7U);

  const hal_host::Clocks clocks = hal_host::clocks();
  // The frequencies that result from the settings above: 336 MHz / 4 is 84 MHz, the APB1 bus runs
  // at half of that, 42 MHz, and APB2 runs undivided.
  EXPECT_EQ(clocks.sysclk, 84000000U);
  EXPECT_EQ(clocks.pclk1, 42000000U);
  EXPECT_EQ(clocks.pclk2, 84000000U);
}

TEST_F(Board, ClocksAreEnabledWhereTheCallbacksNeedThem) {
  // A scale-3 regulator and a set low-power bit, as if left so before reset: the voltage
  // scaling must write its field and keep the other bits.
  hal_host_pwr.CR = PWR_REGULATOR_VOLTAGE_SCALE3 | 0x1U;
  fw_host::run_firmware(1 * kMs);
  const std::vector<hal_host::Call> calls = bring_up();
  ASSERT_EQ(calls.size(), 10U);
  // Every recorded call carries the clock registers as they stood when it began, before its own
  // work. This lets the test see when an enable happened and not just that it did. At HAL_Init,
  // the first call, none may be set yet.
  const hal_host::RccState &at_init = calls[0].rcc;
  EXPECT_EQ(at_init.apb1enr | at_init.apb2enr | at_init.ahb1enr, 0U);

  // HAL_MspInit: SYSCFG and PWR; then SystemClock_Config: the regulator at scale 2.
  const hal_host::RccState &at_osc = calls[2].rcc;
  EXPECT_EQ(at_osc.apb2enr, RCC_APB2ENR_SYSCFGEN);
  EXPECT_EQ(at_osc.apb1enr, RCC_APB1ENR_PWREN);
  EXPECT_EQ(at_osc.ahb1enr, 0U);
  // The field has to change from scale 3 to scale 2 while bit 0 survives. A plain assignment would
  // lose the bit, and an OR without clearing the field first would leave scale 3 mixed in.
  EXPECT_EQ(at_osc.pwr_cr, PWR_REGULATOR_VOLTAGE_SCALE2 | 0x1U);

  // MX_GPIO_Init: ports H, A and B before any peripheral.
  EXPECT_EQ(calls[4].rcc.ahb1enr, RCC_AHB1ENR_GPIOHEN | RCC_AHB1ENR_GPIOAEN | RCC_AHB1ENR_GPIOBEN);

  // I2C1: pins first, then the peripheral clock.
  EXPECT_EQ(calls[6].rcc.apb1enr & RCC_APB1ENR_I2C1EN, 0U) << "I2C1 clocked before its pins";
  // Call 7 is UART_Init, the next call after the I2C pins were configured, so the I2C1 clock was
  // enabled between the two.
  EXPECT_EQ(calls[7].rcc.apb1enr & RCC_APB1ENR_I2C1EN, RCC_APB1ENR_I2C1EN);

  // USART1: the peripheral clock first, then the pins.
  EXPECT_EQ(calls[8].rcc.apb2enr & RCC_APB2ENR_USART1EN, 0U);
  // Call 8 is the UART's MspInit and call 9 its GPIO_Init, so the enable happens inside the
  // callback, ahead of the pins.
  EXPECT_EQ(calls[9].rcc.apb2enr & RCC_APB2ENR_USART1EN, RCC_APB2ENR_USART1EN);

  // 0x83 is bits 0, 1 and 7, the enables of ports A, B and H. The exact comparison of all three
  // registers also catches a clock that nobody asked for.
  EXPECT_EQ(hal_host_rcc.AHB1ENR, 0x83U);
  EXPECT_EQ(hal_host_rcc.APB1ENR, RCC_APB1ENR_PWREN | RCC_APB1ENR_I2C1EN);
  EXPECT_EQ(hal_host_rcc.APB2ENR, RCC_APB2ENR_SYSCFGEN | RCC_APB2ENR_USART1EN);
}

// ---- a failing step
// -------------------------------------------------------------------------------

struct FailureCase {
  // Becomes part of the test's name, so it must be unique in its table and consist of letters,
  // digits and underscores, as GoogleTest requires.
  const char *name;
  // The HAL function whose next call is made to return `status`.
  Op failing;
  HAL_StatusTypeDef status;
  std::vector<Op> record;  // everything the HAL saw
  // Virtual time at which the firmware halts. It is 0 when the step fails at once; a crystal that
  // does not start costs the full start-up timeout first.
  uint64_t end_us;
};

// Lets GoogleTest print a row by its name instead of dumping its bytes.
std::ostream &operator<<(std::ostream &os, const FailureCase &c) {
  return os << c.name;
}

// Board already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class BringUpFailure : public Board, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(BringUpFailure, EndsInErrorHandlerWithNothingAfter) {
  const FailureCase &c = GetParam();
  // Armed after SetUp's power_on and before the run, so it meets the first call of that function
  // during bring-up.
  hal_host::fail_next(c.failing, c.status);

  // A minute of virtual time is only an upper bound: had the firmware carried on after the
  // failure, the run would not end as halted in Error_Handler.
  const hal_host::RunResult result = fw_host::run_firmware(60000 * kMs);

  EXPECT_EQ(result.end, hal_host::RunEnd::halted);
  EXPECT_STREQ(result.halted_at, "Error_Handler");
  EXPECT_EQ(result.end_us, c.end_us);
  // The complete record is compared, so a single call after the failure breaks the test. For the
  // I2C and UART rows the list still holds MspInit and GPIO_Init, because the callback runs before
  // the failing Init returns.
  EXPECT_EQ(ops(), c.record) << op_list(ops());
  EXPECT_EQ(hal_host::serial_text(), "");
  EXPECT_FALSE(hal_host::irq_enabled());
  const uint32_t tick = HAL_GetTick();
  // With interrupts enabled these 50 ms would move the tick on by 50; masked, it must stand still.
  hal_host::advance_us(50 * kMs);
  EXPECT_EQ(HAL_GetTick(), tick) << "the tick stopped with the trap";
}

INSTANTIATE_TEST_SUITE_P(
    Table, BringUpFailure,
    ::testing::Values(FailureCase{"OscConfigError",
                                  Op::RCC_OscConfig,
                                  HAL_ERROR,
                                  {Op::Init, Op::MspInit, Op::RCC_OscConfig},
                                  0},
                      FailureCase{"CrystalDoesNotStart",
                                  Op::RCC_OscConfig,
                                  HAL_TIMEOUT,
                                  {Op::Init, Op::MspInit, Op::RCC_OscConfig},
                                  HSE_STARTUP_TIMEOUT *kMs},
                      FailureCase{"ClockConfigError",
                                  Op::RCC_ClockConfig,
                                  HAL_ERROR,
                                  {Op::Init, Op::MspInit, Op::RCC_OscConfig, Op::RCC_ClockConfig},
                                  0},
                      FailureCase{"I2cInitError",
                                  Op::I2C_Init,
                                  HAL_ERROR,
                                  {Op::Init, Op::MspInit, Op::RCC_OscConfig, Op::RCC_ClockConfig,
                                   Op::I2C_Init, Op::I2C_MspInit, Op::GPIO_Init},
                                  0},
                      FailureCase{"UartInitError",
                                  Op::UART_Init,
                                  HAL_ERROR,
                                  {Op::Init, Op::MspInit, Op::RCC_OscConfig, Op::RCC_ClockConfig,
                                   Op::I2C_Init, Op::I2C_MspInit, Op::GPIO_Init, Op::UART_Init,
                                   Op::UART_MspInit, Op::GPIO_Init},
                                  0}),
    [](const ::testing::TestParamInfo<FailureCase> &row) { return std::string(row.param.name); });

TEST_F(Board, ErrorHandlerMasksInterruptsAndNeverReturns) {
  HAL_Init();
  // Brings the tick to 3 first, so that the last check can tell a stopped tick from one that never
  // ran.
  hal_host::advance_us(3 * kMs);
  auto trap = [] { Error_Handler(); };
  const hal_host::RunResult result = hal_host::run_for(trap, 1000 * kMs);
  EXPECT_EQ(result.end, hal_host::RunEnd::halted);
  EXPECT_STREQ(result.halted_at, "Error_Handler");
  EXPECT_FALSE(hal_host::irq_enabled());
  hal_host::advance_us(10 * kMs);
  // Still 3 after another 10 ms; a tick that kept running would read 13.
  EXPECT_EQ(HAL_GetTick(), 3U);
}

// ---- callbacks
// ------------------------------------------------------------------------------------

struct MspCase {
  const char *name;
  // Selects the UART handle and callback; false selects those of the I2C.
  bool uart;
  // Peripheral base address placed in the handle; 0 gives a null Instance.
  uintptr_t instance;
  // Whether the callback must act. Pins and clock are expected to go together: both touched for
  // the board's own peripheral, neither for another.
  bool configures;
};

std::ostream &operator<<(std::ostream &os, const MspCase &c) {
  return os << c.name;
}

class MspInstance : public Board, public ::testing::WithParamInterface<MspCase> {};

TEST_P(MspInstance, OnlyTheBoardsPeripheralIsSetUp) {
  const MspCase &c = GetParam();
  __HAL_RCC_GPIOA_CLK_ENABLE();  // so a pin write would show
  __HAL_RCC_GPIOB_CLK_ENABLE();
  // Taken after the port enables above. Those belong to AHB1, so a change in either of these two
  // registers can only come from the callback.
  const uint32_t apb1 = hal_host_rcc.APB1ENR;
  const uint32_t apb2 = hal_host_rcc.APB2ENR;
  if (c.uart) {
    // The callback is called directly, without its Init function, on a zeroed handle in which only
    // Instance is set.
    UART_HandleTypeDef huart{};
    huart.Instance = reinterpret_cast<USART_TypeDef *>(c.instance);
    HAL_UART_MspInit(&huart);
  } else {
    I2C_HandleTypeDef hi2c{};
    hi2c.Instance = reinterpret_cast<I2C_TypeDef *>(c.instance);
    HAL_I2C_MspInit(&hi2c);
  }
  const bool any_pin = hal_host::call_count(Op::GPIO_Init) > 0U;
  // Both buses are compared because I2C1 is clocked from APB1 and USART1 from APB2.
  const bool any_clock = hal_host_rcc.APB1ENR != apb1 || hal_host_rcc.APB2ENR != apb2;
  EXPECT_EQ(any_pin, c.configures);
  EXPECT_EQ(any_clock, c.configures);
}

INSTANTIATE_TEST_SUITE_P(Table, MspInstance,
                         ::testing::Values(MspCase{"I2c1", false, I2C1_BASE, true},
                                           MspCase{"I2c2", false, 0x40005800U, false},
                                           MspCase{"I2cNoInstance", false, 0, false},
                                           MspCase{"Usart1", true, USART1_BASE, true},
                                           MspCase{"Usart2", true, 0x40004400U, false},
                                           MspCase{"Usart6", true, 0x40011400U, false}),
                         [](const ::testing::TestParamInfo<MspCase> &row) {
                           return std::string(row.param.name);
                         });

// ---- exception handlers
// ---------------------------------------------------------------------------

struct HandlerCase {
  // Names the test and, in the FaultHandler table, is also the text expected in halted_at, so
  // there it must match the function's name exactly.
  const char *name;
  void (*handler)();
};

std::ostream &operator<<(std::ostream &os, const HandlerCase &c) {
  return os << c.name;
}

class QuietHandler : public Board, public ::testing::WithParamInterface<HandlerCase> {};

TEST_P(QuietHandler, ReturnsWithoutEffect) {
  HAL_Init();
  // Gives the tick a nonzero value, so a handler that cleared it would be noticed as well as one
  // that advanced it.
  hal_host::advance_us(5 * kMs);
  const uint32_t tick = HAL_GetTick();
  const std::size_t calls = hal_host::calls().size();
  const uint32_t ahb1 = hal_host_rcc.AHB1ENR;
  const uint32_t apb1 = hal_host_rcc.APB1ENR;
  const uint32_t apb2 = hal_host_rcc.APB2ENR;
  const uint64_t now = hal_host::now_us();
  GetParam().handler();
  EXPECT_EQ(HAL_GetTick(), tick);
  EXPECT_EQ(hal_host::calls().size(), calls);
  EXPECT_EQ(hal_host_rcc.AHB1ENR, ahb1);
  EXPECT_EQ(hal_host_rcc.APB1ENR, apb1);
  EXPECT_EQ(hal_host_rcc.APB2ENR, apb2);
  EXPECT_EQ(hal_host::now_us(), now);
  EXPECT_TRUE(hal_host::irq_enabled());
}

INSTANTIATE_TEST_SUITE_P(Table, QuietHandler,
                         ::testing::Values(HandlerCase{"SVC_Handler", &SVC_Handler},
                                           HandlerCase{"PendSV_Handler", &PendSV_Handler},
                                           HandlerCase{"DebugMon_Handler", &DebugMon_Handler}),
                         [](const ::testing::TestParamInfo<HandlerCase> &row) {
                           return std::string(row.param.name);
                         });

TEST_F(Board, SysTickHandlerAddsOneToTheTick) {
  // Starts at the largest value to cover the wrap: the first interrupt takes the tick from
  // UINT32_MAX to 0, and two more take it to 2.
  hal_host::set_tick(UINT32_MAX);
  SysTick_Handler();
  EXPECT_EQ(HAL_GetTick(), 0U);
  SysTick_Handler();
  SysTick_Handler();
  EXPECT_EQ(HAL_GetTick(), 2U);
}

class FaultHandler : public Board, public ::testing::WithParamInterface<HandlerCase> {};

TEST_P(FaultHandler, StopsInItsOwnLoopForEver) {
  // Static so that the lambda below can use it without a capture. The assignment is a separate
  // statement because a static initializer runs only once and would keep the first row's handler
  // for all the later rows.
  static void (*handler)() = nullptr;
  handler = GetParam().handler;
  auto body = [] { handler(); };
  const hal_host::RunResult result = hal_host::run_for(body, 1000 * kMs);
  EXPECT_EQ(result.end, hal_host::RunEnd::halted);
  // The name must be that of the handler itself, so a fault handler that ended up in another one's
  // loop, or in Error_Handler, would fail.
  EXPECT_STREQ(result.halted_at, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Table, FaultHandler,
                         ::testing::Values(HandlerCase{"NMI_Handler", &NMI_Handler},
                                           HandlerCase{"HardFault_Handler", &HardFault_Handler},
                                           HandlerCase{"MemManage_Handler", &MemManage_Handler},
                                           HandlerCase{"BusFault_Handler", &BusFault_Handler},
                                           HandlerCase{"UsageFault_Handler", &UsageFault_Handler}),
                         [](const ::testing::TestParamInfo<HandlerCase> &row) {
                           return std::string(row.param.name);
                         });

// ---- heap growth
// ----------------------------------------------------------------------------------

constexpr std::ptrdiff_t kHeapRoom = 1024;  // from the end of the static data to the stack reserve
// Marks a request that must be refused. It cannot be mistaken for a real offset, since those are
// never negative.
constexpr std::ptrdiff_t kFail = -1;

struct HeapCase {
  const char *name;
  // Successive increments in bytes: positive grows the heap, negative shrinks it, and 0 only asks
  // for the current break. `results` is read with the same index and needs one entry for each
  // request.
  std::vector<std::ptrdiff_t> requests;
  std::vector<std::ptrdiff_t> results;  // offset of the old break from the start, or kFail
  // Offset of the break from the start once all the requests are done; a refused request must not
  // have moved it.
  std::ptrdiff_t final_break;
};

std::ostream &operator<<(std::ostream &os, const HeapCase &c) {
  return os << c.name;
}

// Does without the Board fixture, since sysmem_grow gets the break, the start and the limit as
// arguments and the test needs no HAL state.
class HeapGrowth : public ::testing::TestWithParam<HeapCase> {};

TEST_P(HeapGrowth, UpToTheStackReserveAndNoFurther) {
  const HeapCase &c = GetParam();
  // Stands in for the RAM between static data and stack. It is shared by all rows, which is
  // harmless because the test looks only at addresses, not at the contents.
  alignas(8) static uint8_t ram[kHeapRoom];
  uint8_t *const start = ram;
  const uint8_t *const limit = ram + kHeapRoom;
  // Null means the heap has not been used yet. The first request must then begin at `start`, and
  // even a refused first request leaves the break there, as the row TooLargeAtFirstUse shows with
  // its final break of 0.
  uint8_t *heap_end = nullptr;
  for (std::size_t i = 0; i < c.requests.size(); ++i) {
    // Cleared before each request, because a success does not have to reset errno: the ENOMEM of a
    // refused request would otherwise still be there when the next one succeeds.
    errno = 0;
    void *const old = sysmem_grow(&heap_end, start, limit, c.requests[i]);
    if (c.results[i] == kFail) {
      // Failure is reported in the manner of sbrk, as the address -1 and not as a null pointer,
      // together with ENOMEM.
      EXPECT_EQ(old, reinterpret_cast<void *>(-1)) << "request " << i << ": " << c.requests[i];
      EXPECT_EQ(errno, ENOMEM) << "request " << i;
    } else {
      // Success returns the old break, where the new block begins. Requests of 340 and 684 give
      // offsets 0 and 340 and leave the break at 1024, exactly at the limit, which is still
      // allowed.
      EXPECT_EQ(old, start + c.results[i]) << "request " << i << ": " << c.requests[i];
      EXPECT_EQ(errno, 0) << "request " << i;
    }
  }
  // For example 340, then 685 refused, then 8 ends at 348. Shrinking works alike: from 16, a step
  // of -17 would fall below the start and is refused, while -16 brings the break back to 0.
  EXPECT_EQ(heap_end, start + c.final_break);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeapGrowth,
    ::testing::Values(HeapCase{"FirstUseStartsAtTheEndOfData", {0}, {0}, 0},
                      HeapCase{"FormatterWorkingStorage", {340, 0}, {0, 340}, 340},
                      HeapCase{
                          "EndingExactlyAtTheLimit", {340, kHeapRoom - 340}, {0, 340}, kHeapRoom},
                      HeapCase{"OneByteOverFailsAndKeepsTheBreak",
                               {340, kHeapRoom - 340 + 1, 8},
                               {0, kFail, 340},
                               348},
                      HeapCase{"FullThenOneMore", {kHeapRoom, 1}, {0, kFail}, kHeapRoom},
                      HeapCase{"TooLargeAtFirstUse", {kHeapRoom + 1}, {kFail}, 0},
                      HeapCase{"ShrinkingBelowTheStartFails", {16, -17, -16}, {0, kFail, 16}, 0}),
    [](const ::testing::TestParamInfo<HeapCase> &row) { return std::string(row.param.name); });

}  // namespace
