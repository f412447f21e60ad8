// Host I2C: the HAL's register transactions go to whatever bus a test or the host program set,
// and take the time they would take on the wire.
#include <algorithm>

#include "board_config.h"
#include "hal_host.h"
#include "internal.h"
#include "stm32f401_i2c.h"

namespace hal_host {
namespace {

constexpr uint32_t kHzPerMHz = 1000000;
// A handle without a clock speed (a unit test's) is timed as a standard-mode bus.
constexpr uint32_t kDefaultClockHz = I2C_STANDARD_MODE_MAX_HZ;
constexpr uint32_t kMaxClockHz = I2C_FAST_MODE_MAX_HZ;
constexpr uint32_t kMinPclk1StandardHz = I2C_FREQ_MIN_SM_MHZ * kHzPerMHz;
constexpr uint32_t kMinPclk1FastHz = I2C_FREQ_MIN_FM_MHZ * kHzPerMHz;
constexpr uint32_t kMaxPclk1Hz = I2C_FREQ_MAX_MHZ * kHzPerMHz;
// Bit times of the framing: START (or repeated START) and STOP one each, a byte 8 and its ACK.
constexpr uint64_t kStartBits = 1;
constexpr uint64_t kStopBits = 1;
constexpr uint64_t kByteBits = 9;

struct I2cState {
  I2cBus *bus = nullptr;
  BusDuration duration = nullptr;
  uint32_t clock_hz = kDefaultClockHz;  // of the transfer under way, or the last one
};

I2cState &i2c_state() {
  static I2cState state;
  return state;
}

uint32_t clock_hz(const I2C_HandleTypeDef *hi2c) {
  return hi2c->Init.ClockSpeed != 0U ? hi2c->Init.ClockSpeed : kDefaultClockHz;
}

uint64_t bits_to_us(uint64_t bits, uint32_t hz) {
  return (bits * 1000000U + hz - 1U) / hz;
}

uint64_t bits_to_us(uint64_t bits, const I2C_HandleTypeDef *hi2c) {
  return bits_to_us(bits, clock_hz(hi2c));
}

// The board's I2C1 lines: open drain in their alternate function.
bool routed(const BoardPin &pin) {
  return detail::pin_routed(detail::gpio_port_base(pin.port), pin.pin, GPIO_MODE_AF_OD, pin.af);
}

// How long a transaction took when the bus does not say: every bit of it on success, the
// address byte alone on a NACK, the whole wait on a time-out or a busy bus.
uint64_t estimated_us(const I2C_HandleTypeDef *hi2c, bool read, uint16_t mem_add_size,
                      uint16_t size, uint32_t timeout_ms, HAL_StatusTypeDef status) {
  switch (status) {
    case HAL_OK: {
      const uint64_t register_bytes = mem_add_size == I2C_MEMADD_SIZE_16BIT ? 2U : 1U;
      uint64_t bits =
          kStartBits + kByteBits + kByteBits * register_bytes + kByteBits * size + kStopBits;
      if (read) {
        bits += kStartBits + kByteBits;
      }
      return bits_to_us(bits, hi2c);
    }
    case HAL_ERROR:
      return bits_to_us(kStartBits + kByteBits + kStopBits, hi2c);
    case HAL_BUSY:
      return uint64_t{I2C_TIMEOUT_BUSY_FLAG} * 1000U;
    case HAL_TIMEOUT:
      return uint64_t{timeout_ms} * 1000U;
  }
  return 0;
}

// With wiring checks on: what the board does when the bring-up left the bus unusable. HAL_OK
// when the transfer may go ahead; otherwise the status, with the time it costs in `cost_us`.
HAL_StatusTypeDef wiring_status(const I2C_HandleTypeDef *hi2c, uint32_t timeout_ms,
                                uint64_t *cost_us) {
  *cost_us = 0;
  if (!detail::wiring_checks()) {
    return HAL_OK;
  }
  if (hi2c->State != HAL_I2C_STATE_READY) {
    return HAL_BUSY;  // the HAL refuses a handle that is not ready, at once
  }
  if (!detail::rcc_enabled(0, RCC_APB1ENR_I2C1EN, 0)) {
    // An unclocked peripheral never raises SB after START.
    *cost_us = uint64_t{timeout_ms} * 1000U;
    return HAL_TIMEOUT;
  }
  if (!routed(BOARD_I2C1_SCL) || !routed(BOARD_I2C1_SDA)) {
    // Lines not on the pins read low: the peripheral sees the bus busy and gives up.
    *cost_us = uint64_t{I2C_TIMEOUT_BUSY_FLAG} * 1000U;
    return HAL_BUSY;
  }
  return HAL_OK;
}

struct Outcome {
  HAL_StatusTypeDef status;
  uint64_t duration_us;
};

// One register transaction, from the checks to the bus; time is not advanced here.
Outcome transfer(I2C_HandleTypeDef *hi2c, Op op, uint16_t dev_address, uint16_t mem_address,
                 uint16_t mem_add_size, uint8_t *data, uint16_t size, uint32_t timeout_ms) {
  const bool read = op == Op::I2C_Mem_Read;
  Outcome outcome{detail::injected(op), 0};
  if (outcome.status != HAL_OK) {
    outcome.duration_us = estimated_us(hi2c, read, mem_add_size, size, timeout_ms, outcome.status);
    return outcome;
  }
  outcome.status = wiring_status(hi2c, timeout_ms, &outcome.duration_us);
  if (outcome.status != HAL_OK) {
    return outcome;
  }
  I2cState &s = i2c_state();
  s.clock_hz = clock_hz(hi2c);
  if (s.bus == nullptr) {
    outcome.status = HAL_ERROR;  // nothing on the bus acknowledges the address
  } else if (read) {
    outcome.status =
        s.bus->mem_read(dev_address, mem_address, mem_add_size, data, size, timeout_ms);
  } else {
    outcome.status =
        s.bus->mem_write(dev_address, mem_address, mem_add_size, data, size, timeout_ms);
  }
  if (s.bus != nullptr && s.duration != nullptr) {
    outcome.duration_us = s.duration(*s.bus);
  } else {
    outcome.duration_us = estimated_us(hi2c, read, mem_add_size, size, timeout_ms, outcome.status);
  }
  hi2c->ErrorCode = outcome.status == HAL_OK      ? HAL_I2C_ERROR_NONE
                    : outcome.status == HAL_ERROR ? HAL_I2C_ERROR_AF
                                                  : HAL_I2C_ERROR_TIMEOUT;
  return outcome;
}

HAL_StatusTypeDef mem_transfer(I2C_HandleTypeDef *hi2c, Op op, uint16_t dev_address,
                               uint16_t mem_address, uint16_t mem_add_size, uint8_t *data,
                               uint16_t size, uint32_t timeout_ms) {
  if (hi2c == nullptr || data == nullptr || size == 0U) {
    return HAL_ERROR;
  }
  const size_t entry = detail::record(
      op, I2cTransferArgs{dev_address, mem_address, mem_add_size, size, timeout_ms, {}});
  const Outcome outcome =
      transfer(hi2c, op, dev_address, mem_address, mem_add_size, data, size, timeout_ms);
  detail::set_status(entry, outcome.status);
  if (op == Op::I2C_Mem_Write || outcome.status == HAL_OK) {
    detail::set_data(entry, data, size);
  }
  // Last, with nothing left to destroy: the run may end inside.
  advance_us(outcome.duration_us);
  return outcome.status;
}

}  // namespace

namespace detail {
void reset_i2c() {
  i2c_state() = I2cState{};
}
}  // namespace detail

void set_i2c_bus(I2cBus *bus) {
  set_i2c_bus(bus, nullptr);
}

void set_i2c_bus(I2cBus *bus, BusDuration last_duration_us) {
  I2cState &s = i2c_state();
  s.bus = bus;
  s.duration = last_duration_us;
}

I2cBus *i2c_bus() {
  return i2c_state().bus;
}

uint64_t i2c_bit_us() {
  return bits_to_us(1, i2c_state().clock_hz);
}

}  // namespace hal_host

