// What the image must get right before and at main(): the vector table (stack pointer, handler
// slots), the fault handlers the run stops in, and .data and .bss as the C++ runtime expects
// them.
//
// Everything is judged by address, from the vector table and the section headers, so an image
// without symbols is judged the same; the symbols, when present, name what was found and let the
// slot check see that each slot holds the handler meant for it.
#include <array>
#include <cstdio>
#include <cstring>
#include <map>

#include "core/cortex_m.h"
#include "regs/core.h"

namespace emu {
namespace {

using regs::core::THUMB_BIT;

// The Cortex-M4 core slots 1..15: the handler name each holds; nullptr for the reserved ones,
// which must hold 0.
constexpr std::array<const char *, 16> kSlotNames = {nullptr,
                                                     "Reset_Handler",
                                                     "NMI_Handler",
                                                     "HardFault_Handler",
                                                     "MemManage_Handler",
                                                     "BusFault_Handler",
                                                     "UsageFault_Handler",
                                                     nullptr,
                                                     nullptr,
                                                     nullptr,
                                                     nullptr,
                                                     "SVC_Handler",
                                                     "DebugMon_Handler",
                                                     nullptr,
                                                     "PendSV_Handler",
                                                     "SysTick_Handler"};
constexpr unsigned kFirstFaultSlot = 2, kLastFaultSlot = 6;  // NMI .. UsageFault
constexpr unsigned kFirstIrqSlot = 16, kIrqSlots = 85;       // IRQ0..IRQ84 on the STM32F401xC
// An address that fills this many interrupt slots is the default handler.
constexpr unsigned kDefaultHandlerMinSlots = 4;

// Word `slot` of the vector table at the start of flash.
uint32_t vector_slot(const std::vector<uint8_t> &flash, unsigned slot) {
  uint32_t v = 0;
  std::memcpy(&v, flash.data() + size_t{4} * slot, sizeof v);
  return v;
}

bool is_fault_slot(unsigned slot) {
  return slot >= kFirstFaultSlot && slot <= kLastFaultSlot;
}

// The names a handler in `slot` may carry: its own, the default handler's, and in a fault slot
// any fault handler's (one loop may serve them all).
bool fits_slot(unsigned slot, const std::string &name) {
  if (name == kSlotNames[slot] || name == "Default_Handler") {
    return true;
  }
  if (is_fault_slot(slot)) {
    for (unsigned s = kFirstFaultSlot; s <= kLastFaultSlot; ++s) {
      if (name == kSlotNames[s]) {
        return true;
      }
    }
  }
  return false;
}

bool is_slot_name(const std::string &name) {
  for (const char *n : kSlotNames) {
    if (n != nullptr && name == n) {
      return true;
    }
  }
  return false;
}

}  // namespace

void CortexM::find_traps() {
  const MemoryLayout &m = mem_.layout();
  const auto slot = [this](unsigned i) { return vector_slot(mem_.flash(), i); };
  const auto add = [this](uint32_t handler, const std::string &fallback) {
    const uint32_t a = handler & ~THUMB_BIT;
    for (const auto &t : traps_) {
      if (t.first == a) {
        return;
      }
    }
    const std::string names = function_names_at(image_, a);
    traps_.emplace_back(a, names.empty() ? fallback : names);
  };
  static constexpr std::array<const char *, 5> kFaultNames = {"NMI", "HardFault", "MemManage",
                                                              "BusFault", "UsageFault"};
  for (unsigned i = kFirstFaultSlot; i <= kLastFaultSlot; ++i) {
    const uint32_t h = slot(i);
    if ((h & THUMB_BIT) != 0) {
      add(h, std::string("the ") + kFaultNames[i - kFirstFaultSlot] + " handler (vector " +
                 std::to_string(i) + ")");
    }
  }
  if (const Symbol *s = find_symbol(image_, "Default_Handler")) {
    add(s->address | THUMB_BIT, "Default_Handler");
    return;
  }
  // Without symbols: the one address most interrupt slots share is the default handler.
  std::map<uint32_t, unsigned> counts;
  for (unsigned i = kFirstIrqSlot; i < kFirstIrqSlot + kIrqSlots; ++i) {
    const uint32_t h = slot(i);
    if ((h & THUMB_BIT) != 0 && (h & ~THUMB_BIT) >= m.flash_base &&
        (h & ~THUMB_BIT) - m.flash_base < m.flash_size) {
      ++counts[h];
    }
  }
  uint32_t best = 0;
  unsigned best_count = 0;
  for (const auto &[h, n] : counts) {
    if (n > best_count) {
      best = h;
      best_count = n;
    }
  }
  if (best_count >= kDefaultHandlerMinSlots) {
    add(best, "the default handler (" + std::to_string(best_count) + " interrupt vectors)");
  }
}

void CortexM::check_vector_table() {
  const MemoryLayout &m = mem_.layout();
  char buf[200];
  const uint32_t sp = vector_slot(mem_.flash(), 0);
  // The procedure call standard wants an 8-byte aligned stack at every public interface; the
  // core keeps it so on exception entry only when it starts so.
  if ((sp & 7U) != 0) {
    std::snprintf(buf, sizeof buf, "initial stack pointer 0x%08X is not 8-byte aligned", sp);
    fault(FaultKind::start_up, sp, buf);
    return;
  }
  if (sp <= m.ram_base || sp > m.ram_base + m.ram_size) {
    std::snprintf(buf, sizeof buf,
                  "initial stack pointer 0x%08X outside the %u KB of RAM (0x%08X..0x%08X)", sp,
                  m.ram_size / 1024U, m.ram_base, m.ram_base + m.ram_size);
    fault(FaultKind::start_up, sp, buf);
    return;
  }
  const bool named = !image_.symbols.empty();
  for (unsigned i = 1; i < kSlotNames.size(); ++i) {
    const uint32_t h = vector_slot(mem_.flash(), i);
    if (kSlotNames[i] == nullptr) {
      if (h != 0) {
        std::snprintf(buf, sizeof buf, "reserved vector %u holds 0x%08X, not 0", i, h);
        fault(FaultKind::start_up, 4U * i, buf);
        return;
      }
      continue;
    }
    if (h == 0) {
      continue;  // an empty slot fails only if its exception comes (invalid jump)
    }
    if ((h & THUMB_BIT) == 0) {
      std::snprintf(buf, sizeof buf, "vector %u (%s) holds 0x%08X without the Thumb bit", i,
                    kSlotNames[i], h);
      fault(FaultKind::start_up, 4U * i, buf);
      return;
    }
    if (!named) {
      continue;
    }
    const std::string names = function_names_at(image_, h & ~THUMB_BIT);
    bool fits = false, foreign = false;
    for (size_t pos = 0; pos <= names.size() && !names.empty();) {
      const size_t end = std::min(names.find('/', pos), names.size());
      const std::string name = names.substr(pos, end - pos);
      fits = fits || fits_slot(i, name);
      foreign = foreign || is_slot_name(name);
      pos = end + 1;
    }
    // A slot holding another slot's handler, or not the handler the image has for it.
    const Symbol *own = find_symbol(image_, kSlotNames[i]);
    const bool own_elsewhere = own != nullptr && own->function && !fits;
    if ((foreign && !fits) || own_elsewhere) {
      std::snprintf(buf, sizeof buf, "vector %u (%s) holds %s", i, kSlotNames[i],
                    where(h & ~THUMB_BIT).c_str());
      fault(FaultKind::start_up, 4U * i, buf);
      return;
    }
  }
}

// At the first instruction of main(): .data as its load image in flash, .bss all zero. RAM
// starts as junk (kRamJunk), as after a power-up, so a start-up that skips a word shows here.
void CortexM::check_memory_at_main() {
  const MemoryLayout &m = mem_.layout();
  char buf[200];
  for (const Section &s : image_.sections) {
    if (s.address < m.ram_base ||
        s.address - m.ram_base + static_cast<uint64_t>(s.size) > m.ram_size) {
      continue;
    }
    const bool data = s.name == ".data" && !s.nobits;
    const bool bss = s.name == ".bss" && s.nobits;
    if (!data && !bss) {
      continue;
    }
    if (data && (s.load_address < m.flash_base ||
                 s.load_address - m.flash_base + static_cast<uint64_t>(s.size) > m.flash_size)) {
      continue;
    }
    const uint8_t *ram = mem_.ram().data() + (s.address - m.ram_base);
    const uint8_t *flash = data ? mem_.flash().data() + (s.load_address - m.flash_base) : nullptr;
    for (uint32_t i = 0; i < s.size; ++i) {
      const uint8_t want = data ? flash[i] : 0U;
      if (ram[i] != want) {
        std::snprintf(buf, sizeof buf, "at main: %s byte at %s holds 0x%02X, not 0x%02X (%s)",
                      s.name.c_str(), where(s.address + i).c_str(), ram[i], want,
                      data ? "not copied from flash" : "not zeroed");
        fault(FaultKind::start_up, s.address + i, buf);
        finish();
        return;
      }
    }
  }
}

}  // namespace emu
