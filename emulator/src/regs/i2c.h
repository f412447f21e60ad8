// I2C1-3 of the STM32F401 (RM0368 section 18.6): register offsets and bits.
#ifndef EMULATOR_REGS_I2C_H
#define EMULATOR_REGS_I2C_H

#include <cstdint>

namespace emu::regs::i2c {

// Offsets count from the base of one I2C block. The registers are 32-bit words, so neighbours lie
// 4 bytes apart.
inline constexpr uint32_t CR1 = 0x00, CR2 = 0x04, OAR1 = 0x08, OAR2 = 0x0C, DR = 0x10;
inline constexpr uint32_t SR1 = 0x14, SR2 = 0x18, CCR = 0x1C, TRISE = 0x20, FLTR = 0x24;

inline constexpr uint32_t I2C_CR1_PE = 1U << 0;
inline constexpr uint32_t I2C_CR1_START = 1U << 8;
inline constexpr uint32_t I2C_CR1_STOP = 1U << 9;
inline constexpr uint32_t I2C_CR1_ACK = 1U << 10;
inline constexpr uint32_t I2C_CR1_POS = 1U << 11;
inline constexpr uint32_t I2C_CR1_SWRST = 1U << 15;
inline constexpr uint32_t I2C_CR1_MASK = 0xBFFBU;  // all but the reserved bits 2 and 14

inline constexpr uint32_t I2C_CR2_FREQ = 0x3FU;
inline constexpr uint32_t I2C_CR2_MASK = 0x1F3FU;  // FREQ, ITERREN, ITEVTEN, ITBUFEN, DMAEN, LAST
// Keeps bits 0-9, 14 and 15; whatever is written to bits 10-13 is dropped by the mask.
inline constexpr uint32_t I2C_OAR1_MASK = 0xC3FFU;
inline constexpr uint32_t I2C_OAR2_MASK = 0xFFU;
inline constexpr uint32_t I2C_DR_MASK = 0xFFU;

inline constexpr uint32_t I2C_SR1_SB = 1U << 0;
inline constexpr uint32_t I2C_SR1_ADDR = 1U << 1;
inline constexpr uint32_t I2C_SR1_BTF = 1U << 2;
inline constexpr uint32_t I2C_SR1_RXNE = 1U << 6;
inline constexpr uint32_t I2C_SR1_TXE = 1U << 7;
inline constexpr uint32_t I2C_SR1_BERR = 1U << 8;
inline constexpr uint32_t I2C_SR1_ARLO = 1U << 9;
inline constexpr uint32_t I2C_SR1_AF = 1U << 10;
inline constexpr uint32_t I2C_SR1_OVR = 1U << 11;
// Covers bits 8-12, 14 and 15, leaving out bit 13. In an rc_w0 field a written 0 clears the flag
// and a written 1 leaves it alone, so writing 0xDBFF clears only AF (bit 10) of this group. SB,
// ADDR, BTF, RXNE and TXE lie outside the mask.
inline constexpr uint32_t I2C_SR1_ERRORS = 0xDF00U;  // rc_w0: BERR ... TIMEOUT, SMBALERT

inline constexpr uint32_t I2C_SR2_MSL = 1U << 0;
inline constexpr uint32_t I2C_SR2_BUSY = 1U << 1;
inline constexpr uint32_t I2C_SR2_TRA = 1U << 2;

inline constexpr uint32_t I2C_CCR_CCR = 0xFFFU;
inline constexpr uint32_t I2C_CCR_DUTY = 1U << 14;
inline constexpr uint32_t I2C_CCR_FS = 1U << 15;
// Comes to 0xCFFF: the 12-bit divider and the two mode bits. Bits 12 and 13 are dropped.
inline constexpr uint32_t I2C_CCR_MASK = I2C_CCR_CCR | I2C_CCR_DUTY | I2C_CCR_FS;
inline constexpr uint32_t I2C_TRISE_MASK = 0x3FU;
inline constexpr uint32_t I2C_FLTR_MASK = 0x1FU;  // DNF, ANOFF

}  // namespace emu::regs::i2c

#endif  // EMULATOR_REGS_I2C_H
