/* The HAL as this C program sees it: only what the driver's header names. The handles stay
 * incomplete here; linux_board.cpp makes them, against the full HAL contract on the host. */
#ifndef STM32F4XX_HAL_H
#define STM32F4XX_HAL_H

#include <stdint.h>

typedef struct I2C_HandleTypeDef I2C_HandleTypeDef;
typedef struct UART_HandleTypeDef UART_HandleTypeDef;

#endif /* STM32F4XX_HAL_H */
