// Serial text on a UART, one blocking byte at a time.
//
// The writers send exactly the bytes they are given, in order: no buffering, no line-end or
// character-set translation, and a failed transmit is dropped, not retried or reported. The
// readers block on the receiver and are not used by the firmware itself.
#ifndef UART_H
#define UART_H

#include <stdint.h>

#include "stm32f4xx_hal.h"

#ifdef __cplusplus
extern "C" {
#endif

// Sends `ch` as one transfer of one byte (time-out 0xFFFF ms); the status is ignored.
void uartx_write(UART_HandleTypeDef *huart, uint8_t ch);

// Sends every byte of the NUL-terminated text `info` with uartx_write, up to and not including
// the NUL. Nothing after the NUL is read; the text is never changed.
void uartx_write_text(UART_HandleTypeDef *huart, const uint8_t *info);

// Waits as long as it takes for one byte on the receiver and returns it. Receive errors
// (overrun, framing) lose that byte and the wait goes on.
uint8_t uartx_read(UART_HandleTypeDef *huart);

// Receives into `info`, a buffer of `cuanto` bytes, until the byte `final` has arrived or
// `cuanto` - 1 bytes have, whichever comes first, and ends the text with a NUL. `final` is kept
// in the text, as the last byte before the NUL, so the caller can tell a complete line from one
// cut short. With `cuanto` 0 nothing is received or written; with 1 only the NUL is written.
void uartx_read_text(UART_HandleTypeDef *huart, uint8_t *info, uint8_t final, uint16_t cuanto);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // UART_H
