// The fault rules in front of a device that is not the sensor: they act on the wire alone, so
// a device that only acknowledges is hit as the sensor would be.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "faulty_target.h"
#include "i2c_bus.h"

namespace {

using sim::Fault;
using sim::FaultRule;

constexpr uint8_t kDevice = 0x50;
// AckOnlyDevice is built for kDevice, so it leaves this address unacknowledged even when no rule
// acts.
constexpr uint8_t kOther = 0x51;

// One register transaction, and where it ended: "ok", or the byte that was refused.
struct Step {
  enum Kind : uint8_t { write, read, other } kind;
  uint8_t reg;
};

// The conditions themselves drive the bus, in wire order, and the first refusal ends the chain. A
// write that succeeds has sent its data byte inside the condition and falls through with "ok".
std::string run(sim::I2cTarget &t, Step s) {
  const uint8_t address7 = s.kind == Step::other ? kOther : kDevice;
  // The 7-bit address goes in the upper bits and bit 0 is the direction: 0x50 becomes 0xA0 for
  // writing and 0xA1 for reading.
  const auto w = static_cast<uint8_t>(address7 << 1U);
  std::string outcome = "ok";
  if (!t.start()) {
    outcome = "no start";
  } else if (!t.address(w)) {
    outcome = "address";
  } else if (!t.write_byte(s.reg)) {
    outcome = "register";
  } else if (s.kind == Step::write && !t.write_byte(0xAA)) {
    outcome = "data";
  } else if (s.kind == Step::read && (!t.start() || !t.address(static_cast<uint8_t>(w | 1U)))) {
    // A refused repeated START ends here too, not under "no start".
    outcome = "read address";
  } else if (s.kind == Step::read) {
    t.read_byte(true);
    // The master leaves the last byte unacknowledged, which tells a sender to stop.
    t.read_byte(false);
  }
  // STOP is sent after a refusal as well, so the next step begins a new transaction.
  t.stop();
  return outcome;
}

TEST(FaultyTarget, RulesHitAnAcknowledgingDeviceByTransactionAndRegister) {
  constexpr Step W10{Step::write, 0x10}, W11{Step::write, 0x11}, R10{Step::read, 0x10},
      X{Step::other, 0x10};
  const struct Row {
    const char *name;
    // The positions are fault, first transaction, register (-1 for any), count, duration in
    // milliseconds and matches to skip. The 6000 is written only to reach the skip.
    FaultRule rule;
    std::vector<Step> steps;
    std::vector<std::string> outcomes;
    // A write adds one and a complete read two. In the nack@0x10:2 row this is 1 + 2 + 1 + 2 = 6,
    // since the third step's read address is refused before it reaches the device.
    uint32_t device_saw;  // addresses the device itself acknowledged
  } rows[] = {
      {"nack:2", {Fault::nack_address, 2}, {W10, W10, W10}, {"ok", "address", "ok"}, 2},
      {"absent:2",
       {Fault::nack_address, 1, -1, 2},
       {W10, R10, W10},
       {"address", "address", "ok"},
       1},
      {"nack-reg:2", {Fault::nack_register, 2}, {R10, W10, W10}, {"ok", "register", "ok"}, 4},
      {"nack-data@0x10:1",
       {Fault::nack_data, 1, 0x10},
       {R10, W11, W10, W10},
       {"ok", "ok", "data", "ok"},
       5},
      {"nack@0x10:2",
       {Fault::nack_address, 1, 0x10, 1, 6000, 1},
       {W10, R10, R10, R10},
       {"ok", "ok", "read address", "ok"},
       6},
      // Another device's transaction is counted but not hit: the rule waits for this device's.
      {"nack:1 after another's", {Fault::nack_address, 1}, {X, W10}, {"address", "address"}, 0},
      {"busy:1", {Fault::hold_bus, 1, -1, 1, 5}, {W10, W10}, {"no start", "no start"}, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    sim::AckOnlyDevice device(kDevice);
    // Built anew for each row, so transaction numbers in the rules start from 1 again.
    sim::FaultyTarget wire(device, kDevice);
    wire.add_fault(r.rule);
    std::vector<std::string> got;
    for (const Step s : r.steps) {
      // Time stands still in this loop, so the busy:1 rule, although it hits once, still holds the
      // bus for the second step.
      got.push_back(run(wire, s));
    }
    EXPECT_EQ(got, r.outcomes);
    EXPECT_EQ(device.transactions(), r.device_saw);
    // Steps refused at START or sent to the other address count too; rules that go by transaction
    // number rely on this.
    EXPECT_EQ(wire.transaction_count(), r.steps.size());
    ASSERT_EQ(wire.transactions().size(), r.steps.size());
    for (std::size_t i = 0; i < r.steps.size(); ++i) {
      // acked covers the whole transaction: a refusal at a later byte clears it even though the
      // address was acknowledged.
      EXPECT_EQ(wire.transactions()[i].acked, r.outcomes[i] == "ok") << "transaction " << i + 1;
    }
  }
}

TEST(FaultyTarget, LogsWhatTheDeviceSent) {
  sim::AckOnlyDevice device(kDevice);
  sim::FaultyTarget wire(device, kDevice);
  ASSERT_EQ(run(wire, Step{Step::read, 0x20}), "ok");
  ASSERT_EQ(wire.transactions().size(), 1U);
  const sim::Transaction &t = wire.transactions()[0];
  EXPECT_TRUE(t.read);
  EXPECT_EQ(t.reg, 0x20);
  EXPECT_EQ(t.address7, kDevice);
  EXPECT_EQ(t.readout, (std::vector<uint8_t>{0xFF, 0xFF}));
}

TEST(FaultyTarget, StretchAndHoldEndInTime) {
  sim::AckOnlyDevice device(kDevice);
  sim::FaultyTarget wire(device, kDevice);
  // The 5 ms run from the moment the rule hits, not from when it is added: 100 + 5000 gives the
  // release at 5100.
  wire.add_fault(FaultRule{Fault::stretch_clock, 1, -1, 1, 5});
  wire.add_fault(FaultRule{Fault::hold_bus, 2, 0x10, 1, 3});
  wire.set_time_us(100);
  // Stretching refuses no byte, so the outcome is still "ok" and only holds_scl() shows the delay.
  EXPECT_EQ(run(wire, Step{Step::write, 0x10}), "ok");
  EXPECT_TRUE(wire.holds_scl());
  EXPECT_EQ(wire.scl_release_us(), 5100U);
  // The release time itself already counts as released.
  wire.set_time_us(5100);
  EXPECT_FALSE(wire.holds_scl());
  // At the register byte of transaction 2: the rest of it is lost.
  EXPECT_EQ(run(wire, Step{Step::write, 0x10}), "data");
  EXPECT_EQ(wire.sda_release_us(), 8100U);
  wire.set_time_us(8100);
  EXPECT_FALSE(wire.holds_sda());
  EXPECT_EQ(run(wire, Step{Step::write, 0x10}), "ok");
}

// SDA as the device leaves it at each SCL edge of a bit-banged recovery.
TEST(FaultyTarget, StuckByteNeedsItsClocksAndAnAcknowledgeGoesOn) {
  for (const bool master_acks : {false, true}) {
    SCOPED_TRACE(master_acks ? "acknowledged" : "not acknowledged");
    sim::AckOnlyDevice device(kDevice);
    sim::FaultyTarget wire(device, kDevice);
    wire.add_fault(FaultRule{Fault::stuck_mid_byte, 2});
    EXPECT_FALSE(wire.mid_byte()) << "due with transaction 2, not before 1";
    EXPECT_EQ(run(wire, Step{Step::read, 0x10}), "ok");
    // The fault shows once transaction 1 has ended, so a master finds the bus stuck before it
    // begins transaction 2.
    ASSERT_TRUE(wire.mid_byte());
    EXPECT_TRUE(wire.transmitting());
    for (int bit = 7; bit >= 0; --bit) {
      EXPECT_TRUE(wire.drives_sda_low()) << "bit " << bit;
      // The argument is the level of SDA at the rising edge, low here because the device is
      // pulling it down.
      wire.scl_rise(false);
      wire.scl_fall();
    }
    EXPECT_FALSE(wire.drives_sda_low()) << "the acknowledge slot";
    // An acknowledge is a low SDA, hence the negation.
    wire.scl_rise(!master_acks);
    wire.scl_fall();
    // Acknowledged, the device goes on to another byte and pulls SDA low again; otherwise it lets
    // the line go after these nine clocks.
    EXPECT_EQ(wire.mid_byte(), master_acks);
    EXPECT_EQ(wire.drives_sda_low(), master_acks);
    EXPECT_TRUE(wire.start());
    EXPECT_FALSE(wire.mid_byte()) << "a START resets the bit engine";
    wire.stop();
    EXPECT_FALSE(wire.mid_byte()) << "the rule's one transaction is used up";
  }
}

}  // namespace

namespace {

// The K-th read of a register returns the rule's bytes from that register upward; the bytes
// past them, other registers and writes are the device's.
TEST(FaultyTarget, ReplacedReadGivesTheRulesBytesInTheTransactionItHits) {
  sim::AckOnlyDevice device(kDevice);
  sim::FaultyTarget wire(device, kDevice);
  // Count 1 and skip 1: the first matching read passes and the second is hit.
  FaultRule rule{Fault::replace_read, 1, 0x20, 1, 6000, 1};
  rule.bytes = {0x01, 0x02, 0x03};
  wire.add_fault(rule);
  const auto read = [&wire](uint8_t reg, std::size_t n) {
    std::vector<uint8_t> out;
    wire.start();
    wire.address(kDevice << 1U);
    wire.write_byte(reg);
    wire.start();
    wire.address((kDevice << 1U) | 1U);
    for (std::size_t i = 0; i < n; ++i) {
      // Acknowledges every byte but the last; with n = 4 the flags are true, true, true, false.
      out.push_back(wire.read_byte(i + 1 < n));
    }
    wire.stop();
    return out;
  };
  EXPECT_EQ(run(wire, Step{Step::write, 0x20}), "ok") << "a write is not a read of it";
  EXPECT_EQ(read(0x21, 2), (std::vector<uint8_t>{0xFF, 0xFF})) << "another register";
  EXPECT_EQ(read(0x20, 2), (std::vector<uint8_t>{0xFF, 0xFF})) << "the first read, let pass";
  // The rule holds three bytes, so the fourth comes from the device.
  EXPECT_EQ(read(0x20, 4), (std::vector<uint8_t>{0x01, 0x02, 0x03, 0xFF})) << "the second";
  // The log keeps what the master received, replaced bytes included.
  EXPECT_EQ(wire.transactions().back().readout, (std::vector<uint8_t>{0x01, 0x02, 0x03, 0xFF}));
  EXPECT_EQ(read(0x20, 2), (std::vector<uint8_t>{0xFF, 0xFF})) << "used up";
}

// A device that counts its power-on resets, to see when the rule lets the power go.
class PowerCounter final : public sim::I2cTarget {
 public:
  explicit PowerCounter(sim::I2cTarget &inner) : inner_(inner) {}
  uint32_t resets = 0;
  uint32_t starts = 0;
  // The value of starts when the latest reset arrived, which places the reset among the STARTs.
  uint32_t starts_at_reset = 0;

