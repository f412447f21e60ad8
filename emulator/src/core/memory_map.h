// Flash, its boot alias and RAM: the one memory map the run, peek and the debugger share. Flash
// and the alias at 0 are one buffer, as BOOT0 = 0 maps them.
#ifndef EMULATOR_CORE_MEMORY_MAP_H
#define EMULATOR_CORE_MEMORY_MAP_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "regs/stm32f401.h"

namespace emu {

struct MemoryLayout {
  uint32_t flash_base = regs::stm32f401::FLASH_MEMORY;
  uint32_t flash_size = regs::stm32f401::FLASH_MEMORY_SIZE;
  uint32_t alias_base = regs::stm32f401::BOOT_ALIAS;
  uint32_t ram_base = regs::stm32f401::SRAM;
  uint32_t ram_size = regs::stm32f401::SRAM_SIZE;
};

class MemoryMap {
 public:
  static constexpr uint8_t kErasedFlash = 0xFFU;

  explicit MemoryMap(const MemoryLayout &layout = {}) : layout_(layout) {}
  const MemoryLayout &layout() const { return layout_; }

  // Power-on: flash erased, RAM filled with `junk`.
  void power_on(uint8_t junk) {
    flash_.assign(layout_.flash_size, kErasedFlash);
    ram_.assign(layout_.ram_size, junk);
  }

  bool in_ram(uint32_t address, uint32_t n) const {
    return address >= layout_.ram_base && address - layout_.ram_base <= layout_.ram_size - n;
  }
  bool in_flash(uint32_t address, uint32_t n) const {
    return address >= layout_.flash_base && address - layout_.flash_base <= layout_.flash_size - n;
  }

  // A word as the core reads it: RAM, flash, or flash through its alias.
  bool read_word(uint32_t address, uint32_t &value) const {
    if (in_ram(address, 4)) {
      std::memcpy(&value, ram_.data() + (address - layout_.ram_base), 4);
      return true;
    }
    const bool alias =
        address >= layout_.alias_base && address - layout_.alias_base < layout_.flash_size;
    const uint32_t off =
        address >= layout_.flash_base ? address - layout_.flash_base : address - layout_.alias_base;
    if (off <= layout_.flash_size - 4U && (alias || address >= layout_.flash_base)) {
      std::memcpy(&value, flash_.data() + off, 4);
      return true;
    }
    return false;
  }
  // A word of RAM or flash at its own address (not the alias); false outside them.
  bool peek(uint32_t address, uint32_t &value) const {
    if (in_ram(address, 4)) {
      std::memcpy(&value, ram_.data() + (address - layout_.ram_base), 4);
      return true;
    }
    if (in_flash(address, 4)) {
      std::memcpy(&value, flash_.data() + (address - layout_.flash_base), 4);
      return true;
    }
    return false;
  }
  // Only RAM takes a store.
  bool write_word(uint32_t address, uint32_t value) {
    if (in_ram(address, 4)) {
      std::memcpy(ram_.data() + (address - layout_.ram_base), &value, 4);
      return true;
    }
    return false;
  }

  // `n` words from `address` on, in order, as the core stacks a frame: false at the first one
  // outside RAM (the ones before it are stored).
  bool write_words(uint32_t address, const uint32_t *words, uint32_t n) {
    if (in_ram(address, 4U * n)) {
      std::memcpy(ram_.data() + (address - layout_.ram_base), words, size_t{4} * n);
      return true;
    }
    for (uint32_t i = 0; i < n; ++i) {
      if (!write_word(address + 4U * i, words[i])) {
        return false;
      }
    }
    return true;
  }
  // `n` words as the core reads them from `address` on; false if one is unreadable.
  bool read_words(uint32_t address, uint32_t *words, uint32_t n) const {
    if (in_ram(address, 4U * n)) {
      std::memcpy(words, ram_.data() + (address - layout_.ram_base), size_t{4} * n);
      return true;
    }
    for (uint32_t i = 0; i < n; ++i) {
      if (!read_word(address + 4U * i, words[i])) {
        return false;
      }
    }
    return true;
  }

  std::vector<uint8_t> &flash() { return flash_; }
  const std::vector<uint8_t> &flash() const { return flash_; }
  std::vector<uint8_t> &ram() { return ram_; }
  const std::vector<uint8_t> &ram() const { return ram_; }

 private:
  MemoryLayout layout_;
  std::vector<uint8_t> flash_, ram_;
};

}  // namespace emu

#endif  // EMULATOR_CORE_MEMORY_MAP_H
