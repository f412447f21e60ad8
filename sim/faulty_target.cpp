// The fault rules in front of a device: the protocol followed just far enough to count
// transactions and find their register byte, and the faults acted out on the wire.
#include "faulty_target.h"

#include <algorithm>

namespace sim {

FaultyTarget::FaultyTarget(I2cTarget &device, uint8_t address7)
    : device_(device), address7_(address7) {}

void FaultyTarget::set_time_us(uint64_t now_us) {
  now_us_ = std::max(now_us_, now_us);
  device_.set_time_us(now_us);
}

Transaction *FaultyTarget::current() {
  return log_.empty() ? nullptr : &log_.back();
}

void FaultyTarget::begin_transaction() {
  in_transaction_ = true;
  phase_ = Phase::idle;
  have_reg_ = false;
  pending_reg_ = true;
  data_seen_ = false;
  replacing_ = nullptr;
  ++transaction_number_;
  if (log_limit_ == 0) {
    log_.clear();
  } else if (log_.size() >= 2 * log_limit_) {
    log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(log_limit_));
  }
  log_.push_back(Transaction{transaction_number_, 0, false, 0, {}, {}, true});
}

void FaultyTarget::end_transaction() {
  in_transaction_ = false;
  start_seen_ = false;
  phase_ = Phase::idle;
}

void FaultyTarget::refuse(Transaction *t) {
  phase_ = Phase::refused;
  t->acked = false;
}

bool FaultyTarget::start() {
  start_seen_ = true;
  stuck_ = false;  // a START condition resets the device's bit engine
  if (in_transaction_) {
    return device_.start() && !holds_sda();  // repeated START
  }
  begin_transaction();
  if (take_fault(Fault::power_loss, false) != nullptr) {
    power_on_reset();
  }
  const bool made = device_.start();
  if (const FaultRule *hold = take_fault(Fault::hold_bus, false); hold != nullptr) {
    sda_until_us_ = now_us_ + static_cast<uint64_t>(hold->hold_ms) * 1000U;
  }
  if (holds_sda()) {
    // No START could be made; the attempt is counted and logged, and the next one is new.
    log_.back().acked = false;
    in_transaction_ = false;
    phase_ = Phase::idle;
    return false;
  }
  return made;
}

bool FaultyTarget::address(uint8_t address_byte) {
  const bool repeated = in_transaction_ && phase_ != Phase::idle;
  if (!in_transaction_ && (!start_seen_ || log_.empty())) {
    start();
  }
  Transaction *t = &log_.back();  // start() has logged the transaction
  const bool read = (address_byte & 1U) != 0;
  if (!repeated) {
    t->address7 = static_cast<uint8_t>(address_byte >> 1);
  }
  if (holds_sda() || phase_ == Phase::refused) {
    refuse(t);
    return false;
  }
  if (phase_ == Phase::other || (address_byte >> 1U) != address7_) {
    // Another device's address, or a transaction the device already left: its own answer.
    phase_ = Phase::other;
    const bool ack = device_.address(address_byte);
    t->acked = t->acked && ack;
    return ack;
  }
  // A register-matched rule can only take the address of the read phase (its register is known
  // by then); an unmatched one takes the first address of the transaction.
  const bool at_register = repeated && have_reg_;
  if ((!repeated || at_register) && take_fault(Fault::nack_address, at_register) != nullptr) {
    refuse(t);
    return false;
  }
  if (!device_.address(address_byte)) {
    phase_ = Phase::other;
    t->acked = false;
    return false;
  }
  if (!repeated) {
    if (const FaultRule *s = take_fault(Fault::stretch_clock, false); s != nullptr) {
      scl_until_us_ = now_us_ + static_cast<uint64_t>(s->hold_ms) * 1000U;
    }
  }
  if (read) {
    t->read = true;
    phase_ = Phase::addressed_read;
    if (at_register && replacing_ == nullptr) {
      replacing_ = take_fault(Fault::replace_read, true);
    }
  } else {
    phase_ = Phase::addressed_write;
    pending_reg_ = true;
  }
  return true;
}

