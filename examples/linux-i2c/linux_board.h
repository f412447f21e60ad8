/* The board of the Linux example, callable from C: the host HAL with its I2C on an i2c-dev
 * adapter (/dev/i2c-N), so the firmware's driver reads a real sensor there. */
#ifndef EXAMPLES_LINUX_BOARD_H
#define EXAMPLES_LINUX_BOARD_H

#include <stddef.h>
#include <stdint.h>

#include "stm32f4xx_hal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the adapter and returns the I2C handle for the driver's record; NULL when it cannot, with
 * the reason (and what to do about it) in `error`. */
I2C_HandleTypeDef *linux_board_open(const char *device, char *error, size_t error_size);
/* The last bus failure in words (empty when there was none). */
const char *linux_board_last_error(void);
/* Waits on the HAL's clock: the wall clock on a real adapter. */
void linux_board_delay_ms(uint32_t ms);
void linux_board_close(void);

#ifdef __cplusplus
}
#endif

#endif /* EXAMPLES_LINUX_BOARD_H */
