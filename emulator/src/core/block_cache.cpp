// The block cache: each translated block's instruction count (for time) and what it holds
// (floating-point instructions, stores, a trap, Error_Handler), decoded once from the image.
#include "core/cortex_m.h"
#include "regs/core.h"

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

// Whether the instruction can neither access memory nor raise an exception: register arithmetic
// and branches to immediate targets. A block of only these cannot fault, so the fault locator
// keeps no registers for it. Anything not recognised counts as "can".
bool is_plain(uint16_t hw1, uint16_t hw2, bool wide) {
  if (!wide) {
    if (hw1 < 0x4000U || (hw1 & 0xFC00U) == 0x4000U) {
      return true;  // shifts, add, subtract, move, compare (immediate); data processing
    }
    if ((hw1 & 0xFC00U) == 0x4400U) {  // ADD, CMP, MOV on high registers; BX, BLX
      const unsigned op = (hw1 >> 8U) & 3U;
      const unsigned rd = ((hw1 >> 4U) & 8U) | (hw1 & 7U);
      return op == 1U || (op != 3U && rd != 15U);
    }
    return (hw1 & 0xF000U) == 0xA000U ||                                  // ADR, ADD (SP plus imm)
           (hw1 & 0xFF00U) == 0xB000U ||                                  // ADD, SUB SP
           (hw1 & 0xF500U) == 0xB100U ||                                  // CBZ, CBNZ
           (hw1 & 0xFF00U) == 0xB200U ||                                  // SXTH, SXTB, UXTH, UXTB
           ((hw1 & 0xFF00U) == 0xBA00U && (hw1 & 0xC0U) != 0x80U) ||      // REV, REV16, REVSH
           ((hw1 & 0xFF00U) == 0xBF00U && (hw1 & 0xFU) != 0U) ||          // IT
           ((hw1 & 0xF000U) == 0xD000U && (hw1 & 0x0E00U) != 0x0E00U) ||  // B<c>
           (hw1 & 0xF800U) == 0xE000U;                                    // B
  }
  if ((hw1 & 0xF800U) == 0xF000U) {
    if ((hw2 & 0x8000U) == 0U) {
      return true;  // data processing (immediate)
    }
    const unsigned kind = hw2 & 0x5000U;
    return kind == 0x1000U || kind == 0x5000U ||        // B.W, BL
           (kind == 0U && (hw1 & 0x0380U) != 0x0380U);  // B<c>.W, not misc control
  }
  return (hw1 & 0xFE00U) == 0xEA00U ||  // data processing (shifted register)
         (hw1 & 0xFF00U) == 0xFA00U ||  // data processing (register)
         (hw1 & 0xFF00U) == 0xFB00U;    // multiply, multiply accumulate, divide
}

}  // namespace

using namespace regs::core;

// The Thumb instruction at `pc`: its length in bytes, whether it is a floating-point one,
// whether it may store to memory and whether it is plain (is_plain).
uint32_t CortexM::fetch(uint32_t pc, bool &vfp, bool &store, bool &plain) {
  uint32_t word = 0;
  uint16_t hw1 = 0, hw2 = 0;
  if (mem_.read_word(pc & ~3U, word)) {
    hw1 = static_cast<uint16_t>((pc & 2U) != 0 ? word >> 16 : word);
  } else {
    uc_mem_read(uc_, pc, &hw1, 2);
  }
  vfp = false;
  if ((hw1 >> THUMB32_PREFIX_SHIFT) < THUMB32_PREFIX_MIN) {
    store = may_store(hw1, false);
    plain = is_plain(hw1, 0, false);
    return 2;
  }
  store = may_store(hw1, true);
  if (mem_.read_word((pc + 2U) & ~3U, word)) {
    hw2 = static_cast<uint16_t>(((pc + 2U) & 2U) != 0 ? word >> 16 : word);
  } else {
    uc_mem_read(uc_, pc + 2U, &hw2, 2);
  }
  // Coprocessor space with coprocessor 10 or 11: the floating-point unit.
  vfp =
      (hw1 & THUMB_COPROC_MASK) == THUMB_COPROC && (hw2 & THUMB_COPROC_FP_MASK) == THUMB_COPROC_FP;
  plain = is_plain(hw1, hw2, true);
  return 4;
}

