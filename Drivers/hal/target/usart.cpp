// UART on the STM32F401 USARTs: asynchronous frames, blocking transmit and receive.
#include <stdint.h>

#include "hal_target.h"
#include "stm32f401_reg_math.h"
#include "stm32f401_usart.h"
#include "stm32f4xx_hal.h"

namespace {

// USART1 and USART6 sit on APB2, USART2 on APB1.
constexpr uint32_t kUsart2Base = 0x40004400U;

uint32_t kernel_clock_hz(const USART_TypeDef *usart) {
  return reinterpret_cast<uintptr_t>(usart) == kUsart2Base ? hal_target::pclk1_hz()
                                                           : hal_target::pclk2_hz();
}

// Polls SR until `flag` is set. false when it did not come within `timeout` ms of `start`.
bool wait_sr(const USART_TypeDef *usart, uint32_t flag, uint32_t start, uint32_t timeout) {
  while ((usart->SR & flag) == 0U) {
    if (stm32f401::tick_expired(HAL_GetTick(), start, timeout)) {
      return (usart->SR & flag) != 0U;
    }
  }
  return true;
}

// The contract's constants are register values; HAL_UART_Init writes them as they are.
static_assert(UART_MODE_TX_RX == (USART_CR1_TE | USART_CR1_RE));
static_assert(UART_WORDLENGTH_9B == USART_CR1_M);
static_assert(UART_PARITY_EVEN == USART_CR1_PCE);
static_assert(UART_PARITY_ODD == (USART_CR1_PCE | USART_CR1_PS));
static_assert(UART_OVERSAMPLING_8 == USART_CR1_OVER8);
static_assert(UART_STOPBITS_2 == (2U << USART_CR2_STOP_Pos));

constexpr uint32_t kCr1ConfigMsk =
    USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE | USART_CR1_OVER8;

}  // namespace

extern "C" {

// Frame format, baud rate and direction from huart->Init, then UE. BRR comes from the clock of
// the USART's bus as it stands now (PCLK2 for USART1: 84 MHz / 9600 gives 0x222E). While the
// handle is in reset state HAL_UART_MspInit first enables the clock and routes the pins. With TE
// set the line idles high; no frame is sent. HAL_OK; HAL_ERROR for a missing handle, a zero baud
// rate or one the clock cannot divide down to.
HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart) {
  if (huart == nullptr || huart->Instance == nullptr || huart->Init.BaudRate == 0U) {
    return HAL_ERROR;
  }
  if (huart->gState == HAL_UART_STATE_RESET) {
    HAL_UART_MspInit(huart);
  }
  huart->gState = HAL_UART_STATE_BUSY_TX;
  USART_TypeDef *usart = huart->Instance;
  const UART_InitTypeDef &init = huart->Init;
  const bool over8 = init.OverSampling == UART_OVERSAMPLING_8;
  const uint32_t brr = stm32f401::usart_brr(kernel_clock_hz(usart), init.BaudRate, over8);
  if (!stm32f401::usart_brr_programmable(brr)) {
    huart->gState = HAL_UART_STATE_ERROR;
    return HAL_ERROR;
  }

  // The frame format may only change while the USART is disabled.
  usart->CR1 = usart->CR1 & ~USART_CR1_UE;
  usart->CR2 = (usart->CR2 & ~USART_CR2_STOP_Msk) | (init.StopBits & USART_CR2_STOP_Msk);
  usart->CR1 = (usart->CR1 & ~kCr1ConfigMsk) |
               ((init.WordLength | init.Parity | init.Mode | init.OverSampling) & kCr1ConfigMsk);
  usart->CR3 = (usart->CR3 & ~(USART_CR3_RTSE | USART_CR3_CTSE)) |
               (init.HwFlowCtl & (USART_CR3_RTSE | USART_CR3_CTSE));
  usart->BRR = brr;
  usart->CR1 = usart->CR1 | USART_CR1_UE;

  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->gState = HAL_UART_STATE_READY;
  huart->RxState = HAL_UART_STATE_READY;
  return HAL_OK;
}

