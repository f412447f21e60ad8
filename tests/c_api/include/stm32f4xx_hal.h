/* The HAL as a C program sees it, for the C test of the driver's and the writer's headers: only
 * what those headers name. The handles stay incomplete here; the program gets them from board
 * code written in C++ against the full HAL contract, which is linked in. */
#ifndef STM32F4XX_HAL_H
#define STM32F4XX_HAL_H

#include <stdint.h>

typedef struct I2C_HandleTypeDef I2C_HandleTypeDef;
typedef struct UART_HandleTypeDef UART_HandleTypeDef;

#endif /* STM32F4XX_HAL_H */
