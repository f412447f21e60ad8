// The block cache: each translated block's instruction count (for time) and what it holds
// (floating-point instructions, a trap, Error_Handler), decoded once from the image.
#include "board.h"
#include "regs/core.h"
#include "regs/stm32f401.h"

namespace emu {

using namespace regs::core;
using namespace regs::stm32f401;

// The Thumb instruction at `pc`: its length in bytes, and whether it is a floating-point one.
uint32_t Board::fetch(uint32_t pc, bool &vfp) {
  uint32_t word = 0;
  uint16_t hw1 = 0, hw2 = 0;
  if (read_word(pc & ~3U, word)) {
    hw1 = static_cast<uint16_t>((pc & 2U) != 0 ? word >> 16 : word);
  } else {
    uc_mem_read(uc_, pc, &hw1, 2);
  }
  vfp = false;
  if ((hw1 >> THUMB32_PREFIX_SHIFT) < THUMB32_PREFIX_MIN) {
    return 2;
  }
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
    bool vfp = false;
    const uint32_t length = fetch(pc, vfp);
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
    bool vfp = false;
    pc += fetch(pc, vfp);
    if (vfp) {
      b.flags |= kBlockVfp;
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
  if (b.address == main_) {
    b.flags |= kBlockMain;
  }
  uint32_t word = 0;
  if (b.size == 2 && read_word(b.address & ~3U, word) &&
      static_cast<uint16_t>((b.address & 2U) != 0 ? word >> 16 : word) == THUMB_B_SELF) {
    b.flags |= kBlockSelfLoop;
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
