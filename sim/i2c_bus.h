// Several devices on one pair of wires, itself a target: every device sees every START, address
// byte and STOP and answers only to its own address, as on the wire. The lines are wired-AND:
// a device holding SCL or SDA low holds the bus; a byte read is what all devices leave on SDA
// together (0xFF from those not addressed); an ACK from any device is an ACK.
#ifndef SIM_I2C_BUS_H
#define SIM_I2C_BUS_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "i2c_target.h"

namespace sim {

class I2cBus final : public I2cTarget {
 public:
  // The devices stay the caller's; none may be null.
  void add(I2cTarget &device) { devices_.push_back(&device); }
  std::size_t size() const { return devices_.size(); }

  void set_time_us(uint64_t now_us) override {
    for (I2cTarget *d : devices_) {
      d->set_time_us(now_us);
    }
  }
  bool start() override {
    bool made = true;
    for (I2cTarget *d : devices_) {
      made = d->start() && made;
    }
    return made;
  }
  bool address(uint8_t address_byte) override {
    bool ack = false;
    for (I2cTarget *d : devices_) {
      ack = d->address(address_byte) || ack;
    }
    return ack;
  }
  bool write_byte(uint8_t byte) override {
    bool ack = false;
    for (I2cTarget *d : devices_) {
      ack = d->write_byte(byte) || ack;
    }
    return ack;
  }
  uint8_t read_byte(bool master_acks) override {
    uint8_t sda = 0xFFU;
    for (I2cTarget *d : devices_) {
      sda = static_cast<uint8_t>(sda & d->read_byte(master_acks));
    }
    return sda;
  }
  void stop() override {
    for (I2cTarget *d : devices_) {
      d->stop();
    }
  }
  bool holds_scl() const override {
    return std::any_of(devices_.begin(), devices_.end(),
                       [](I2cTarget *d) { return d->holds_scl(); });
  }
  bool holds_sda() const override {
    return std::any_of(devices_.begin(), devices_.end(),
                       [](I2cTarget *d) { return d->holds_sda(); });
  }
  uint64_t scl_release_us() const override {
    uint64_t t = 0;
    for (I2cTarget *d : devices_) {
      t = std::max(t, d->scl_release_us());
    }
    return t;
  }
  uint64_t sda_release_us() const override {
    uint64_t t = 0;
    for (I2cTarget *d : devices_) {
      t = std::max(t, d->sda_release_us());
    }
    return t;
  }
  void bus_recovery() override {
    for (I2cTarget *d : devices_) {
      d->bus_recovery();
    }
  }
  bool drives_sda_low() const override {
    return std::any_of(devices_.begin(), devices_.end(),
                       [](I2cTarget *d) { return d->drives_sda_low(); });
  }
  bool mid_byte() const override {
    return std::any_of(devices_.begin(), devices_.end(),
                       [](I2cTarget *d) { return d->mid_byte(); });
  }
  bool transmitting() const override {
    return std::any_of(devices_.begin(), devices_.end(),
                       [](I2cTarget *d) { return d->transmitting(); });
  }
  uint32_t reads_past_end() const override {
    uint32_t n = 0;
    for (I2cTarget *d : devices_) {
      n += d->reads_past_end();
    }
    return n;
  }
  void scl_fall() override {
    for (I2cTarget *d : devices_) {
      d->scl_fall();
    }
  }
  void scl_rise(bool sda_high) override {
    for (I2cTarget *d : devices_) {
      d->scl_rise(sda_high);
    }
  }
  void abandon(unsigned clocks) override {
    for (I2cTarget *d : devices_) {
      d->abandon(clocks);
    }
  }
  void power_on_reset() override {
    for (I2cTarget *d : devices_) {
      d->power_on_reset();
    }
  }

 private:
  std::vector<I2cTarget *> devices_;
};

// A device that acknowledges its address and every byte written to it and reads as 0xFF: an
// EEPROM or port expander the firmware never talks to, there to share the bus.
class AckOnlyDevice final : public I2cTarget {
 public:
  explicit AckOnlyDevice(uint8_t address7) : address7_(address7) {}
  uint8_t address7() const { return address7_; }
  uint32_t transactions() const { return addressed_; }

  void set_time_us(uint64_t) override {}
  bool start() override {
    selected_ = false;
    return true;
  }
  bool address(uint8_t address_byte) override {
    selected_ = (address_byte >> 1U) == address7_;
    addressed_ += selected_ ? 1U : 0U;
    return selected_;
  }
  bool write_byte(uint8_t) override { return selected_; }
  uint8_t read_byte(bool) override { return 0xFFU; }
  void stop() override { selected_ = false; }
  bool holds_scl() const override { return false; }
  bool holds_sda() const override { return false; }
  uint64_t scl_release_us() const override { return 0; }
  uint64_t sda_release_us() const override { return 0; }
  void bus_recovery() override { selected_ = false; }
  bool drives_sda_low() const override { return false; }
  bool mid_byte() const override { return false; }
  bool transmitting() const override { return false; }
  uint32_t reads_past_end() const override { return 0; }
  void scl_fall() override {}
  void scl_rise(bool) override {}
  void abandon(unsigned) override { selected_ = false; }
  void power_on_reset() override { selected_ = false; }

 private:
  uint8_t address7_;
  bool selected_ = false;
  uint32_t addressed_ = 0;
};

}  // namespace sim

#endif  // SIM_I2C_BUS_H
