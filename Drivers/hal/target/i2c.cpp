// I2C master on the STM32F4 "v1" peripheral: blocking register transactions, as the reference
// manual sequences them in software, flag by flag.
//
// Every wait is bounded: the wait for a free bus by I2C_TIMEOUT_BUSY_FLAG, every event of the
// transfer by the caller's Timeout, both counted from the call's start in HAL ticks with
// wrap-safe unsigned differences. Statuses:
//   HAL_OK      the whole transaction took place and every byte was acknowledged as it must be.
//   HAL_ERROR   bad arguments or handle state; the slave did not acknowledge (NACK: STOP sent, AF
//               cleared); arbitration lost or a bus error (bus recovered).
//   HAL_BUSY    the bus stayed busy for I2C_TIMEOUT_BUSY_FLAG ms before the START (bus
//               recovered); or another transfer holds the handle.
//   HAL_TIMEOUT an event did not come within Timeout ms (bus recovered).
// After any of them the handle is READY and the peripheral programmed for the next call.
#include <stdint.h>

#include "hal_target.h"
#include "stm32f401_gpio.h"
#include "stm32f401_i2c.h"
#include "stm32f401_reg_math.h"
#include "stm32f401_scb.h"
#include "stm32f4xx_hal.h"

// Builds that leave one step out of the bus recovery, so that emulation can show each step is
// needed: 1 no SCL pulses, 2 no SWRST, 3 the pins push-pull instead of open drain. The image
// itself is built without it (0: the whole recovery).
#ifndef I2C_RECOVERY_VARIANT
#define I2C_RECOVERY_VARIANT 0
#endif
// Likewise for the read endings: 1 the 1-byte read sets STOP only once RXNE is seen, 2 the 2-byte
// read takes DR before it sets STOP. Both are the classic mistakes the order below avoids.
#ifndef I2C_READ_VARIANT
#define I2C_READ_VARIANT 0
#endif

