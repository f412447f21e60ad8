// The judge of how a firmware drives I2C1: the reference manual's programming sequences (CR2.FREQ
// against PCLK1, CCR and TRISE for the mode, what may change while PE = 1, the ADDR/BTF/STOP
// order of the read sequences, which DR and SR1 accesses are meant), the bus's electrical rules
// (open drain, no pull-down), the timing of a bit-banged recovery, and the windows of a read that
// must not be interrupted (ADDR to STOP of a 1-byte read, STOP to the read of the byte before the
// last at the end of a longer one). The peripheral model calls
// these at its events and reads the silicon's state on its own; the rules only report (warnings,
// the bus's anomaly count, configuration faults) and never change what the peripheral does.
#ifndef EMULATOR_SOC_I2C_RULES_H
#define EMULATOR_SOC_I2C_RULES_H

#include <cstdint>
#include <string>

#include "context.h"
#include "soc/lines.h"

namespace emu {

class I2c;

class I2cRules {
 public:
  I2cRules(Context &ctx, const I2c &i2c) : ctx_(ctx), i2c_(i2c) {}

  // Register writes, called before the peripheral acts on them unless noted.
  void write_unclocked();
  void software_reset();
  void cr1_written(uint32_t old_cr1);  // after CR1 took the new value
  void disabled(uint32_t old_cr1);     // PE cleared
  void start_requested();
  void start_on_dead_bus();    // the START waits: bus not routed or not clocked
  void stop_requested();       // before the request is acted on
  void addr_cleared();         // SR2 read after SR1: ADDR has just been cleared
  void dr_read();              // DR read while a received byte is in it
  void address_without_sr1();  // DR written while SB is set, SR1 not read: the address is lost
  void tx_byte_queued();       // DR written while a byte is on its way
  void sr1_written(uint32_t value);
  void timing_written(uint32_t offset);  // CCR or TRISE

  // Bus events.
  void transfer_abandoned(bool sensor_was_sending);  // after the sensor was told
  void rx_byte_starting(bool after_nack);
  void rx_byte_ending();            // before the byte is taken from the sensor
  void rx_byte_received(bool ack);  // after it
  void stop_blocked();              // SDA low where the STOP should rise
  void drive_contention(const PinLine &pin);
  void bus_pins_configured(const PinConfig &scl, const PinConfig &sda);
  void bitbang_begun();
  void bitbang_scl_edge(bool scl);

  uint32_t anomalies() const { return anomalies_; }

 private:
  void anomaly(const std::string &what);
  void check_timing();
  // A stretch of code between two of the firmware's accesses that an interrupt must not split.
  struct Window {
    bool open = false;
    uint32_t block = 0;       // the block of the access that opened it
    uint64_t exceptions = 0;  // exceptions entered before it opened
    bool interruptible = false;
  };
  void open(Window &w);
  void close(Window &w, const char *what);

  Context &ctx_;
  const I2c &i2c_;
  uint32_t anomalies_ = 0;
  uint32_t reads_past_end_ = 0;  // the sensor's count as the byte being received began
  Time gpio_scl_edge_ = kNever;  // the last bit-banged SCL edge (kNever: none yet)
  bool timing_reported_ = false;
  bool pins_reported_ = false;
  Window single_;  // ADDR cleared for a 1-byte read, STOP not yet set
  Window tail_;    // STOP set with the last two bytes in DR and the shift register
};

}  // namespace emu

#endif  // EMULATOR_SOC_I2C_RULES_H
