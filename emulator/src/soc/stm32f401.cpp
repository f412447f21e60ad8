// The chip's composition: the blocks, the lines between them, and the bus the core reaches them
// through.
#include "soc/stm32f401.h"

#include <algorithm>

namespace emu {
namespace {

// The array holds the addresses of the lines `rcc` hands out, not copies, so later clock changes
// show through them and `rcc` must outlive the array's user.
std::array<const ClockLine *, Gpio::kPorts> port_clocks(const Rcc &rcc) {
  std::array<const ClockLine *, Gpio::kPorts> lines{};
  for (unsigned port = 0; port < Gpio::kPorts; ++port) {
    lines[port] = &rcc.gpio_clock_line(port);
  }
  return lines;
}

}  // namespace

// Members are built in the header's declaration order, whatever the order here: rcc_ must stay
// declared ahead of gpio_, and both ahead of the blocks that take their lines.
Stm32f401::Stm32f401(Context &ctx, const SocPins &pins, const SocChip &chip)
    : ctx_(ctx),
      pins_(pins),
      rcc_(ctx_, *chip.part, chip.hse_hz),
      gpio_(ctx_, port_clocks(rcc_)),
      i2c_(ctx_, rcc_.i2c1_clock_line(), gpio_.line(pins.i2c1_scl), gpio_.line(pins.i2c1_sda)),
      usart_(ctx_, rcc_.usart1_clock_line(), gpio_.line(pins.usart1_tx),
             gpio_.line(pins.usart1_cts), gpio_.line(pins.usart1_rts)),
      scs_(ctx_, rcc_.core_clock_line()) {
  const auto is = [](const PinId &p, unsigned port, unsigned n) {
    return p.port == port && p.pin == n;
  };
  rcc_.on_clock_change = [this](const ClockTree &before) { on_clocks(before); };
  rcc_.on_peripheral_reset = [this](unsigned bus, uint32_t bits) { on_reset_bits(bus, bits); };
  // A pin other than these four reads false, and external_driven is false for it too, so that low
  // is not a level held from outside. The two lambdas must name the same pins.
  gpio_.external_level = [this, is](unsigned port, unsigned n) {
    if (is(pins_.i2c1_scl, port, n)) {
      return i2c_.scl_level();
    }
    if (is(pins_.i2c1_sda, port, n)) {
      return i2c_.sda_level();
    }
    if (is(pins_.usart1_cts, port, n)) {
      return usart_.cts_line_high;  // nCTS as the other end holds it
    }
    return is(pins_.usart1_rx, port, n);  // the idle serial line from the receiver
  };
  gpio_.external_driven = [this, is](unsigned port, unsigned n) {
    return is(pins_.i2c1_scl, port, n) || is(pins_.i2c1_sda, port, n) ||
           is(pins_.usart1_rx, port, n) || is(pins_.usart1_cts, port, n);
  };
  // The port is reported, not the pin, so a change to a neighbour of nCTS lands here too;
  // pins_changed() ignores it while CTSE is clear.
  gpio_.on_config_change = [this](unsigned port) {
    if (port == pins_.usart1_cts.port) {
      usart_.pins_changed();
    }
  };
  gpio_.on_output_change = [this](unsigned port) {
    if (port == pins_.i2c1_scl.port || port == pins_.i2c1_sda.port) {
      i2c_.on_gpio_change();
    }
  };
  usart_.on_byte = [this](const SerialByte &b) {
    last_activity_ = ctx_.now;
    if (on_console_byte) {
      on_console_byte(b);
    }
  };
  BoardModels models{ctx_, rcc_, gpio_, i2c_, usart_, scs_, owned_};
  map_ = map_peripherals(models);
  // timed_ keeps bare pointers, and the order of the table becomes the order in which advance()
  // runs the blocks.
  for (const MappedBlock &m : map_) {
    if (m.peripheral->keeps_time()) {
      timed_.push_back(m.peripheral);
    }
  }
}

Time Stm32f401::next_event() const {
  Time t = kNever;
  for (const Peripheral *p : timed_) {
    t = std::min(t, p->next_event());
  }
  return t;
}

// The next event of a block other than the core's own SysTick: work still in progress.
Time Stm32f401::device_event() const {
  Time t = kNever;
  for (const Peripheral *p : timed_) {
    if (p != &scs_) {
      t = std::min(t, p->next_event());
    }
  }
  return t;
}

void Stm32f401::advance() {
  for (Peripheral *p : timed_) {
    p->advance();
  }
}

bool Stm32f401::watch(uint32_t pc) {
  if (i2c_.starts() != last_starts_ || usart_.sending()) {
    last_starts_ = i2c_.starts();
    last_activity_ = ctx_.now;
    return true;
  }
  // Exactly ten seconds still passes: with the last activity at 3 s, silence() is asked only once
  // the time is past 13 s.
  return ctx_.now - last_activity_ <= kSilenceLimit || silence(pc);
}

// Long without activity: a hang, unless a device holds SCL low (the firmware waits on it).
bool Stm32f401::silence(uint32_t pc) {
  // Only the level at this moment counts: a low SCL opens a new ten-second window instead of
  // raising the fault.
  if (!i2c_.scl_level()) {
    last_activity_ = ctx_.now;
    return true;
  }
  ctx_.fault(FaultKind::hang, pc,
             "nothing sent on USART1 and no I2C1 transaction for 10 s of board time", true);
  return false;
}

void Stm32f401::on_clocks(const ClockTree &before) {
  if (on_core_clock) {
    on_core_clock(rcc_.clocks().hclk);
  }
  // rcc_ already holds the new clocks, so the old HCLK has to come from `before`.
  if (before.hclk != rcc_.clocks().hclk) {
    scs_.rebase(before.hclk);
  }
  ctx_.events_dirty = true;
}

void Stm32f401::on_reset_bits(unsigned bus, uint32_t bits) {
  for (const MappedBlock &m : map_) {
    // `bits` is a mask, so one call can reset several blocks: 0x30 resets those on this bus whose
    // reset bit is 4 or 5.
    if (static_cast<unsigned>(m.reset.bus) == bus && ((bits >> m.reset.bit) & 1U) != 0) {
      m.peripheral->reset();
    }
  }
}

}  // namespace emu
