#include "soc/i2c.h"

#include <algorithm>
#include <cstdio>

#include "regs/gpio.h"
#include "regs/i2c.h"

namespace emu {
namespace {

using namespace regs::i2c;
using regs::gpio::MODE_AF;
using regs::gpio::MODE_OUTPUT;
using regs::gpio::OTYPE_OPEN_DRAIN;
using regs::gpio::OTYPE_PUSH_PULL;

constexpr uint8_t kPinFunction = 4;   // AF4: I2C1 on either pin pair
constexpr unsigned kBitsPerByte = 9;  // eight data bits and the acknowledge
// How often lines held by the sensor (stretching, SDA stuck) are looked at again.
constexpr Time kLineRecheck = kQuantaPerMs;
// An injected wire fault strikes this many bit times into the address byte, and the master that
// wins arbitration keeps the bus for this many more.
constexpr Time kWireFaultBits = 4;
constexpr Time kForeignTransferBits = 20;

std::string hex8(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFFU);
  return buf;
}

}  // namespace

void I2c::reset() {
  if (op_ != Op::none || master_) {
    cut_step();  // the lines let go, with the clocks of the step in progress
  }
  abandon_transfer();
  cr1_ = cr2_ = oar1_ = oar2_ = ccr_ = fltr_ = dr_ = 0;
  trise_ = 2;
  sb_ = addr_ = btf_ = txe_ = rxne_ = false;
  sr1_errors_ = 0;
  sr1_seen_sb_ = sr1_seen_addr_ = sr1_seen_btf_ = false;
  master_ = tra_ = false;
  start_req_ = stop_req_ = false;
  op_ = Op::none;
  op_done_ = kNever;
  retry_at_ = kNever;
  tx_dr_full_ = rx_shift_full_ = false;
  ack_latch_ = byte_ack_pos_ = last_ack_ = true;
  rx_after_nack_ = false;
  busy_locked_ = false;
  wire_due_ = -1;
  wire_at_ = kNever;
  if (in_transaction_ && !log_.empty()) {
    log_.back().end = ctx_.now;
  }
  in_transaction_ = false;
  ctx_.events_dirty = true;
}

bool I2c::routed() const {
  if (!clock_.enabled || !pins_clocked()) {
    return false;
  }
  for (const PinLine *line : {&scl_, &sda_}) {
    const PinConfig &c = line->get();
    if (c.mode != MODE_AF || c.af != kPinFunction || c.otype != OTYPE_OPEN_DRAIN) {
      return false;
    }
  }
  return true;
}

Time I2c::bit_time() const {
  if ((cr1_ & I2C_CR1_PE) == 0) {
    return kNever;
  }
  const uint32_t freq = cr2_ & I2C_CR2_FREQ;
  const uint32_t ccr = ccr_ & I2C_CCR_CCR;
  const bool fast = (ccr_ & I2C_CCR_FS) != 0;
  if (freq < 2 || freq > 50 || ccr < (fast ? 1U : 4U)) {
    return kNever;
  }
  const Time per_cycle = quanta_per_cycle(clock_.hz);
  if (per_cycle == kNever) {
    return kNever;
  }
  const uint64_t cycles = fast ? ((ccr_ & I2C_CCR_DUTY) != 0 ? 25ULL : 3ULL) * ccr : 2ULL * ccr;
  return cycles * per_cycle;
}

double I2c::scl_hz() const {
  const Time t = bit_time();
  if (t == kNever) {
    return last_scl_hz_;
  }
  return static_cast<double>(kQuantaPerSecond) / static_cast<double>(t);
}

std::string I2c::describe() const {
  char buf[200];
  const uint32_t freq = cr2_ & I2C_CR2_FREQ;
  std::snprintf(buf, sizeof buf,
                "I2C1: SCL %.1f kHz (%s mode, CR2.FREQ %u, CCR %u, TRISE %u, PCLK1 %.3g MHz)%s",
                scl_hz() / 1000.0, (ccr_ & I2C_CCR_FS) != 0 ? "fast" : "standard", freq,
                ccr_ & I2C_CCR_CCR, trise_, static_cast<double>(clock_.hz) / 1e6,
                routed() ? "" : (" [not routed to " + pin_pair() + " AF4 open drain]").c_str());
  return buf;
}

