// The host side of the HAL contract: what tests and the host program use to stand in for the
// board's wires. The firmware itself includes only stm32f4xx_hal.h.
#ifndef HAL_HOST_H
#define HAL_HOST_H

#include <cstdint>

#include "stm32f4xx_hal.h"

namespace hal_host {

// What HAL_I2C_Mem_Read / HAL_I2C_Mem_Write reach on the host: a sensor model behind a bus
// adapter, or a test's expected-transaction double. Each call is one whole register transaction
// and returns the status the HAL operation returns.
class I2cBus {
 public:
  I2cBus() = default;
  I2cBus(const I2cBus &) = delete;
  I2cBus &operator=(const I2cBus &) = delete;
  virtual ~I2cBus() = default;

  // START, dev_address+W, mem_address, repeated START, dev_address+R, size bytes, STOP.
  virtual HAL_StatusTypeDef mem_read(uint16_t dev_address, uint16_t mem_address,
                                     uint16_t mem_add_size, uint8_t *data, uint16_t size,
                                     uint32_t timeout_ms) = 0;
  // START, dev_address+W, mem_address, size bytes, STOP.
  virtual HAL_StatusTypeDef mem_write(uint16_t dev_address, uint16_t mem_address,
                                      uint16_t mem_add_size, const uint8_t *data, uint16_t size,
                                      uint32_t timeout_ms) = 0;
};

// Routes the HAL's I2C operations to `bus`; nullptr leaves the bus empty (every transfer fails
// with HAL_ERROR, as a bus with nothing on it NACKs the address).
void set_i2c_bus(I2cBus *bus);
I2cBus *i2c_bus();

}  // namespace hal_host

#endif  // HAL_HOST_H
