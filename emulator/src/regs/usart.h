// USART1/2/6 of the STM32F401 (RM0368 section 19.6): register offsets and bits.
#ifndef EMULATOR_REGS_USART_H
#define EMULATOR_REGS_USART_H

#include <cstdint>

namespace emu::regs::usart {

inline constexpr uint32_t SR = 0x00, DR = 0x04, BRR = 0x08, CR1 = 0x0C, CR2 = 0x10, CR3 = 0x14;
inline constexpr uint32_t GTPR = 0x18;

inline constexpr uint32_t USART_SR_TC = 1U << 6;
inline constexpr uint32_t USART_SR_TXE = 1U << 7;
inline constexpr uint32_t USART_SR_CTS = 1U << 9;
// Bits 5, 6, 8 and 9, cleared by writing 0. TXE (bit 7) is left out because a write to SR does not
// clear it.
inline constexpr uint32_t USART_SR_RC_W0 = 0x0360U;  // CTS, LBD, TC, RXNE
// 0xC0: an idle transmitter reports itself empty and complete before the first byte is sent.
inline constexpr uint32_t USART_SR_RESET = USART_SR_TXE | USART_SR_TC;

inline constexpr uint32_t USART_BRR_MASK = 0xFFFFU;
// The divider is held in sixteenths when OVER8 is clear: BRR 0x0683 has mantissa 0x68 = 104 and
// fraction 3, which makes 104.1875.
inline constexpr uint32_t USART_BRR_MANTISSA = 0xFFF0U;
inline constexpr uint32_t USART_BRR_FRACTION = 0xFU;

inline constexpr uint32_t USART_CR1_RE = 1U << 2;
inline constexpr uint32_t USART_CR1_TE = 1U << 3;
inline constexpr uint32_t USART_CR1_PS = 1U << 9;
inline constexpr uint32_t USART_CR1_PCE = 1U << 10;
inline constexpr uint32_t USART_CR1_M = 1U << 12;
inline constexpr uint32_t USART_CR1_UE = 1U << 13;
inline constexpr uint32_t USART_CR1_OVER8 = 1U << 15;
// Drops bit 14 alone; OVER8 at bit 15 is kept.
inline constexpr uint32_t USART_CR1_MASK = 0xBFFFU;

inline constexpr unsigned USART_CR2_STOP_SHIFT = 12;
inline constexpr uint32_t USART_CR2_STOP = 0x3U << USART_CR2_STOP_SHIFT;
// Drops bits 7 and 15; the STOP field at bits 12-13 is kept.
inline constexpr uint32_t USART_CR2_MASK = 0x7F7FU;
inline constexpr uint32_t USART_CR3_RTSE = 1U << 8;
inline constexpr uint32_t USART_CR3_CTSE = 1U << 9;
inline constexpr uint32_t USART_CR3_MASK = 0x0FFFU;
inline constexpr uint32_t USART_GTPR_MASK = 0xFFFFU;

}  // namespace emu::regs::usart

#endif  // EMULATOR_REGS_USART_H