void I2c::sync_sensor_time() {
  if (sensor_ != nullptr) {
    sensor_->set_time_us(to_us(ctx_.now));
  }
}

bool I2c::lines_held_by_sensor() {
  if (sensor_ == nullptr) {
    return false;
  }
  sync_sensor_time();
  // Only the timed holds end by themselves; a byte on SDA ends with SCL edges.
  const bool sda_held = sensor_->holds_sda();
  const bool timed = sda_held || sensor_->holds_scl();
  if (sda_held) {
    sda_hold_until_ = sensor_->sda_release_us() * kQuantaPerUs;
  } else if (sda_hold_until_ != kNever) {
    // The sensor let go of SDA at its own release time: with SCL high, a STOP on the wire.
    if ((ctx_.trace & kTraceBus) != 0 && scl_level() && !sensor_->drives_sda_low()) {
      std::fprintf(ctx_.trace_out, "[%12.3f ms] i2c hold released\n", to_ms(sda_hold_until_));
    }
    sda_hold_until_ = kNever;
  }
  if (timed && retry_at_ == kNever) {
    retry_at_ = ctx_.now + kLineRecheck;
    ctx_.events_dirty = true;
  }
  return timed || sensor_->drives_sda_low();
}

bool I2c::sensor_sda_low() const {
  return sensor_ != nullptr && (sensor_->holds_sda() || sensor_->drives_sda_low());
}

// The master lets go in the middle of a transfer (PE = 0, SWRST, an RCC reset): the sensor's
// transaction ends with it, and a byte it was sending stays part-way on SDA.
void I2c::abandon_transfer() {
  if (sensor_ == nullptr || (!in_transaction_ && !master_ && op_ == Op::none)) {
    return;
  }
  Time clocks = 0;
  if (op_ == Op::rx_byte && op_bit_ != 0 && op_bit_ != kNever && ctx_.now > op_begin_) {
    clocks = std::min<Time>((ctx_.now - op_begin_) / op_bit_, 8);
  }
  sync_sensor_time();
  // Only a byte the sensor was already sending is the master's doing. A stuck fault that falls
  // due as the transaction ends (the firmware resetting the peripheral after a lost arbitration
  // or a bus error, as the reference manual has it) starts a byte of its own: that is the
  // injected fault, which the firmware's next START finds and recovers from.
  const bool sending = sensor_->transmitting();
  sensor_->abandon(static_cast<unsigned>(clocks));
  rules_.transfer_abandoned(sending);
}

bool I2c::scl_level() const {
  const PinConfig &c = scl_.get();
  if (c.mode == MODE_OUTPUT && !c.odr) {
    return false;
  }
  return sensor_ == nullptr || !sensor_->holds_scl();
}

bool I2c::sda_level() const {
  const PinConfig &c = sda_.get();
  if (c.mode == MODE_OUTPUT && !c.odr) {
    return false;
  }
  return !sensor_sda_low();
}

// A push-pull output driving high against the sensor pulling the same line low: the level is
// undefined and the sensor's view of this bit-banging with it.
void I2c::check_contention(const PinConfig &scl, const PinConfig &sda) {
  if (sensor_ == nullptr) {
    return;
  }
  const bool scl_fight =
      scl.mode == MODE_OUTPUT && scl.otype == OTYPE_PUSH_PULL && scl.odr && sensor_->holds_scl();
  const bool sda_fight =
      sda.mode == MODE_OUTPUT && sda.otype == OTYPE_PUSH_PULL && sda.odr && sensor_sda_low();
  if (scl_fight || sda_fight) {
    spoiled_ = true;
    if (wires_ != nullptr) {
      wires_->mark(Marker::contention, ctx_.now);
    }
    rules_.drive_contention(sda_fight ? sda_ : scl_);
  }
}

