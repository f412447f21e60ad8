// GPIO ports of the STM32F401 (RM0368 section 8.4): register offsets and field widths.
#ifndef EMULATOR_REGS_GPIO_H
#define EMULATOR_REGS_GPIO_H

#include <cstdint>

namespace emu::regs::gpio {

inline constexpr uint32_t MODER = 0x00, OTYPER = 0x04, OSPEEDR = 0x08, PUPDR = 0x0C;
inline constexpr uint32_t IDR = 0x10, ODR = 0x14, BSRR = 0x18, LCKR = 0x1C, AFRL = 0x20;
inline constexpr uint32_t AFRH = 0x24;

inline constexpr unsigned PINS = 16;
inline constexpr uint32_t PIN_MASK = 0xFFFFU;  // OTYPER, ODR, IDR, BSRR set half
inline constexpr unsigned BSRR_RESET_SHIFT = 16;
inline constexpr uint32_t LCKR_MASK = 0x1FFFFU;  // LCK0-15, LCKK

// MODER values (two bits a pin)
inline constexpr uint32_t MODE_INPUT = 0, MODE_OUTPUT = 1, MODE_AF = 2, MODE_ANALOG = 3;
// OTYPER values (one bit a pin)
inline constexpr uint32_t OTYPE_PUSH_PULL = 0, OTYPE_OPEN_DRAIN = 1;
// PUPDR values (two bits a pin)
inline constexpr uint32_t PULL_NONE = 0, PULL_UP = 1, PULL_DOWN = 2;

// Reset values: PA13-PA15 and PB3/PB4 belong to the debug port.
inline constexpr uint32_t GPIOA_MODER_RESET = 0xA8000000U;
inline constexpr uint32_t GPIOA_OSPEEDR_RESET = 0x0C000000U;
inline constexpr uint32_t GPIOA_PUPDR_RESET = 0x64000000U;
inline constexpr uint32_t GPIOB_MODER_RESET = 0x00000280U;
inline constexpr uint32_t GPIOB_OSPEEDR_RESET = 0x000000C0U;
inline constexpr uint32_t GPIOB_PUPDR_RESET = 0x00000100U;

}  // namespace emu::regs::gpio

#endif  // EMULATOR_REGS_GPIO_H
