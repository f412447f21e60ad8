// Serial text on a UART, one blocking byte at a time.
#include "uart.h"

namespace {
constexpr uint32_t TX_TIMEOUT_MS = 0xFFFF;
}  // namespace

void uartx_write(UART_HandleTypeDef *huart, uint8_t ch) {
  // The HAL sends from the address of `ch`; the transfer is over before this returns.
  (void)HAL_UART_Transmit(huart, &ch, 1, TX_TIMEOUT_MS);
}

void uartx_write_text(UART_HandleTypeDef *huart, const uint8_t *info) {
  // Each byte is tested where it is loaded, so a byte costs one load and one test.
  for (const uint8_t *cursor = info;;) {
    const uint8_t ch = *cursor++;
    if (ch == 0U) {
      return;
    }
    uartx_write(huart, ch);
  }
}

uint8_t uartx_read(UART_HandleTypeDef *huart) {
  uint8_t ch = 0;
  while (HAL_UART_Receive(huart, &ch, 1, HAL_MAX_DELAY) != HAL_OK) {
  }
  return ch;
}

void uartx_read_text(UART_HandleTypeDef *huart, uint8_t *info, uint8_t final, uint16_t cuanto) {
  if (cuanto == 0U) {
    return;
  }
  uint16_t count = 0;
  while (count < cuanto - 1U) {
    const uint8_t ch = uartx_read(huart);
    info[count] = ch;
    ++count;
    if (ch == final) {
      break;
    }
  }
  info[count] = 0U;
}
