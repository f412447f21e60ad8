// Faults to inject, in front of any device on the bus: NACKs, a stretched clock, a held bus, a
// device found part-way through a byte. The wrapper follows the wire protocol (which byte is the
// register, which are data) to count transactions and match registers, passes everything else to
// the device, and keeps the log of what the device's address saw.
//
// The device knows nothing of it: the bus owner talks to the wrapper as it would to the device.
#ifndef SIM_FAULTY_TARGET_H
#define SIM_FAULTY_TARGET_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "i2c_target.h"

namespace sim {

// What a fault does on the wire.
enum class Fault : uint8_t {
  nack_address,   // the address byte is not acknowledged (as if no device were there)
  nack_data,      // the first data byte written after the register byte is not acknowledged
  nack_register,  // the register byte (the first byte after address+W) is not acknowledged
  stretch_clock,  // the device holds SCL low for hold_ms: the master's step times out
  hold_bus,       // SDA held low for hold_ms: the bus stays busy
  // When transaction from_transaction is due (after the STOP of the one before; at power-on for
  // 1), the device is found in the middle of a byte it sends, SDA low, as a reset of the master
  // in the middle of a read leaves it. It lets go only once SCL clocks have finished that byte
  // (eight of them here) and its acknowledge slot. Only a bus owner that models SCL edges
  // (scl_fall / scl_rise) can free it.
  stuck_mid_byte,
  // A register-matched rule: in the read phase of the transaction it hits, the bytes read from
  // its register upward are `bytes` (as many as there are) instead of the device's.
  replace_read,
  // At the START of the transaction it hits, before the device sees it, the device loses power
  // and comes back in its power-on state (I2cTarget::power_on_reset).
  power_loss,
};

inline constexpr uint32_t kForever = 0xFFFFFFFFU;

// Which transactions a fault hits. Transactions are counted from 1, one per START..STOP (a
// repeated START continues the same transaction). A rule hits `count` transactions, beginning
// with the first one numbered at least `from_transaction` whose register matches `reg`
// (kForever: every one from there on).
//
// Where in the transaction a rule takes effect:
// - reg = -1 (any register): at the START. nack_address NACKs the first address byte;
//   stretch_clock holds SCL after the first address byte; hold_bus holds SDA from the START, which
//   then does not happen (start() returns false) and the bus stays busy for hold_ms; nack_data
//   NACKs the first data byte after the register byte, so a register read is not hit by it;
//   nack_register NACKs the register byte of a read or a write.
// - reg given: at the register byte, since a register match needs it. Such a rule never NACKs the
//   address of the write phase: nack_address hits the repeated-START address of the read phase
//   (register writes are not hit), nack_data the data byte of a write (register reads are not
//   hit), stretch_clock holds SCL after the register byte, hold_bus holds SDA after it (the rest
//   of the transaction is lost).
// A transaction that a rule matches but cannot take effect in does not use up its count.
struct FaultRule {
  Fault kind = Fault::nack_address;
  uint32_t from_transaction = 1;
  int reg = -1;  // -1: any register
  uint32_t count = 1;
  uint32_t hold_ms = 6000;  // for stretch_clock and hold_bus
  // Transactions the rule would hit that it lets pass first, counted whether or not another
  // rule hits them: with a register, "the third read of 0xF7" is skip 2.
  uint32_t skip = 0;
  std::vector<uint8_t> bytes = {};  // for replace_read
};

// One transaction as the device's side of the bus saw it, for tests and traces.
struct Transaction {
  uint32_t number;
  uint8_t address7;
  bool read;  // a read phase followed the register byte
  uint8_t reg;
  std::vector<uint8_t> written;  // data bytes after the register byte
  std::vector<uint8_t> readout;  // bytes the device sent
  bool acked;                    // no NACK anywhere in it
};

// How many transactions the log keeps by default; older ones are dropped (the count goes on).
inline constexpr std::size_t kDefaultLogLimit = 4096;

class FaultyTarget final  // NOLINT(clang-analyzer-optin.performance.Padding): grouped by meaning
    : public I2cTarget {
 public:
  // The device stays the caller's; `address7` is where it answers, so that an address byte for
  // it can be refused before it sees it.
  FaultyTarget(I2cTarget &device, uint8_t address7);

  // ---- wire side (i2c_target.h) ----------------------------------------------------------
  void set_time_us(uint64_t now_us) override;
  bool start() override;
  bool address(uint8_t address_byte) override;
  bool write_byte(uint8_t byte) override;
  uint8_t read_byte(bool master_acks) override;
  void stop() override;
  // The stretch and hold faults in progress, or the device's own.
  bool holds_scl() const override;
  bool holds_sda() const override;
  uint64_t scl_release_us() const override;
  uint64_t sda_release_us() const override;
  void bus_recovery() override;
  // A stuck byte is all zeros: SDA low for its eight data bits, released in its acknowledge
  // slot. An acknowledged stuck byte is followed by another, as a read would go on.
  bool drives_sda_low() const override;
  bool mid_byte() const override;
  bool transmitting() const override;
  uint32_t reads_past_end() const override { return device_.reads_past_end(); }
  void scl_fall() override;
  void scl_rise(bool sda_high) override;
  void abandon(unsigned clocks) override;
  // The device's power-on; the lines it held are let go, the rules stay.
  void power_on_reset() override;

  // ---- rules -----------------------------------------------------------------------------
  void add_fault(const FaultRule &rule);
  void clear_faults();

  // ---- what happened ---------------------------------------------------------------------
  uint32_t transaction_count() const { return transaction_number_; }
  // The most recent transactions: at least the last log_limit() of them and never more than
  // twice as many (older ones are dropped in halves, so a long run costs no copying per
  // transaction), plus the one in progress.
  const std::vector<Transaction> &transactions() const { return log_; }
  void clear_log();
  // 0: keep only the transaction in progress (a long run); the default is kDefaultLogLimit.
  void set_log_limit(std::size_t limit);
  std::size_t log_limit() const { return log_limit_; }
  uint8_t address7() const { return address7_; }
  I2cTarget &device() { return device_; }

 private:
  struct ActiveRule {
    FaultRule rule;
    uint32_t remaining;
    uint32_t skip;
  };
  // other: not this device's transaction, or past its end, passed on as it is; refused: a fault
  // NACKed it, and the device hears nothing more of it.
  enum class Phase : uint8_t { idle, addressed_write, addressed_read, other, refused };

  void begin_transaction();
  void end_transaction();
  void check_stuck_fault();
  void arm_stuck_byte();
  // The first rule of `kind` that hits the current transaction at this point, used up by one;
  // nullptr when none does.
  const FaultRule *take_fault(Fault kind, bool at_register);
  Transaction *current();
  void refuse(Transaction *t);

  I2cTarget &device_;
  uint8_t address7_;
  uint64_t now_us_ = 0;

  // The protocol as far as the rules need it.
  Phase phase_ = Phase::idle;
  bool in_transaction_ = false;
  bool have_reg_ = false;    // the register byte of this transaction has arrived
  bool pending_reg_ = true;  // the next written byte is a register address (pairs on writes)
  bool data_seen_ = false;   // a data byte after the register byte has been written
  bool start_seen_ = false;  // start() called since the last stop(): address() implies none

  // The faults in progress.
  uint64_t scl_until_us_ = 0;
  uint64_t sda_until_us_ = 0;
  bool stuck_ = false;  // a stuck byte is on SDA
  int stuck_bit_ = 7;   // 7..0: that bit is on SDA; -1: the acknowledge slot
  bool stuck_acked_ = false;
  const FaultRule *replacing_ = nullptr;  // a replace_read rule that hit this transaction

  std::vector<ActiveRule> rules_;
  uint32_t transaction_number_ = 0;
  std::vector<Transaction> log_;
  std::size_t log_limit_ = kDefaultLogLimit;
};

}  // namespace sim

#endif  // SIM_FAULTY_TARGET_H