extern "C" {

// Programs the peripheral for Init.ClockSpeed from the APB1 clock, after the platform callback
// while the handle is in its reset state. HAL_OK and the handle ready; HAL_ERROR for a speed
// above 400 kHz or an APB1 clock the peripheral cannot derive it from.
HAL_StatusTypeDef HAL_I2C_Init(I2C_HandleTypeDef *hi2c) {
  if (hi2c == nullptr) {
    return HAL_ERROR;
  }
  const size_t entry = hal_host::detail::record(
      hal_host::Op::I2C_Init,
      hal_host::I2cInitArgs{reinterpret_cast<uintptr_t>(hi2c->Instance), hi2c->Init});
  if (hi2c->State == HAL_I2C_STATE_RESET) {
    (void)hal_host::detail::record(hal_host::Op::I2C_MspInit,
                                   hal_host::MspArgs{reinterpret_cast<uintptr_t>(hi2c->Instance)});
    HAL_I2C_MspInit(hi2c);
  }
  hi2c->State = HAL_I2C_STATE_BUSY;
  HAL_StatusTypeDef status = hal_host::detail::injected(hal_host::Op::I2C_Init);
  if (status == HAL_OK) {
    const uint32_t pclk1 = hal_host::clocks().pclk1;
    const uint32_t speed = hi2c->Init.ClockSpeed;
    const uint32_t min_pclk1 = speed <= hal_host::kDefaultClockHz ? hal_host::kMinPclk1StandardHz
                                                                  : hal_host::kMinPclk1FastHz;
    if (speed == 0U || speed > hal_host::kMaxClockHz || pclk1 < min_pclk1 ||
        pclk1 > hal_host::kMaxPclk1Hz) {
      status = HAL_ERROR;
    }
  }
  if (status == HAL_OK) {
    hi2c->ErrorCode = HAL_I2C_ERROR_NONE;
    hi2c->State = HAL_I2C_STATE_READY;
  }
  hal_host::detail::set_status(entry, status);
  return status;
}

// START, DevAddress+W, MemAddress, repeated START, DevAddress+R, Size bytes (the master ACKs all
// but the last), STOP. HAL_OK when every byte arrived; HAL_ERROR on a missing acknowledge or
// bad arguments; HAL_BUSY when the bus stayed busy for I2C_TIMEOUT_BUSY_FLAG ms; HAL_TIMEOUT
// when a step did not complete within Timeout ms. Takes the transaction's wire time.
HAL_StatusTypeDef HAL_I2C_Mem_Read(I2C_HandleTypeDef *hi2c, uint16_t DevAddress,
                                   uint16_t MemAddress, uint16_t MemAddSize, uint8_t *pData,
                                   uint16_t Size, uint32_t Timeout) {
  return hal_host::mem_transfer(hi2c, hal_host::Op::I2C_Mem_Read, DevAddress, MemAddress,
                                MemAddSize, pData, Size, Timeout);
}

// START, DevAddress+W, MemAddress, Size bytes, STOP. HAL_OK only when every byte was
// acknowledged; the other statuses as for HAL_I2C_Mem_Read.
HAL_StatusTypeDef HAL_I2C_Mem_Write(I2C_HandleTypeDef *hi2c, uint16_t DevAddress,
                                    uint16_t MemAddress, uint16_t MemAddSize, uint8_t *pData,
                                    uint16_t Size, uint32_t Timeout) {
  return hal_host::mem_transfer(hi2c, hal_host::Op::I2C_Mem_Write, DevAddress, MemAddress,
                                MemAddSize, pData, Size, Timeout);
}

}  // extern "C"
