// The board's peripheral table: which model answers which address range, and which RCC reset bit
// clears it. The board maps, traces, dispatches, resets, advances and summarises the blocks
// through this table alone, in its order.
#ifndef EMULATOR_PERIPHERALS_H
#define EMULATOR_PERIPHERALS_H

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "context.h"
#include "soc/gpio.h"
#include "soc/i2c.h"
#include "peripheral.h"
#include "soc/rcc.h"
#include "soc/scs.h"
#include "soc/usart.h"

namespace emu {

// The buses whose reset registers reach the peripheral models, numbered as Rcc reports them.
enum class ResetBus : uint8_t { ahb1 = 0, apb1 = 1, apb2 = 2, none = 0xFF };
struct ResetBit {
  ResetBus bus = ResetBus::none;
  uint8_t bit = 0;
};

// What a row of the table can use to find or build its model.
struct BoardModels {
  Context &ctx;
  Rcc &rcc;
  Gpio &gpio;
  I2c &i2c;
  Usart &usart;
  Scs &scs;
  std::vector<std::unique_ptr<Peripheral>> &owned;

  // A model that only the table knows of: built here, owned by the board.
  template <class T, class... Args>
  Peripheral &own(Args &&...args) {
    owned.push_back(std::make_unique<T>(std::forward<Args>(args)...));
    return *owned.back();
  }
};

struct MappedBlock {
  Peripheral *peripheral;
  ResetBit reset;
};

// The table's rows, with their models found or built.
std::vector<MappedBlock> map_peripherals(BoardModels &models);

// STM32F401 blocks the emulator knows by name but does not model; nullptr for other addresses.
const char *unmodelled_block(uint32_t address);

}  // namespace emu

#endif  // EMULATOR_PERIPHERALS_H
