// The block cache: each translated block's instruction count (for time) and what it holds
// (floating-point instructions, stores, a trap, Error_Handler), decoded once from the image.
#include "board.h"
#include "regs/core.h"
#include "regs/stm32f401.h"

namespace emu {
namespace {

// Whether the Thumb instruction starting with `hw1` may write memory, from its first halfword
// alone. It errs on the side of "yes" (MCRR, undefined encodings), since the idle detector relies
// on a "no" to skip comparing RAM; exception entry is tracked apart.
bool may_store(uint16_t hw1, bool wide) {
  if (!wide) {
    const uint16_t top5 = hw1 & 0xF800U;
    return (hw1 & 0xFE00U) == 0x5000U ||  // STR (register)
           (hw1 & 0xFE00U) == 0x5200U ||  // STRH (register)
           (hw1 & 0xFE00U) == 0x5400U ||  // STRB (register)
           top5 == 0x6000U ||             // STR (immediate)
           top5 == 0x7000U ||             // STRB (immediate)
           top5 == 0x8000U ||             // STRH (immediate)
           top5 == 0x9000U ||             // STR (SP-relative)
           (hw1 & 0xFE00U) == 0xB400U ||  // PUSH
           top5 == 0xC000U;               // STM
  }
  // Bit 4 of the first halfword is L (load) in each of these groups.
  return (hw1 & 0xFE10U) == 0xE800U ||  // STM, STMDB, STRD, STREX, STREXB, STREXH
         (hw1 & 0xEE10U) == 0xEC00U ||  // STC: VSTR, VSTM, VPUSH (and MCRR)
         (hw1 & 0xFE10U) == 0xF800U;    // STR, STRB, STRH in all their forms (and SIMD space)
}

}  // namespace

using namespace regs::core;
using namespace regs::stm32f401;

// The Thumb instruction at `pc`: its length in bytes, whether it is a floating-point one and
// whether it may store to memory.
uint32_t Board::fetch(uint32_t pc, bool &vfp, bool &store) {
  uint32_t word = 0;
  uint16_t hw1 = 0, hw2 = 0;
  if (read_word(pc & ~3U, word)) {
    hw1 = static_cast<uint16_t>((pc & 2U) != 0 ? word >> 16 : word);
  } else {
    uc_mem_read(uc_, pc, &hw1, 2);
  }
  vfp = false;
  if ((hw1 >> THUMB32_PREFIX_SHIFT) < THUMB32_PREFIX_MIN) {
    store = may_store(hw1, false);
    return 2;
  }
  store = may_store(hw1, true);
  if (read_word((pc + 2U) & ~3U, word)) {
    hw2 = static_cast<uint16_t>(((pc + 2U) & 2U) != 0 ? word >> 16 : word);
  } else {
    uc_mem_read(uc_, pc + 2U, &hw2, 2);
  }
  // Coprocessor space with coprocessor 10 or 11: the floating-point unit.
  vfp =
      (hw1 & THUMB_COPROC_MASK) == THUMB_COPROC && (hw2 & THUMB_COPROC_FP_MASK) == THUMB_COPROC_FP;
  return 4;
}

uint32_t Board::first_vfp_instruction(const Block &b) {
  for (uint32_t pc = b.address; pc < b.address + b.size;) {
    bool vfp = false, store = false;
    const uint32_t length = fetch(pc, vfp, store);
    if (vfp) {
      return pc;
    }
    pc += length;
  }
  return b.address;
}

void Board::decode(Block &b) {
  b.instructions = 0;
  b.flags = kBlockValid;
  for (uint32_t pc = b.address; pc < b.address + b.size; ++b.instructions) {
    bool vfp = false, store = false;
    pc += fetch(pc, vfp, store);
    if (vfp) {
      b.flags |= kBlockVfp;
    }
    if (store) {
      b.flags |= kBlockStore;
    }
  }
  for (const auto &t : traps_) {
    if (t.first == b.address) {
      b.flags |= kBlockTrap;
    }
  }
  if (b.address >= error_handler_lo_ && b.address < error_handler_hi_) {
    b.flags |= kBlockErrorHandler;
  }
}

Board::Block &Board::block(uint32_t address, uint32_t size) {
  Block *const b = address >= FLASH_MEMORY && address - FLASH_MEMORY < FLASH_MEMORY_SIZE
                       ? &flash_blocks_[(address - FLASH_MEMORY) >> 1]
                       : &other_blocks_[address];
  if ((b->flags & kBlockValid) == 0 || b->address != address || b->size != size) {
    const uint64_t seq = b->last_seq;
    *b = Block{};
    b->address = address;
    b->size = size;
    b->last_seq = seq;
    decode(*b);
  }
  return *b;
}

}  // namespace emu
