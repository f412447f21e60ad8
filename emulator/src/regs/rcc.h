// RCC, PWR and the flash interface of the STM32F401 (RM0368 sections 6.3, 5.4 and 3.8):
// register offsets and the bits the board uses from outside the RCC model.
#ifndef EMULATOR_REGS_RCC_H
#define EMULATOR_REGS_RCC_H

#include <cstdint>

namespace emu::regs::rcc {

inline constexpr uint32_t CR = 0x00, PLLCFGR = 0x04, CFGR = 0x08, CIR = 0x0C;
// Reset, enable and low-power enable registers of one bus are 0x20 apart: AHB1 has 0x10, 0x30 and
// 0x50, APB2 has 0x24, 0x44 and 0x64.
inline constexpr uint32_t AHB1RSTR = 0x10, AHB2RSTR = 0x14, APB1RSTR = 0x20, APB2RSTR = 0x24;
inline constexpr uint32_t AHB1ENR = 0x30, AHB2ENR = 0x34, APB1ENR = 0x40, APB2ENR = 0x44;
inline constexpr uint32_t AHB1LPENR = 0x50, AHB2LPENR = 0x54, APB1LPENR = 0x60, APB2LPENR = 0x64;
inline constexpr uint32_t BDCR = 0x70, CSR = 0x74, SSCGR = 0x80, PLLI2SCFGR = 0x84;
inline constexpr uint32_t DCKCFGR = 0x8C;

// Each oscillator's ready flag sits one bit above its enable bit: HSI 0 and 1, HSE 16 and 17, PLL
// 24 and 25.
inline constexpr uint32_t RCC_CR_HSION = 1U << 0;
inline constexpr uint32_t RCC_CR_HSIRDY = 1U << 1;
inline constexpr uint32_t RCC_CR_HSITRIM = 0x1FU << 3;
inline constexpr uint32_t RCC_CR_HSEON = 1U << 16;
inline constexpr uint32_t RCC_CR_HSERDY = 1U << 17;
inline constexpr uint32_t RCC_CR_HSEBYP = 1U << 18;
inline constexpr uint32_t RCC_CR_CSSON = 1U << 19;
inline constexpr uint32_t RCC_CR_PLLON = 1U << 24;
inline constexpr uint32_t RCC_CR_PLLRDY = 1U << 25;
inline constexpr uint32_t RCC_CR_PLLI2SON = 1U << 26;
// 0x83 is bit 0, bit 1 and 16 << 3 = 0x80, so the internal oscillator is already on and ready
// after reset.
inline constexpr uint32_t RCC_CR_RESET = 0x00000083U;  // HSION, HSIRDY, HSITRIM = 16

inline constexpr uint32_t RCC_PLLCFGR_PLLM = 0x3FU;
inline constexpr unsigned RCC_PLLCFGR_PLLN_SHIFT = 6;
inline constexpr uint32_t RCC_PLLCFGR_PLLN = 0x1FFU << RCC_PLLCFGR_PLLN_SHIFT;
inline constexpr unsigned RCC_PLLCFGR_PLLP_SHIFT = 16;
inline constexpr uint32_t RCC_PLLCFGR_PLLP = 0x3U << RCC_PLLCFGR_PLLP_SHIFT;
inline constexpr uint32_t RCC_PLLCFGR_PLLSRC = 1U << 22;
inline constexpr unsigned RCC_PLLCFGR_PLLQ_SHIFT = 24;
inline constexpr uint32_t RCC_PLLCFGR_PLLQ = 0xFU << RCC_PLLCFGR_PLLQ_SHIFT;
// Exactly the union of PLLM, PLLN, PLLP, PLLSRC and PLLQ: 0x3F, 0x7FC0, 0x30000, 0x400000 and
// 0x0F000000. A new field has to be added here too.
inline constexpr uint32_t RCC_PLLCFGR_MASK = 0x0F437FFFU;
// Decodes to PLLM = 16, PLLN = 0x3000 >> 6 = 192, PLLP field 0 and PLLQ = 4. Bit 29 is also set
// but lies outside RCC_PLLCFGR_MASK, so masking this value would lose it.
inline constexpr uint32_t RCC_PLLCFGR_RESET = 0x24003010U;

inline constexpr uint32_t RCC_CFGR_SW = 0x3U;
inline constexpr unsigned RCC_CFGR_SWS_SHIFT = 2;
// SWS uses the same two-bit codes as SW, two bits higher: SW = 2 corresponds to SWS = 0x8. SW is
// the request and SWS the clock in use.
inline constexpr uint32_t RCC_CFGR_SWS = 0x3U << RCC_CFGR_SWS_SHIFT;
inline constexpr unsigned RCC_CFGR_HPRE_SHIFT = 4;
inline constexpr uint32_t RCC_CFGR_HPRE = 0xFU << RCC_CFGR_HPRE_SHIFT;
inline constexpr unsigned RCC_CFGR_PPRE1_SHIFT = 10;
inline constexpr uint32_t RCC_CFGR_PPRE1 = 0x7U << RCC_CFGR_PPRE1_SHIFT;
inline constexpr unsigned RCC_CFGR_PPRE2_SHIFT = 13;
inline constexpr uint32_t RCC_CFGR_PPRE2 = 0x7U << RCC_CFGR_PPRE2_SHIFT;
inline constexpr uint32_t RCC_CIR_MASK = 0x00003F00U;   // the ready interrupt enables
// Bits 25, 26 and 27: the reset flags as they stand after power-on.
inline constexpr uint32_t RCC_CSR_RESET = 0x0E000000U;  // PORRSTF, PINRSTF, BORRSTF

// Clock enable and reset bits share their positions: by register.
inline constexpr unsigned AHB1_GPIOA = 0, AHB1_GPIOB = 1, AHB1_GPIOC = 2, AHB1_GPIOD = 3;
// Port H is bit 7, not 5, so a port's bit cannot be had by counting on from port E.
inline constexpr unsigned AHB1_GPIOE = 4, AHB1_GPIOH = 7;
inline constexpr unsigned APB1_I2C1 = 21, APB1_PWR = 28;
inline constexpr unsigned APB2_USART1 = 4;
// These are bit numbers, not masks: shift 1U by them before combining them with a register value.
inline constexpr unsigned AHB1RSTR_GPIOARST = AHB1_GPIOA, AHB1RSTR_GPIOBRST = AHB1_GPIOB;
inline constexpr unsigned AHB1RSTR_GPIOCRST = AHB1_GPIOC, AHB1RSTR_GPIODRST = AHB1_GPIOD;
inline constexpr unsigned AHB1RSTR_GPIOERST = AHB1_GPIOE, AHB1RSTR_GPIOHRST = AHB1_GPIOH;
inline constexpr unsigned APB1RSTR_I2C1RST = APB1_I2C1, APB1RSTR_PWRRST = APB1_PWR;
inline constexpr unsigned APB2RSTR_USART1RST = APB2_USART1;

}  // namespace emu::regs::rcc

