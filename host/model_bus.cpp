#include "model_bus.h"

#include <algorithm>
#include <utility>

namespace fw_host {

// One transaction's clock and outcome: the elapsed time since the call began, and the first
// failure, after which nothing more goes on the wire.
class ModelBus::Transfer {
 public:
  Transfer(sim::I2cTarget &target, uint64_t start_us, uint32_t timeout_ms)
      : target_(target),
        start_us_(start_us),
        timeout_us_(uint64_t{timeout_ms} * 1000U),
        bit_us_(hal_host::i2c_bit_us()),
        byte_us_(9U * bit_us_) {
    sync();
  }

  bool failed() const { return status_ != HAL_OK; }
  HAL_StatusTypeDef status() const { return status_; }
  uint64_t elapsed() const { return elapsed_; }

  // Before the START: a held bus is waited out for at most the HAL's busy time-out.
  bool bus_free() {
    if (!target_.holds_sda()) {
      return true;
    }
    const uint64_t left = target_.sda_release_us() - now();
    if (left > kBusyUs) {
      fail(HAL_BUSY, kBusyUs);
      return false;
    }
    pass(left);
    return true;
  }

  void start() {
    if (failed()) {
      return;
    }
    // A START the device's SDA hold kept from happening is retried once the hold is waited out.
    while (!target_.start()) {
      if (!bus_free()) {
        target_.stop();
        return;
      }
    }
    pass(bit_us_);
  }

  // Address or data byte from the master; a NACK fails the transfer.
  void send(uint8_t byte, bool is_address) {
    if (failed()) {
      return;
    }
    pass(byte_us_);  // the device answers at the ninth bit; START and STOP are one bit each
    const bool ack = is_address ? target_.address(byte) : target_.write_byte(byte);
    if (!ack) {
      fail_now(HAL_ERROR);
      return;
    }
    after_byte();
  }

  uint8_t receive(bool master_acks) {
    if (failed()) {
      return 0;
    }
    pass(byte_us_);
    const uint8_t byte = target_.read_byte(master_acks);
    after_byte();
    return byte;
  }

  void stop() {
    target_.stop();
    if (!failed()) {
      pass(bit_us_);
    }
  }

 private:
  static constexpr uint64_t kBusyUs = uint64_t{I2C_TIMEOUT_BUSY_FLAG} * 1000U;

  uint64_t now() const { return start_us_ + elapsed_; }
  void sync() { target_.set_time_us(now()); }
  void pass(uint64_t us) {
    elapsed_ += us;
    sync();
  }

  void fail(HAL_StatusTypeDef status, uint64_t extra_us) {
    status_ = status;
    pass(extra_us);
  }
  // A failure after which the master sends STOP: that bit time counts.
  void fail_now(HAL_StatusTypeDef status) {
    target_.stop();
    fail(status, bit_us_);
  }

  // After each byte the device may stretch SCL or grab SDA.
  void after_byte() {
    if (target_.holds_scl()) {
      const uint64_t release = target_.scl_release_us();
      if (release > start_us_ + timeout_us_) {
        target_.stop();
        status_ = HAL_TIMEOUT;
        elapsed_ = timeout_us_;  // the caller waited exactly its time-out
        sync();
        return;
      }
      pass(release - now());
    }
    if (target_.holds_sda()) {
      const uint64_t left = target_.sda_release_us() - now();
      target_.stop();
      fail(left > kBusyUs ? HAL_BUSY : HAL_ERROR, std::min(left, kBusyUs));
    }
  }

  sim::I2cTarget &target_;
  uint64_t start_us_;
  uint64_t timeout_us_;
  uint64_t bit_us_;  // one SCL period; a byte with its ACK is nine
  uint64_t byte_us_;
  uint64_t elapsed_ = 0;
  HAL_StatusTypeDef status_ = HAL_OK;
};

ModelBus::ModelBus(sim::I2cTarget &target) : target_(target) {}

void ModelBus::set_clock(std::function<uint64_t()> now_us) {
  clock_ = std::move(now_us);
}

void ModelBus::advance_us(uint64_t us) {
  own_now_us_ += us;
}

uint64_t ModelBus::now_us() const {
  return clock_ ? clock_() : own_now_us_;
}

HAL_StatusTypeDef ModelBus::mem_read(uint16_t dev_address, uint16_t mem_address,
                                     uint16_t mem_add_size, uint8_t *data, uint16_t size,
                                     uint32_t timeout_ms) {
  return run(dev_address, mem_address, mem_add_size, data, nullptr, size, timeout_ms);
}

HAL_StatusTypeDef ModelBus::mem_write(uint16_t dev_address, uint16_t mem_address,
                                      uint16_t mem_add_size, const uint8_t *data, uint16_t size,
                                      uint32_t timeout_ms) {
  return run(dev_address, mem_address, mem_add_size, nullptr, data, size, timeout_ms);
}

HAL_StatusTypeDef ModelBus::run(uint16_t dev_address, uint16_t mem_address, uint16_t mem_add_size,
                                uint8_t *rx, const uint8_t *tx, uint16_t size,
                                uint32_t timeout_ms) {
  ++transfers_;
  last_duration_us_ = 0;
  if (mem_add_size != I2C_MEMADD_SIZE_8BIT && mem_add_size != I2C_MEMADD_SIZE_16BIT) {
    return HAL_ERROR;
  }
  const auto write_address = static_cast<uint8_t>(dev_address & 0xFEU);
  const auto read_address = static_cast<uint8_t>(write_address | 1U);

  Transfer t(target_, now_us(), timeout_ms);
  if (t.bus_free()) {
    t.start();
    t.send(write_address, true);
    if (mem_add_size == I2C_MEMADD_SIZE_16BIT) {
      t.send(static_cast<uint8_t>(mem_address >> 8), false);
    }
    t.send(static_cast<uint8_t>(mem_address & 0xFFU), false);
    if (rx != nullptr) {
      t.start();  // repeated START
      t.send(read_address, true);
      // Bytes land as they arrive, as with the HAL: after a failure the buffer holds a part.
      for (uint16_t i = 0; i < size && !t.failed(); ++i) {
        const uint8_t byte = t.receive(i + 1U < size);
        if (!t.failed()) {
          rx[i] = byte;
        }
      }
    } else {
      for (uint16_t i = 0; i < size && !t.failed(); ++i) {
        t.send(tx[i], false);
      }
    }
    if (!t.failed()) {
      t.stop();
    }
  }
  last_duration_us_ = t.elapsed();
  if (!clock_) {
    own_now_us_ += last_duration_us_;
  }
  return t.status();
}

}  // namespace fw_host
