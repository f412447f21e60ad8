// The STM32F401CC memory map (RM0368, section 2.3 and table 1; the datasheet for the sizes of the
// CC part) and the reset bits in RCC that the board routes to the modelled blocks.
#ifndef EMULATOR_REGS_STM32F401_H
#define EMULATOR_REGS_STM32F401_H

#include <cstdint>

namespace emu::regs::stm32f401 {

inline constexpr uint32_t FLASH_MEMORY = 0x08000000U;
inline constexpr uint32_t FLASH_MEMORY_SIZE = 0x40000U;  // 256 KB
inline constexpr uint32_t SRAM = 0x20000000U;
inline constexpr uint32_t SRAM_SIZE = 0x10000U;      // 64 KB
inline constexpr uint32_t BOOT_ALIAS = 0x00000000U;  // flash again, with BOOT0 low
inline constexpr uint32_t BLOCK_SIZE = 0x400U;       // most APB and AHB1 blocks

// Peripheral blocks the board knows by name but does not model.
inline constexpr uint32_t TIM2 = 0x40000000U, TIM3 = 0x40000400U, TIM4 = 0x40000800U;
inline constexpr uint32_t TIM5 = 0x40000C00U, RTC = 0x40002800U, WWDG = 0x40002C00U;
inline constexpr uint32_t IWDG = 0x40003000U, I2S2EXT = 0x40003400U, SPI2 = 0x40003800U;
inline constexpr uint32_t SPI3 = 0x40003C00U, I2S3EXT = 0x40004000U, USART2 = 0x40004400U;
inline constexpr uint32_t I2C2 = 0x40005800U, I2C3 = 0x40005C00U, TIM1 = 0x40010000U;
inline constexpr uint32_t USART6 = 0x40011400U, ADC1 = 0x40012000U, SDIO = 0x40012C00U;
inline constexpr uint32_t SPI1 = 0x40013000U, SPI4 = 0x40013400U, SYSCFG = 0x40013800U;
inline constexpr uint32_t EXTI = 0x40013C00U, TIM9 = 0x40014000U, TIM10 = 0x40014400U;
inline constexpr uint32_t TIM11 = 0x40014800U, CRC = 0x40023000U, DMA1 = 0x40026000U;
inline constexpr uint32_t DMA2 = 0x40026400U;
inline constexpr uint32_t USB_OTG_FS = 0x50000000U, USB_OTG_FS_SIZE = 0x40000U;
inline constexpr uint32_t PERIPH_BITBAND = 0x42000000U, SRAM_BITBAND = 0x22000000U;
inline constexpr uint32_t BITBAND_SIZE = 0x2000000U;
// Cortex-M4 private peripherals besides the SCS, 4 KB each.
inline constexpr uint32_t ITM = 0xE0000000U, DWT = 0xE0001000U, FPB = 0xE0002000U;
inline constexpr uint32_t TPIU = 0xE0040000U, DBGMCU = 0xE0042000U, PPB_BLOCK_SIZE = 0x1000U;
// System memory (boot loader), OTP with the device ID, option bytes.
inline constexpr uint32_t SYSTEM_MEMORY = 0x1FFF0000U, SYSTEM_MEMORY_SIZE = 0x8000U;
inline constexpr uint32_t OTP = 0x1FFF7800U, OTP_SIZE = 0x400U;
inline constexpr uint32_t OPTION_BYTES = 0x1FFFC000U, OPTION_BYTES_SIZE = 0x10U;

}  // namespace emu::regs::stm32f401

#endif  // EMULATOR_REGS_STM32F401_H
