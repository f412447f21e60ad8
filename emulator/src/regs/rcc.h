// RCC, PWR and the flash interface of the STM32F401 (RM0368 sections 6.3, 5.4 and 3.8):
// register offsets and the bits the board uses from outside the RCC model.
#ifndef EMULATOR_REGS_RCC_H
#define EMULATOR_REGS_RCC_H

#include <cstdint>

namespace emu::regs::rcc {

inline constexpr uint32_t CR = 0x00, PLLCFGR = 0x04, CFGR = 0x08, CIR = 0x0C;
inline constexpr uint32_t AHB1RSTR = 0x10, AHB2RSTR = 0x14, APB1RSTR = 0x20, APB2RSTR = 0x24;
inline constexpr uint32_t AHB1ENR = 0x30, AHB2ENR = 0x34, APB1ENR = 0x40, APB2ENR = 0x44;
inline constexpr uint32_t AHB1LPENR = 0x50, AHB2LPENR = 0x54, APB1LPENR = 0x60, APB2LPENR = 0x64;
inline constexpr uint32_t BDCR = 0x70, CSR = 0x74, SSCGR = 0x80, PLLI2SCFGR = 0x84;
inline constexpr uint32_t DCKCFGR = 0x8C;

// Reset bits, by register (the same positions as the clock enables).
inline constexpr unsigned AHB1RSTR_GPIOARST = 0, AHB1RSTR_GPIOBRST = 1, AHB1RSTR_GPIOHRST = 7;
inline constexpr unsigned APB1RSTR_I2C1RST = 21, APB1RSTR_PWRRST = 28;
inline constexpr unsigned APB2RSTR_USART1RST = 4;

}  // namespace emu::regs::rcc

namespace emu::regs::pwr {
inline constexpr uint32_t CR = 0x00, CSR = 0x04;
}  // namespace emu::regs::pwr

namespace emu::regs::flash {
inline constexpr uint32_t ACR = 0x00, KEYR = 0x04, OPTKEYR = 0x08, SR = 0x0C, CR = 0x10;
inline constexpr uint32_t OPTCR = 0x14;
}  // namespace emu::regs::flash

#endif  // EMULATOR_REGS_RCC_H