void I2c::on_gpio_change() {
  if (!pins_clocked()) {
    return;
  }
  sync_sensor_time();
  // The levels the pins and the sensor leave, whichever way this ends.
  struct Draw {
    I2c &i2c;
    ~Draw() { i2c.draw_gpio(); }
  } draw{*this};
  const PinConfig pc = scl_.get();
  const PinConfig pd = sda_.get();
  rules_.bus_pins_configured(pc, pd);
  const bool bitbang = pc.mode == MODE_OUTPUT || pd.mode == MODE_OUTPUT;
  if (!bitbang) {
    // Back to the peripheral (or inputs): the episode ends; levels as the pins leave them.
    bitbang_ = spoiled_ = false;
    gpio_pulses_ = 0;
    gpio_scl_ = scl_level();
    gpio_sda_ = sda_level();
    return;
  }
  if (!bitbang_) {
    // The first GPIO write of a bit-banging: compare with the lines as nobody drove them.
    bitbang_ = true;
    gpio_scl_ = sensor_ == nullptr || !sensor_->holds_scl();
    gpio_sda_ = !sensor_sda_low();
    gpio_pulses_ = 0;
    rules_.bitbang_begun();
  }
  // The errata's trap: a GPIO-driven low on the I2C pins leaves the peripheral's analog filter
  // and so BUSY stuck; only SWRST clears it.
  if ((pc.mode == MODE_OUTPUT && !pc.odr) || (pd.mode == MODE_OUTPUT && !pd.odr)) {
    busy_locked_ = true;
  }
  check_contention(pc, pd);
  const bool scl = scl_level();
  if (scl != gpio_scl_) {
    gpio_scl_ = scl;
    rules_.bitbang_scl_edge(scl);
    if (scl) {
      trace_clock(ctx_.now, sda_level());
    }
    if (sensor_ != nullptr && !spoiled_) {
      if (scl) {
        sensor_->scl_rise(sda_level());
        ++gpio_pulses_;
      } else {
        sensor_->scl_fall();  // the sensor may put its next bit on SDA now
      }
    }
    check_contention(pc, pd);
  }
  const bool sda = sda_level();
  if (sda != gpio_sda_ && scl) {
    if (sda && sensor_ != nullptr && !spoiled_) {
      // SDA rising while SCL is high: a STOP on the pins. The sensor returns to idle.
      sensor_->stop();
      if (gpio_pulses_ >= kBitsPerByte) {
        sensor_->bus_recovery();
      }
      note("recovery(" + std::to_string(gpio_pulses_) + " clocks)+P");
      gpio_pulses_ = 0;
    }
  }
  gpio_sda_ = sda;
}

void I2c::note(const std::string &event) {
  if ((ctx_.trace & kTraceBus) != 0) {
    std::fprintf(ctx_.trace_out, "[%12.3f ms] i2c %s\n", to_ms(ctx_.now), event.c_str());
  }
  if (!in_transaction_ || log_.empty()) {
    return;
  }
  log_.back().events.push_back(event);
}

void I2c::mark_nacked() {
  if (in_transaction_ && !log_.back().nacked) {
    log_.back().nacked = true;
    ++nacked_count_;
  }
}

void I2c::begin(Op op, Time duration) {
  op_ = op;
  op_done_ = duration == kNever ? kNever : ctx_.now + duration;
  ctx_.events_dirty = true;
  wire_begin(duration);
}

Time I2c::next_event() const {
  return std::min({op_done_, retry_at_, wire_at_, foreign_until_});
}

void I2c::apply_wire_fault() {
  const int kind = wire_due_;
  wire_at_ = kNever;
  wire_due_ = -1;
  ctx_.changed();
  if (op_ != Op::address) {
    return;  // the byte it was to strike is gone
  }
  if (wires_ != nullptr && kind != kHeldSda) {
    wires_->mark(Marker::fault, ctx_.now);
  }
  if (kind == static_cast<int>(WireFault::bus_error)) {
    // Master mode: the flag only; the lines stay and the transfer goes on.
    sr1_errors_ |= I2C_SR1_BERR;
    note("BERR");
    return;
  }
  // Arbitration lost: back to slave mode, the lines released, the byte abandoned with the clocks
  // it had sent.
  sr1_errors_ |= I2C_SR1_ARLO;
  note("ARLO");
  cut_step();
  master_ = tra_ = false;
  sb_ = addr_ = btf_ = txe_ = false;
  start_req_ = stop_req_ = false;
  cr1_ &= ~(I2C_CR1_START | I2C_CR1_STOP);
  op_ = Op::none;
  op_done_ = kNever;
  if (kind == kHeldSda) {
    // The sensor won: there is no other master, the bus is free once it lets go of SDA.
    lines_held_by_sensor();
    return;
  }
  const Time t = bit_time();
  foreign_until_ = ctx_.now + (t == kNever ? kQuantaPerMs : kForeignTransferBits * t);
}

