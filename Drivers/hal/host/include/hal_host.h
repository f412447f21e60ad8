// The host side of the HAL contract: what tests and the host program use to stand in for the
// board's wires. The firmware itself includes only stm32f4xx_hal.h.
//
// Time is virtual. It moves only when the firmware waits or a transfer takes place: HAL_Delay,
// a byte on the serial line, an I2C transaction, a time-out. The clock counts microseconds; the
// SysTick exception fires at every millisecond boundary once HAL_Init has armed it, unless
// interrupts are masked.
#ifndef HAL_HOST_H
#define HAL_HOST_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "stm32f4xx_hal.h"

namespace hal_host {

// What HAL_I2C_Mem_Read / HAL_I2C_Mem_Write reach on the host: a sensor model behind a bus
// adapter, or a test's expected-transaction double. Each call is one whole register transaction
// and returns the status the HAL operation returns.
class I2cBus {
 public:
  I2cBus() = default;
  I2cBus(const I2cBus &) = delete;
  I2cBus &operator=(const I2cBus &) = delete;
  virtual ~I2cBus() = default;

  // START, dev_address+W, mem_address, repeated START, dev_address+R, size bytes, STOP.
  virtual HAL_StatusTypeDef mem_read(uint16_t dev_address, uint16_t mem_address,
                                     uint16_t mem_add_size, uint8_t *data, uint16_t size,
                                     uint32_t timeout_ms) = 0;
  // START, dev_address+W, mem_address, size bytes, STOP.
  virtual HAL_StatusTypeDef mem_write(uint16_t dev_address, uint16_t mem_address,
                                      uint16_t mem_add_size, const uint8_t *data, uint16_t size,
                                      uint32_t timeout_ms) = 0;
};

// Routes the HAL's I2C operations to `bus`; nullptr leaves the bus empty (every transfer fails
// with HAL_ERROR, as a bus with nothing on it NACKs the address). A transaction then takes the
// bit times its bytes need at the handle's clock speed (a time-out its whole length).
void set_i2c_bus(I2cBus *bus);
I2cBus *i2c_bus();

// One SCL period of the transaction under way (or the last one), in microseconds rounded up:
// the bit time at its handle's Init.ClockSpeed (10 at 100 kHz, also before any transaction).
// A bus that times its own transactions reads it at their start.
uint64_t i2c_bit_us();

// As above, with the bus itself telling how long the last transaction took on the wire.
using BusDuration = uint64_t (*)(const I2cBus &bus);
void set_i2c_bus(I2cBus *bus, BusDuration last_duration_us);

// Routes to `bus`, taking the durations from its last_duration_us() where it has one.
template <typename Bus>
void attach_i2c_bus(Bus &bus) {
  if constexpr (requires(const Bus &b) { static_cast<uint64_t>(b.last_duration_us()); }) {
    set_i2c_bus(&bus, [](const I2cBus &b) -> uint64_t {
      return static_cast<uint64_t>(static_cast<const Bus &>(b).last_duration_us());
    });
  } else {
    set_i2c_bus(&bus);
  }
}

// ---- power-on ---------------------------------------------------------------------------------

// Everything back to power-on: time 0, tick 0 and not armed, interrupts enabled, 16 MHz on the
// internal oscillator, RCC/PWR at their reset values, no pin configured, no bus, empty record,
// no injected failure, serial capture on and no echo, wiring checks off.
void reset();

// With wiring checks on, the host behaves as the board would with a wrong bring-up: a
// peripheral whose clock is off never completes a transfer (HAL_TIMEOUT after the time-out), a
// serial byte leaves only through PA9 in alternate function 7, the sensor is reached only
// through PB6/PB7 in open-drain alternate function 4, and a transfer on a handle that was not
// initialised is refused (HAL_BUSY). Off by default, so that unit tests may call the transfer
// operations without a bring-up.
void set_wiring_checks(bool on);

// ---- virtual time -----------------------------------------------------------------------------

inline constexpr uint64_t kForever = UINT64_MAX;

uint64_t now_us();
// The firmware is busy for `us`: ticks fire, scheduled events run, and a run ends at its
// deadline. Never returns when the deadline falls inside.
void advance_us(uint64_t us);
// Sets the HAL tick, e.g. just below the 32-bit wrap.
void set_tick(uint32_t tick);
// True once HAL_Init armed SysTick and while interrupts are not masked.
bool tick_running();
bool irq_enabled();
// What the SysTick exception runs; HAL_IncTick by default, SysTick_Handler in a firmware run.
using TickHandler = void (*)();
void set_tick_handler(TickHandler handler);
// Runs fn(ctx) once when virtual time reaches `when_us`, before anything else happens then.
// For scenarios: change a reading, take the sensor away. fn must not end the run.
void at_us(uint64_t when_us, void (*fn)(void *ctx), void *ctx);
// Paces virtual time to the wall clock (the host program's --realtime).
void set_realtime(bool on);
// Ends the current run at the next step of virtual time. Safe in a signal handler.
void request_stop();

// ---- running the firmware ---------------------------------------------------------------------

enum class RunEnd : uint8_t {
  deadline,  // the virtual duration has passed
  halted,    // a stop-for-ever loop was reached (Error_Handler, a fault handler)
  stopped,   // request_stop()
  returned,  // the body returned
};
const char *run_end_name(RunEnd end);

struct RunResult {
  RunEnd end;
  const char *halted_at;  // the loop's name when halted, else nullptr
  uint64_t end_us;        // virtual time at the end
};

// Runs body(ctx) for `duration_us` of virtual time (kForever: until it halts or is stopped) and
// then returns. The body is left by longjmp, so its frames must hold no objects with
// destructors: the firmware's own code qualifies.
RunResult run_for(void (*body)(void *ctx), void *ctx, uint64_t duration_us);

template <typename F>
RunResult run_for(F &f, uint64_t duration_us) {
  return run_for([](void *ctx) { (*static_cast<F *>(ctx))(); }, &f, duration_us);
}

// A halt outside any run ends the process with this status and a message on stderr.
inline constexpr int kHaltExitStatus = 3;

// ---- the record of HAL calls ------------------------------------------------------------------

enum class Op : uint8_t {
  Init,
  MspInit,  // the callback, as HAL_Init makes it
  RCC_OscConfig,
  RCC_ClockConfig,
  GPIO_Init,
  I2C_Init,
  I2C_MspInit,  // the callback, as HAL_I2C_Init makes it
  I2C_Mem_Read,
  I2C_Mem_Write,
  UART_Init,
  UART_MspInit,  // the callback, as HAL_UART_Init makes it
  UART_Transmit,
  UART_Receive,
  Delay,
};
const char *op_name(Op op);

struct ClockConfigArgs {
  RCC_ClkInitTypeDef clk;
  uint32_t latency;
};
struct GpioInitArgs {
  uintptr_t port;
  GPIO_InitTypeDef init;
};
struct I2cInitArgs {
  uintptr_t instance;
  I2C_InitTypeDef init;
};
struct I2cTransferArgs {
  uint16_t dev_address;
  uint16_t mem_address;
  uint16_t mem_add_size;
  uint16_t size;
  uint32_t timeout;
  std::vector<uint8_t> data;  // written, or read when the status is HAL_OK
};
struct UartInitArgs {
  uintptr_t instance;
  UART_InitTypeDef init;
};
struct UartTransferArgs {
  uint16_t size;
  uint32_t timeout;
  std::vector<uint8_t> data;  // sent, or received
};
struct DelayArgs {
  uint32_t delay;
};
struct MspArgs {
  uintptr_t instance;  // the handle's Instance; 0 for HAL_MspInit
};
using Args =
    std::variant<std::monostate, RCC_OscInitTypeDef, ClockConfigArgs, GpioInitArgs, I2cInitArgs,
                 I2cTransferArgs, UartInitArgs, UartTransferArgs, DelayArgs, MspArgs>;

// The clock-enable registers as they stood when a call began.
struct RccState {
  uint32_t ahb1enr;
  uint32_t apb1enr;
  uint32_t apb2enr;
  uint32_t pwr_cr;
};

struct Call {
  Op op;
  uint64_t at_us;
  RccState rcc;
  Args args;
  HAL_StatusTypeDef status;  // HAL_OK for operations without a status
};

const std::vector<Call> &calls();
void clear_calls();
// Recording is on after reset(); a long run without tests turns it off. The record is bounded:
// it keeps the first `limit` calls and counts the rest in calls_dropped().
inline constexpr size_t kCallRecordLimit = size_t{1} << 16;
void set_recording(bool on, size_t limit = kCallRecordLimit);
uint64_t calls_dropped();
// One line, e.g. "HAL_GPIO_Init(0x40020400, Pin=0xC0 Mode=0x12 Pull=0 Speed=3 Alternate=4)".
std::string describe(const Call &call);

// ---- injected failures ------------------------------------------------------------------------

// Call number `nth` of `op` (counted from 1 since reset) returns `status` without doing its work.
// RCC_OscConfig with HAL_TIMEOUT stands for a crystal that does not start: it takes
// HSE_STARTUP_TIMEOUT. UART_Transmit loses its bytes; with HAL_TIMEOUT it takes its time-out.
void fail_call(Op op, uint32_t nth, HAL_StatusTypeDef status);
// The next `count` calls of `op` fail so.
void fail_next(Op op, HAL_StatusTypeDef status, uint32_t count = 1);
// How many times `op` was called since reset, recording on or off.
uint32_t call_count(Op op);

// ---- clocks and pins --------------------------------------------------------------------------

struct Clocks {
  uint32_t sysclk;
  uint32_t hclk;
  uint32_t pclk1;
  uint32_t pclk2;
  uint32_t flash_latency;
};
Clocks clocks();

struct PinConfig {
  bool configured;
  uint32_t mode;
  uint32_t pull;
  uint32_t speed;
  uint32_t alternate;
};
// Pin `pin` (0..15) of GPIOA, GPIOB or GPIOH.
PinConfig pin_config(const GPIO_TypeDef *port, unsigned pin);

// ---- serial line (USART1 and any other UART handle) -------------------------------------------

// One frame on the transmit line.
struct SerialByte {
  uint8_t value;
  uint64_t start_us;  // start bit
  uint64_t end_us;    // end of the stop bit
};
const std::vector<SerialByte> &serial_out();
std::string serial_text();
void clear_serial_out();
// Capture is on after reset() and bounded: it keeps the first `limit` frames (about an hour and
// a half of reports by default) and counts the rest in serial_frames_dropped(). The sink sees
// every frame whatever the capture keeps.
inline constexpr size_t kSerialCaptureLimit = size_t{1} << 18;
void set_serial_capture(bool on, size_t limit = kSerialCaptureLimit);
uint64_t serial_frames_dropped();
// Called for every frame as it starts, e.g. to echo to stdout.
using SerialSink = void (*)(void *ctx, uint8_t value, uint64_t start_us);
void set_serial_sink(SerialSink sink, void *ctx);
// Bytes on the receive line, taken by HAL_UART_Receive in order, one frame time each.
void serial_in(const uint8_t *bytes, size_t count);
void serial_in(const std::string &text);

}  // namespace hal_host

#endif  // HAL_HOST_H
