// USART registers of the STM32F401, used as an asynchronous UART.
#ifndef STM32F401_USART_H
#define STM32F401_USART_H

#include <stdint.h>

// USART_SR
inline constexpr uint32_t USART_SR_PE = 1U << 0;
inline constexpr uint32_t USART_SR_FE = 1U << 1;
inline constexpr uint32_t USART_SR_NF = 1U << 2;
inline constexpr uint32_t USART_SR_ORE = 1U << 3;
inline constexpr uint32_t USART_SR_IDLE = 1U << 4;
inline constexpr uint32_t USART_SR_RXNE = 1U << 5;
inline constexpr uint32_t USART_SR_TC = 1U << 6;
inline constexpr uint32_t USART_SR_TXE = 1U << 7;

// USART_DR
inline constexpr uint32_t USART_DR_8BIT_Msk = 0xFFU;
inline constexpr uint32_t USART_DR_7BIT_Msk = 0x7FU;  // 8-bit frame whose 8th bit is parity

// USART_BRR: USARTDIV as a 12-bit mantissa and a 4-bit fraction (3 bits with OVER8).
inline constexpr uint32_t USART_BRR_DIV_Fraction_Pos = 0U;
inline constexpr uint32_t USART_BRR_DIV_Fraction_Msk = 0xFU << USART_BRR_DIV_Fraction_Pos;
inline constexpr uint32_t USART_BRR_DIV_Mantissa_Pos = 4U;
inline constexpr uint32_t USART_BRR_DIV_Mantissa_Msk = 0xFFFU << USART_BRR_DIV_Mantissa_Pos;
// With OVER8 the fraction has 3 bits and bit 3 stays clear.
inline constexpr uint32_t USART_BRR_DIV_Fraction_OVER8_Bits = 3U;
inline constexpr uint32_t USART_BRR_DIV_Fraction_OVER8_Msk = 0x7U;

// USART_CR1
inline constexpr uint32_t USART_CR1_SBK = 1U << 0;
inline constexpr uint32_t USART_CR1_RE = 1U << 2;
inline constexpr uint32_t USART_CR1_TE = 1U << 3;
inline constexpr uint32_t USART_CR1_RXNEIE = 1U << 5;
inline constexpr uint32_t USART_CR1_TCIE = 1U << 6;
inline constexpr uint32_t USART_CR1_TXEIE = 1U << 7;
inline constexpr uint32_t USART_CR1_PS = 1U << 9;
inline constexpr uint32_t USART_CR1_PCE = 1U << 10;
inline constexpr uint32_t USART_CR1_M = 1U << 12;
inline constexpr uint32_t USART_CR1_UE = 1U << 13;
inline constexpr uint32_t USART_CR1_OVER8 = 1U << 15;

// USART_CR2
inline constexpr uint32_t USART_CR2_STOP_Pos = 12U;
inline constexpr uint32_t USART_CR2_STOP_Msk = 0x3U << USART_CR2_STOP_Pos;

// USART_CR3
inline constexpr uint32_t USART_CR3_RTSE = 1U << 8;
inline constexpr uint32_t USART_CR3_CTSE = 1U << 9;

// Oversampling: the receiver samples each bit 16 (or 8) times, so BRR holds PCLK / baud in
// sixteenths (or eighths).
inline constexpr uint32_t USART_OVERSAMPLING_16 = 16U;
inline constexpr uint32_t USART_OVERSAMPLING_8 = 8U;

#endif  // STM32F401_USART_H
