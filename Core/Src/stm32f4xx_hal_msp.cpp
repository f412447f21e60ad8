// Platform callbacks of the HAL: peripheral clocks and pin assignment.
#include "board_config.h"
#include "main.h"

namespace {

// The GPIO port of a board pin, and its clock enable.
GPIO_TypeDef *gpio_port(uint8_t port) {
  switch (port) {
    case BOARD_PORT_A:
      return GPIOA;
    case BOARD_PORT_B:
      return GPIOB;
    default:
      return GPIOH;
  }
}

void gpio_clock_enable(uint8_t port) {
  switch (port) {
    case BOARD_PORT_A:
      __HAL_RCC_GPIOA_CLK_ENABLE();
      break;
    case BOARD_PORT_B:
      __HAL_RCC_GPIOB_CLK_ENABLE();
      break;
    default:
      __HAL_RCC_GPIOH_CLK_ENABLE();
      break;
  }
}

constexpr bool port_known(uint8_t port) {
  return port == BOARD_PORT_A || port == BOARD_PORT_B || port == BOARD_PORT_H;
}
static_assert(port_known(BOARD_I2C1_SCL.port) && port_known(BOARD_USART1_TX.port),
              "the callbacks drive ports A, B and H");

constexpr uint32_t pin_mask(const BoardPin &a, const BoardPin &b) {
  return (1U << a.pin) | (1U << b.pin);
}

}  // namespace

extern "C" {

// Called by HAL_Init, while the core still runs on the internal oscillator.
void HAL_MspInit(void) {
  __HAL_RCC_SYSCFG_CLK_ENABLE();
  __HAL_RCC_PWR_CLK_ENABLE();
}

// SCL and SDA (PB6, PB7): open drain, no internal pull-ups (the sensor module carries them).
void HAL_I2C_MspInit(I2C_HandleTypeDef *hi2c) {
  GPIO_InitTypeDef GPIO_InitStruct = {};
  if (hi2c->Instance != I2C1) {
    return;
  }
  gpio_clock_enable(BOARD_I2C1_SCL.port);
  GPIO_InitStruct.Pin = pin_mask(BOARD_I2C1_SCL, BOARD_I2C1_SDA);
  GPIO_InitStruct.Mode = GPIO_MODE_AF_OD;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_VERY_HIGH;
  GPIO_InitStruct.Alternate = BOARD_I2C1_SCL.af;
  HAL_GPIO_Init(gpio_port(BOARD_I2C1_SCL.port), &GPIO_InitStruct);
  // The peripheral is clocked only once its pins are in place, so it never sees floating lines.
  __HAL_RCC_I2C1_CLK_ENABLE();
}

// TX and RX (PA9, PA10): push-pull.
void HAL_UART_MspInit(UART_HandleTypeDef *huart) {
  GPIO_InitTypeDef GPIO_InitStruct = {};
  if (huart->Instance != USART1) {
    return;
  }
  __HAL_RCC_USART1_CLK_ENABLE();
  gpio_clock_enable(BOARD_USART1_TX.port);
  GPIO_InitStruct.Pin = pin_mask(BOARD_USART1_TX, BOARD_USART1_RX);
  GPIO_InitStruct.Mode = GPIO_MODE_AF_PP;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_VERY_HIGH;
  GPIO_InitStruct.Alternate = BOARD_USART1_TX.af;
  HAL_GPIO_Init(gpio_port(BOARD_USART1_TX.port), &GPIO_InitStruct);
}

}  // extern "C"