namespace emu::regs::pwr {
// CR and CSR also exist in the rcc namespace with other offsets, and CR in flash, so code that
// uses more than one of them needs qualified names.
inline constexpr uint32_t CR = 0x00, CSR = 0x04;
inline constexpr unsigned PWR_CR_VOS_SHIFT = 14;
inline constexpr uint32_t PWR_CR_VOS = 0x3U << PWR_CR_VOS_SHIFT;
// Keeps bits 0-6, 8-11, 14 and 15, which includes both VOS bits.
inline constexpr uint32_t PWR_CR_MASK = 0x0000CF7FU;
// 0x8000 >> 14 = 2, the VOS field's value after reset.
inline constexpr uint32_t PWR_CR_RESET = 0x00008000U;  // VOS = scale 2
inline constexpr uint32_t PWR_CSR_VOSRDY = 1U << 14;
// Bits 8 and 9 only; VOSRDY at bit 14 is a status flag and stays out of reach of writes.
inline constexpr uint32_t PWR_CSR_WRITABLE = 0x0300U;  // EWUP, BRE
}  // namespace emu::regs::pwr

namespace emu::regs::flash {
inline constexpr uint32_t ACR = 0x00, KEYR = 0x04, OPTKEYR = 0x08, SR = 0x0C, CR = 0x10;
inline constexpr uint32_t OPTCR = 0x14;
inline constexpr uint32_t FLASH_ACR_LATENCY = 0xFU;
inline constexpr uint32_t FLASH_ACR_PRFTEN = 1U << 8;
inline constexpr uint32_t FLASH_ACR_ICEN = 1U << 9;
inline constexpr uint32_t FLASH_ACR_DCEN = 1U << 10;
inline constexpr uint32_t FLASH_ACR_ICRST = 1U << 11;
inline constexpr uint32_t FLASH_ACR_DCRST = 1U << 12;
// Bit 31: the control register starts out locked, and the unlock sequence goes through KEYR.
inline constexpr uint32_t FLASH_CR_RESET = 0x80000000U;     // LOCK
inline constexpr uint32_t FLASH_OPTCR_RESET = 0x0FFFAAEDU;  // factory option bytes
}  // namespace emu::regs::flash

#endif  // EMULATOR_REGS_RCC_H
