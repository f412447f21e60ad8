// Host I2C: the HAL's register transactions go to whatever bus a test or the host program set.
#include "hal_host.h"

namespace hal_host {
namespace {
I2cBus *g_bus = nullptr;
}  // namespace

void set_i2c_bus(I2cBus *bus) {
  g_bus = bus;
}
I2cBus *i2c_bus() {
  return g_bus;
}

}  // namespace hal_host

extern "C" HAL_StatusTypeDef HAL_I2C_Mem_Read(I2C_HandleTypeDef *hi2c, uint16_t DevAddress,
                                              uint16_t MemAddress, uint16_t MemAddSize,
                                              uint8_t *pData, uint16_t Size, uint32_t Timeout) {
  if (hi2c == nullptr || pData == nullptr || Size == 0U) {
    return HAL_ERROR;
  }
  hal_host::I2cBus *bus = hal_host::i2c_bus();
  if (bus == nullptr) {
    return HAL_ERROR;
  }
  return bus->mem_read(DevAddress, MemAddress, MemAddSize, pData, Size, Timeout);
}

extern "C" HAL_StatusTypeDef HAL_I2C_Mem_Write(I2C_HandleTypeDef *hi2c, uint16_t DevAddress,
                                               uint16_t MemAddress, uint16_t MemAddSize,
                                               uint8_t *pData, uint16_t Size, uint32_t Timeout) {
  if (hi2c == nullptr || pData == nullptr || Size == 0U) {
    return HAL_ERROR;
  }
  hal_host::I2cBus *bus = hal_host::i2c_bus();
  if (bus == nullptr) {
    return HAL_ERROR;
  }
  return bus->mem_write(DevAddress, MemAddress, MemAddSize, pData, Size, Timeout);
}