// Line: Size frames (start bit, 8 data bits, stop bit for 8N1), back to back. Each byte goes into
// DR once TXE shows the previous one has moved to the shift register; at the end TC shows the
// last stop bit has left the pin. HAL_OK then; HAL_TIMEOUT when that took over Timeout ms;
// HAL_ERROR for bad arguments or a handle not initialised; HAL_BUSY while another transmit runs.
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart, const uint8_t *pData, uint16_t Size,
                                    uint32_t Timeout) {
  if (huart == nullptr || huart->Instance == nullptr || pData == nullptr || Size == 0U) {
    return HAL_ERROR;
  }
  // Read once: it is called for every byte of a text.
  const HAL_UART_StateTypeDef state = huart->gState;
  if (state != HAL_UART_STATE_READY) [[unlikely]] {
    return state == HAL_UART_STATE_BUSY_TX ? HAL_BUSY : HAL_ERROR;
  }
  huart->gState = HAL_UART_STATE_BUSY_TX;
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  USART_TypeDef *usart = huart->Instance;
  const uint32_t start = HAL_GetTick();
  const uint8_t *const end = pData + Size;
  const uint8_t *p = pData;
  do {  // Size is at least 1
    // DR is empty at once unless a byte is still waiting for the shift register: the usual
    // case costs one SR read and no loop.
    if ((usart->SR & USART_SR_TXE) == 0U) [[unlikely]] {
      if (!wait_sr(usart, USART_SR_TXE, start, Timeout)) [[unlikely]] {
        huart->ErrorCode = HAL_UART_ERROR_TIMEOUT;
        huart->gState = HAL_UART_STATE_READY;
        return HAL_TIMEOUT;
      }
    }
    usart->DR = *p;
  } while (++p != end);
  if (!wait_sr(usart, USART_SR_TC, start, Timeout)) [[unlikely]] {
    huart->ErrorCode = HAL_UART_ERROR_TIMEOUT;
    huart->gState = HAL_UART_STATE_READY;
    return HAL_TIMEOUT;
  }
  huart->gState = HAL_UART_STATE_READY;
  return HAL_OK;
}

// Line: Size frames from the receiver, each taken from DR when RXNE is set (the SR read and DR
// read also clear an overrun). HAL_OK when all arrived; HAL_TIMEOUT after Timeout ms; HAL_ERROR
// or HAL_BUSY as for HAL_UART_Transmit.
HAL_StatusTypeDef HAL_UART_Receive(UART_HandleTypeDef *huart, uint8_t *pData, uint16_t Size,
                                   uint32_t Timeout) {
  if (huart == nullptr || huart->Instance == nullptr || pData == nullptr || Size == 0U) {
    return HAL_ERROR;
  }
  if (huart->RxState == HAL_UART_STATE_BUSY_RX) {
    return HAL_BUSY;
  }
  if (huart->RxState != HAL_UART_STATE_READY) {
    return HAL_ERROR;
  }
  huart->RxState = HAL_UART_STATE_BUSY_RX;
  USART_TypeDef *usart = huart->Instance;
  // With parity in an 8-bit frame the 8th bit is the parity bit, not data.
  const bool seven_data_bits =
      (usart->CR1 & USART_CR1_PCE) != 0U && (usart->CR1 & USART_CR1_M) == 0U;
  const uint32_t data_mask = seven_data_bits ? USART_DR_7BIT_Msk : USART_DR_8BIT_Msk;
  const uint32_t start = HAL_GetTick();
  for (uint16_t i = 0U; i < Size; ++i) {
    if (!wait_sr(usart, USART_SR_RXNE, start, Timeout)) {
      huart->ErrorCode = HAL_UART_ERROR_TIMEOUT;
      huart->RxState = HAL_UART_STATE_READY;
      return HAL_TIMEOUT;
    }
    pData[i] = static_cast<uint8_t>(usart->DR & data_mask);
  }
  huart->RxState = HAL_UART_STATE_READY;
  return HAL_OK;
}

}  // extern "C"
