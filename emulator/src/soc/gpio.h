// GPIO ports A to E and H of the STM32F401: mode, output type, speed, pull and alternate function
// per pin, ODR/BSRR/IDR. Writes to a port whose clock is off are ignored, as on the chip. Each
// pin's configuration is published as a pin line (lines.h) for the blocks wired to it.
#ifndef EMULATOR_GPIO_H
#define EMULATOR_GPIO_H

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "context.h"
#include "peripheral.h"
#include "regs/gpio.h"
#include "soc/lines.h"

namespace emu {

class Gpio {
 public:
  static constexpr uint32_t kBase = 0x40020000U;
  static constexpr unsigned kPortA = 0, kPortB = 1, kPortC = 2, kPortD = 3, kPortE = 4;
  static constexpr unsigned kPortH = 7;
  static constexpr uint32_t kPortSize = 0x400U;
  static constexpr unsigned kPorts = 8;
  static constexpr unsigned kPins = regs::gpio::PINS;

  // `clocks`: each port's clock line from RCC (the slots of F and G, absent on this chip, too).
  Gpio(Context &ctx, const std::array<const ClockLine *, kPorts> &clocks);
  void reset_port(unsigned port);

  uint32_t read(unsigned port, uint32_t offset);
  void write(unsigned port, uint32_t offset, uint32_t value);

  const PinConfig &pin(unsigned port, unsigned n) const { return pins_[port][n]; }
  PinLine line(const PinId &id) const {
    return PinLine{id, &pins_[id.port][id.pin], clocks_[id.port]};
  }
  // "PB6: AF4 open-drain very-high no-pull" and the like.
  std::string describe_pin(unsigned port, unsigned n) const;

  // Level the outside world puts on an input pin (the I2C lines with their pull-ups).
  std::function<bool(unsigned port, unsigned n)> external_level;
  // True for a pin the outside world holds at a definite level (the I2C lines with their 4.7 k
  // pull-ups and whatever device pulls them low, the receiver's TX on RX): a 40 k internal pull
  // cannot move such a line. Other pins float and follow their internal pull.
  std::function<bool(unsigned port, unsigned n)> external_driven;
  // Called when a port's ODR, MODER, OTYPER or PUPDR changed (bit-banged bus recovery and the
  // I2C pins' electrical checks watch the I2C pins).
  std::function<void(unsigned port)> on_output_change;
  // Called after every write to a port's registers, its alternate functions included (a
  // peripheral input such as USART1's nCTS follows its pin's function).
  std::function<void(unsigned port)> on_config_change;

  // One port as a block on the bus.
  class PortBlock final : public Peripheral {
   public:
    PortBlock(Gpio &gpio, unsigned port, const char *name)
        : Peripheral(name, kBase + port * kPortSize, kPortSize), gpio_(gpio), port_(port) {}
    uint32_t read(uint32_t offset, unsigned /*width*/) override {
      return gpio_.read(port_, offset);
    }
    void write(uint32_t offset, unsigned /*width*/, uint32_t value) override {
      gpio_.write(port_, offset, value);
    }
    uint32_t narrow_store_base(uint32_t offset) override { return gpio_.read(port_, offset); }
    void reset() override { gpio_.reset_port(port_); }
    unsigned port() const { return port_; }

   private:
    Gpio &gpio_;
    unsigned port_;
  };
  // The modelled ports, A to E and H, in that order.
  static constexpr std::array<unsigned, 6> kModelled = {kPortA, kPortB, kPortC,
                                                        kPortD, kPortE, kPortH};
  PortBlock &port_block(unsigned port) { return blocks_[slot(port)]; }

 private:
  struct Port {
    uint32_t moder, otyper, ospeedr, pupdr, odr, lckr;
    uint32_t afr[2];
  };
  static unsigned slot(unsigned port) { return port == kPortH ? 5U : port; }
  uint32_t idr(unsigned port) const;
  void publish(unsigned port);

  Context &ctx_;
  std::array<const ClockLine *, kPorts> clocks_;
  std::array<Port, kPorts> ports_{};
  std::array<std::array<PinConfig, kPins>, kPorts> pins_{};
  std::array<PortBlock, 6> blocks_{
      PortBlock{*this, kPortA, "GPIOA"}, PortBlock{*this, kPortB, "GPIOB"},
      PortBlock{*this, kPortC, "GPIOC"}, PortBlock{*this, kPortD, "GPIOD"},
      PortBlock{*this, kPortE, "GPIOE"}, PortBlock{*this, kPortH, "GPIOH"}};
};

}  // namespace emu

#endif  // EMULATOR_GPIO_H