namespace {

// The contract's constants are register values; program() writes them as they are.
static_assert(I2C_ADDRESSINGMODE_7BIT == I2C_OAR1_BIT14);
static_assert(I2C_ADDRESSINGMODE_10BIT == (I2C_OAR1_ADDMODE | I2C_OAR1_BIT14));
static_assert(I2C_DUTYCYCLE_16_9 == I2C_CCR_DUTY);

enum class Wait : uint8_t {
  kOk,
  kTimeout,   // the flag did not come in time
  kNack,      // AF: the slave left SDA high in the acknowledge slot
  kBusError,  // BERR or ARLO: a misplaced START/STOP, or another master won the bus
};

struct Transfer {
  I2C_TypeDef *i2c;
  uint32_t start;    // HAL tick at the start of the call
  uint32_t timeout;  // ms
};

// Polls SR1 until `flag` is set. `acked` marks the steps that end with the slave's acknowledge,
// where AF means NACK.
Wait wait_sr1(const Transfer &t, uint32_t flag, bool acked) {
  // Copied, so the tick call in the loop does not make every round load them again.
  I2C_TypeDef *const i2c = t.i2c;
  const uint32_t start = t.start;
  const uint32_t timeout = t.timeout;
  for (;;) {
    const uint32_t sr1 = i2c->SR1;
    if ((sr1 & flag) != 0U) {
      return Wait::kOk;
    }
    if (acked && (sr1 & I2C_SR1_AF) != 0U) {
      return Wait::kNack;
    }
    if ((sr1 & (I2C_SR1_BERR | I2C_SR1_ARLO)) != 0U) {
      return Wait::kBusError;
    }
    if (stm32f401::tick_expired(HAL_GetTick(), start, timeout)) {
      // Once more: the flag may have come while this code was interrupted.
      return (i2c->SR1 & flag) != 0U ? Wait::kOk : Wait::kTimeout;
    }
  }
}

// True once SR2.BUSY is clear, false when the bus stayed busy for I2C_TIMEOUT_BUSY_FLAG ms.
bool wait_bus_free(const Transfer &t) {
  while ((t.i2c->SR2 & I2C_SR2_BUSY) != 0U) {
    if (stm32f401::tick_expired(HAL_GetTick(), t.start, I2C_TIMEOUT_BUSY_FLAG)) {
      return (t.i2c->SR2 & I2C_SR2_BUSY) == 0U;
    }
  }
  return true;
}

// ADDR is cleared by reading SR1 and then SR2; clearing it releases SCL and the transfer goes on.
void clear_addr(I2C_TypeDef *i2c) {
  const uint32_t sr1 = i2c->SR1;
  const uint32_t sr2 = i2c->SR2;
  static_cast<void>(sr1);
  static_cast<void>(sr2);
}

void set_cr1(I2C_TypeDef *i2c, uint32_t bits) {
  i2c->CR1 = i2c->CR1 | bits;
}
void clear_cr1(I2C_TypeDef *i2c, uint32_t bits) {
  i2c->CR1 = i2c->CR1 & ~bits;
}

// Bus: START (a repeated START when the master still owns the bus), address byte, acknowledge.
// Returns with ADDR set and not yet cleared, SCL held low, so the caller can prepare ACK/POS/STOP
// for what follows.
Wait start_and_address(const Transfer &t, uint8_t address_byte) {
  set_cr1(t.i2c, I2C_CR1_START);
  // SB: the START is on the bus and the peripheral is master.
  const Wait w = wait_sr1(t, I2C_SR1_SB, false);
  if (w != Wait::kOk) {
    return w;
  }
  // The SR1 read above and this DR write clear SB; the address byte goes out.
  t.i2c->DR = address_byte;
  // ADDR: acknowledged. AF: nobody answered at that address.
  return wait_sr1(t, I2C_SR1_ADDR, true);
}

// Bus: the register number, one byte (or high byte then low byte), each acknowledged.
Wait send_mem_address(const Transfer &t, uint16_t mem_address, uint16_t mem_add_size) {
  constexpr uint32_t kByteBits = 8U;
  if (mem_add_size == I2C_MEMADD_SIZE_16BIT) {
    const Wait w = wait_sr1(t, I2C_SR1_TXE, true);
    if (w != Wait::kOk) {
      return w;
    }
    t.i2c->DR = (static_cast<uint32_t>(mem_address) >> kByteBits) & I2C_DR_Msk;
  }
  const Wait w = wait_sr1(t, I2C_SR1_TXE, true);
  if (w != Wait::kOk) {
    return w;
  }
  t.i2c->DR = static_cast<uint32_t>(mem_address) & I2C_DR_Msk;
  return Wait::kOk;
}

// Bus: START, address+W, ACK, the register number, ACK: what a register read and a register write
// begin with. Returns with the register byte handed to the peripheral.
Wait address_phase(const Transfer &t, uint8_t write_address, uint16_t mem_address,
                   uint16_t mem_add_size) {
  const Wait w = start_and_address(t, write_address);
  if (w != Wait::kOk) {
    return w;
  }
  clear_addr(t.i2c);
  return send_mem_address(t, mem_address, mem_add_size);
}

uint8_t read_dr(I2C_TypeDef *i2c) {
  return static_cast<uint8_t>(i2c->DR & I2C_DR_Msk);
}

// STOP, then at once the byte in DR. The chip's errata: when the read of that byte comes too late
// after STOP is set, the last byte can be read corrupted, so nothing may come in between.
void stop_then_read(I2C_TypeDef *i2c, uint8_t *byte) {
  const uint32_t primask = __get_PRIMASK();
  __disable_irq();
  set_cr1(i2c, I2C_CR1_STOP);
  *byte = read_dr(i2c);
  __set_PRIMASK(primask);
}

// Bus, with ADDR set after address+R: `size` bytes from the slave, each acknowledged by us but
// the last, which gets NACK, then STOP. The ACK/POS/STOP order follows the reference manual for
// 1, 2 and more bytes, since the peripheral decides the acknowledge of a byte while it is still
// being received.
Wait receive(const Transfer &t, uint8_t *data, uint16_t size) {
  I2C_TypeDef *i2c = t.i2c;
  if (size == 1U) {
    // NACK for the only byte must be armed before ADDR is cleared, and STOP set while that byte
    // is on the wire; an interrupt between the two would let the byte end first and the bus would
    // stall with SCL low, so the window runs with interrupts masked (no wait inside it).
    clear_cr1(i2c, I2C_CR1_ACK);
    const uint32_t primask = __get_PRIMASK();
    __disable_irq();
    clear_addr(i2c);
#if I2C_READ_VARIANT != 1
    set_cr1(i2c, I2C_CR1_STOP);
#endif
    __set_PRIMASK(primask);
    const Wait w = wait_sr1(t, I2C_SR1_RXNE, false);
#if I2C_READ_VARIANT == 1
    set_cr1(i2c, I2C_CR1_STOP);
#endif
    if (w == Wait::kOk) {
      data[0] = read_dr(i2c);
    }
    return w;
  }

  if (size == 2U) {
    // POS: the ACK bit applies to the byte after the current one, so clearing ACK now NACKs the
    // second byte. Both are set before ADDR is cleared.
    i2c->CR1 = (i2c->CR1 | I2C_CR1_POS) & ~I2C_CR1_ACK;
    clear_addr(i2c);
    // BTF: byte 1 in DR, byte 2 in the shift register, SCL held low.
    const Wait w = wait_sr1(t, I2C_SR1_BTF, false);
    if (w != Wait::kOk) {
      return w;
    }
#if I2C_READ_VARIANT == 2
    data[0] = read_dr(i2c);
    set_cr1(i2c, I2C_CR1_STOP);
#else
    stop_then_read(i2c, &data[0]);
#endif
    data[1] = read_dr(i2c);
    clear_cr1(i2c, I2C_CR1_POS);
    return Wait::kOk;
  }

  clear_addr(i2c);
  // Word-sized counters: no narrowing of each step to 16 bits.
  uint32_t index = 0U;
  uint32_t remaining = size;
  constexpr uint32_t kTail = 3U;
  while (remaining > kTail) {
    const Wait w = wait_sr1(t, I2C_SR1_RXNE, false);
    if (w != Wait::kOk) {
      return w;
    }
    data[index++] = read_dr(i2c);
    --remaining;
  }
  // Three left. BTF: byte N-2 in DR, N-1 in the shift register, SCL held low. Clearing ACK now
  // NACKs byte N, which the read of N-2 lets in.
  Wait w = wait_sr1(t, I2C_SR1_BTF, false);
  if (w != Wait::kOk) {
    return w;
  }
  clear_cr1(i2c, I2C_CR1_ACK);
  data[index++] = read_dr(i2c);
  // BTF again: N-1 in DR, N in the shift register. STOP follows byte N.
  w = wait_sr1(t, I2C_SR1_BTF, false);
  if (w != Wait::kOk) {
    return w;
  }
  stop_then_read(i2c, &data[index++]);
  w = wait_sr1(t, I2C_SR1_RXNE, false);
  if (w == Wait::kOk) {
    data[index] = read_dr(i2c);
  }
  return w;
}

// ---------------------------------------------------------------------------------------------
// Programming and recovery

// Clock, timing, addressing and PE from hi2c->Init, on a peripheral that is disabled and freshly
// reset. CCR and TRISE may only be written with PE = 0.
void program(I2C_HandleTypeDef *hi2c) {
  I2C_TypeDef *i2c = hi2c->Instance;
  const I2C_InitTypeDef &init = hi2c->Init;
  const uint32_t pclk1 = hal_target::pclk1_hz();
  i2c->CR2 = (stm32f401::i2c_freq_mhz(pclk1) << I2C_CR2_FREQ_Pos) & I2C_CR2_FREQ_Msk;
  i2c->TRISE = stm32f401::i2c_trise(pclk1, init.ClockSpeed);
  i2c->CCR = stm32f401::i2c_ccr(pclk1, init.ClockSpeed, init.DutyCycle == I2C_DUTYCYCLE_16_9);
  i2c->CR1 = (init.GeneralCallMode | init.NoStretchMode) & (I2C_CR1_ENGC | I2C_CR1_NOSTRETCH);
  i2c->OAR1 = (init.AddressingMode | init.OwnAddress1) &
              (I2C_OAR1_ADDMODE | I2C_OAR1_BIT14 | I2C_OAR1_ADD_Msk);
  i2c->OAR2 = (init.DualAddressMode | init.OwnAddress2) & (I2C_OAR2_ENDUAL | I2C_OAR2_ADD2_Msk);
  set_cr1(i2c, I2C_CR1_PE);
}

// SWRST returns every register and the internal state machine (BUSY, MSL) to reset.
void software_reset(I2C_TypeDef *i2c) {
  clear_cr1(i2c, I2C_CR1_PE);
  set_cr1(i2c, I2C_CR1_SWRST);
  clear_cr1(i2c, I2C_CR1_SWRST);
}

// The pins an instance can be routed to; the recovery uses whichever pair is in alternate
// function mode with the instance's AF.
struct I2cPins {
  uint32_t instance;
  uint32_t port;
  uint8_t scl;
  uint8_t sda;
  uint8_t af;
};
constexpr I2cPins kI2cPins[] = {
    {I2C1_BASE, GPIOB_BASE, 6U, 7U, GPIO_AF4_I2C1},
    {I2C1_BASE, GPIOB_BASE, 8U, 9U, GPIO_AF4_I2C1},
};

bool pin_routed(const GPIO_TypeDef *port, uint32_t pin, uint32_t af) {
  const uint32_t moder = (port->MODER >> (pin * GPIO_MODER_WIDTH)) & GPIO_MODER_Msk;
  const uint32_t afr =
      (port->AFR[pin / GPIO_AFR_PINS_PER_REG] >> ((pin % GPIO_AFR_PINS_PER_REG) * GPIO_AFR_WIDTH)) &
      GPIO_AFR_Msk;
  return moder == GPIO_MODER_AF && afr == af;
}

const I2cPins *find_pins(const I2C_TypeDef *i2c) {
  for (const I2cPins &pins : kI2cPins) {
    if (reinterpret_cast<uintptr_t>(i2c) != pins.instance) {
      continue;
    }
    const auto *port = reinterpret_cast<const GPIO_TypeDef *>(pins.port);
    if (pin_routed(port, pins.scl, pins.af) && pin_routed(port, pins.sda, pins.af)) {
      return &pins;
    }
  }
  return nullptr;
}

// Half an SCL period of standard mode at the current core clock. The loop takes at least one
// clock per round, so the bus runs at 100 kHz or slower, which every slave accepts.
void half_bit_delay() {
  const uint32_t rounds = SystemCoreClock / (2U * I2C_STANDARD_MODE_MAX_HZ);
  for (uint32_t i = 0U; i < rounds; ++i) {
    __asm volatile("nop");
  }
}

void drive(GPIO_TypeDef *port, uint32_t pin, bool high) {
  port->BSRR = high ? (1U << pin) : (1U << (pin + GPIO_BSRR_BR_Pos));
  half_bit_delay();
}

// Frees a bus that a slave holds and returns the peripheral to its initialised state. A slave
// that was cut off in the middle of a byte it sends (a reset of the master mid-read, a glitch)
// keeps SDA low until it has clocked out the rest of its byte, and the peripheral's BUSY flag can
// stick after such a glitch. So:
//   1. PE = 0: the peripheral lets go of the lines.
//   2. SCL and SDA become open-drain GPIO outputs, released (high through the pull-ups).
//   3. Up to nine SCL pulses, until the slave releases SDA: nine clocks finish any byte and its
//      acknowledge slot, which the released SDA answers with NACK, so the slave stops sending.
//   4. A STOP condition (SDA rises while SCL is high) returns every slave to idle.
//   5. The pins go back to alternate function, SWRST clears BUSY and the peripheral's state, and
//      the timing registers, addresses and PE are programmed again from hi2c->Init.
// Steps 2 to 4 are skipped when the pins are not found routed to the instance.
void recover(I2C_HandleTypeDef *hi2c) {
  constexpr uint32_t kMaxClocks = 9U;
  I2C_TypeDef *i2c = hi2c->Instance;
  clear_cr1(i2c, I2C_CR1_PE);
  const I2cPins *pins = find_pins(i2c);
  if (pins != nullptr) {
    auto *port = reinterpret_cast<GPIO_TypeDef *>(pins->port);
    // Released first, so switching to output does not pull a line low.
    port->BSRR = (1U << pins->scl) | (1U << pins->sda);
#if I2C_RECOVERY_VARIANT == 3
    port->OTYPER = port->OTYPER & ~((1U << pins->scl) | (1U << pins->sda));
#endif
    hal_target::gpio_set_mode(port, pins->scl, GPIO_MODER_OUTPUT);
    hal_target::gpio_set_mode(port, pins->sda, GPIO_MODER_OUTPUT);
    half_bit_delay();
    for (uint32_t clock = 0U; clock < kMaxClocks && I2C_RECOVERY_VARIANT != 1; ++clock) {
      if ((port->IDR & (1U << pins->sda)) != 0U) {
        break;
      }
      drive(port, pins->scl, false);
      drive(port, pins->scl, true);
    }
    // STOP: SDA low while SCL is low, SCL high, then SDA high.
    drive(port, pins->scl, false);
    drive(port, pins->sda, false);
    drive(port, pins->scl, true);
    drive(port, pins->sda, true);
    hal_target::gpio_set_mode(port, pins->scl, GPIO_MODER_AF);
    hal_target::gpio_set_mode(port, pins->sda, GPIO_MODER_AF);
#if I2C_RECOVERY_VARIANT == 3
    port->OTYPER = port->OTYPER | (GPIO_OTYPER_OD << pins->scl) | (GPIO_OTYPER_OD << pins->sda);
#endif
  }
#if I2C_RECOVERY_VARIANT != 2
  software_reset(i2c);
#endif
  program(hi2c);
}

// Ends a failed transfer and leaves the handle READY. NACK: STOP frees the bus and AF is cleared
// (written 0; the other error flags are written 1, which leaves them alone). Anything else: the
// peripheral's state is unknown, so the bus is recovered and the peripheral reprogrammed.
HAL_StatusTypeDef fail(I2C_HandleTypeDef *hi2c, Wait why) {
  I2C_TypeDef *i2c = hi2c->Instance;
  HAL_StatusTypeDef status = HAL_ERROR;
  switch (why) {
    case Wait::kNack:
      i2c->CR1 = (i2c->CR1 | I2C_CR1_STOP) & ~I2C_CR1_POS;
      i2c->SR1 = I2C_SR1_RC_W0_Msk & ~I2C_SR1_AF;
      hi2c->ErrorCode = hi2c->ErrorCode | HAL_I2C_ERROR_AF;
      break;
    case Wait::kBusError:
      hi2c->ErrorCode = hi2c->ErrorCode |
                        ((i2c->SR1 & I2C_SR1_ARLO) != 0U ? HAL_I2C_ERROR_ARLO : HAL_I2C_ERROR_BERR);
      recover(hi2c);
      break;
    case Wait::kTimeout:
    default:
      hi2c->ErrorCode = hi2c->ErrorCode | HAL_I2C_ERROR_TIMEOUT;
      recover(hi2c);
      status = HAL_TIMEOUT;
      break;
  }
  hi2c->State = HAL_I2C_STATE_READY;
  return status;
}

// Checks the arguments and the handle, waits for a free bus and claims the handle. HAL_OK with
// the handle BUSY; otherwise the status the call returns.
HAL_StatusTypeDef begin(I2C_HandleTypeDef *hi2c, const Transfer &t, uint16_t mem_add_size,
                        const uint8_t *data, uint16_t size) {
  if (hi2c == nullptr || hi2c->Instance == nullptr || data == nullptr || size == 0U ||
      (mem_add_size != I2C_MEMADD_SIZE_8BIT && mem_add_size != I2C_MEMADD_SIZE_16BIT)) {
    return HAL_ERROR;
  }
  if (hi2c->State == HAL_I2C_STATE_BUSY) {
    return HAL_BUSY;
  }
  if (hi2c->State != HAL_I2C_STATE_READY) {
    return HAL_ERROR;
  }
  // BUSY: a START was seen and no STOP yet. It clears when the other transfer ends; one that
  // stays set is a stuck slave or a stuck flag.
  if (!wait_bus_free(t)) {
    hi2c->ErrorCode = HAL_I2C_ERROR_TIMEOUT;
    recover(hi2c);
    return HAL_BUSY;
  }
  hi2c->State = HAL_I2C_STATE_BUSY;
  hi2c->ErrorCode = HAL_I2C_ERROR_NONE;
  if ((t.i2c->CR1 & I2C_CR1_PE) == 0U) {
    set_cr1(t.i2c, I2C_CR1_PE);
  }
  clear_cr1(t.i2c, I2C_CR1_POS);
  return HAL_OK;
}

}  // namespace

