#include "gpio.h"

#include <cstdio>

namespace emu {

void Gpio::reset_port(unsigned port) {
  Port &p = ports_[port];
  p = Port{};
  if (port == kPortA) {  // PA13/PA14/PA15 belong to the debug port after reset
    p.moder = 0xA8000000U;
    p.ospeedr = 0x0C000000U;
    p.pupdr = 0x64000000U;
  } else if (port == kPortB) {  // PB3/PB4 likewise
    p.moder = 0x00000280U;
    p.ospeedr = 0x000000C0U;
    p.pupdr = 0x00000100U;
  }
}

uint32_t Gpio::idr(unsigned port) const {
  const Port &p = ports_[port];
  uint32_t value = 0;
  for (unsigned n = 0; n < 16; ++n) {
    const uint32_t mode = (p.moder >> (2 * n)) & 3U;
    const bool od = ((p.otyper >> n) & 1U) != 0;
    const bool out = ((p.odr >> n) & 1U) != 0;
    bool level = false;
    const bool driven = external_driven ? external_driven(port, n) : false;
    const bool outside = external_level ? external_level(port, n) : false;
    const uint32_t pull = (p.pupdr >> (2 * n)) & 3U;
    // What the pin's input buffer sees when this pin does not pull it low.
    const bool released = driven ? outside : pull == 1U;
    if (mode == 1U) {
      level = od ? (out && released) : out;
    } else if (mode == 3U) {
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
  if (!rcc_.gpio_clock(port)) {
    return 0;
  }
  const Port &p = ports_[port];
  switch (offset) {
    case 0x00:
      return p.moder;
    case 0x04:
      return p.otyper;
    case 0x08:
      return p.ospeedr;
    case 0x0C:
      return p.pupdr;
    case 0x10:
      return idr(port);
    case 0x14:
      return p.odr;
    case 0x18:
      return 0;  // BSRR reads as zero
    case 0x1C:
      return p.lckr;
    case 0x20:
      return p.afr[0];
    case 0x24:
      return p.afr[1];
    default:
      ctx_.fault(FaultKind::unmodelled_register, kBase + port * 0x400U + offset,
                 "GPIO register read", true);
      return 0;
  }
}

void Gpio::write(unsigned port, uint32_t offset, uint32_t value) {
  const char name = static_cast<char>('A' + port);
  if (!rcc_.gpio_clock(port)) {
    ctx_.warn(std::string("write to GPIO") + name + " while its clock is off: ignored");
    return;
  }
  ctx_.changed();
  Port &p = ports_[port];
  bool outputs = false;
  switch (offset) {
    case 0x00:
      p.moder = value;
      outputs = true;
      break;
    case 0x04:
      p.otyper = value & 0xFFFFU;
      outputs = true;
      break;
    case 0x08:
      p.ospeedr = value;
      break;
    case 0x0C:
      p.pupdr = value;
      outputs = true;
      break;
    case 0x10:
      break;  // IDR is read-only
    case 0x14:
      p.odr = value & 0xFFFFU;
      outputs = true;
      break;
    case 0x18:
      p.odr = (p.odr | (value & 0xFFFFU)) & ~(value >> 16);
      p.odr |= value & 0xFFFFU;  // set wins over reset for the same pin
      outputs = true;
      break;
    case 0x1C:
      p.lckr = value & 0x1FFFFU;
      break;
    case 0x20:
      p.afr[0] = value;
      break;
    case 0x24:
      p.afr[1] = value;
      break;
    default:
      ctx_.fault(FaultKind::unmodelled_register, kBase + port * 0x400U + offset,
                 "GPIO register write", true);
      return;
  }
  if (outputs && on_output_change) {
    on_output_change(port);
  }
}

PinConfig Gpio::pin(unsigned port, unsigned n) const {
  const Port &p = ports_[port];
  PinConfig c{};
  c.mode = static_cast<uint8_t>((p.moder >> (2 * n)) & 3U);
  c.otype = static_cast<uint8_t>((p.otyper >> n) & 1U);
  c.speed = static_cast<uint8_t>((p.ospeedr >> (2 * n)) & 3U);
  c.pull = static_cast<uint8_t>((p.pupdr >> (2 * n)) & 3U);
  c.af = static_cast<uint8_t>((p.afr[n / 8] >> (4 * (n % 8))) & 0xFU);
  c.odr = ((p.odr >> n) & 1U) != 0;
  return c;
}

std::string Gpio::describe_pin(unsigned port, unsigned n) const {
  static const char *const kMode[4] = {"input", "output", "AF", "analog"};
  static const char *const kSpeed[4] = {"low", "medium", "high", "very-high"};
  static const char *const kPull[4] = {"no-pull", "pull-up", "pull-down", "pull-reserved"};
  const PinConfig c = pin(port, n);
  char buf[96];
  if (c.mode == 2) {
    std::snprintf(buf, sizeof buf, "P%c%u: AF%u %s %s %s", 'A' + port, n, c.af,
                  c.otype != 0 ? "open-drain" : "push-pull", kSpeed[c.speed], kPull[c.pull]);
  } else {
    std::snprintf(buf, sizeof buf, "P%c%u: %s %s %s %s", 'A' + port, n, kMode[c.mode],
                  c.otype != 0 ? "open-drain" : "push-pull", kSpeed[c.speed], kPull[c.pull]);
  }
  return buf;
}

}  // namespace emu
