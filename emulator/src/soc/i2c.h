// I2C1 of the STM32F401 (the F4 "v1" master) at register level, wired to a sensor model.
//
// Flags follow the reference manual: SB after a START (cleared by an SR1 read, then the address
// written to DR); ADDR after an acknowledged address (cleared by SR1 then SR2) or AF; TXE/BTF
// while transmitting; RXNE/BTF while receiving (DR and the shift register, SCL held low while both
// are full), with the ACK/POS rules deciding which byte gets the NACK and STOP taking effect after
// the byte in progress: ACK decides only the acknowledge bit, so the master clocks byte after byte
// until a STOP or START is pending when one ends. A STOP the sensor's SDA keeps from happening
// leaves the bus busy. The bus pins bit-banged as GPIO reach the sensor edge by edge (a recovery),
// and leave BUSY locked until SWRST, as the errata has it. Every bit of every byte takes its real
// time at the SCL frequency that CR2/CCR give for the PCLK1 in use, and the bus is dead when the
// peripheral clock is off or the bus pins are not AF4 open drain. What the firmware does wrong
// with all this is judged apart, by the rules of soc/i2c_rules.h that the model calls at its
// events.
#ifndef EMULATOR_I2C_H
#define EMULATOR_I2C_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "context.h"
#include "i2c_target.h"
#include "peripheral.h"
#include "soc/i2c_rules.h"
#include "soc/lines.h"
#include "wires.h"

namespace emu {

// One START..STOP as the wire carried it (a repeated START continues it).
struct BusTransaction {
  Time start = 0, end = 0;
  std::vector<std::string> events;  // "S", "0xEC+", "0xD0+", "Sr", "0xED+", "<0x60-", "P", ...
  bool stopped = false;
  bool nacked = false;
};

class I2c final : public Peripheral {
 public:
  static constexpr uint32_t kBase = 0x40005400U;
  static constexpr uint32_t kSize = 0x400U;

  // `clock`: the block's clock line (APB1); `scl`, `sda`: the pins the board routes it to.
  I2c(Context &ctx, const ClockLine &clock, const PinLine &scl, const PinLine &sda)
      : Peripheral("I2C1", kBase, kSize), ctx_(ctx), clock_(clock), scl_(scl), sda_(sda) {
    reset();
  }
  void reset() override;
  // What sits on the wires: one device or a bus of them (sim/i2c_bus.h); null: nothing.
  void attach(sim::I2cTarget *target) { sensor_ = target; }

  uint32_t read(uint32_t offset);
  void write(uint32_t offset, uint32_t value);
  uint32_t read(uint32_t offset, unsigned /*width*/) override { return read(offset); }
  void write(uint32_t offset, unsigned /*width*/, uint32_t value) override { write(offset, value); }
  void summary(std::vector<std::string> &lines) const override {
    lines.push_back(describe());
    char buf[128];
    std::snprintf(buf, sizeof buf,
                  "I2C1 bus: %llu transactions, %llu not acknowledged, %u anomalies",
                  static_cast<unsigned long long>(transaction_count_),
                  static_cast<unsigned long long>(nacked_count_), rules_.anomalies());
    lines.emplace_back(buf);
  }

  bool keeps_time() const override { return true; }
  Time next_event() const override;
  void advance() override;

  // Levels of SCL and SDA as the pins see them (pull-ups, the sensor, a bit-banging GPIO).
  bool scl_level() const;
  bool sda_level() const;
  // The bus pins changed: watch for bit-banged clock pulses and a STOP (bus recovery).
  void on_gpio_change();

  // SCL frequency from CR2/CCR/PCLK1 as last programmed, in Hz (0 if not clocking).
  double scl_hz() const;
  std::string describe() const;
  bool routed() const;  // clock on and both bus pins AF4 open drain

  // The latest transactions: at least the last `log_limit` and at most twice as many, plus the
  // one in progress. The counts cover the whole run.
  const std::vector<BusTransaction> &transactions() const { return log_; }
  uint64_t transaction_count() const { return transaction_count_; }
  uint64_t nacked_count() const { return nacked_count_; }
  static constexpr std::size_t kDefaultLogLimit = 4096;
  std::size_t log_limit = kDefaultLogLimit;
  uint32_t anomalies() const { return rules_.anomalies(); }
  uint64_t starts() const { return starts_; }  // START and repeated START conditions sent

  // Wire faults the peripheral detects, injected at the address byte of transaction K (counted
  // from 1, one per START..STOP): BERR (a misplaced START or STOP; the master goes on, as the
  // reference manual has it for master mode) or ARLO (another master won the bus: MSL cleared,
  // the lines released, the bus busy until that master's STOP).
  enum class WireFault : uint8_t { bus_error, arbitration_lost };
  void inject(WireFault kind, uint32_t transaction) { wire_faults_.push_back({kind, transaction}); }

  // Records what the steps put on SCL and SDA (null: nothing recorded, nothing spent).
  void attach_wires(Wires *wires);

