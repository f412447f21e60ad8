// The warp: while the core sleeps in WFI and SysTick is the only thing to come, each tick period
// (the exception, its handler, the return and the thread's way back to the same WFI) is run here
// on a small interpreter of the Thumb instructions such waits are made of, instead of on Unicorn.
//
// It is exact, not a shortcut: the interpreter follows the blocks Unicorn translated, delivers the
// exception at the block start the block hook would, charges each block's instructions at its
// start and stacks the frame as exception entry does, so every register, RAM word, tick value and
// time is the one the core would have. A period is tried first and kept only if it ran nothing
// but the instructions known here, touched no peripheral, stored nothing outside the stack below
// the sleeping stack pointer except the tick counter, which moved by exactly one, and came back to
// the same WFI with nothing pending before the next tick; otherwise it is undone and the core runs
// it. The first period of every wait runs on the core, so the blocks are known when the warp
// begins; the last one, which leaves the wait, always runs there.
#include <algorithm>
#include <cstring>

#include "core/cortex_m.h"
#include "core/warp_span.h"
#include "regs/core.h"

namespace emu {

using namespace regs::core;

// The core registers the interpreter works on. r[15] is the address of the next instruction.
struct CortexM::WarpCpu {
  std::array<uint32_t, 16> r{};
  uint32_t xpsr = 0, primask = 0, basepri = 0, faultmask = 0, control = 0, ipsr = 0;
  uint32_t sleep_sp = 0;  // the stack pointer at the WFI: the handler's stack lies below it
  bool tick_pending = false;
  bool tick_stored = false;  // the handler of this period stored the tick counter
};

namespace {

constexpr unsigned kPeriodBlocks = 32;      // blocks a period may take before it is given up
constexpr uint32_t kHandlerStack = 256;     // bytes below the sleeping stack the handler may use
constexpr uint64_t kMaxPeriods = 1U << 20;  // periods one warp applies at most

constexpr int kWarpIds[] = {UC_ARM_REG_R0,      UC_ARM_REG_R1,        UC_ARM_REG_R2,
                            UC_ARM_REG_R3,      UC_ARM_REG_R4,        UC_ARM_REG_R5,
                            UC_ARM_REG_R6,      UC_ARM_REG_R7,        UC_ARM_REG_R8,
                            UC_ARM_REG_R9,      UC_ARM_REG_R10,       UC_ARM_REG_R11,
                            UC_ARM_REG_R12,     UC_ARM_REG_SP,        UC_ARM_REG_LR,
                            UC_ARM_REG_PC,      UC_ARM_REG_XPSR,      UC_ARM_REG_PRIMASK,
                            UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};
constexpr size_t kWarpRegs = sizeof kWarpIds / sizeof kWarpIds[0];

// What a WarpNote records.
enum NoteKind : uint8_t {
  kNoteVisit,  // a block start: a = the index of the registers the idle check reads there
  kNoteEnter,  // the exception entry
  kNoteFlags,  // a flag-setting addition x + y + carry: a = x, b = y
  kNoteLoad,   // a = address, b = the word read
  kNoteStore,  // a = address, b = the word written
  kNoteValue,  // a value the path depends on: a branch target, PRIMASK's source
};

constexpr uint32_t kN = 1U << 31, kZ = 1U << 30, kC = 1U << 29, kV = 1U << 28;

// x + y + carry with the flags an ADDS (or, with ~y and carry 1, a SUBS or CMP) sets.
uint32_t add_with_carry(uint32_t x, uint32_t y, uint32_t carry, uint32_t &xpsr) {
  const uint64_t wide = static_cast<uint64_t>(x) + y + carry;
  const uint32_t result = static_cast<uint32_t>(wide);
  uint32_t flags = (result & kN) | (result == 0 ? kZ : 0U) | ((wide >> 32) != 0 ? kC : 0U);
  if (((~(x ^ y) & (x ^ result)) >> 31) != 0) {
    flags |= kV;
  }
  xpsr = (xpsr & ~XPSR_NZCV) | flags;
  return result;
}

bool condition_holds(uint32_t cond, uint32_t xpsr) {
  const bool n = (xpsr & kN) != 0, z = (xpsr & kZ) != 0, c = (xpsr & kC) != 0, v = (xpsr & kV) != 0;
  bool holds = false;
  switch (cond >> 1) {
    case 0:
      holds = z;
      break;
    case 1:
      holds = c;
      break;
    case 2:
      holds = n;
      break;
    case 3:
      holds = v;
      break;
    case 4:
      holds = c && !z;
      break;
    case 5:
      holds = n == v;
      break;
    case 6:
      holds = !z && n == v;
      break;
    default:
      return true;
  }
  return (cond & 1U) != 0 ? !holds : holds;
}

uint32_t sign_extend(uint32_t value, unsigned bits) {
  const uint32_t m = 1U << (bits - 1U);
  return (value ^ m) - m;
}

}  // namespace

// The registers the idle check reads at a block start, as the interpreter holds them.
void CortexM::warp_registers(std::array<uint32_t, EntrySnapshot::kRegs> &regs) const {
  if (warp_walk_.first != nullptr) {
    const uint32_t *r0 = warp_walk_.first->data(), *r1 = warp_walk_.second->data();
    uint32_t *out = regs.data();
    for (size_t i = 0; i < regs.size(); ++i) {
      out[i] = r0[i] + warp_walk_.j * (r1[i] - r0[i]);
    }
    return;
  }
  const WarpCpu &c = *warp_cpu_;
  std::copy_n(c.r.begin(), 15, regs.begin());
  regs[EntrySnapshot::kXpsr] = (c.xpsr & ~XPSR_IPSR) | c.ipsr;
  regs[EntrySnapshot::kPrimask] = c.primask;
  regs[EntrySnapshot::kBasepri] = c.basepri;
  regs[EntrySnapshot::kControl] = c.control;
}

void CortexM::warp_note(uint8_t kind, uint32_t a, uint32_t b, uint8_t carry) {
  if (warp_record_ != nullptr) {
    warp_record_->notes.push_back({kind, carry, a, b, nullptr});
  }
}

uint32_t CortexM::warp_flags(uint32_t x, uint32_t y, uint32_t carry, uint32_t &xpsr) {
  warp_note(kNoteFlags, x, y, static_cast<uint8_t>(carry));
  return add_with_carry(x, y, carry, xpsr);
}

bool CortexM::warp_load(uint32_t address, uint32_t &value) {
  if ((address & 3U) != 0 || !mem_.read_word(address, value)) {
    return false;
  }
  warp_note(kNoteLoad, address, value);
  return true;
}

// A store the warp allows: the handler's stack below the sleeping stack pointer, or the tick
// counter moving by one, once per period. The old word is kept for undoing the period.
bool CortexM::warp_store(WarpCpu &c, uint32_t address, uint32_t value) {
  uint32_t old = 0;
  if ((address & 3U) != 0 || !mem_.read_word(address, old) || !mem_.in_ram(address, 4)) {
    return false;
  }
  const bool stack =
      address >= c.r[13] && address < c.sleep_sp && address >= c.sleep_sp - kHandlerStack;
  if (!stack) {
    if (c.ipsr != kExcSysTick || c.tick_stored || value != old + 1U ||
        (warp_tick_known_ && address != warp_tick_)) {
      return false;
    }
    warp_tick_ = address;
    warp_tick_known_ = true;
    c.tick_stored = true;
  }
  warp_undo_.emplace_back(address, old);
  mem_.write_word(address, value);
  warp_note(kNoteStore, address, value);
  return true;
}

// SysTick's exception entry, as enter_exception() performs it.
bool CortexM::warp_enter(WarpCpu &c) {
  const bool fpca = (c.control & CONTROL_FPCA) != 0;
  uint32_t sp = c.r[13];
  uint32_t stacked_xpsr = (c.xpsr & ~XPSR_IPSR) | XPSR_T;
  if ((sp & FRAME_ALIGN_PAD) != 0) {
    sp -= FRAME_ALIGN_PAD;
    stacked_xpsr |= XPSR_STKALIGN;
  }
  sp -= fpca ? FRAME_EXTENDED_SIZE : FRAME_BASIC_SIZE;
  // The frame lies in the handler's stack below the sleeping one; its old words are kept for
  // undoing the period.
  std::array<uint32_t, FRAME_EXTENDED_SIZE / 4U> frame = {c.r[0],  c.r[1],  c.r[2],  c.r[3],
                                                          c.r[12], c.r[14], c.r[15], stacked_xpsr};
  if (fpca) {
    std::copy(fp_frame_.begin(), fp_frame_.end(), frame.begin() + FRAME_WORDS);
  }
  const uint32_t words = (fpca ? FRAME_EXTENDED_SIZE : FRAME_BASIC_SIZE) / 4U;
  if (sp < c.sleep_sp - kHandlerStack || !mem_.in_ram(sp, 4U * words)) {
    return false;
  }
  c.r[13] = sp;
  uint8_t *const ram = mem_.ram().data() + (sp - mem_.layout().ram_base);
  static_assert(FRAME_EXTENDED_SIZE / 4U == std::tuple_size_v<decltype(warp_frame_.old)>);
  warp_frame_.at = sp;
  warp_frame_.words = words;
  std::memcpy(warp_frame_.old.data(), ram, size_t{4} * words);
  std::memcpy(ram, frame.data(), size_t{4} * words);
  for (uint32_t i = 0; i < words; ++i) {
    warp_note(kNoteStore, sp + 4U * i, frame[i]);
  }
  uint32_t handler = 0;
  if (!warp_load(control_.vtor() + 4U * kExcSysTick, handler) || (handler & THUMB_BIT) == 0) {
    return false;
  }
  c.r[14] = fpca ? EXC_RETURN_THREAD_MSP_FP : EXC_RETURN_THREAD_MSP;
  c.control &= ~CONTROL_FPCA;
  c.ipsr = kExcSysTick;
  c.r[15] = handler & ~THUMB_BIT;
  c.tick_pending = false;
  return true;
}

// The return from SysTick's handler, as exception_return() performs it.
bool CortexM::warp_return(WarpCpu &c, uint32_t exc_return) {
  if (c.ipsr != kExcSysTick || (exc_return & EXC_RETURN_PREFIX) != EXC_RETURN_PREFIX ||
      (exc_return & EXC_RETURN_PSP) != 0) {
    return false;
  }
  const bool fp_frame = (exc_return & EXC_RETURN_BASIC_FRAME) == 0;
  uint32_t w[FRAME_WORDS];
  uint32_t fpw[FRAME_FP_REGS + 1] = {};
  if (!mem_.read_words(c.r[13], w, FRAME_WORDS) ||
      (fp_frame && !mem_.read_words(c.r[13] + FRAME_BASIC_SIZE, fpw, FRAME_FP_REGS + 1U))) {
    return false;
  }
  // The floating-point registers are not the interpreter's: the frame must give them back as
  // they are.
  if (fp_frame && !std::equal(fp_frame_.begin(), fp_frame_.end(), fpw)) {
    return false;
  }
  warp_note(kNoteValue, exc_return, 0);
  for (uint32_t i = 0; i < FRAME_WORDS; ++i) {
    warp_note(kNoteLoad, c.r[13] + 4U * i, w[i]);
  }
  const int regs[6] = {0, 1, 2, 3, 12, 14};
  for (int i = 0; i < 6; ++i) {
    c.r[static_cast<size_t>(regs[i])] = w[i];
  }
  uint32_t sp = c.r[13] + (fp_frame ? FRAME_EXTENDED_SIZE : FRAME_BASIC_SIZE);
  if ((w[FRAME_XPSR] & XPSR_STKALIGN) != 0) {
    sp += FRAME_ALIGN_PAD;
  }
  c.r[13] = sp;
  c.control = fp_frame ? (c.control | CONTROL_FPCA) : (c.control & ~CONTROL_FPCA);
  c.ipsr = 0;
  c.xpsr = (c.xpsr & ~XPSR_NZCVQ_GE) | (w[FRAME_XPSR] & XPSR_NZCVQ_GE);
  c.r[15] = w[FRAME_RETURN_ADDRESS] & ~THUMB_BIT;
  return true;
}

namespace {

// What a decoded instruction does (CortexM::WarpOp::kind).
enum WarpKind : uint8_t {
  kAbort,       // anything not known here: gives up the period
  kMsrPrimask,  // MSR PRIMASK, Ra
  kMrsPrimask,  // MRS Ra, PRIMASK
  kBranch,      // B, B.W: to value
  kAddReg,      // ADDS Rd, Ra, Rb
  kSubReg,      // SUBS Rd, Ra, Rb
  kAddImm3,     // ADDS Rd, Ra, #value
  kSubImm3,     // SUBS Rd, Ra, #value
  kMovImm,      // MOVS Ra, #value
  kCmpImm,      // CMP Ra, #value
  kAddImm8,     // ADDS Ra, #value
  kSubImm8,     // SUBS Ra, #value
  kLdrLiteral,  // LDR Ra, [value]
  kStrImm,      // STR Ra, [Rb, #value]
  kLdrImm,      // LDR Ra, [Rb, #value]
  kCmpReg,      // CMP Ra, Rb
  kBranchCond,  // B<a> to value
  kBxLr,
  kCpsid,
  kCpsie,
  kNop,
  kWfi,
};

}  // namespace

// The instruction at `pc`, decoded for warp_exec(). Anything not known here decodes as kAbort.
CortexM::WarpOp CortexM::warp_decode(uint32_t pc) const {
  WarpOp op;
  op.kind = kAbort;
  const MemoryLayout &m = mem_.layout();
  if (pc - m.flash_base > m.flash_size - 4U) {
    return op;  // the blocks the warp follows are in flash
  }
  const uint8_t *const code = mem_.flash().data() + (pc - m.flash_base);
  uint16_t hw1 = 0, hw2 = 0;
  std::memcpy(&hw1, code, 2);
  const auto set = [&op](WarpKind kind, uint32_t a, uint32_t b, uint32_t d, uint32_t value) {
    op.kind = kind;
    op.a = static_cast<uint8_t>(a);
    op.b = static_cast<uint8_t>(b);
    op.d = static_cast<uint8_t>(d);
    op.value = value;
  };
  if ((hw1 >> THUMB32_PREFIX_SHIFT) >= THUMB32_PREFIX_MIN) {
    op.next = pc + 4U;
    std::memcpy(&hw2, code + 2, 2);
    constexpr uint32_t kSysmPrimask = 16;
    if ((hw1 & 0xFFF0U) == 0xF380U && hw2 == (0x8800U | kSysmPrimask)) {
      set(kMsrPrimask, hw1 & 0xFU, 0, 0, 0);
    } else if (hw1 == 0xF3EFU && (hw2 & 0xF0FFU) == (0x8000U | kSysmPrimask)) {
      set(kMrsPrimask, (hw2 >> 8) & 0xFU, 0, 0, 0);
    } else if ((hw1 & 0xF800U) == 0xF000U && (hw2 & 0xD000U) == 0x9000U) {  // B.W (T4)
      const uint32_t s = (hw1 >> 10) & 1U, j1 = (hw2 >> 13) & 1U, j2 = (hw2 >> 11) & 1U;
      const uint32_t i1 = ~(j1 ^ s) & 1U, i2 = ~(j2 ^ s) & 1U;
      const uint32_t imm =
          (s << 24) | (i1 << 23) | (i2 << 22) | ((hw1 & 0x3FFU) << 12) | ((hw2 & 0x7FFU) << 1);
      set(kBranch, 0, 0, 0, pc + 4U + sign_extend(imm, 25));
    }
    return op;
  }
  op.next = pc + 2U;
  const uint32_t rd = hw1 & 7U, rn = (hw1 >> 3) & 7U, rm = (hw1 >> 6) & 7U;
  const uint32_t r8 = (hw1 >> 8) & 7U, imm8 = hw1 & 0xFFU, imm5 = 4U * ((hw1 >> 6) & 0x1FU);
  switch (hw1 >> 11) {
    case 0x03: {  // ADDS/SUBS register or 3-bit immediate
      const bool sub = (hw1 & 0x0200U) != 0;
      if ((hw1 & 0x0400U) != 0) {
        set(sub ? kSubImm3 : kAddImm3, rn, 0, rd, rm);
      } else {
        set(sub ? kSubReg : kAddReg, rn, rm, rd, 0);
      }
      return op;
    }
    case 0x04:
      set(kMovImm, r8, 0, 0, imm8);
      return op;
    case 0x05:
      set(kCmpImm, r8, 0, 0, imm8);
      return op;
    case 0x06:
      set(kAddImm8, r8, 0, 0, imm8);
      return op;
    case 0x07:
      set(kSubImm8, r8, 0, 0, imm8);
      return op;
    case 0x09:  // LDR Rt, [pc, #imm8 * 4]
      set(kLdrLiteral, r8, 0, 0, ((pc + 4U) & ~3U) + 4U * imm8);
      return op;
    case 0x0C:
      set(kStrImm, rd, rn, 0, imm5);
      return op;
    case 0x0D:
      set(kLdrImm, rd, rn, 0, imm5);
      return op;
    case 0x1C:  // B
      set(kBranch, 0, 0, 0, pc + 4U + sign_extend((hw1 & 0x7FFU) << 1, 12));
      return op;
    default:
      break;
  }
  if ((hw1 & 0xFFC0U) == 0x4280U) {
    set(kCmpReg, rd, rn, 0, 0);
  } else if ((hw1 & 0xF000U) == 0xD000U && (hw1 & 0x0E00U) != 0x0E00U) {
    set(kBranchCond, (hw1 >> 8) & 0xFU, 0, 0, pc + 4U + sign_extend(imm8 << 1, 9));
  } else if (hw1 == 0x4770U) {
    op.kind = kBxLr;
  } else if (hw1 == 0xB672U) {
    op.kind = kCpsid;
  } else if (hw1 == 0xB662U) {
    op.kind = kCpsie;
  } else if (hw1 == 0xBF00U) {
    op.kind = kNop;
  } else if (hw1 == THUMB_WFI) {
    op.kind = kWfi;
  }
  return op;
}

// The block's instructions, decoded on its first visit by the warp. Only a debugger writes flash,
// and it drops every decoded block with it.
const CortexM::WarpOp *CortexM::warp_block_ops(Block &b) {
  if (b.warp_ops == 0) {
    b.warp_ops = static_cast<uint32_t>(warp_ops_.size()) + 1U;
    uint32_t pc = b.address;
    for (unsigned i = 0; i < b.instructions; ++i) {
      warp_ops_.push_back(warp_decode(pc));
      pc = warp_ops_.back().next;
    }
  }
  return warp_ops_.data() + (b.warp_ops - 1U);
}

// One decoded instruction; r[15] is left at the next instruction to run.
[[gnu::always_inline]] inline CortexM::Step CortexM::warp_exec(WarpCpu &c, const WarpOp &op) {
  auto &r = c.r;
  r[15] = op.next;
  switch (op.kind) {
    case kMsrPrimask:
      warp_note(kNoteValue, r[op.a], 0);
      c.primask = r[op.a] & PRIMASK_PM;
      return Step::next;
    case kMrsPrimask:
      r[op.a] = c.primask;
      return Step::next;
    case kBranch:
      r[15] = op.value;
      return Step::branch;
    case kAddReg:
      r[op.d] = warp_flags(r[op.a], r[op.b], 0U, c.xpsr);
      return Step::next;
    case kSubReg:
      r[op.d] = warp_flags(r[op.a], ~r[op.b], 1U, c.xpsr);
      return Step::next;
    case kAddImm3:
      r[op.d] = warp_flags(r[op.a], op.value, 0U, c.xpsr);
      return Step::next;
    case kSubImm3:
      r[op.d] = warp_flags(r[op.a], ~op.value, 1U, c.xpsr);
      return Step::next;
    case kMovImm:
      r[op.a] = op.value;
      c.xpsr = (c.xpsr & ~(kN | kZ)) | (op.value == 0 ? kZ : 0U);
      return Step::next;
    case kCmpImm:
      warp_flags(r[op.a], ~op.value, 1U, c.xpsr);
      return Step::next;
    case kAddImm8:
      r[op.a] = warp_flags(r[op.a], op.value, 0U, c.xpsr);
      return Step::next;
    case kSubImm8:
      r[op.a] = warp_flags(r[op.a], ~op.value, 1U, c.xpsr);
      return Step::next;
    case kLdrLiteral:
      return warp_load(op.value, r[op.a]) ? Step::next : Step::abort;
    case kStrImm:
      return warp_store(c, r[op.b] + op.value, r[op.a]) ? Step::next : Step::abort;
    case kLdrImm:
      return warp_load(r[op.b] + op.value, r[op.a]) ? Step::next : Step::abort;
    case kCmpReg:
      warp_flags(r[op.a], ~r[op.b], 1U, c.xpsr);
      return Step::next;
    case kBranchCond:
      if (condition_holds(op.a, c.xpsr)) {
        r[15] = op.value;
      }
      return Step::branch;
    case kBxLr:
      warp_note(kNoteValue, r[14], 0);
      if ((r[14] & EXC_RETURN_PREFIX) == EXC_RETURN_PREFIX) {
        return warp_return(c, r[14]) ? Step::branch : Step::abort;
      }
      r[15] = r[14] & ~THUMB_BIT;
      return (r[14] & THUMB_BIT) != 0 ? Step::branch : Step::abort;
    case kCpsid:
      c.primask = PRIMASK_PM;
      return Step::next;
    case kCpsie:
      c.primask = 0;
      return Step::next;
    case kNop:
      return Step::next;
    case kWfi:
      return Step::sleep;
    default:
      return Step::abort;
  }
}

// One tick period from the SysTick exception at `fire` to the core's next sleep in the same WFI,
// run on `c` with the time in `now` and the instructions counted; false when it ran anything else
// (`c` and RAM then hold a partial period, which the caller undoes).
//
// With `back_at`, the period is a tick taken at that block start while the thread polls: the block
// hook has made its visit there already, and the period ends when the handler returns to it,
// before the visit the hook makes again.
bool CortexM::warp_period(WarpCpu &c, Time fire, Time limit, Time &now, uint64_t &instructions,
                          uint32_t back_at) {
  const MemoryLayout &m = mem_.layout();
  now = fire;
  c.tick_pending = true;
  c.tick_stored = false;
  for (unsigned n = 0; n < kPeriodBlocks; ++n) {
    const uint32_t at = c.r[15];
    if (back_at != 0 && n > 0 && at == back_at && c.ipsr == 0) {
      return !c.tick_pending && c.tick_stored && c.r[13] == c.sleep_sp && now < limit;
    }
    if (at < m.flash_base || at - m.flash_base >= m.flash_size) {
      return false;
    }
    Block &b = flash_blocks_[(at - m.flash_base) >> 1];
    constexpr uint8_t kForeign = kBlockVfp | kBlockTrap | kBlockErrorHandler | kBlockMain;
    if ((b.flags & kBlockValid) == 0 || b.address != at || (b.flags & kForeign) != 0 ||
        now >= limit || (c.xpsr & XPSR_IT) != 0) {
      return false;
    }
    // The block hook's order: the idle detector's bookkeeping, then the exception (the block
    // then starts again after it), then the block's instructions charged at its start.
    if (back_at != 0 && n == 0) {
      if (!warp_enter(c)) {
        return false;
      }
      ++stats_.exceptions;
      continue;
    }
    warp_visited_.push_back({&b, b.fails, b.backoff, b.last_seq});
    if (warp_record_ != nullptr) {
      warp_record_->notes.push_back(
          {kNoteVisit, 0, static_cast<uint32_t>(warp_record_->regs.size()), 0, &b});
    }
    warp_cpu_ = &c;
    if (warp_record_ != nullptr) {
      warp_registers(warp_record_->regs.emplace_back());
    }
    warp_proven_ = false;
    visit(b);
    warp_cpu_ = nullptr;
    if (warp_proven_) {
      return false;
    }
    if (c.tick_pending && c.primask == 0 && c.faultmask == 0 && c.basepri == 0 && c.ipsr == 0) {
      if (!warp_enter(c)) {
        return false;
      }
      warp_note(kNoteEnter, 0, 0);
      ++stats_.exceptions;
      continue;
    }
    now += b.instructions * qpc_;
    instructions += b.instructions;
    const WarpOp *const ops =
        b.warp_ops != 0 ? warp_ops_.data() + (b.warp_ops - 1U) : warp_block_ops(b);
    unsigned ran = 0;
    Step step = Step::next;
    while (step == Step::next && c.r[15] < at + b.size && ran < b.instructions) {
      step = warp_exec(c, ops[ran]);
      ++ran;
    }
    if (step == Step::abort || ran != b.instructions) {
      return false;
    }
    if (step == Step::sleep) {
      return c.r[15] == sleep_at_ + 2U && c.ipsr == 0 && !c.tick_pending && c.tick_stored &&
             c.r[13] == c.sleep_sp;
    }
  }
  return false;
}

// s0-s15 and FPSCR as an extended frame stacks them, read from the core unless already known.
void CortexM::warp_read_fp_frame() {
  if (fp_frame_known()) {
    return;
  }
  std::array<void *, kFpIds.size()> fp_ptrs{};
  std::array<uint32_t, kFpIds.size()> fp{};
  for (size_t i = 0; i < fp.size(); ++i) {
    fp_ptrs[i] = &fp[i];
  }
  uc_reg_read_batch(uc_, const_cast<int *>(kFpIds.data()), fp_ptrs.data(),
                    static_cast<int>(kFpIds.size()));
  std::copy_n(fp.begin(), FRAME_FP_REGS, fp_frame_.begin());
  fp_frame_[FRAME_FP_REGS] = fp[kFpRegs];
  fp_frame_seq_ = seq_ + 1U;
}

// SysTick taken at the start of block `address` while the thread polls (the idle detector has
// just proven the loop and time jumped to the tick): its exception, handler and return run on the
// interpreter, exactly as the core would run them, when they only move the tick counter and come
// back to the same block with every register as it was. Then the block hook makes its visit to
// the block again and the core goes on. False, with nothing changed, otherwise.
bool CortexM::warp_exception_at(uint32_t address) {
  uint32_t prio = 0;
  if (!opt_.warp || debug_.debugger != nullptr || profile_ || active_exc_ != 0 || !snap_.at(seq_) ||
      !control_.fpu_access() || control_.pending(&prio) != kExcSysTick) {
    return false;
  }
  const auto &regs = snap_.regs;
  WarpCpu c;
  std::copy_n(regs.begin(), 15, c.r.begin());
  c.r[15] = address;
  c.xpsr = regs[EntrySnapshot::kXpsr];
  c.primask = regs[EntrySnapshot::kPrimask] & PRIMASK_PM;
  c.basepri = regs[EntrySnapshot::kBasepri];
  c.control = regs[EntrySnapshot::kControl];
  c.sleep_sp = c.r[13];
  if (c.primask != 0 || c.basepri != 0 || (c.control & CONTROL_SPSEL) != 0 ||
      (c.xpsr & (XPSR_IPSR | XPSR_IT)) != 0 || raw_reg(UC_ARM_REG_FAULTMASK) != 0) {
    return false;
  }
  if ((c.control & CONTROL_FPCA) != 0) {
    warp_read_fp_frame();
  }
  const Time limit = std::min({next_event_, end_time_, bus_.quiet_deadline()});
  WarpCpu trial = c;
  Time now = 0;
  uint64_t instructions = 0;
  warp_undo_.clear();
  warp_frame_.words = 0;
  warp_visited_.clear();
  const DetectorMark mark = detector_mark();
  const bool kept = warp_period(trial, ctx_.now, limit, now, instructions, address) &&
                    trial.r == c.r && trial.xpsr == c.xpsr && trial.primask == c.primask &&
                    trial.control == c.control;
  if (!kept) {
    warp_undo();
    detector_take_back(mark);
    warp_undo_.clear();
    return false;
  }
  warp_undo_.clear();
  control_.clear_pending(kExcSysTick);
  ctx_.now = now;
  ++stats_.warped_ticks;
  stats_.warped_instructions += instructions;
  event_register_ = true;  // exception entry and return set it
  snap_.seq = 0;
  locate_.regs_seq = 0;
  return true;
}

CortexM::DetectorMark CortexM::detector_mark() const {
  return DetectorMark{cand_, seq_, last_store_seq_, last_vfp_seq_, stats_.exceptions};
}

// The idle detector as it was at `mark`, with the blocks the period visited since (the newest
// first), for a period the warp does not keep.
void CortexM::detector_take_back(const DetectorMark &mark) {
  for (auto it = warp_visited_.rbegin(); it != warp_visited_.rend(); ++it) {
    it->block->fails = it->fails;
    it->block->backoff = it->backoff;
    it->block->last_seq = it->last_seq;
  }
  cand_ = mark.cand;
  seq_ = mark.seq;
  last_store_seq_ = mark.store_seq;
  last_vfp_seq_ = mark.vfp_seq;
  stats_.exceptions = mark.exceptions;
}

// Puts back the RAM words the period under trial overwrote, the newest first.
void CortexM::warp_undo() {
  for (auto it = warp_undo_.rbegin(); it != warp_undo_.rend(); ++it) {
    mem_.write_word(it->first, it->second);
  }
  if (warp_frame_.words != 0) {
    mem_.write_words(warp_frame_.at, warp_frame_.old.data(), warp_frame_.words);
  }
}

// `n` periods kept, the first tick at `first`: each tick fires as it would have (SysTick's own
// state and checks), and its exception is the one the period took. Nothing else has an event
// before `quiet`, so nothing else is pending and no other model has anything to catch up on.
void CortexM::warp_tick(const WarpPeriod &p, Time first, uint64_t n) {
  const Time last = first + (n - 1U) * p.length;
  stats_.slept += (first - ctx_.now) + (n - 1U) * (p.length - p.run);
  ctx_.now = last;
  control_.advance_ticks(n);
  ctx_.events_dirty = false;
  next_event_ = std::min(control_.next_tick(), p.device);
  control_.clear_pending(kExcSysTick);
  ctx_.now = last + p.run;
  stats_.warped_instructions += p.instructions * n;
}

// Of two periods run one after the other, r0 from c0 to c1 and r1 from c1 to c2: how many
// periods, counted from the first, keep to the same path, or 0 if the two are not alike. Each
// period on one path is the same sum and move of values, so when its start state (the registers
// and the RAM words it reads before writing them) moved by the same step in both, it moves by
// that step in every period after them, and so does every value on the path. The path stays
// while every address, branch target and PRIMASK source stays, and every flag-setting addition
// keeps its flags (steady_flags_span) with one operand walking by one step at most.
uint64_t CortexM::warp_closed_span(const WarpRecord &r0, const WarpRecord &r1, const WarpCpu &c0,
                                   const WarpCpu &c1, const WarpCpu &c2) {
  if (r0.notes.size() != r1.notes.size()) {
    return 0;
  }
  const auto same = [](const WarpCpu &x, const WarpCpu &y) {
    return x.xpsr == y.xpsr && x.primask == y.primask && x.basepri == y.basepri &&
           x.faultmask == y.faultmask && x.control == y.control && x.ipsr == y.ipsr &&
           x.sleep_sp == y.sleep_sp;
  };
  if (!same(c0, c1) || !same(c1, c2)) {
    return 0;
  }
  for (size_t i = 0; i < c0.r.size(); ++i) {
    if (c1.r[i] - c0.r[i] != c2.r[i] - c1.r[i]) {
      return 0;
    }
  }
  uint64_t span = uint64_t{1} << 32;
  std::vector<uint32_t> &stored = warp_stored_;
  stored.clear();
  for (size_t i = 0; i < r0.notes.size(); ++i) {
    const WarpNote &n0 = r0.notes[i], &n1 = r1.notes[i];
    if (n0.kind != n1.kind || n0.block != n1.block || n0.carry != n1.carry) {
      return 0;
    }
    switch (n0.kind) {
      case kNoteValue:
        if (n0.a != n1.a) {
          return 0;
        }
        break;
      case kNoteStore:
        if (n0.a != n1.a) {
          return 0;
        }
        stored.push_back(n0.a);
        break;
      case kNoteLoad: {
        if (n0.a != n1.a) {
          return 0;
        }
        // A word read before the period writes it belongs to its start state; RAM now holds it
        // as the next period starts.
        uint32_t next = 0;
        if (std::find(stored.begin(), stored.end(), n0.a) == stored.end() &&
            (!mem_.read_word(n0.a, next) || n1.b - n0.b != next - n1.b)) {
          return 0;
        }
        break;
      }
      case kNoteFlags: {
        const uint32_t dx = n1.a - n0.a, dy = n1.b - n0.b;
        if (dx == 0 && dy == 0) {
          break;
        }
        const uint32_t step = dx != 0 ? dx : dy;
        if ((dx != 0 && dy != 0) || (step != 1U && step != ~0U)) {
          return 0;
        }
        span = std::min(span, dx != 0 ? steady_flags_span(n0.a, step, n0.b, n0.carry)
                                      : steady_flags_span(n0.b, step, n0.a, n0.carry));
        break;
      }
      default:
        break;
    }
  }
  return span;
}

// Periods 2 to span - 1 of the two alike in r0 and r1 (the second ran from c1 to c, which it
// leaves as the last period applied leaves the core), each applied as warp() applies one it
// tried: the idle detector's visits with the registers it would read, the exception, the tick
// and the time. The registers and the RAM words the periods write are set once, at the end.
// The periods applied.
uint64_t CortexM::warp_closed(WarpCpu &c, const WarpCpu &c1, const WarpRecord &r0,
                              const WarpRecord &r1, uint64_t span, const WarpPeriod &p,
                              uint64_t budget) {
  // The period's visits and exception entries, and for each block visited how many of its
  // visits reach the idle check: those within kLoopWindow blocks of its visit before, in the
  // same period or the one before it.
  warp_visits_.clear();
  bool stores = false, vfp = false;
  for (const WarpNote &note : r1.notes) {
    if (note.kind == kNoteVisit || note.kind == kNoteEnter) {
      warp_visits_.push_back(&note);
    }
    if (note.kind == kNoteVisit) {
      stores = stores || (note.block->flags & kBlockStore) != 0;
      vfp = vfp || (note.block->flags & kBlockVfp) != 0;
    }
  }
  const auto visits = static_cast<uint64_t>(
      std::count_if(warp_visits_.begin(), warp_visits_.end(),
                    [](const WarpNote *note) { return note->kind == kNoteVisit; }));
  warp_checks_.clear();
  uint32_t exceptions_per_period = 0;
  uint64_t at = 0;  // the visit's number within the period
  for (size_t i = 0; i < warp_visits_.size(); ++i) {
    if (warp_visits_[i]->kind == kNoteEnter) {
      ++exceptions_per_period;
      continue;
    }
    ++at;
    Block *const b = warp_visits_[i]->block;
    uint64_t gap = 0, k = at;
    for (size_t back = 1; back <= warp_visits_.size() && gap == 0; ++back) {
      const WarpNote *prior = warp_visits_[(i + warp_visits_.size() - back) % warp_visits_.size()];
      if (prior->kind == kNoteVisit) {
        k = k == 1 ? visits : k - 1;
        if (prior->block == b) {
          gap = at > k ? at - k : at + visits - k;
        }
      }
    }
    auto it = std::find_if(warp_checks_.begin(), warp_checks_.end(),
                           [b](const auto &e) { return e.first == b; });
    if (it == warp_checks_.end()) {
      warp_checks_.emplace_back(b, 0U);
      it = warp_checks_.end() - 1;
    }
    it->second += gap <= kLoopWindow ? 1U : 0U;
  }
  uint64_t n = 0;
  const WarpCpu stand_in = c;  // the idle check reads warp_walk_ instead
  for (uint64_t j = 2; j < span && n < budget && !ctx_.stop; ++j) {
    // While every idle check in the period only counts down a block's rest, the periods but the
    // last of such a run are applied without their visits: their counts, block numbers and
    // exceptions move by the same amount each period.
    uint64_t quiet_periods = std::min(span - j, budget - n) - 1U;
    for (const auto &[b, checks] : warp_checks_) {
      if (checks != 0) {
        quiet_periods = std::min<uint64_t>(quiet_periods, b->backoff / checks);
      }
    }
    uint64_t done = 0;
    const Time first = next_event_;
    if (quiet_periods > 0 && first != kNever && first + p.run < p.quiet) {
      // Each period ends asleep before anything else is due.
      done = std::min<uint64_t>(quiet_periods, (p.quiet - p.run - first - 1U) / p.length + 1U);
      warp_tick(p, first, done);
    }
    if (done > 0) {
      for (const auto &[b, checks] : warp_checks_) {
        b->backoff -= static_cast<uint32_t>(checks * done);
        b->last_seq += visits * done;
      }
      seq_ += visits * done;
      last_store_seq_ += stores ? visits * done : 0U;
      last_vfp_seq_ += vfp ? visits * done : 0U;
      stats_.exceptions += exceptions_per_period * done;
      n += done;
      j += done;
      if (j >= span || n >= budget) {
        break;
      }
    }
    const Time fire = next_event_;
    const Time limit = std::min(p.quiet, fire + p.length);
    if (fire == kNever || fire >= limit || fire + p.run >= limit) {
      break;
    }
    warp_visited_.clear();
    const DetectorMark mark = detector_mark();
    bool proven = false;
    for (const WarpNote *note : warp_visits_) {
      if (note->kind == kNoteEnter) {
        ++stats_.exceptions;
        continue;
      }
      Block &b = *note->block;
      warp_visited_.push_back({&b, b.fails, b.backoff, b.last_seq});
      warp_walk_ = {&r0.regs[note->a], &r1.regs[note->a], static_cast<uint32_t>(j)};
      warp_cpu_ = &stand_in;
      warp_proven_ = false;
      visit(b);
      warp_cpu_ = nullptr;
      warp_walk_ = {};
      if (warp_proven_) {
        proven = true;
        break;
      }
    }
    if (proven) {  // the period is a loop the detector proves: the core runs it
      detector_take_back(mark);
      break;
    }
    warp_tick(p, fire);
    ++n;
  }
  if (n > 0) {
    const auto m = static_cast<uint32_t>(n);
    for (size_t i = 0; i < c.r.size(); ++i) {
      c.r[i] += m * (c.r[i] - c1.r[i]);
    }
    // In the period's order, so a word written twice ends as its last store leaves it.
    for (size_t i = 0; i < r1.notes.size(); ++i) {
      if (r1.notes[i].kind == kNoteStore) {
        const uint32_t f1 = r1.notes[i].b, f0 = r0.notes[i].b;
        mem_.write_word(r1.notes[i].a, f1 + m * (f1 - f0));
      }
    }
  }
  return n;
}

void CortexM::warp() {
  const Time period = control_.tick_period();
  if (debug_.debugger != nullptr || profile_ || active_exc_ != 0 || period == kNever ||
      control_.exception_pending() || !control_.fpu_access()) {
    return;
  }
  if (ctx_.events_dirty) {
    process_events();
  }
  std::array<uint32_t, kWarpRegs> v{};
  std::array<void *, kWarpRegs> ptrs{};
  for (size_t i = 0; i < kWarpRegs; ++i) {
    ptrs[i] = &v[i];
  }
  uc_reg_read_batch(uc_, const_cast<int *>(kWarpIds), ptrs.data(), static_cast<int>(kWarpRegs));
  WarpCpu c;
  std::copy_n(v.begin(), 16, c.r.begin());
  c.r[15] &= ~THUMB_BIT;
  c.xpsr = v[16];
  c.primask = v[17] & PRIMASK_PM;
  c.basepri = v[18];
  c.faultmask = v[19];
  c.control = v[20];
  c.sleep_sp = c.r[13];
  if ((c.control & CONTROL_SPSEL) != 0 || (c.xpsr & XPSR_IPSR) != 0) {
    return;
  }
  if ((c.control & CONTROL_FPCA) != 0) {
    warp_read_fp_frame();
  }
  // Nothing but the tick until the period after this one: no other model event, the end of the
  // run, or the silence watch; none of them moves while only the tick runs.
  const Time device = bus_.device_event();
  const Time quiet = std::min({device, end_time_, bus_.quiet_deadline()});
  if (bus_.next_event() != next_event_) {
    return;
  }
  uint64_t periods = 0;
  // The period before the last one kept, when it ran just before it: its start and its record.
  WarpCpu before;
  bool alike = false;
  unsigned record = 0;
  while (periods < kMaxPeriods && !ctx_.stop) {
    const Time fire = next_event_;
    const Time limit = std::min(quiet, fire + period);
    if (fire == kNever || fire >= limit) {
      break;
    }
    WarpCpu trial = c;
    Time now = 0;
    uint64_t instructions = 0;
    warp_undo_.clear();
    warp_frame_.words = 0;
    warp_visited_.clear();
    warp_record_ = &warp_records_[record];
    warp_record_->notes.clear();
    warp_record_->regs.clear();
    const DetectorMark mark = detector_mark();
    // The period must also end asleep before anything else is due.
    const bool kept = warp_period(trial, fire, limit, now, instructions) && now < limit;
    warp_record_ = nullptr;
    if (!kept) {
      warp_undo();
      detector_take_back(mark);
      break;
    }
    const WarpPeriod p{quiet, period, now - fire, device, instructions};
    warp_tick(p, fire);
    ++periods;
    const WarpCpu start = c;
    c = trial;
    // Two periods alike: the ones after them that keep to the same path at once.
    if (alike) {
      const WarpRecord &first = warp_records_[record ^ 1U], &second = warp_records_[record];
      const uint64_t span = warp_closed_span(first, second, before, start, c);
      const uint64_t applied =
          span > 2 ? warp_closed(c, start, first, second, span, p, kMaxPeriods - periods) : 0;
      if (applied > 0) {
        periods += applied;
        alike = false;
        continue;
      }
    }
    before = start;
    alike = true;
    record ^= 1U;
  }
  warp_undo_.clear();
  if (periods == 0) {
    return;
  }
  stats_.warped_ticks += periods;
  // r0-r14, then PRIMASK and CONTROL, the flags through APSR_NZCV (which rebuilds the core's
  // cached mode flags) and the PC last.
  constexpr int kOutIds[] = {
      UC_ARM_REG_R0,      UC_ARM_REG_R1,      UC_ARM_REG_R2,        UC_ARM_REG_R3, UC_ARM_REG_R4,
      UC_ARM_REG_R5,      UC_ARM_REG_R6,      UC_ARM_REG_R7,        UC_ARM_REG_R8, UC_ARM_REG_R9,
      UC_ARM_REG_R10,     UC_ARM_REG_R11,     UC_ARM_REG_R12,       UC_ARM_REG_SP, UC_ARM_REG_LR,
      UC_ARM_REG_PRIMASK, UC_ARM_REG_CONTROL, UC_ARM_REG_APSR_NZCV, UC_ARM_REG_PC};
  constexpr size_t kOut = sizeof kOutIds / sizeof kOutIds[0];
  std::array<uint32_t, kOut> out{};
  std::copy_n(c.r.begin(), 15, out.begin());
  out[15] = c.primask;
  out[16] = c.control;
  out[17] = c.xpsr & XPSR_NZCV;
  out[18] = c.r[15] | THUMB_BIT;
  std::array<void *, kOut> out_ptrs{};
  for (size_t i = 0; i < kOut; ++i) {
    out_ptrs[i] = &out[i];
  }
  uc_reg_write_batch(uc_, const_cast<int *>(kOutIds), out_ptrs.data(), static_cast<int>(kOut));
  event_register_ = true;
  // The snapshots of the registers at a block start are the core's again from the next block
  // on; the floating-point frame stays known (no floating-point instruction ran).
  snap_.seq = 0;
  locate_.regs_seq = 0;
}

}  // namespace emu
