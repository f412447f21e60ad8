// What I2C1's steps put on SCL and SDA, drawn for the wires recording (wires.h) once each step is
// over. A bit takes one bit time: SDA changes a quarter into it while SCL is low, SCL rises at the
// half and falls at its end, so a byte's last edge is its acknowledge slot's SCL falling as the
// step completes. A START pulls SDA low half a bit before SCL falls at the step's end; a STOP lets
// SDA rise at its end, half a bit after SCL rose. A step is drawn back from the time it
// completed: a clock the sensor stretched shows as SCL held low until the sensor let go and the
// master's own low phase after it.
#include <algorithm>
#include <cstdio>

#include "regs/gpio.h"
#include "soc/i2c.h"

namespace emu {

using regs::gpio::MODE_OUTPUT;

void I2c::attach_wires(Wires *wires) {
  wires_ = wires;
  if (wires_ != nullptr) {
    draw_sensor();
  }
}

void I2c::wire_begin(Time duration) {
  step_begin_ = ctx_.now;
  if (duration != kNever && duration != 0) {
    // A byte takes nine bit times, a START or a STOP one.
    const bool byte = op_ == Op::address || op_ == Op::tx_byte || op_ == Op::rx_byte;
    wire_bit_ = byte ? duration / kWireBits : duration;
  }
  if (wires_ != nullptr) {
    wires_->claim(Claimant::i2c_step, ctx_.now);
  }
}

void I2c::wire_end() {
  draw_sensor();
  wires_->advance(ctx_.now);
}

// One 9-bit step that ended at `end` (or is cut at `cut`): `master` and `sensor` hold the bits
// each leaves high (bit 8 first on the wire, bit 0 the acknowledge slot).
void I2c::draw_bits(unsigned bits, uint16_t master, uint16_t sensor, Time end, Time cut) {
  const Time t = wire_bit_;
  const Time b = end - std::min<Time>(end - step_begin_, bits * t);
  for (unsigned i = 0; i < bits; ++i) {
    const unsigned bit = bits - 1U - i;
    const Time at = b + i * t;
    const Time q = t / 4;
    if (at + q >= cut) {
      break;
    }
    // A hold of SDA covers the bits it spans, whatever the sensor would have sent.
    const bool held = sda_release_ != kNever && at + q >= sda_hold_from_ && at + q < sda_release_;
    wires_->drive(Wire::sda, Driver::peripheral, ((unsigned{master} >> bit) & 1U) != 0, at + q);
    wires_->drive(Wire::sda, Driver::sensor, !held && ((unsigned{sensor} >> bit) & 1U) != 0,
                  at + q);
    if (at + 2 * q >= cut) {
      break;
    }
    wires_->drive(Wire::scl, Driver::peripheral, true, at + 2 * q);
    if (at + t >= cut) {
      break;
    }
    wires_->drive(Wire::scl, Driver::peripheral, false, at + t);
  }
}

void I2c::draw_start(bool repeated) {
  if (wires_ == nullptr) {
    return;
  }
  const Time t = wire_bit_;
  const Time end = ctx_.now;
  const Time b = end - std::min<Time>(end - step_begin_, t);
  if (repeated) {
    // SDA let go while SCL is low, SCL up, then the START itself.
    wires_->drive(Wire::sda, Driver::peripheral, true, b);
    wires_->drive(Wire::scl, Driver::peripheral, true, b + t / 4);
  }
  wires_->drive(Wire::sda, Driver::peripheral, false, end - t / 2);
  wires_->drive(Wire::scl, Driver::peripheral, false, end);
  wire_end();
}

void I2c::draw_byte(uint16_t master, uint16_t sensor) {
  if (wires_ == nullptr) {
    return;
  }
  draw_bits(kWireBits, master, sensor, ctx_.now, kNever);
  // The byte's last clock is low; the master lets go of SDA while it waits for the firmware.
  wires_->drive(Wire::sda, Driver::peripheral, true, ctx_.now);
  wires_->drive(Wire::sda, Driver::sensor, true, ctx_.now);
  wire_end();
}

void I2c::draw_stop(bool made) {
  if (wires_ == nullptr) {
    return;
  }
  const Time t = wire_bit_;
  const Time end = ctx_.now;
  const Time length = std::min<Time>(end - step_begin_, t);
  if (length != 0) {
    wires_->drive(Wire::sda, Driver::peripheral, false, end - length + t / 4);
    wires_->drive(Wire::scl, Driver::peripheral, true, end - length + t / 2);
  }
  wires_->drive(Wire::sda, Driver::peripheral, true, end);
  (void)made;  // SDA rises only where the sensor lets go too: its own line says
  wire_end();
}

// The peripheral lets go of both lines now: a step in progress ends with the clocks it had sent.
void I2c::draw_release() {
  if (wires_ == nullptr) {
    return;
  }
  if (op_ == Op::address || op_ == Op::tx_byte || op_ == Op::rx_byte) {
    const uint16_t master =
        op_ == Op::rx_byte ? 0x1FFU : static_cast<uint16_t>(unsigned{shift_} << 1U | 1U);
    if (wire_bit_ != 0) {
      // Drawn forward from the step's beginning, up to now.
      const Time full = step_begin_ + kWireBits * wire_bit_;
      draw_bits(kWireBits, master, 0x1FFU, full, ctx_.now);
    }
  }
  wires_->drive(Wire::scl, Driver::peripheral, true, ctx_.now);
  wires_->drive(Wire::sda, Driver::peripheral, true, ctx_.now);
  wires_->release(Claimant::i2c_step);
  wire_end();
}

// A step the peripheral gives up part-way (PE = 0, SWRST, a lost arbitration): the SCL clocks it
// had sent go into the log with the SDA each one sampled, and the lines are let go, which is one
// more clock where SCL was low.
void I2c::cut_step() {
  const Time now = ctx_.now;
  const Time t = wire_bit_;
  const Time q = t / 4;
  bool scl_low = master_scl_low_;
  if ((op_ == Op::address || op_ == Op::tx_byte || op_ == Op::rx_byte) && t != 0) {
    const uint16_t master =
        op_ == Op::rx_byte ? 0x1FFU : static_cast<uint16_t>(unsigned{shift_} << 1U | 1U);
    unsigned clocks = 0;
    for (unsigned i = 0; i < kWireBits; ++i) {
      const Time rise = step_begin_ + i * t + 2 * q;
      if (rise >= now) {
        break;  // SCL as the previous bit left it
      }
      const bool held = sda_hold_from_ <= rise && rise < sda_release_;
      const bool sensor_low = sensor_ != nullptr && (sensor_->holds_sda() || held);
      trace_clock(rise, ((unsigned{master} >> (kWireBits - 1U - i)) & 1U) != 0 && !sensor_low);
      ++clocks;
      scl_low = now > step_begin_ + (i + 1U) * t;  // an edge at the cut itself is not made
    }
    note("cut after " + std::to_string(clocks) + " clocks");
  } else if (op_ == Op::stop && t != 0) {
    scl_low = now < step_begin_ + 2 * q;
  } else if (op_ == Op::start) {
    scl_low = false;
  }
  if (scl_low) {
    trace_clock(now, !sensor_sda_low());  // SCL let go
  }
  master_scl_low_ = false;
  draw_release();
}

void I2c::trace_clock(Time at, bool sda) {
  if ((ctx_.trace & kTraceBus) != 0) {
    std::fprintf(ctx_.trace_out, "[%12.3f ms] i2c clock %d\n", to_ms(at), sda ? 1 : 0);
  }
}

// What the sensor does to the lines between steps, from its own state: a bit it presents, a hold
// of SDA or SCL until its own release time.
void I2c::draw_sensor() {
  if (wires_ == nullptr) {
    return;
  }
  const Time now = ctx_.now;
  const bool present = sensor_ != nullptr;
  struct Hold {
    Wire wire;
    Claimant claimant;
    Time &from;
    Time &release;
    bool held;
    uint64_t until_us;
  };
  Hold holds[] = {
      {Wire::sda, Claimant::i2c_sda_hold, sda_hold_from_, sda_release_,
       present && sensor_->holds_sda(), present ? sensor_->sda_release_us() : 0},
      {Wire::scl, Claimant::i2c_scl_hold, scl_hold_from_, scl_release_,
       present && sensor_->holds_scl(), present ? sensor_->scl_release_us() : 0},
  };
  for (Hold &h : holds) {
    if (h.release != kNever && (!h.held || now >= h.release)) {
      // A hold that ended: at the sensor's release time, or now if it let go early.
      const bool other = h.wire == Wire::sda && present && sensor_->drives_sda_low();
      wires_->drive(h.wire, Driver::sensor, !other, std::min(now, h.release));
      h.release = kNever;
      wires_->release(h.claimant);
    }
    if (h.held && h.release == kNever) {
      wires_->drive(h.wire, Driver::sensor, false, now);
      h.from = now;
      h.release = h.until_us * kQuantaPerUs;
      wires_->claim(h.claimant, h.release);
    }
  }
  if (sda_release_ == kNever) {
    wires_->drive(Wire::sda, Driver::sensor, !(present && sensor_->drives_sda_low()), now);
  }
  if (scl_release_ == kNever) {
    wires_->drive(Wire::scl, Driver::sensor, true, now);
  }
}

// The bus pins as GPIO: an output drives its latch (open drain: low or let go).
void I2c::draw_gpio() {
  if (wires_ == nullptr) {
    return;
  }
  const PinConfig &c = scl_.get();
  const PinConfig &d = sda_.get();
  wires_->drive(Wire::scl, Driver::gpio, c.mode != MODE_OUTPUT || c.odr, ctx_.now);
  wires_->drive(Wire::sda, Driver::gpio, d.mode != MODE_OUTPUT || d.odr, ctx_.now);
  draw_sensor();
  wires_->advance(ctx_.now);
}

}  // namespace emu