bool FaultyTarget::write_byte(uint8_t byte) {
  Transaction *t = current();
  if (t == nullptr || phase_ == Phase::refused || holds_sda()) {
    if (t != nullptr) {
      t->acked = false;
    }
    return false;
  }
  if (phase_ != Phase::addressed_write) {
    const bool ack = device_.write_byte(byte);
    t->acked = t->acked && ack;
    return ack;
  }
  if (pending_reg_ && !have_reg_) {
    if (take_fault(Fault::nack_register, false) != nullptr) {
      refuse(t);
      return false;
    }
    if (!device_.write_byte(byte)) {
      phase_ = Phase::other;
      t->acked = false;
      return false;
    }
    pending_reg_ = false;
    have_reg_ = true;
    t->reg = byte;
    if (const FaultRule *s = take_fault(Fault::stretch_clock, true); s != nullptr) {
      scl_until_us_ = now_us_ + static_cast<uint64_t>(s->hold_ms) * 1000U;
    }
    if (const FaultRule *h = take_fault(Fault::hold_bus, true); h != nullptr) {
      sda_until_us_ = now_us_ + static_cast<uint64_t>(h->hold_ms) * 1000U;
    }
    return true;
  }
  t->written.push_back(byte);
  if (!pending_reg_ && !data_seen_) {
    data_seen_ = true;
    // nack_data is decided here: a rule without a register takes the first data byte of any
    // write, a register-matched one that of a write to its register.
    if (take_fault(Fault::nack_data, false) != nullptr ||
        take_fault(Fault::nack_data, true) != nullptr) {
      refuse(t);
      return false;
    }
  }
  pending_reg_ = !pending_reg_;  // register and data bytes take turns
  const bool ack = device_.write_byte(byte);
  t->acked = t->acked && ack;
  return ack;
}

uint8_t FaultyTarget::read_byte(bool master_acks) {
  Transaction *t = current();
  if (phase_ == Phase::refused || holds_sda()) {
    return 0xFF;  // the device hears nothing of it: SDA is left to the pull-up
  }
  if (t == nullptr || !in_transaction_ || phase_ != Phase::addressed_read) {
    return device_.read_byte(master_acks);
  }
  uint8_t value = device_.read_byte(master_acks);
  // The register pointer moves on by one a byte: byte i of the read is register reg + i.
  if (replacing_ != nullptr && t->readout.size() < replacing_->bytes.size()) {
    value = replacing_->bytes[t->readout.size()];
  }
  t->readout.push_back(value);
  if (!master_acks) {
    phase_ = Phase::other;  // the master ends the read; the device decides what follows
  }
  return value;
}

void FaultyTarget::stop() {
  device_.stop();
  end_transaction();
  stuck_ = false;
  check_stuck_fault();
}

void FaultyTarget::abandon(unsigned clocks) {
  for (unsigned i = 0; stuck_ && i < clocks && stuck_bit_ >= 0; ++i) {
    --stuck_bit_;
  }
  device_.abandon(clocks);
  end_transaction();
  check_stuck_fault();
}

void FaultyTarget::power_on_reset() {
  scl_until_us_ = 0;
  sda_until_us_ = 0;
  stuck_ = false;
  device_.power_on_reset();
}

void FaultyTarget::bus_recovery() {
  scl_until_us_ = 0;
  sda_until_us_ = 0;
  stuck_ = false;
  end_transaction();
  device_.bus_recovery();
}

// ---- the stuck byte -------------------------------------------------------------------------

void FaultyTarget::check_stuck_fault() {
  for (ActiveRule &r : rules_) {
    if (r.rule.kind != Fault::stuck_mid_byte || r.remaining == 0 ||
        r.rule.from_transaction > transaction_number_ + 1U) {
      continue;
    }
    if (r.remaining != kForever) {
      --r.remaining;
    }
    arm_stuck_byte();
    return;
  }
}