void I2c::advance() {
  if (wire_at_ <= ctx_.now) {
    apply_wire_fault();
  }
  if (foreign_until_ <= ctx_.now) {
    // The master that won the bus sends its STOP.
    foreign_until_ = kNever;
    ctx_.changed();
    sync_sensor_time();
    if (sensor_ != nullptr) {
      sensor_->stop();
    }
    note("P(other master)");
    if (in_transaction_) {
      log_.back().stopped = true;
      log_.back().end = ctx_.now;
    }
    in_transaction_ = false;
    if (start_req_ && !master_ && op_ == Op::none) {
      begin(Op::start, bit_time());
    }
  }
  if (retry_at_ <= ctx_.now) {
    retry_at_ = kNever;
    ctx_.events_dirty = true;
    const bool held = lines_held_by_sensor();  // re-arms the re-check while still held
    if (wires_ != nullptr) {
      draw_sensor();
      wires_->advance(ctx_.now);
    }
    if (!held && start_req_ && !master_ && op_ == Op::none) {
      begin(Op::start, bit_time());
    }
    // A STOP that a held SDA kept from happening: the master has let go of SDA with SCL high,
    // so the sensor's release is the rising edge of SDA, a STOP on the bus, and BUSY clears.
    if (!held && stop_req_ && master_ && op_ == Op::none) {
      begin(Op::stop, 0);
    }
  }
  if (op_done_ <= ctx_.now) {
    complete();
  }
}