 private:
  friend class I2cRules;  // reads the state it judges, changes none of it
  enum class Op : uint8_t { none, start, address, tx_byte, rx_byte, stop };
  Time bit_time() const;
  void begin(Op op, Time duration);
  void complete();
  void generate_stop();
  void start_rx_byte(bool after_nack);
  void start_tx_from_dr();
  void after_byte();
  bool lines_held_by_sensor();
  void note(const std::string &event);
  bool sensor_sda_low() const;
  void abandon_transfer();
  void apply_wire_fault();
  void check_contention(const PinConfig &scl, const PinConfig &sda);
  void mark_nacked();
  uint32_t sr1() const;
  uint32_t sr2();
  void sync_sensor_time();
  bool pins_clocked() const { return scl_.clocked() && sda_.clocked(); }
  // The wires recording (i2c_wires.cpp).
  static constexpr unsigned kWireBits = 9;
  void wire_begin(Time duration);
  void wire_end();
  void draw_bits(unsigned bits, uint16_t master, uint16_t sensor, Time end, Time cut);
  void draw_start(bool repeated);
  void draw_byte(uint16_t master, uint16_t sensor);
  void draw_stop(bool made);
  void draw_release();
  // A step cut short: its clocks traced and drawn, the lines let go.
  void cut_step();
  void trace_clock(Time at, bool sda);
  // Arbitration lost to the sensor holding SDA (a wire_due_ beside the WireFault kinds).
  static constexpr int kHeldSda = 2;
  void draw_sensor();
  void draw_gpio();
  std::string pin_pair() const { return scl_.id.name() + "/" + sda_.id.name(); }

  Context &ctx_;
  const ClockLine &clock_;
  PinLine scl_, sda_;
  sim::I2cTarget *sensor_ = nullptr;  // the devices on the wires, as one target

  uint32_t cr1_ = 0, cr2_ = 0, oar1_ = 0, oar2_ = 0, ccr_ = 0, trise_ = 0, fltr_ = 0;
  uint32_t dr_ = 0;
  // SR1 flags kept as state; SR2 bits are derived.
  bool sb_ = false, addr_ = false, btf_ = false, txe_ = false, rxne_ = false;
  uint32_t sr1_errors_ = 0;  // BERR, ARLO, AF, OVR, ... (rc_w0)
  bool sr1_seen_sb_ = false, sr1_seen_addr_ = false, sr1_seen_btf_ = false;
  bool master_ = false, tra_ = false;
  bool start_req_ = false, stop_req_ = false;
  Op op_ = Op::none;
  Time op_done_ = kNever;
  Time retry_at_ = kNever;   // re-check of lines held by the sensor
  uint8_t shift_ = 0;        // byte in the shift register
  bool tx_dr_full_ = false;  // a byte waits in DR behind the one being shifted
  bool rx_shift_full_ = false;
  uint8_t rx_shift_ = 0;
  bool ack_latch_ = true;  // POS=1: the ACK decided one byte ahead
  bool byte_ack_pos_ = true;
  bool last_ack_ = true;
  bool addr_read_dir_ = false;
  Time op_begin_ = 0;           // when the byte in progress began (clocks into it)
  Time op_bit_ = 0;             // its bit time
  bool rx_after_nack_ = false;  // the byte being received follows a NACKed one
  // Bit-banged recovery on the bus pins.
  bool gpio_scl_ = true, gpio_sda_ = true;
  bool bitbang_ = false;  // a pin of the pair is a GPIO output
  bool spoiled_ = false;  // drive contention during this bit-banging: the sensor's state is lost
  bool busy_locked_ = false;  // the pins left AF: BUSY stuck until SWRST (the chip's errata)
  unsigned gpio_pulses_ = 0;
  // Injected wire faults.
  struct WireRule {
    WireFault kind;
    uint32_t transaction;
  };
  std::vector<WireRule> wire_faults_;
  uint32_t started_ = 0;  // transactions begun, uncapped
  int wire_due_ = -1;     // the fault for the transaction in progress (a WireFault), or -1
  Time wire_at_ = kNever;
  Time foreign_until_ = kNever;  // another master owns the bus until its STOP
  std::vector<BusTransaction> log_;
  uint64_t transaction_count_ = 0, nacked_count_ = 0;
  bool in_transaction_ = false;
  uint64_t starts_ = 0;  // never cleared, not even by a reset: the board's activity count
  double last_scl_hz_ = 0;
  Wires *wires_ = nullptr;
  Time step_begin_ = 0, wire_bit_ = 0;
  Time sda_hold_from_ = kNever, sda_release_ = kNever;  // a timed hold being drawn
  Time scl_hold_from_ = kNever, scl_release_ = kNever;
  bool master_scl_low_ = false;
  Time sda_hold_until_ = kNever;  // a timed hold of SDA seen, until the sensor's release time  //
                                  // the peripheral holds SCL low between steps
  I2cRules rules_{ctx_, *this};
};

}  // namespace emu

#endif  // EMULATOR_I2C_H
