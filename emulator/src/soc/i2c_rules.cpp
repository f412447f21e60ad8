#include "soc/i2c_rules.h"

#include <cstdio>

#include "regs/gpio.h"
#include "regs/i2c.h"
#include "soc/i2c.h"

namespace emu {
namespace {

using namespace regs::i2c;
using regs::gpio::MODE_AF;
using regs::gpio::MODE_OUTPUT;
using regs::gpio::OTYPE_PUSH_PULL;
using regs::gpio::PULL_DOWN;

}  // namespace

void I2cRules::anomaly(const std::string &what) {
  ++anomalies_;
  ctx_.warn("I2C1: " + what);
  if ((ctx_.trace & kTraceBus) != 0) {
    std::fprintf(ctx_.trace_out, "[%12.3f ms] i2c anomaly: %s\n", to_ms(ctx_.now), what.c_str());
  }
}

void I2cRules::write_unclocked() {
  ctx_.warn("write to I2C1 while its clock is off: ignored, as on the chip");
}

void I2cRules::software_reset() {
  if (i2c_.master_) {
    ctx_.warn("I2C1: software reset during a transfer (transfer abandoned)");
  }
}

// With POS = 0 the peripheral takes ACK for a received byte when that byte reaches its
// acknowledge slot; with POS = 1, ACK is the next byte's. The reference manual's read sequences
// change ACK with POS = 0, and POS itself, only while no byte is moving: before ADDR is cleared,
// or while BTF holds SCL low (its 2-byte order clears ACK during byte 1, but with POS already
// set, so that only byte 2 is concerned). Otherwise the write races with the byte on the wire:
// it is acknowledged or not depending on how far it has come when the write lands (an interrupt
// in between, a slower bus).
void I2cRules::cr1_written(uint32_t old_cr1) {
  const uint32_t cr1 = i2c_.cr1_;
  const uint32_t changed = (old_cr1 ^ cr1) & (I2C_CR1_ACK | I2C_CR1_POS);
  if (changed == 0 || i2c_.op_ != I2c::Op::rx_byte || !i2c_.master_) {
    return;
  }
  const bool pos_changed = (changed & I2C_CR1_POS) != 0;
  if (!pos_changed && (cr1 & I2C_CR1_POS) != 0) {
    return;  // the next byte's ACK, decided ahead of it
  }
  anomaly(std::string(pos_changed ? "POS" : "ACK") +
          " changed while a byte is being received (CR1 write in the block at " + hex32(ctx_.pc) +
          "): whether that byte is acknowledged depends on how far it has come");
}

void I2cRules::disabled(uint32_t old_cr1) {
  if ((old_cr1 & I2C_CR1_PE) == 0 || (!i2c_.master_ && i2c_.op_ == I2c::Op::none)) {
    return;
  }
  // What a time-out recovery does; the sensor is left mid-transfer without a STOP.
  ctx_.warn("I2C1: PE cleared during a transfer (transfer abandoned)");
  if (i2c_.addr_) {
    anomaly(
        "transfer abandoned with ADDR never cleared (SR1 then SR2 not read): SCL "
        "was held low after the address");
  } else if (i2c_.master_ && (i2c_.sr1_errors_ & I2C_SR1_AF) != 0 && !i2c_.stop_req_) {
    anomaly("transfer abandoned after a NACK without STOP: the master kept the bus");
  }
}

void I2cRules::start_requested() {
  single_.open = tail_.open = false;
  if ((i2c_.sr1_errors_ & I2C_SR1_AF) != 0) {
    anomaly("START requested while AF is still set from a NACK (CR1 write in the block at " +
            hex32(ctx_.pc) + "): AF is cleared by writing it 0, or the new transfer sees it");
  }
  const uint64_t pclk_mhz = i2c_.clock_.hz / 1'000'000;
  if ((i2c_.cr2_ & I2C_CR2_FREQ) != pclk_mhz) {
    ctx_.warn("I2C1 CR2.FREQ " + std::to_string(i2c_.cr2_ & I2C_CR2_FREQ) +
              " MHz differs from PCLK1 " + std::to_string(pclk_mhz) + " MHz");
  }
  check_timing();
}

// The timing a START is about to use, against the limits of the selected mode: SCL at most
// 100 kHz (standard) or 400 kHz (fast), and TRISE covering the mode's maximum rise time (1000 ns
// standard, 300 ns fast) in PCLK1 cycles plus one. A larger TRISE only slows the bus a little;
// more than twice the mode's value is the other mode's setting.
void I2cRules::check_timing() {
  const uint32_t freq = i2c_.cr2_ & I2C_CR2_FREQ;
  const uint32_t ccr = i2c_.ccr_ & I2C_CCR_CCR;
  const uint32_t trise = i2c_.trise_;
  const bool fast = (i2c_.ccr_ & I2C_CCR_FS) != 0;
  const uint64_t pclk1 = i2c_.clock_.hz;
  const uint64_t cycles =
      fast ? ((i2c_.ccr_ & I2C_CCR_DUTY) != 0 ? 25ULL : 3ULL) * ccr : 2ULL * ccr;
  const uint64_t limit = fast ? 400'000ULL : 100'000ULL;
  char buf[200];
  if (cycles != 0 && pclk1 > limit * cycles) {
    std::snprintf(buf, sizeof buf,
                  "I2C1 SCL %.1f kHz above the %llu kHz of %s mode (CCR %u, PCLK1 %.3g MHz)",
                  static_cast<double>(pclk1) / static_cast<double>(cycles) / 1000.0,
                  static_cast<unsigned long long>(limit / 1000U), fast ? "fast" : "standard", ccr,
                  static_cast<double>(pclk1) / 1e6);
    ctx_.fault(FaultKind::peripheral_config, I2c::kBase + CCR, buf, true);
    return;
  }
  const uint32_t needed = fast ? freq * 300U / 1000U + 1U : freq + 1U;
  if (trise < needed) {
    std::snprintf(buf, sizeof buf,
                  "I2C1 TRISE %u below the %u that %s mode needs at FREQ %u (%u ns rise time)",
                  trise, needed, fast ? "fast" : "standard", freq, fast ? 300U : 1000U);
    ctx_.fault(FaultKind::peripheral_config, I2c::kBase + TRISE, buf, true);
    return;
  }
  if (trise > 2U * needed) {
    ctx_.warn("I2C1 TRISE " + std::to_string(trise) + " far above the " + std::to_string(needed) +
              " of " + (fast ? "fast" : "standard") + " mode");
  }
  // RM0368: bit 14 of OAR1 must be kept at 1 by software.
  if ((i2c_.oar1_ & (1U << 14)) == 0) {
    ctx_.warn("I2C1 OAR1 bit 14 is 0 (software must keep it at 1)");
  }
}

// A bus the firmware did not put on the board's pins cannot reach the devices there: whatever
// else it does right, this firmware cannot work on this board. Once a run: every START after
// the first finds the same.
void I2cRules::start_on_dead_bus() {
  if (!i2c_.routed() && !pins_reported_) {
    pins_reported_ = true;
    ctx_.fault(FaultKind::pin_mismatch, I2c::kBase + CR1,
               "I2C1 START with " + i2c_.pin_pair() +
                   " not AF4 open drain or clock off (this board wires I2C1 to " + i2c_.pin_pair() +
                   ": its board description says so, emulator/src/board_description.h or "
                   "--board FILE)",
               false);
  }
}

// The reference manual's 1-byte read clears ADDR with ACK already 0 and sets STOP right after,
// while the byte is on the wire: an interrupt in between can let the byte end first, and the
// master then clocks another. Its read of more bytes ends, with the byte before the last in DR
// and the last in the shift register (BTF), by setting STOP and reading DR; the chip's errata
// has the last byte read corrupted when that read comes late after STOP, so nothing may come in
// between. Either window is judged as the silicon would run it: a warning when an exception was
// taken inside it, and when it ran with an interrupt able to come (PRIMASK and FAULTMASK clear,
// an interrupt enabled) even if none came this time; the outcome depends on where one lands.
void I2cRules::open(Window &w) {
  w.open = true;
  w.block = ctx_.pc;
  w.exceptions = ctx_.exceptions_entered;
  w.interruptible = ctx_.interruptible && ctx_.interruptible();
}

void I2cRules::close(Window &w, const char *what) {
  if (!w.open) {
    return;
  }
  w.open = false;
  const bool taken = ctx_.exceptions_entered != w.exceptions;
  const bool interruptible = w.interruptible || (ctx_.interruptible && ctx_.interruptible());
  if (!taken && !interruptible) {
    return;
  }
  const std::string where = w.block == ctx_.pc
                                ? "block at " + hex32(w.block)
                                : "blocks at " + hex32(w.block) + " and " + hex32(ctx_.pc);
  ctx_.warn(std::string("I2C1: ") +
            (taken ? "an exception was taken " : "interrupts were enabled ") + what + " (" + where +
            "), a window the reference manual's read sequence keeps free of interrupts");
}

void I2cRules::addr_cleared() {
  const uint32_t cr1 = i2c_.cr1_;
  if (i2c_.master_ && !i2c_.tra_ && !i2c_.stop_req_ && (cr1 & I2C_CR1_ACK) == 0 &&
      (cr1 & I2C_CR1_POS) == 0) {
    open(single_);
  }
}

void I2cRules::dr_read() {
  close(tail_, "between setting STOP and reading the byte before the last of a read");
}

void I2cRules::stop_requested() {
  if (!i2c_.master_) {
    return;
  }
  close(single_, "between clearing ADDR and setting STOP in a 1-byte read");
  if (!i2c_.tra_ && i2c_.rxne_ && i2c_.rx_shift_full_) {
    open(tail_);
  }
  if (i2c_.addr_) {
    anomaly("STOP set while ADDR is still set (CR1 write in the block at " + hex32(ctx_.pc) +
            "): the reference manual programs it only once ADDR is cleared");
  }
  if (i2c_.op_ == I2c::Op::rx_byte && i2c_.rx_after_nack_) {
    anomaly("STOP set after the last byte completed (CR1 write in the block at " + hex32(ctx_.pc) +
            "): one more byte is clocked out of the slave and left in DR");
  }
}

void I2cRules::address_without_sr1() {
  anomaly("DR written while SB is set without reading SR1 first: address not sent");
}

void I2cRules::tx_byte_queued() {
  if (i2c_.tx_dr_full_) {
    anomaly("DR written while TXE = 0: the waiting byte is overwritten");
  }
}

void I2cRules::sr1_written(uint32_t value) {
  const I2c::Op op = i2c_.op_;
  if ((i2c_.sr1_errors_ & I2C_SR1_AF) != 0 && (value & I2C_SR1_AF) == 0 && i2c_.master_ &&
      !i2c_.stop_req_ && !i2c_.start_req_ && op != I2c::Op::stop && op != I2c::Op::start) {
    // After a NACK the master must end the transfer itself (STOP) or begin another (START).
    anomaly("AF cleared with neither STOP nor START requested (SR1 write in the block at " +
            hex32(ctx_.pc) + "): after the NACK the master keeps the bus");
  }
}

void I2cRules::timing_written(uint32_t offset) {
  // The reference manual allows CCR and TRISE to change only while the peripheral is off.
  if ((i2c_.cr1_ & I2C_CR1_PE) != 0) {
    ctx_.fault(FaultKind::peripheral_config, I2c::kBase + offset,
               std::string("I2C1 ") + (offset == CCR ? "CCR" : "TRISE") +
                   " written with PE = 1 (it may change only while PE = 0)",
               true);
  }
}

void I2cRules::transfer_abandoned(bool sensor_was_sending) {
  const sim::I2cTarget *sensor = i2c_.sensor_;
  if (sensor_was_sending && sensor->mid_byte() && sensor->drives_sda_low()) {
    anomaly("read abandoned part-way through a byte (block at " + hex32(ctx_.pc) +
            "): the sensor holds SDA low until SCL clocks finish that byte");
  }
}

void I2cRules::rx_byte_starting(bool after_nack) {
  if (after_nack) {
    anomaly(
        "the master clocks a byte after the NACKed one: no STOP or START was pending when "
        "the last byte ended");
  }
}

void I2cRules::rx_byte_ending() {
  reads_past_end_ = i2c_.sensor_ != nullptr ? i2c_.sensor_->reads_past_end() : 0U;
}

void I2cRules::rx_byte_received(bool ack) {
  if (i2c_.sensor_ != nullptr && i2c_.sensor_->reads_past_end() != reads_past_end_) {
    ctx_.warn(
        "I2C1: a burst read ran past the sensor's last register: a byte the chip does not "
        "have was clocked in (a read longer than the buffer it fills?)");
  }
  if (i2c_.stop_req_ && ack) {
    anomaly("last byte of a read acknowledged before the STOP (ACK not cleared)");
  }
}

void I2cRules::stop_blocked() {
  const sim::I2cTarget *sensor = i2c_.sensor_;
  if (sensor != nullptr && sensor->drives_sda_low() && !sensor->holds_sda()) {
    anomaly(
        "no STOP on the bus: the last byte was acknowledged, so the sensor drives SDA "
        "low with the first bit of the next byte; the bus stays busy");
  }
}

void I2cRules::drive_contention(const PinLine &pin) {
  anomaly(pin.id.name() +
          " driven push-pull high while the sensor pulls it low (drive contention, block at " +
          hex32(ctx_.pc) + "): the bit-banged clocks and STOP do not count");
}

// The electrical rules of an open-drain bus, whatever the peripheral is doing: a pin of the bus
// that drives (output or alternate function) must be open drain, or it pushes the line high
// against any device holding it low (a slave's ACK, a stretched clock) for as long as it stays
// so, however short; and a pull-down divides the bus pull-ups' high level. Checked at every
// configuration write, so a passing state between two writes counts as well.
void I2cRules::bus_pins_configured(const PinConfig &scl, const PinConfig &sda) {
  const struct {
    std::string name;
    const PinConfig &c;
  } pins[] = {{i2c_.scl_.id.name() + " (SCL)", scl}, {i2c_.sda_.id.name() + " (SDA)", sda}};
  for (const auto &p : pins) {
    if ((p.c.mode == MODE_OUTPUT || p.c.mode == MODE_AF) && p.c.otype == OTYPE_PUSH_PULL) {
      const std::string how = p.c.mode == MODE_OUTPUT
                                  ? std::string("output")
                                  : "alternate function " + std::to_string(p.c.af);
      ctx_.warn("I2C1: " + p.name + " is a push-pull " + how +
                " on the open-drain bus: it drives the line high against any device pulling it "
                "low");
    }
    if (p.c.pull == PULL_DOWN) {
      ctx_.warn("I2C1: " + p.name +
                " has its internal pull-down on: it works against the bus pull-ups and lowers "
                "the line's high level");
    }
  }
}

void I2cRules::bitbang_begun() {
  gpio_scl_edge_ = kNever;
}

// Bit-banged clocks must keep the bus mode's minimum SCL low and high times (standard mode
// 4.7 us / 4.0 us, fast mode 1.3 us / 0.6 us, the mode the peripheral is programmed for): a slave
// and the bus's rise time are only good for those.
void I2cRules::bitbang_scl_edge(bool scl) {
  const Time last = gpio_scl_edge_;
  gpio_scl_edge_ = ctx_.now;
  if (last == kNever) {
    return;
  }
  if (timing_reported_) {
    return;
  }
  const bool fast = (i2c_.ccr_ & I2C_CCR_FS) != 0;
  // The phase that just ended: low when SCL rose, high when it fell. In tenths of a microsecond.
  const Time min_tenths = scl ? (fast ? 13 : 47) : (fast ? 6 : 40);
  const Time took = ctx_.now - last;
  if (took * 10 < min_tenths * kQuantaPerUs) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "bit-banged SCL %s for %.2f us (block at %s), under the %.1f us of %s mode",
                  scl ? "low" : "high", static_cast<double>(took) / kQuantaPerUs,
                  hex32(ctx_.pc).c_str(), static_cast<double>(min_tenths) / 10.0,
                  fast ? "fast" : "standard");
    anomaly(buf);
    timing_reported_ = true;  // once: the rest of such a recovery is as fast
  }
}

}  // namespace emu