uint32_t CortexM::first_vfp_instruction(const Block &b) {
  for (uint32_t pc = b.address; pc < b.address + b.size;) {
    bool vfp = false, store = false, plain = false;
    const uint32_t length = fetch(pc, vfp, store, plain);
    if (vfp) {
      return pc;
    }
    pc += length;
  }
  return b.address;
}

// An immediate branch (B, B<cond>, B.W, BL, CBZ, CBNZ) at `pc` whose target is not memory.
bool CortexM::branches_out(uint32_t pc) {
  uint16_t hw1 = 0, hw2 = 0;
  uc_mem_read(uc_, pc, &hw1, 2);
  uint32_t target = 0;
  const auto sext = [](uint32_t v, unsigned bits) {
    const uint32_t m = 1U << (bits - 1U);
    return (v ^ m) - m;
  };
  if ((hw1 >> THUMB32_PREFIX_SHIFT) < THUMB32_PREFIX_MIN) {
    if ((hw1 & 0xF000U) == 0xD000U && (hw1 & 0x0E00U) != 0x0E00U) {
      target = pc + 4U + sext((hw1 & 0xFFU) << 1U, 9);
    } else if ((hw1 & 0xF800U) == 0xE000U) {
      target = pc + 4U + sext((hw1 & 0x7FFU) << 1U, 12);
    } else if ((hw1 & 0xF500U) == 0xB100U) {
      target = pc + 4U + ((((hw1 >> 9) & 1U) << 6) | (((hw1 >> 3) & 0x1FU) << 1));
    } else {
      return false;
    }
  } else {
    uc_mem_read(uc_, pc + 2U, &hw2, 2);
    if ((hw1 & 0xF800U) != 0xF000U || (hw2 & 0x8000U) == 0) {
      return false;
    }
    const uint32_t s = (hw1 >> 10) & 1U, j1 = (hw2 >> 13) & 1U, j2 = (hw2 >> 11) & 1U;
    if ((hw2 & 0x1000U) != 0) {  // B.W T4, BL
      const uint32_t i1 = ~(j1 ^ s) & 1U, i2 = ~(j2 ^ s) & 1U;
      target =
          pc + 4U +
          sext((s << 24) | (i1 << 23) | (i2 << 22) | ((hw1 & 0x3FFU) << 12) | ((hw2 & 0x7FFU) << 1),
               25);
    } else if ((hw2 & 0x5000U) == 0) {  // B<cond>.W
      target =
          pc + 4U +
          sext((s << 20) | (j2 << 19) | (j1 << 18) | ((hw1 & 0x3FU) << 12) | ((hw2 & 0x7FFU) << 1),
               21);
    } else {
      return false;
    }
  }
  return !mem_.in_flash(target & ~1U, 2) && !mem_.in_ram(target & ~1U, 2) &&
         (target & ~1U) - mem_.layout().alias_base >= mem_.layout().flash_size;
}

void CortexM::decode(Block &b) {
  b.instructions = 0;
  b.flags = kBlockValid;
  b.sole = kNoSole;
  bool all_plain = true;
  unsigned can_fault = 0;
  for (uint32_t pc = b.address; pc < b.address + b.size; ++b.instructions) {
    bool vfp = false, store = false, plain = false;
    const uint32_t at = pc;
    pc += fetch(pc, vfp, store, plain);
    if (!plain || branches_out(at)) {
      ++can_fault;
      b.sole = at;
    }
    all_plain = all_plain && plain;
    if (vfp) {
      b.flags |= kBlockVfp;
    }
    if (store) {
      b.flags |= kBlockStore;
    }
  }
  if (all_plain) {
    b.flags |= kBlockPlain;
  }
  if (can_fault != 1U) {
    b.sole = kNoSole;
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
  if (b.size == 2 && mem_.read_word(b.address & ~3U, word) &&
      static_cast<uint16_t>((b.address & 2U) != 0 ? word >> 16 : word) == THUMB_B_SELF) {
    b.flags |= kBlockSelfLoop;
  }
}

CortexM::Block &CortexM::decoded_block(uint32_t address, uint32_t size) {
  const MemoryLayout &m = mem_.layout();
  Block *const b = address >= m.flash_base && address - m.flash_base < m.flash_size
                       ? &flash_blocks_[(address - m.flash_base) >> 1]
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
