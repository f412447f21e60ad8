// The HAL of a desktop project: just what the driver and the serial writer call, with the STM32F4
// HAL's names and signatures. On its I2C bus one chip answers at 0x76 with the identity 0x55 (a
// BMP180, which the driver must refuse); each transfer is logged on standard error. Its UART
// writes to standard output.
#ifndef STM32F4XX_HAL_H
#define STM32F4XX_HAL_H

#include <stdint.h>

extern "C" {

typedef enum : uint8_t {
  HAL_OK = 0U,
  HAL_ERROR = 1U,
  HAL_BUSY = 2U,
  HAL_TIMEOUT = 3U
} HAL_StatusTypeDef;

typedef struct I2C_HandleTypeDef {
  int bus;
} I2C_HandleTypeDef;

typedef struct UART_HandleTypeDef {
  int port;
} UART_HandleTypeDef;

#define HAL_MAX_DELAY 0xFFFFFFFFU
#define I2C_MEMADD_SIZE_8BIT 1U

uint32_t HAL_GetTick(void);
HAL_StatusTypeDef HAL_I2C_Mem_Read(I2C_HandleTypeDef *hi2c, uint16_t DevAddress,
                                   uint16_t MemAddress, uint16_t MemAddSize, uint8_t *pData,
                                   uint16_t Size, uint32_t Timeout);
HAL_StatusTypeDef HAL_I2C_Mem_Write(I2C_HandleTypeDef *hi2c, uint16_t DevAddress,
                                    uint16_t MemAddress, uint16_t MemAddSize, uint8_t *pData,
                                    uint16_t Size, uint32_t Timeout);
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart, const uint8_t *pData, uint16_t Size,
                                    uint32_t Timeout);
HAL_StatusTypeDef HAL_UART_Receive(UART_HandleTypeDef *huart, uint8_t *pData, uint16_t Size,
                                   uint32_t Timeout);
}

#endif  // STM32F4XX_HAL_H