void I2c::complete() {
  const Op op = op_;
  op_done_ = kNever;
  ctx_.changed();
  sync_sensor_time();
  // A slave stretching SCL holds every clocked step until it lets go.
  if ((op == Op::address || op == Op::tx_byte || op == Op::rx_byte) && sensor_ != nullptr &&
      sensor_->holds_scl()) {
    op_done_ = ctx_.now + kLineRecheck;
    return;
  }
  if (wires_ != nullptr) {
    wires_->release(Claimant::i2c_step);  // the step is drawn below, back to its beginning
  }
  master_scl_low_ = op != Op::stop && op != Op::start;  // a byte's last clock stays low
  op_ = Op::none;
  switch (op) {
    case Op::none:
      return;
    case Op::start: {
      if (!master_ && (lines_held_by_sensor() || foreign_until_ != kNever)) {
        start_req_ = true;  // bus busy: the START waits for it to be free
        return;
      }
      const bool repeated = in_transaction_;
      sb_ = true;
      ++starts_;
      sr1_seen_sb_ = false;
      btf_ = txe_ = false;
      master_ = true;
      cr1_ &= ~I2C_CR1_START;
      start_req_ = false;
      // The sensor sees every START, so both count transactions alike. A repeated START while it
      // holds SDA low has no SDA edge to make: SCL rises, and the address that follows loses
      // arbitration to the held line.
      const bool made = sensor_ == nullptr || sensor_->start();
      if (!in_transaction_) {
        // A window of the latest transactions, dropped in halves so a long run neither grows
        // nor copies per transaction; the counts go on.
        if (log_.size() > 2 * log_limit) {
          log_.erase(log_.begin(), log_.end() - static_cast<std::ptrdiff_t>(log_limit));
        }
        ++started_;
        wire_due_ = -1;
        for (const WireRule &r : wire_faults_) {
          if (r.transaction == started_) {
            wire_due_ = static_cast<int>(r.kind);
          }
        }
        log_.push_back(BusTransaction{});
        ++transaction_count_;
        in_transaction_ = true;
        log_.back().start = ctx_.now;
        note("S");
      } else {
        note(made ? "Sr" : "Sr(SDA low)");
      }
      draw_start(repeated);
      master_scl_low_ = true;
      if (stop_req_) {
        generate_stop();
      }
      return;
    }
    case Op::address: {
      const bool ack = sensor_ != nullptr && sensor_->address(shift_);
      note(hex8(shift_) + (ack ? "+" : "-"));
      draw_byte(static_cast<uint16_t>(unsigned{shift_} << 1U | 1U), ack ? 0x1FEU : 0x1FFU);
      if (ack) {
        addr_ = true;
        sr1_seen_addr_ = false;
        tra_ = (shift_ & 1U) == 0;
        ack_latch_ = (cr1_ & I2C_CR1_ACK) != 0;
      } else {
        sr1_errors_ |= I2C_SR1_AF;
        mark_nacked();
      }
      lines_held_by_sensor();
      if (!ack) {
        if (stop_req_) {
          generate_stop();
        } else if (start_req_) {
          begin(Op::start, bit_time());
        }
      }
      return;
    }
    case Op::tx_byte: {
      const bool ack = sensor_ != nullptr && sensor_->write_byte(shift_);
      note(hex8(shift_) + (ack ? "+" : "-"));
      draw_byte(static_cast<uint16_t>(unsigned{shift_} << 1U | 1U), ack ? 0x1FEU : 0x1FFU);
      if (!ack) {
        sr1_errors_ |= I2C_SR1_AF;
        mark_nacked();
      }
      lines_held_by_sensor();
      if (stop_req_) {
        generate_stop();
      } else if (start_req_) {
        begin(Op::start, bit_time());
      } else if (ack && tx_dr_full_) {
        start_tx_from_dr();
      } else if (ack) {
        btf_ = true;
        sr1_seen_btf_ = false;
      }
      return;
    }
    case Op::rx_byte: {
      const bool ack = (cr1_ & I2C_CR1_POS) != 0 ? byte_ack_pos_ : (cr1_ & I2C_CR1_ACK) != 0;
      ack_latch_ = (cr1_ & I2C_CR1_ACK) != 0;  // POS: the next byte's ACK, decided now
      rules_.rx_byte_ending();
      const uint8_t byte = sensor_ != nullptr ? sensor_->read_byte(ack) : 0xFFU;
      note("<" + hex8(byte) + (ack ? "+" : "-"));
      draw_byte(ack ? 0x1FEU : 0x1FFU, static_cast<uint16_t>(unsigned{byte} << 1U | 1U));
      rules_.rx_byte_received(ack);
      last_ack_ = ack;
      // DR takes the byte if it is free, otherwise the byte stays in the shift register: BTF,
      // and SCL is held low until DR is read.
      if (!rxne_) {
        dr_ = byte;
        rxne_ = true;
      } else {
        rx_shift_ = byte;
        rx_shift_full_ = true;
        btf_ = true;
        sr1_seen_btf_ = false;
      }
      if (stop_req_) {
        generate_stop();
      } else if (start_req_) {
        begin(Op::start, bit_time());
      } else if (!rx_shift_full_) {
        // Clearing ACK only decides the acknowledge bit: with neither STOP nor START pending the
        // master clocks the next byte, even after a NACK.
        start_rx_byte(!ack);
      }
      return;
    }
    case Op::stop:
      if (sensor_sda_low()) {
        // The sensor pulls SDA low (the first bit of the byte an acknowledge asked for, or a
        // hold): SDA cannot rise while SCL is high, so there is no STOP. BUSY and MSL stay.
        rules_.stop_blocked();
        note("P(SDA low)");
        draw_stop(false);
        lines_held_by_sensor();  // a timed hold: look again when it may have ended
        return;
      }
      bool made = true;
      if (sensor_ != nullptr) {
        sensor_->stop();
        // A sensor found part-way through a byte takes SDA as the STOP begins, while SCL is
        // still low: SDA cannot rise, so the bus sees no STOP and BUSY stays with the low SDA
        // until a recovery. The peripheral has let go of both lines all the same: its master
        // mode ends.
        made = !sensor_->drives_sda_low();
      }
      draw_stop(made);
      note(made ? "P" : "P(SDA low)");
      master_ = tra_ = false;
      btf_ = txe_ = addr_ = sb_ = false;
      cr1_ &= ~I2C_CR1_STOP;
      stop_req_ = false;
      if (in_transaction_) {
        log_.back().stopped = made;
        log_.back().end = ctx_.now;
      }
      in_transaction_ = false;
      lines_held_by_sensor();
      if (start_req_) {
        begin(Op::start, bit_time());
      }
      return;
  }
}

void I2c::generate_stop() {
  stop_req_ = true;
  begin(Op::stop, bit_time());
}

void I2c::start_rx_byte(bool after_nack) {
  rules_.rx_byte_starting(after_nack);
  rx_after_nack_ = after_nack;
  byte_ack_pos_ = ack_latch_;
  const Time t = bit_time();
  op_begin_ = ctx_.now;
  op_bit_ = t;
  begin(Op::rx_byte, t == kNever ? kNever : kBitsPerByte * t);
}

