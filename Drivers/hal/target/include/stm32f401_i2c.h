// I2C registers of the STM32F401 (the F4 "v1" peripheral: event flags in SR1/SR2, software
// sequencing of START, ACK, POS and STOP).
#ifndef STM32F401_I2C_H
#define STM32F401_I2C_H

#include <stdint.h>

// I2C_CR1
inline constexpr uint32_t I2C_CR1_PE = 1U << 0;
inline constexpr uint32_t I2C_CR1_SMBUS = 1U << 1;
inline constexpr uint32_t I2C_CR1_ENGC = 1U << 6;
inline constexpr uint32_t I2C_CR1_NOSTRETCH = 1U << 7;
inline constexpr uint32_t I2C_CR1_START = 1U << 8;
inline constexpr uint32_t I2C_CR1_STOP = 1U << 9;
inline constexpr uint32_t I2C_CR1_ACK = 1U << 10;
inline constexpr uint32_t I2C_CR1_POS = 1U << 11;
inline constexpr uint32_t I2C_CR1_SWRST = 1U << 15;

// I2C_CR2
inline constexpr uint32_t I2C_CR2_FREQ_Pos = 0U;
inline constexpr uint32_t I2C_CR2_FREQ_Msk = 0x3FU << I2C_CR2_FREQ_Pos;
inline constexpr uint32_t I2C_CR2_ITERREN = 1U << 8;
inline constexpr uint32_t I2C_CR2_ITEVTEN = 1U << 9;
inline constexpr uint32_t I2C_CR2_ITBUFEN = 1U << 10;
// Peripheral clock range for CR2.FREQ, in MHz (standard mode needs 2, fast mode 4).
inline constexpr uint32_t I2C_FREQ_MIN_SM_MHZ = 2U;
inline constexpr uint32_t I2C_FREQ_MIN_FM_MHZ = 4U;
inline constexpr uint32_t I2C_FREQ_MAX_MHZ = 50U;

// I2C_OAR1. Bit 14 must be kept at 1 by software.
inline constexpr uint32_t I2C_OAR1_ADD_Msk = 0x3FFU;
inline constexpr uint32_t I2C_OAR1_BIT14 = 1U << 14;
inline constexpr uint32_t I2C_OAR1_ADDMODE = 1U << 15;

// I2C_OAR2
inline constexpr uint32_t I2C_OAR2_ENDUAL = 1U << 0;
inline constexpr uint32_t I2C_OAR2_ADD2_Msk = 0x7FU << 1;

// I2C_DR: in master mode bit 0 of the address byte is the direction, 1 = read.
inline constexpr uint32_t I2C_DR_Msk = 0xFFU;
inline constexpr uint8_t I2C_ADDRESS_READ = 0x01U;

// I2C_SR1. The error flags are rc_w0: writing 0 clears them, writing 1 leaves them alone.
inline constexpr uint32_t I2C_SR1_SB = 1U << 0;
inline constexpr uint32_t I2C_SR1_ADDR = 1U << 1;
inline constexpr uint32_t I2C_SR1_BTF = 1U << 2;
inline constexpr uint32_t I2C_SR1_ADD10 = 1U << 3;
inline constexpr uint32_t I2C_SR1_STOPF = 1U << 4;
inline constexpr uint32_t I2C_SR1_RXNE = 1U << 6;
inline constexpr uint32_t I2C_SR1_TXE = 1U << 7;
inline constexpr uint32_t I2C_SR1_BERR = 1U << 8;
inline constexpr uint32_t I2C_SR1_ARLO = 1U << 9;
inline constexpr uint32_t I2C_SR1_AF = 1U << 10;
inline constexpr uint32_t I2C_SR1_OVR = 1U << 11;
inline constexpr uint32_t I2C_SR1_PECERR = 1U << 12;
inline constexpr uint32_t I2C_SR1_TIMEOUT = 1U << 14;
inline constexpr uint32_t I2C_SR1_SMBALERT = 1U << 15;
inline constexpr uint32_t I2C_SR1_RC_W0_Msk = I2C_SR1_BERR | I2C_SR1_ARLO | I2C_SR1_AF |
                                              I2C_SR1_OVR | I2C_SR1_PECERR | I2C_SR1_TIMEOUT |
                                              I2C_SR1_SMBALERT;

// I2C_SR2
inline constexpr uint32_t I2C_SR2_MSL = 1U << 0;
inline constexpr uint32_t I2C_SR2_BUSY = 1U << 1;
inline constexpr uint32_t I2C_SR2_TRA = 1U << 2;

// I2C_CCR
inline constexpr uint32_t I2C_CCR_CCR_Pos = 0U;
inline constexpr uint32_t I2C_CCR_CCR_Msk = 0xFFFU << I2C_CCR_CCR_Pos;
inline constexpr uint32_t I2C_CCR_DUTY = 1U << 14;  // fast mode: 0 = Tlow/Thigh 2, 1 = 16/9
inline constexpr uint32_t I2C_CCR_FS = 1U << 15;    // 1 = fast mode
inline constexpr uint32_t I2C_CCR_MIN_SM = 4U;      // smallest CCR allowed in standard mode
inline constexpr uint32_t I2C_CCR_MIN_FM = 1U;

// I2C_TRISE
inline constexpr uint32_t I2C_TRISE_TRISE_Msk = 0x3FU;

// Bus speeds: standard mode up to 100 kHz, fast mode up to 400 kHz; the longest SCL rise time each
// allows, in ns.
inline constexpr uint32_t I2C_STANDARD_MODE_MAX_HZ = 100000U;
inline constexpr uint32_t I2C_FAST_MODE_MAX_HZ = 400000U;
inline constexpr uint32_t I2C_STANDARD_MODE_TRISE_NS = 1000U;
inline constexpr uint32_t I2C_FAST_MODE_TRISE_NS = 300U;

#endif  // STM32F401_I2C_H
