// GPIO ports A, B and H of the STM32F401: mode, output type, speed, pull and alternate function
// per pin, ODR/BSRR/IDR. Writes to a port whose clock is off are ignored, as on the chip.
#ifndef EMULATOR_GPIO_H
#define EMULATOR_GPIO_H

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "context.h"
#include "peripheral.h"
#include "rcc.h"

namespace emu {

struct PinConfig {
  uint8_t mode;   // 0 input, 1 output, 2 alternate function, 3 analog
  uint8_t otype;  // 0 push-pull, 1 open drain
  uint8_t speed;  // 0 low ... 3 very high
  uint8_t pull;   // 0 none, 1 up, 2 down
  uint8_t af;     // alternate function number
  bool odr;
};

class Gpio {
 public:
  static constexpr uint32_t kBase = 0x40020000U;
  static constexpr unsigned kPortA = 0, kPortB = 1, kPortH = 7;
  static constexpr uint32_t kPortSize = 0x400U;

  Gpio(Context &ctx, const Rcc &rcc) : ctx_(ctx), rcc_(rcc) {
    for (unsigned p = 0; p < kPorts; ++p) {
      reset_port(p);
    }
  }
  void reset_port(unsigned port);

  uint32_t read(unsigned port, uint32_t offset);
  void write(unsigned port, uint32_t offset, uint32_t value);

  PinConfig pin(unsigned port, unsigned n) const;
  // "PB6: AF4 open-drain very-high no-pull" and the like.
  std::string describe_pin(unsigned port, unsigned n) const;

  // Level the outside world puts on an input pin (the I2C lines with their pull-ups).
  std::function<bool(unsigned port, unsigned n)> external_level;
  // True for a pin the outside world holds at a definite level (the I2C lines with their 4.7 k
  // pull-ups and whatever device pulls them low, the receiver's TX on RX): a 40 k internal pull
  // cannot move such a line. Other pins float and follow their internal pull.
  std::function<bool(unsigned port, unsigned n)> external_driven;
  // Called when a port's ODR, MODER, OTYPER or PUPDR changed (bit-banged bus recovery and the
  // I2C pins' electrical checks watch PB6/PB7).
  std::function<void(unsigned port)> on_output_change;

  static constexpr unsigned kPorts = 8;

  // One port as a block on the bus (A, B and H are modelled).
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

   private:
    Gpio &gpio_;
    unsigned port_;
  };
  PortBlock &port_a() { return port_a_; }
  PortBlock &port_b() { return port_b_; }
  PortBlock &port_h() { return port_h_; }

 private:
  struct Port {
    uint32_t moder, otyper, ospeedr, pupdr, odr, lckr;
    uint32_t afr[2];
  };
  uint32_t idr(unsigned port) const;

  Context &ctx_;
  const Rcc &rcc_;
  std::array<Port, kPorts> ports_{};
  PortBlock port_a_{*this, kPortA, "GPIOA"};
  PortBlock port_b_{*this, kPortB, "GPIOB"};
  PortBlock port_h_{*this, kPortH, "GPIOH"};
};

}  // namespace emu

#endif  // EMULATOR_GPIO_H
