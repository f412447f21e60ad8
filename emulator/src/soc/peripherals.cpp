/*
 * Turns a constant table into the list of live models the board works from, and names the address
 * ranges that have no model. map_peripherals() walks the rows in order, asks each for its model
 * and pairs the pointer with the reset bit that clears it. Most rows hand back a model that
 * already exists in BoardModels; the Dbgmcu row builds one and leaves it in the owned list.
 * unmodelled_block() is separate and stateless, a plain range search.
 */
#include "soc/peripherals.h"

#include "regs/rcc.h"
#include "regs/stm32f401.h"

namespace emu {
namespace {

using namespace regs::stm32f401;
namespace rst = regs::rcc;

// The table can be constexpr because a lambda without captures converts to a plain function
// pointer: no model is touched until map_peripherals() calls it. A reset left as {} takes
// ResetBus::none, so no RCC reset bit is tied to that block.
struct Row {
  Peripheral &(*model)(BoardModels &);
  ResetBit reset;
};

// One row per register block. The order is the order of advancing and of the summary: the clock
// tree first, since every other block runs from it.
constexpr Row kPeripheralTable[] = {
    {[](BoardModels &m) -> Peripheral & { return m.rcc; }, {}},
    {[](BoardModels &m) -> Peripheral & { return m.rcc.pwr(); }, {}},
    {[](BoardModels &m) -> Peripheral & { return m.rcc.flash(); }, {}},
    {[](BoardModels &m) -> Peripheral & { return m.scs; }, {}},
    {[](BoardModels &m) -> Peripheral & { return m.own<Dbgmcu>(m.ctx); }, {}},
    {[](BoardModels &m) -> Peripheral & { return m.i2c; }, {ResetBus::apb1, rst::APB1RSTR_I2C1RST}},
    {[](BoardModels &m) -> Peripheral & { return m.usart; },
     {ResetBus::apb2, rst::APB2RSTR_USART1RST}},
    {[](BoardModels &m) -> Peripheral & { return m.gpio.port_block(Gpio::kPortA); },
     {ResetBus::ahb1, rst::AHB1RSTR_GPIOARST}},
    {[](BoardModels &m) -> Peripheral & { return m.gpio.port_block(Gpio::kPortB); },
     {ResetBus::ahb1, rst::AHB1RSTR_GPIOBRST}},
    {[](BoardModels &m) -> Peripheral & { return m.gpio.port_block(Gpio::kPortC); },
     {ResetBus::ahb1, rst::AHB1RSTR_GPIOCRST}},
    {[](BoardModels &m) -> Peripheral & { return m.gpio.port_block(Gpio::kPortD); },
     {ResetBus::ahb1, rst::AHB1RSTR_GPIODRST}},
    {[](BoardModels &m) -> Peripheral & { return m.gpio.port_block(Gpio::kPortE); },
     {ResetBus::ahb1, rst::AHB1RSTR_GPIOERST}},
    {[](BoardModels &m) -> Peripheral & { return m.gpio.port_block(Gpio::kPortH); },
     {ResetBus::ahb1, rst::AHB1RSTR_GPIOHRST}},
    // A model of its own file joins with one row, for example:
    // {[](BoardModels &m) -> Peripheral & { return m.own<Tim2>(m.ctx, m.rcc); },
    //  {ResetBus::apb1, rst::APB1RSTR_TIM2RST}},
};

struct NamedBlock {
  uint32_t base;
  uint32_t size;
  const char *name;
};
// Searched from the top, and the first range that holds the address gives the name.
constexpr NamedBlock kUnmodelledBlocks[] = {
    {TIM2, BLOCK_SIZE, "TIM2"},
    {TIM3, BLOCK_SIZE, "TIM3"},
    {TIM4, BLOCK_SIZE, "TIM4"},
    {TIM5, BLOCK_SIZE, "TIM5"},
    {RTC, BLOCK_SIZE, "RTC"},
    {WWDG, BLOCK_SIZE, "WWDG"},
    {IWDG, BLOCK_SIZE, "IWDG"},
    {I2S2EXT, BLOCK_SIZE, "I2S2ext"},
    {SPI2, BLOCK_SIZE, "SPI2"},
    {SPI3, BLOCK_SIZE, "SPI3"},
    {I2S3EXT, BLOCK_SIZE, "I2S3ext"},
    {USART2, BLOCK_SIZE, "USART2"},
    {I2C2, BLOCK_SIZE, "I2C2"},
    {I2C3, BLOCK_SIZE, "I2C3"},
    {TIM1, BLOCK_SIZE, "TIM1"},
    {USART6, BLOCK_SIZE, "USART6"},
    {ADC1, BLOCK_SIZE, "ADC1"},
    {SDIO, BLOCK_SIZE, "SDIO"},
    {SPI1, BLOCK_SIZE, "SPI1"},
    {SPI4, BLOCK_SIZE, "SPI4"},
    {SYSCFG, BLOCK_SIZE, "SYSCFG"},
    {EXTI, BLOCK_SIZE, "EXTI"},
    {TIM9, BLOCK_SIZE, "TIM9"},
    {TIM10, BLOCK_SIZE, "TIM10"},
    {TIM11, BLOCK_SIZE, "TIM11"},
    {CRC, BLOCK_SIZE, "CRC"},
    {DMA1, BLOCK_SIZE, "DMA1"},
    {DMA2, BLOCK_SIZE, "DMA2"},
    {USB_OTG_FS, USB_OTG_FS_SIZE, "USB OTG FS"},
    {PERIPH_BITBAND, BITBAND_SIZE, "peripheral bit-band alias"},
    {SRAM_BITBAND, BITBAND_SIZE, "SRAM bit-band alias"},
    {ITM, PPB_BLOCK_SIZE, "ITM"},
    {DWT, PPB_BLOCK_SIZE, "DWT"},
    {FPB, PPB_BLOCK_SIZE, "FPB"},
    {TPIU, PPB_BLOCK_SIZE, "TPIU"},
    {SYSTEM_MEMORY, SYSTEM_MEMORY_SIZE, "system memory"},
    {OTP, OTP_SIZE, "OTP / device ID"},
    {OPTION_BYTES, OPTION_BYTES_SIZE, "option bytes"},
};

}  // namespace

// Call this once per board: each call runs the Dbgmcu row again and would append a second model to
// owned. The returned pointers don't own anything, so the models must outlive the list. Growth of
// owned moves the unique_ptrs and not the models, so earlier pointers stay good.
std::vector<MappedBlock> map_peripherals(BoardModels &models) {
  std::vector<MappedBlock> map;
  for (const Row &row : kPeripheralTable) {
    map.push_back(MappedBlock{&row.model(models), row.reset});
  }
  return map;
}

const char *unmodelled_block(uint32_t address) {
  for (const NamedBlock &b : kUnmodelledBlocks) {
    // Subtracting the base instead of adding the size keeps a block near the top of the 32-bit
    // space from wrapping, and the first test keeps the subtraction from going below zero. With
    // base 0x1000 and size 0x400, address 0x13FF matches and 0x1400 does not.
    if (address >= b.base && address - b.base < b.size) {
      return b.name;
    }
  }
  return nullptr;
}

}  // namespace emu