void I2c::start_tx_from_dr() {
  shift_ = static_cast<uint8_t>(dr_);
  tx_dr_full_ = false;
  txe_ = true;
  const Time t = bit_time();
  begin(Op::tx_byte, t == kNever ? kNever : kBitsPerByte * t);
}

uint32_t I2c::sr1() const {
  uint32_t v = sr1_errors_;
  if (sb_) {
    v |= I2C_SR1_SB;
  }
  if (addr_) {
    v |= I2C_SR1_ADDR;
  }
  if (btf_) {
    v |= I2C_SR1_BTF;
  }
  if (rxne_) {
    v |= I2C_SR1_RXNE;
  }
  if (txe_) {
    v |= I2C_SR1_TXE;
  }
  return v;
}

uint32_t I2c::sr2() {
  uint32_t v = 0;
  if (master_) {
    v |= I2C_SR2_MSL;
  }
  if (master_ && tra_) {
    v |= I2C_SR2_TRA;
  }
  bool busy = master_ || op_ == Op::start || foreign_until_ != kNever || busy_locked_;
  if ((cr1_ & I2C_CR1_PE) != 0 && pins_clocked()) {
    sync_sensor_time();
    if (!scl_level() || !sda_level()) {
      busy = true;
    }
    lines_held_by_sensor();
  }
  if (busy) {
    v |= I2C_SR2_BUSY;
  }
  return v;
}

uint32_t I2c::read(uint32_t offset) {
  if (!clock_.enabled) {
    return 0;
  }
  switch (offset) {
    case CR1:
      return cr1_;
    case CR2:
      return cr2_;
    case OAR1:
      return oar1_;
    case OAR2:
      return oar2_;
    case DR: {
      const uint32_t v = dr_ & I2C_DR_MASK;
      if (rxne_) {
        rules_.dr_read();
        ctx_.changed();
        if (rx_shift_full_) {
          dr_ = rx_shift_;
          rx_shift_full_ = false;
          btf_ = false;
          // The stalled clock resumes with the next byte unless a STOP or START is pending.
          if (master_ && !tra_ && op_ == Op::none && !stop_req_ && !start_req_) {
            start_rx_byte(!last_ack_);
          }
        } else {
          rxne_ = false;
        }
      }
      return v;
    }
    case SR1: {
      const uint32_t v = sr1();
      if (sb_ && !sr1_seen_sb_) {
        sr1_seen_sb_ = true, ctx_.changed();
      }
      if (addr_ && !sr1_seen_addr_) {
        sr1_seen_addr_ = true, ctx_.changed();
      }
      if (btf_ && !sr1_seen_btf_) {
        sr1_seen_btf_ = true, ctx_.changed();
      }
      return v;
    }
    case SR2: {
      const uint32_t v = sr2();
      if (addr_ && sr1_seen_addr_) {
        ctx_.changed();
        addr_ = false;
        rules_.addr_cleared();
        if (tra_) {
          if (tx_dr_full_) {
            start_tx_from_dr();
          } else {
            txe_ = true;
          }
          if (stop_req_ && op_ == Op::none) {
            generate_stop();
          }
        } else {
          last_ack_ = true;
          start_rx_byte(false);
        }
      }
      return v;
    }
    case CCR:
      return ccr_;
    case TRISE:
      return trise_;
    case FLTR:
      return fltr_;
    default:
      ctx_.fault(FaultKind::unmodelled_register, kBase + offset, "I2C1 register read", true);
      return 0;
  }
}

