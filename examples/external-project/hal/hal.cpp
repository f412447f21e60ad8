// The desktop HAL: a millisecond clock that moves on each call, a bus with one chip the driver
// does not know, a UART on standard output.
#include <cstdio>

#include "stm32f4xx_hal.h"

namespace {

constexpr uint16_t kChipAddress = 0x76U << 1U;  // the HAL takes the address shifted, as ST's does
constexpr uint16_t kIdentityRegister = 0xD0U;
constexpr uint8_t kBmp180Identity = 0x55U;

uint32_t ticks = 0;

}  // namespace

extern "C" {

uint32_t HAL_GetTick(void) {
  return ++ticks;
}

HAL_StatusTypeDef HAL_I2C_Mem_Read(I2C_HandleTypeDef *, uint16_t DevAddress, uint16_t MemAddress,
                                   uint16_t, uint8_t *pData, uint16_t Size, uint32_t) {
  std::fprintf(stderr, "hal: read 0x%02x register 0x%02x, %u byte(s)\n",
               static_cast<unsigned>(DevAddress), static_cast<unsigned>(MemAddress),
               static_cast<unsigned>(Size));
  if (DevAddress != kChipAddress) {
    return HAL_ERROR;  // nobody acknowledges
  }
  for (uint16_t i = 0; i < Size; ++i) {
    pData[i] = MemAddress == kIdentityRegister && i == 0U ? kBmp180Identity : 0U;
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_I2C_Mem_Write(I2C_HandleTypeDef *, uint16_t DevAddress, uint16_t MemAddress,
                                    uint16_t, uint8_t *, uint16_t Size, uint32_t) {
  std::fprintf(stderr, "hal: write 0x%02x register 0x%02x, %u byte(s)\n",
               static_cast<unsigned>(DevAddress), static_cast<unsigned>(MemAddress),
               static_cast<unsigned>(Size));
  return DevAddress == kChipAddress ? HAL_OK : HAL_ERROR;
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef *, const uint8_t *pData, uint16_t Size,
                                    uint32_t) {
  return std::fwrite(pData, 1, Size, stdout) == Size ? HAL_OK : HAL_ERROR;
}

HAL_StatusTypeDef HAL_UART_Receive(UART_HandleTypeDef *, uint8_t *, uint16_t, uint32_t) {
  return HAL_TIMEOUT;  // nothing ever arrives
}

}  // extern "C"
