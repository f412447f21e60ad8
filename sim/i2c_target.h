// A device on an I2C bus as the wire sees it: START, address, bytes in and out, STOP, the lines
// it holds, single SCL edges for a bit-banging master, and a transfer the master abandons. The
// bus owner (the emulated I2C1, the host's model bus) talks to every device through this and to
// no device type; a bus of several devices (I2cBus) is a target too.
#ifndef SIM_I2C_TARGET_H
#define SIM_I2C_TARGET_H

#include <cstdint>

namespace sim {

class I2cTarget {
 public:
  virtual ~I2cTarget() = default;

  // The bus owner tells the device the time before each call (microseconds since power-on).
  // Time never runs backwards: an earlier time is ignored.
  virtual void set_time_us(uint64_t now_us) = 0;
  // START (outside a transaction) or repeated START (inside one). False when the device holds
  // SDA low, so no START condition could be made; the transaction is counted all the same.
  // address() after a STOP implies a START, for bus owners that do not call this.
  virtual bool start() = 0;
  // Address byte after a START or a repeated START (bit 0: 1 = read). Returns the ACK.
  virtual bool address(uint8_t address_byte) = 0;
  // A byte written by the master. Returns the ACK.
  virtual bool write_byte(uint8_t byte) = 0;
  // The next byte the device sends; `master_acks` is the master's ACK after it (false = NACK,
  // the last byte of a read). A device not addressed leaves SDA to the pull-up: 0xFF.
  virtual uint8_t read_byte(bool master_acks) = 0;
  virtual void stop() = 0;
  // True while the device holds SCL low (stretching) or SDA low (holding the bus).
  virtual bool holds_scl() const = 0;
  virtual bool holds_sda() const = 0;
  // When a hold in progress ends, in microseconds since power-on (0 when there is none).
  virtual uint64_t scl_release_us() const = 0;
  virtual uint64_t sda_release_us() const = 0;
  // Nine SCL pulses and a STOP from the master: a stuck transfer lets go of the bus.
  virtual void bus_recovery() = 0;
  // Bit level, for a bus owner that sees single SCL edges (a bit-banged recovery): true while
  // the bit the device presents is 0 (it pulls SDA low).
  virtual bool drives_sda_low() const = 0;
  // True while the device is part-way through a byte it sends outside a byte-level read.
  virtual bool mid_byte() const = 0;
  // True while the device has a byte of its own on SDA: a read's data, or a byte left part-way.
  virtual bool transmitting() const = 0;
  // Bytes a read took from past the device's last register.
  virtual uint32_t reads_past_end() const = 0;
  virtual void scl_fall() = 0;
  virtual void scl_rise(bool sda_high) = 0;  // the line level the acknowledge slot samples
  // The master let go of the bus without a STOP, `clocks` SCL clocks into the byte in progress.
  virtual void abandon(unsigned clocks) = 0;
  // The device loses its supply and comes back: in its power-on state, with no transaction in
  // progress and no line held.
  virtual void power_on_reset() = 0;
};

}  // namespace sim

#endif  // SIM_I2C_TARGET_H