void FaultyTarget::arm_stuck_byte() {
  if (device_.transmitting()) {
    device_.bus_recovery();  // the stuck byte takes the place of whatever the device had left
  }
  stuck_ = true;
  stuck_bit_ = 7;
  stuck_acked_ = false;
}

bool FaultyTarget::drives_sda_low() const {
  return (stuck_ && stuck_bit_ >= 0) || device_.drives_sda_low();
}

bool FaultyTarget::mid_byte() const {
  return stuck_ || device_.mid_byte();
}

bool FaultyTarget::transmitting() const {
  return stuck_ || device_.transmitting();
}

void FaultyTarget::scl_fall() {
  if (stuck_) {
    if (stuck_bit_ >= 0) {
      --stuck_bit_;  // the next bit, or SDA released for the acknowledge slot
    } else if (stuck_acked_) {
      stuck_bit_ = 7;
      stuck_acked_ = false;
    } else {
      stuck_ = false;  // NACK: the device lets go and waits for a START or STOP
    }
  }
  device_.scl_fall();
}

void FaultyTarget::scl_rise(bool sda_high) {
  if (stuck_ && stuck_bit_ < 0) {
    stuck_acked_ = !sda_high;
  }
  device_.scl_rise(sda_high);
}

// ---- holds ----------------------------------------------------------------------------------

bool FaultyTarget::holds_scl() const {
  return now_us_ < scl_until_us_ || device_.holds_scl();
}
bool FaultyTarget::holds_sda() const {
  return now_us_ < sda_until_us_ || device_.holds_sda();
}
uint64_t FaultyTarget::scl_release_us() const {
  return std::max(now_us_ < scl_until_us_ ? scl_until_us_ : 0U, device_.scl_release_us());
}
uint64_t FaultyTarget::sda_release_us() const {
  return std::max(now_us_ < sda_until_us_ ? sda_until_us_ : 0U, device_.sda_release_us());
}

// ---- rules ----------------------------------------------------------------------------------

const FaultRule *FaultyTarget::take_fault(Fault kind, bool at_register) {
  const Transaction *t = current();
  if (t == nullptr) {
    return nullptr;
  }
  ActiveRule *hit = nullptr;
  for (ActiveRule &r : rules_) {
    if (r.rule.kind != kind || r.remaining == 0 || t->number < r.rule.from_transaction) {
      continue;
    }
    const bool register_rule = r.rule.reg >= 0;
    if (register_rule != at_register) {
      continue;
    }
    if (register_rule && r.rule.reg != t->reg) {
      continue;
    }
    if (r.skip > 0) {
      --r.skip;  // let this one pass; later rules still see it
      continue;
    }
    if (hit == nullptr) {
      hit = &r;
    }
  }
  if (hit != nullptr && hit->remaining != kForever) {
    --hit->remaining;
  }
  return hit != nullptr ? &hit->rule : nullptr;
}

void FaultyTarget::add_fault(const FaultRule &rule) {
  rules_.push_back(ActiveRule{rule, rule.count, rule.skip});
  if (!in_transaction_ && !transmitting()) {
    check_stuck_fault();  // due before the next transaction: at once
  }
}

void FaultyTarget::clear_faults() {
  rules_.clear();
}

// ---- the log --------------------------------------------------------------------------------

void FaultyTarget::set_log_limit(std::size_t limit) {
  log_limit_ = limit;
  if (log_.size() > std::max<std::size_t>(limit, 1U)) {
    log_.erase(log_.begin(),
               log_.end() - static_cast<std::ptrdiff_t>(std::max<std::size_t>(limit, 1U)));
  }
}

void FaultyTarget::clear_log() {
  // A transaction in progress stays, so the bytes still to come have somewhere to go.
  if (in_transaction_ && !log_.empty()) {
    log_.erase(log_.begin(), log_.end() - 1);
  } else {
    log_.clear();
  }
}

}  // namespace sim