  void set_time_us(uint64_t t) override { inner_.set_time_us(t); }
  bool start() override {
    // Counted before forwarding, so a reset that came after the START of transaction 3 would
    // record 5 instead of 4.
    ++starts;
    return inner_.start();
  }
  bool address(uint8_t b) override { return inner_.address(b); }
  bool write_byte(uint8_t b) override { return inner_.write_byte(b); }
  uint8_t read_byte(bool acks) override { return inner_.read_byte(acks); }
  void stop() override { inner_.stop(); }
  bool holds_scl() const override { return inner_.holds_scl(); }
  bool holds_sda() const override { return inner_.holds_sda(); }
  uint64_t scl_release_us() const override { return inner_.scl_release_us(); }
  uint64_t sda_release_us() const override { return inner_.sda_release_us(); }
  void bus_recovery() override { inner_.bus_recovery(); }
  bool drives_sda_low() const override { return inner_.drives_sda_low(); }
  bool mid_byte() const override { return inner_.mid_byte(); }
  bool transmitting() const override { return inner_.transmitting(); }
  uint32_t reads_past_end() const override { return inner_.reads_past_end(); }
  void scl_fall() override { inner_.scl_fall(); }
  void scl_rise(bool sda_high) override { inner_.scl_rise(sda_high); }
  void abandon(unsigned clocks) override { inner_.abandon(clocks); }
  void power_on_reset() override {
    ++resets;
    starts_at_reset = starts;
    inner_.power_on_reset();
  }

 private:
  // Not owned: the wrapped device must outlive this object, so the test declares it first.
  sim::I2cTarget &inner_;
};

TEST(FaultyTarget, PowerLossResetsTheDeviceBeforeItSeesTheStartOfItsTransaction) {
  sim::AckOnlyDevice device(kDevice);
  PowerCounter counter(device);
  sim::FaultyTarget wire(counter, kDevice);
  wire.add_fault(FaultRule{Fault::power_loss, 3});
  // The fourth transaction shows that the rule does not fire again.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(run(wire, Step{Step::read, 0x10}), "ok") << "transaction " << i + 1;
  }
  EXPECT_EQ(counter.resets, 1U);
  // Transactions 1 and 2 made two STARTs each (the read's repeated START).
  EXPECT_EQ(counter.starts_at_reset, 4U);
}

}  // namespace