void I2c::write(uint32_t offset, uint32_t value) {
  if (!clock_.enabled) {
    rules_.write_unclocked();
    return;
  }
  ctx_.changed();
  switch (offset) {
    case CR1: {
      if ((value & I2C_CR1_SWRST) != 0) {
        rules_.software_reset();
        reset();
        cr1_ = I2C_CR1_SWRST;
        return;
      }
      const uint32_t old = cr1_;
      cr1_ = (cr1_ & (I2C_CR1_START | I2C_CR1_STOP)) | (value & I2C_CR1_MASK);
      rules_.cr1_written(old);
      if ((cr1_ & I2C_CR1_PE) == 0) {
        rules_.disabled(old);
        const uint32_t keep = cr1_ & ~(I2C_CR1_START | I2C_CR1_STOP);
        const uint32_t c2 = cr2_, o1 = oar1_, o2 = oar2_, cc = ccr_, tr = trise_, fl = fltr_;
        const bool locked = busy_locked_;  // PE = 0 does not clear BUSY; SWRST does
        reset();
        busy_locked_ = locked;
        cr1_ = keep;
        cr2_ = c2, oar1_ = o1, oar2_ = o2, ccr_ = cc, trise_ = tr, fltr_ = fl;
        return;
      }
      if ((value & I2C_CR1_START) != 0 && !start_req_ && op_ != Op::start) {
        cr1_ |= I2C_CR1_START;
        rules_.start_requested();
        const double hz = scl_hz();
        if (hz > 0) {
          last_scl_hz_ = hz;
        }
        if (!routed() || bit_time() == kNever) {
          start_req_ = true;  // nothing happens on a bus that is not connected or not clocked
          rules_.start_on_dead_bus();
        } else if (master_) {
          if (op_ == Op::none) {
            begin(Op::start, bit_time());
          } else {
            start_req_ = true;
          }
        } else if (lines_held_by_sensor() || foreign_until_ != kNever) {
          start_req_ = true;
        } else {
          begin(Op::start, bit_time());
        }
      }
      if ((value & I2C_CR1_STOP) != 0 && !stop_req_ && op_ != Op::stop) {
        cr1_ |= I2C_CR1_STOP;
        rules_.stop_requested();
        if (!master_) {
          if (op_ == Op::start) {
            stop_req_ = true;
          } else {
            cr1_ &= ~I2C_CR1_STOP;
          }
        } else if (op_ == Op::none && !addr_) {
          generate_stop();
        } else {
          stop_req_ = true;
        }
      }
      return;
    }
    case CR2:
      cr2_ = value & I2C_CR2_MASK;
      return;
    case OAR1:
      oar1_ = value & I2C_OAR1_MASK;
      return;
    case OAR2:
      oar2_ = value & I2C_OAR2_MASK;
      return;
    case DR:
      if (sb_) {
        if (sr1_seen_sb_) {
          sb_ = false;
          // The address takes DR's place: a byte left there by a transfer that ended in a NACK
          // is overwritten, not sent after it.
          tx_dr_full_ = false;
          shift_ = static_cast<uint8_t>(value);
          const Time t = bit_time();
          begin(Op::address, t == kNever ? kNever : kBitsPerByte * t);
          if (sensor_ != nullptr && sensor_->holds_sda() && t != kNever && shift_ != 0) {
            // SDA held low from the START: the master loses arbitration at the first 1 it
            // sends, as SCL rises on it and SDA reads 0.
            unsigned first_one = 0;
            while (((unsigned{shift_} >> (7U - first_one)) & 1U) == 0) {
              ++first_one;
            }
            wire_due_ = kHeldSda;
            wire_at_ = ctx_.now + first_one * t + t / 2;
          }
          if (wire_due_ >= 0 && wire_at_ == kNever && t != kNever) {
            wire_at_ = ctx_.now + kWireFaultBits * t;  // part-way through the address byte
          }
        } else {
          rules_.address_without_sr1();
        }
        return;
      }
      dr_ = value & I2C_DR_MASK;
      if (!master_ || !tra_) {
        return;  // a receiver ignores writes
      }
      if (addr_ || op_ != Op::none) {
        rules_.tx_byte_queued();  // a byte already waiting is overwritten
        tx_dr_full_ = true;
        txe_ = false;
        return;
      }
      btf_ = false;
      start_tx_from_dr();
      return;
    case SR1:
      rules_.sr1_written(value);
      sr1_errors_ &= value | ~I2C_SR1_ERRORS;
      return;
    case SR2:
      return;  // SR2 is read-only
    case CCR:
    case TRISE:
      rules_.timing_written(offset);
      (offset == CCR ? ccr_ : trise_) = value & (offset == CCR ? I2C_CCR_MASK : I2C_TRISE_MASK);
      return;
    case FLTR:
      fltr_ = value & I2C_FLTR_MASK;
      return;
    default:
      ctx_.fault(FaultKind::unmodelled_register, kBase + offset, "I2C1 register write", true);
  }
}

}  // namespace emu
