// The host's I2C back-end in front of a device model (the sensor, a bus of several devices, a
// device behind fault rules): each HAL_I2C_Mem_Read / HAL_I2C_Mem_Write becomes its wire-level
// calls in bus order (i2c_target.h), timed at the clock speed of the HAL handle the transaction
// came through (hal_host::i2c_bit_us()).
#ifndef HOST_MODEL_BUS_H
#define HOST_MODEL_BUS_H

#include <cstdint>
#include <functional>

#include "hal_host.h"
#include "i2c_target.h"

namespace fw_host {

class ModelBus final : public hal_host::I2cBus {
 public:
  explicit ModelBus(sim::I2cTarget &target);

  // Where "now" comes from: the host HAL's virtual clock in microseconds. Without a clock the
  // adapter keeps its own, advanced by each transaction's duration and by advance_us().
  void set_clock(std::function<uint64_t()> now_us);
  void advance_us(uint64_t us);
  uint64_t now_us() const;

  // How long the last transaction kept the caller: its time on the wire (stretching included),
  // or, when it failed on a time-out, the length of that time-out (the call's Timeout for a
  // stretched clock, I2C_TIMEOUT_BUSY_FLAG for a busy bus). The host HAL advances its virtual
  // clock by this.
  uint64_t last_duration_us() const { return last_duration_us_; }
  uint32_t transfers() const { return transfers_; }

  // START, dev_address+W, mem_address, repeated START, dev_address+R, size bytes, STOP.
  // HAL_ERROR: the address (either phase) or the register byte was not acknowledged.
  // HAL_TIMEOUT: the device stretched SCL past the call's Timeout, counted from the call.
  // HAL_BUSY: the bus was held (SDA low) for more than I2C_TIMEOUT_BUSY_FLAG before the START,
  //   or the device grabbed SDA mid-transfer for longer than that; a shorter grab mid-transfer
  //   loses the transfer with HAL_ERROR, a shorter hold before the START is waited out.
  HAL_StatusTypeDef mem_read(uint16_t dev_address, uint16_t mem_address, uint16_t mem_add_size,
                             uint8_t *data, uint16_t size, uint32_t timeout_ms) override;
  // START, dev_address+W, mem_address, size bytes, STOP. Statuses as for mem_read, plus
  // HAL_ERROR when a data byte was not acknowledged.
  HAL_StatusTypeDef mem_write(uint16_t dev_address, uint16_t mem_address, uint16_t mem_add_size,
                              const uint8_t *data, uint16_t size, uint32_t timeout_ms) override;

 private:
  class Transfer;
  HAL_StatusTypeDef run(uint16_t dev_address, uint16_t mem_address, uint16_t mem_add_size,
                        uint8_t *rx, const uint8_t *tx, uint16_t size, uint32_t timeout_ms);

  sim::I2cTarget &target_;
  std::function<uint64_t()> clock_;
  uint64_t own_now_us_ = 0;
  uint64_t last_duration_us_ = 0;
  uint32_t transfers_ = 0;
};

}  // namespace fw_host

#endif  // HOST_MODEL_BUS_H