extern "C" {

// Programs the peripheral from hi2c->Init: SWRST pulse, CR2.FREQ from PCLK1, CCR and TRISE for
// the bus speed, own addresses, PE. While the handle is in reset state, HAL_I2C_MspInit first
// enables the clocks and routes the pins. No bus signal. HAL_OK; HAL_ERROR for a missing handle
// or a speed that PCLK1 cannot produce (over 400 kHz, PCLK1 under 2 MHz, or 4 MHz in fast mode).
HAL_StatusTypeDef HAL_I2C_Init(I2C_HandleTypeDef *hi2c) {
  if (hi2c == nullptr || hi2c->Instance == nullptr) {
    return HAL_ERROR;
  }
  if (hi2c->State == HAL_I2C_STATE_RESET) {
    HAL_I2C_MspInit(hi2c);
  }
  hi2c->State = HAL_I2C_STATE_BUSY;
  const uint32_t speed = hi2c->Init.ClockSpeed;
  const uint32_t freq = stm32f401::i2c_freq_mhz(hal_target::pclk1_hz());
  const uint32_t freq_min =
      speed <= I2C_STANDARD_MODE_MAX_HZ ? I2C_FREQ_MIN_SM_MHZ : I2C_FREQ_MIN_FM_MHZ;
  if (speed == 0U || speed > I2C_FAST_MODE_MAX_HZ || freq < freq_min || freq > I2C_FREQ_MAX_MHZ) {
    hi2c->State = HAL_I2C_STATE_ERROR;
    return HAL_ERROR;
  }
  software_reset(hi2c->Instance);
  program(hi2c);
  hi2c->ErrorCode = HAL_I2C_ERROR_NONE;
  hi2c->State = HAL_I2C_STATE_READY;
  return HAL_OK;
}

// Bus: START, DevAddress+W, ACK, MemAddress, ACK, repeated START, DevAddress+R, ACK, Size bytes
// (each acknowledged by the master but the last, which gets NACK), STOP.
// A NACK of the address or of the register byte: STOP, HAL_ERROR. Statuses in the file comment.
HAL_StatusTypeDef HAL_I2C_Mem_Read(I2C_HandleTypeDef *hi2c, uint16_t DevAddress,
                                   uint16_t MemAddress, uint16_t MemAddSize, uint8_t *pData,
                                   uint16_t Size, uint32_t Timeout) {
  const Transfer t{hi2c != nullptr ? hi2c->Instance : nullptr, HAL_GetTick(), Timeout};
  const HAL_StatusTypeDef claimed = begin(hi2c, t, MemAddSize, pData, Size);
  if (claimed != HAL_OK) {
    return claimed;
  }
  const auto write_address = static_cast<uint8_t>(DevAddress & ~I2C_ADDRESS_READ);
  const auto read_address = static_cast<uint8_t>(DevAddress | I2C_ADDRESS_READ);

  // ACK on, so every byte but the last is acknowledged.
  set_cr1(t.i2c, I2C_CR1_ACK);
  Wait w = address_phase(t, write_address, MemAddress, MemAddSize);
  if (w != Wait::kOk) {
    return fail(hi2c, w);
  }
  // BTF: the register byte is out and acknowledged, SCL held low; now the repeated START.
  w = wait_sr1(t, I2C_SR1_BTF, true);
  if (w != Wait::kOk) {
    return fail(hi2c, w);
  }
  w = start_and_address(t, read_address);
  if (w != Wait::kOk) {
    return fail(hi2c, w);
  }
  w = receive(t, pData, Size);
  if (w != Wait::kOk) {
    return fail(hi2c, w);
  }
  hi2c->State = HAL_I2C_STATE_READY;
  return HAL_OK;
}

// Bus: START, DevAddress+W, ACK, MemAddress, ACK, Size bytes each acknowledged, STOP.
// HAL_OK only when the slave acknowledged every byte; a NACK anywhere: STOP, HAL_ERROR. Other
// statuses in the file comment.
HAL_StatusTypeDef HAL_I2C_Mem_Write(I2C_HandleTypeDef *hi2c, uint16_t DevAddress,
                                    uint16_t MemAddress, uint16_t MemAddSize, uint8_t *pData,
                                    uint16_t Size, uint32_t Timeout) {
  const Transfer t{hi2c != nullptr ? hi2c->Instance : nullptr, HAL_GetTick(), Timeout};
  const HAL_StatusTypeDef claimed = begin(hi2c, t, MemAddSize, pData, Size);
  if (claimed != HAL_OK) {
    return claimed;
  }
  Wait w = address_phase(t, static_cast<uint8_t>(DevAddress & ~I2C_ADDRESS_READ), MemAddress,
                         MemAddSize);
  if (w != Wait::kOk) {
    return fail(hi2c, w);
  }
  for (uint16_t i = 0U; i < Size; ++i) {
    // TXE: the previous byte moved to the shift register; AF: the slave refused it.
    w = wait_sr1(t, I2C_SR1_TXE, true);
    if (w != Wait::kOk) {
      return fail(hi2c, w);
    }
    t.i2c->DR = pData[i];
  }
  // BTF: the last byte is out and acknowledged, nothing more queued, SCL held low.
  w = wait_sr1(t, I2C_SR1_BTF, true);
  if (w != Wait::kOk) {
    return fail(hi2c, w);
  }
  set_cr1(t.i2c, I2C_CR1_STOP);
  hi2c->State = HAL_I2C_STATE_READY;
  return HAL_OK;
}

}  // extern "C"
