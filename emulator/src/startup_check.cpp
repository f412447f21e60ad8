// What the start-up code owes main(): every .data word holds its initial value from flash and
// every .bss word is zero. The RAM starts as junk, so a copy or a clearing loop that stops short
// leaves junk behind, often in the last variable the linker placed (the HAL tick, the core clock
// value), where the fault shows only much later or never on this board.
#include <cstdio>

#include "board.h"
#include "regs/stm32f401.h"

namespace emu {
namespace {

constexpr uint32_t kFlashBase = regs::stm32f401::FLASH_MEMORY;
constexpr uint32_t kFlashSize = regs::stm32f401::FLASH_MEMORY_SIZE;
constexpr uint32_t kRamBase = regs::stm32f401::SRAM;
constexpr uint32_t kRamSize = regs::stm32f401::SRAM_SIZE;

}  // namespace

void Board::check_c_runtime() {
  runtime_checked_ = true;
  const Symbol *sidata = find_symbol(image_, "_sidata");
  const Symbol *sdata = find_symbol(image_, "_sdata");
  const Symbol *edata = find_symbol(image_, "_edata");
  const Symbol *sbss = find_symbol(image_, "_sbss");
  const Symbol *ebss = find_symbol(image_, "_ebss");
  const auto in_ram = [](uint32_t lo, uint32_t hi) {
    return lo >= kRamBase && hi >= lo && hi - kRamBase <= kRamSize;
  };
  const auto report = [&](const char *section, uint32_t address, uint8_t got, uint8_t want) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "main entered with %s not initialised: byte 0x%02X instead of 0x%02X at %s",
                  section, got, want, symbolize(image_, address).c_str());
    ctx_.warn(buf);
  };
  if (sidata != nullptr && sdata != nullptr && edata != nullptr &&
      in_ram(sdata->address, edata->address) && sidata->address >= kFlashBase &&
      sidata->address - kFlashBase + (edata->address - sdata->address) <= kFlashSize) {
    const uint8_t *want = flash_.data() + (sidata->address - kFlashBase);
    const uint8_t *got = ram_.data() + (sdata->address - kRamBase);
    for (uint32_t i = 0; i < edata->address - sdata->address; ++i) {
      if (got[i] != want[i]) {
        report(".data", sdata->address + i, got[i], want[i]);
        break;
      }
    }
  }
  if (sbss != nullptr && ebss != nullptr && in_ram(sbss->address, ebss->address)) {
    const uint8_t *got = ram_.data() + (sbss->address - kRamBase);
    for (uint32_t i = 0; i < ebss->address - sbss->address; ++i) {
      if (got[i] != 0) {
        report(".bss", sbss->address + i, got[i], 0);
        break;
      }
    }
  }
}

}  // namespace emu
