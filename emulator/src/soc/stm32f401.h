// The STM32F401 as the core sees it: RCC (with PWR and FLASH), GPIO ports, I2C1, USART1 and the
// system control space, joined by clock, reset and pin lines and mapped through the one
// peripheral table. The core reaches it as an MmioBus; what leaves the chip (the core clock, the
// console's bytes) leaves through callbacks the board connects.
#ifndef EMULATOR_SOC_STM32F401_H
#define EMULATOR_SOC_STM32F401_H

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "context.h"
#include "core/mmio_bus.h"
#include "soc/gpio.h"
#include "soc/lines.h"
#include "soc/i2c.h"
#include "soc/peripherals.h"
#include "soc/rcc.h"
#include "soc/scs.h"
#include "soc/usart.h"

namespace emu {

// Which pins carry the signals that leave the chip (the board decides; these are the defaults).
struct SocPins {
  PinId i2c1_scl{1, 6}, i2c1_sda{1, 7};     // PB6, PB7
  PinId usart1_tx{0, 9}, usart1_rx{0, 10};  // PA9, PA10
  // USART1's flow control lines: nCTS and nRTS are on PA11 and PA12 only (AF7).
  PinId usart1_cts{0, 11}, usart1_rts{0, 12};
};

// Which part of the family, and the crystal the board puts on its oscillator pins.
struct SocChip {
  const Part *part = &kDefaultPart;
  uint64_t hse_hz = Rcc::kDefaultHse;
};

class Stm32f401 final : public MmioBus {
 public:
  explicit Stm32f401(Context &ctx, const SocPins &pins = {}, const SocChip &chip = {});
  const SocPins &pins() const { return pins_; }
  Stm32f401(const Stm32f401 &) = delete;
  Stm32f401 &operator=(const Stm32f401 &) = delete;

  Rcc &rcc() { return rcc_; }
  const Rcc &rcc() const { return rcc_; }
  Gpio &gpio() { return gpio_; }
  const Gpio &gpio() const { return gpio_; }
  I2c &i2c1() { return i2c_; }
  const I2c &i2c1() const { return i2c_; }
  Usart &usart1() { return usart_; }
  const Usart &usart1() const { return usart_; }
  Scs &scs() { return scs_; }
  const Scs &scs() const { return scs_; }
  // The peripheral table, in its order (advancing, summary).
  const std::vector<MappedBlock> &blocks() const { return map_; }

  // HCLK changed: the core's instruction time follows it.
  std::function<void(uint64_t hclk)> on_core_clock;
  // A byte USART1 finished sending on its TX pin.
  std::function<void(const SerialByte &)> on_console_byte;

  // MmioBus
  unsigned region_count() const override { return static_cast<unsigned>(map_.size()); }
  Peripheral &region(unsigned index) override { return *map_[index].peripheral; }
  const char *unmodelled(uint32_t address) const override { return unmodelled_block(address); }
  Time next_event() const override;
  Time device_event() const override;
  void advance() override;
  bool watch(uint32_t pc) override;
  Time quiet_deadline() const override { return last_activity_ + kSilenceLimit; }

 private:
  [[gnu::noinline]] bool silence(uint32_t pc);
  void on_clocks(const ClockTree &before);
  void on_reset_bits(unsigned bus, uint32_t bits);

  Context &ctx_;
  SocPins pins_;
  Rcc rcc_;
  Gpio gpio_;
  I2c i2c_;
  Usart usart_;
  Scs scs_;
  std::vector<std::unique_ptr<Peripheral>> owned_;  // models only the peripheral table knows
  std::vector<MappedBlock> map_;
  std::vector<Peripheral *> timed_;  // the blocks of map_ that keep time, in its order
  // The chip's activity: a byte on USART1 (or one waiting to leave), a START on I2C1, or SCL
  // held low by a device (the firmware waits on it). Ten seconds without any is a hang, even
  // when interrupts keep the core busy (the firmware's longest silence, the retry pause of the
  // sensor detection, is 2 s; its bus time-outs 5 s).
  static constexpr Time kSilenceLimit = 10 * kQuantaPerSecond;
  Time last_activity_ = 0;
  uint64_t last_starts_ = 0;
};

}  // namespace emu

#endif  // EMULATOR_SOC_STM32F401_H
