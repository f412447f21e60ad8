/*
 * Keeps the registers of each GPIO port and derives two things from them: the published pin lines,
 * refreshed after each accepted write or reset, and the input levels, worked out afresh at each
 * IDR read. A write stores its value, publishes the port's pins and only then runs the callbacks,
 * so a listener finds the new state. A reset publishes too, but calls no listener.
 */
#include "soc/gpio.h"

#include <cstdio>

namespace emu {

using namespace regs::gpio;

Gpio::Gpio(Context &ctx, const std::array<const ClockLine *, kPorts> &clocks)
    : ctx_(ctx), clocks_(clocks) {
  for (unsigned p = 0; p < kPorts; ++p) {
    reset_port(p);
  }
}

void Gpio::reset_port(unsigned port) {
  Port &p = ports_[port];
  // All zeros makes each pin a push-pull input with no pull; the debug pins below then replace
  // three of the registers.
  p = Port{};
  if (port == kPortA) {  // PA13/PA14/PA15 belong to the debug port after reset
    p.moder = GPIOA_MODER_RESET;
    p.ospeedr = GPIOA_OSPEEDR_RESET;
    p.pupdr = GPIOA_PUPDR_RESET;
  } else if (port == kPortB) {  // PB3/PB4 likewise
    p.moder = GPIOB_MODER_RESET;
    p.ospeedr = GPIOB_OSPEEDR_RESET;
    p.pupdr = GPIOB_PUPDR_RESET;
  }
  publish(port);
}

// The pin lines of `port` from its registers.
void Gpio::publish(unsigned port) {
  const Port &p = ports_[port];
  for (unsigned n = 0; n < kPins; ++n) {
    // Updated in place, because line() hands out pointers to these entries.
    PinConfig &c = pins_[port][n];
    c.mode = static_cast<uint8_t>((p.moder >> (2 * n)) & 3U);
    c.otype = static_cast<uint8_t>((p.otyper >> n) & 1U);
    c.speed = static_cast<uint8_t>((p.ospeedr >> (2 * n)) & 3U);
    c.pull = static_cast<uint8_t>((p.pupdr >> (2 * n)) & 3U);
    // Four bits per pin, eight pins to a register: pin 10 comes from bits 8 to 11 of afr[1].
    c.af = static_cast<uint8_t>((p.afr[n / 8] >> (4 * (n % 8))) & 0xFU);
    c.odr = ((p.odr >> n) & 1U) != 0;
  }
}

uint32_t Gpio::idr(unsigned port) const {
  const Port &p = ports_[port];
  uint32_t value = 0;
  for (unsigned n = 0; n < kPins; ++n) {
    const uint32_t mode = (p.moder >> (2 * n)) & 3U;
    const bool od = ((p.otyper >> n) & 1U) != 0;
    const bool out = ((p.odr >> n) & 1U) != 0;
    bool level = false;
    // With no callback set, a pin counts as floating and follows its internal pull.
    const bool driven = external_driven ? external_driven(port, n) : false;
    const bool outside = external_level ? external_level(port, n) : false;
    const uint32_t pull = (p.pupdr >> (2 * n)) & 3U;
    // What the pin's input buffer sees when this pin does not pull it low.
    const bool released = driven ? outside : pull == PULL_UP;
    if (mode == MODE_OUTPUT) {
      // A push-pull output reads back its own ODR bit whatever the outside does. An open-drain
      // output with ODR at 1 lets go, so it reads the line as others leave it.
      level = od ? (out && released) : out;
    } else if (mode == MODE_ANALOG) {
      level = false;
    } else {
      level = released;
    }
    if (level) {
      value |= 1U << n;
    }
  }
  return value;
}

uint32_t Gpio::read(unsigned port, uint32_t offset) {
  // Checked before the offset, so an unmodelled register of an unclocked port reads 0 without a
  // fault.
  if (!clocks_[port]->enabled) {
    return 0;
  }
  const Port &p = ports_[port];
  switch (offset) {
    case MODER:
      return p.moder;
    case OTYPER:
      return p.otyper;
    case OSPEEDR:
      return p.ospeedr;
    case PUPDR:
      return p.pupdr;
    case IDR:
      return idr(port);
    case ODR:
      return p.odr;
    case BSRR:
      return 0;  // BSRR reads as zero
    case LCKR:
      return p.lckr;
    case AFRL:
      return p.afr[0];
    case AFRH:
      return p.afr[1];
    default:
      ctx_.fault(FaultKind::unmodelled_register, kBase + port * kPortSize + offset,
                 "GPIO register read", true);
      return 0;
  }
}

void Gpio::write(unsigned port, uint32_t offset, uint32_t value) {
  const char name = static_cast<char>('A' + port);
  if (!clocks_[port]->enabled) {
    ctx_.warn(std::string("write to GPIO") + name + " while its clock is off: ignored");
    return;
  }
  ctx_.changed();
  Port &p = ports_[port];
  // Set by which register is written, not by comparing values: storing the same ODR again still
  // notifies.
  bool outputs = false;
  switch (offset) {
    case MODER:
      p.moder = value;
      outputs = true;
      break;
    case OTYPER:
      p.otyper = value & PIN_MASK;
      outputs = true;
      break;
    case OSPEEDR:
      p.ospeedr = value;
      break;
    case PUPDR:
      p.pupdr = value;
      // A pull decides the level of a pin that nothing else drives.
      outputs = true;
      break;
    case IDR:
      break;  // IDR is read-only
    case ODR:
      p.odr = value & PIN_MASK;
      outputs = true;
      break;
    case BSRR:
      // Writing 0x00010001 clears pin 0 here, and the next statement sets it again.
      p.odr = (p.odr | (value & PIN_MASK)) & ~(value >> BSRR_RESET_SHIFT);
      p.odr |= value & PIN_MASK;  // set wins over reset for the same pin
      outputs = true;
      break;
    case LCKR:
      p.lckr = value & LCKR_MASK;
      break;
    case AFRL:
      p.afr[0] = value;
      break;
    case AFRH:
      p.afr[1] = value;
      break;
    default:
      ctx_.fault(FaultKind::unmodelled_register, kBase + port * kPortSize + offset,
                 "GPIO register write", true);
      return;
  }
  // Must precede the callbacks, whose listeners may read the pins through their lines.
  publish(port);
  if (on_config_change) {
    on_config_change(port);
  }
  if (outputs && on_output_change) {
    on_output_change(port);
  }
}

std::string Gpio::describe_pin(unsigned port, unsigned n) const {
  static const char *const kMode[4] = {"input", "output", "AF", "analog"};
  static const char *const kSpeed[4] = {"low", "medium", "high", "very-high"};
  static const char *const kPull[4] = {"no-pull", "pull-up", "pull-down", "pull-reserved"};
  // Mode, speed and pull were masked to two bits when published, so they stay within the
  // four-entry tables.
  const PinConfig &c = pin(port, n);
  char buf[96];
  if (c.mode == MODE_AF) {
    std::snprintf(buf, sizeof buf, "P%c%u: AF%u %s %s %s", 'A' + port, n, c.af,
                  c.otype != 0 ? "open-drain" : "push-pull", kSpeed[c.speed], kPull[c.pull]);
  } else {
    std::snprintf(buf, sizeof buf, "P%c%u: %s %s %s %s", 'A' + port, n, kMode[c.mode],
                  c.otype != 0 ? "open-drain" : "push-pull", kSpeed[c.speed], kPull[c.pull]);
  }
  return buf;
}

}  // namespace emu
