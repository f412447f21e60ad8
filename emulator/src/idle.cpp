// Idle-loop skipping: a block that recurs with the same core registers, RAM, floating-point
// state and model state is a loop that only waits, so virtual time jumps to the next event; a
// loop that nothing can end is a hang.
#include <algorithm>
#include <cstring>

#include "board.h"
#include "regs/core.h"
#include "regs/scs.h"

namespace emu {
namespace {

using regs::core::PRIMASK_PM;
using regs::scs::SYST_CSR_ENABLE;
using regs::scs::SYST_CSR_TICKINT;

constexpr uint16_t kMaxFails = 64;   // failed checks of a block before it rests
constexpr uint32_t kBackoff = 4096;  // visits it then goes unchecked
constexpr uint32_t kNoCandidate = 0xFFFFFFFFU;
constexpr int kFpRegs = 32;  // s0-s31, then FPSCR

// The core state a waiting loop leaves unchanged.
constexpr int kSnapRegs[19] = {
    UC_ARM_REG_R0,   UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3,     UC_ARM_REG_R4,
    UC_ARM_REG_R5,   UC_ARM_REG_R6,      UC_ARM_REG_R7,      UC_ARM_REG_R8,     UC_ARM_REG_R9,
    UC_ARM_REG_R10,  UC_ARM_REG_R11,     UC_ARM_REG_R12,     UC_ARM_REG_SP,     UC_ARM_REG_LR,
    UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_CONTROL};

}  // namespace

void Board::idle_check(Block &b) {
  if (b.backoff > 0) {
    --b.backoff;
    return;
  }
  if (b.address != cand_) {
    if (seq_ - cand_seen_ <= kLoopWindow) {
      return;  // the current candidate still loops
    }
    cand_ = b.address;
    cand_stage_ = 0;
  }
  cand_seen_ = seq_;
  std::array<uint32_t, 19> regs{};
  void *ptrs[19];
  for (size_t i = 0; i < regs.size(); ++i) {
    ptrs[i] = &regs[i];
  }
  uc_reg_read_batch(uc_, const_cast<int *>(kSnapRegs), ptrs, static_cast<int>(regs.size()));
  const bool same = cand_stage_ > 0 && regs == cand_regs_ && cand_version_ == ctx_.io_version &&
                    cand_exc_ == stats_.exceptions;
  if (!same) {
    cand_regs_ = regs;
    cand_version_ = ctx_.io_version;
    cand_exc_ = stats_.exceptions;
    cand_mmio_ = mmio_accesses_;
    if (cand_stage_ > 0 && ++b.fails > kMaxFails) {
      b.fails = 0;
      b.backoff = kBackoff;
      cand_ = kNoCandidate;
    }
    cand_stage_ = 1;
    return;
  }
  b.fails = 0;
  std::array<uint32_t, 33> fp{};
  if (scs_.fpu_access()) {
    for (int i = 0; i < kFpRegs; ++i) {
      uc_reg_read(uc_, UC_ARM_REG_S0 + i, &fp[static_cast<size_t>(i)]);
    }
    uc_reg_read(uc_, UC_ARM_REG_FPSCR, &fp[kFpRegs]);
  }
  if (cand_stage_ == 1) {
    ram_snapshot_ = ram_;
    cand_fp_ = fp;
    cand_stage_ = 2;
    return;
  }
  if (fp != cand_fp_ || std::memcmp(ram_snapshot_.data(), ram_.data(), ram_.size()) != 0) {
    ram_snapshot_ = ram_;
    cand_fp_ = fp;
    return;
  }
  const bool reads_io = mmio_accesses_ != cand_mmio_;
  cand_mmio_ = mmio_accesses_;
  go_idle(b, reads_io);
}

// The core repeats a loop iteration with nothing changed: only an event can make a difference.
void Board::go_idle(const Block &b, bool reads_io) {
  if (ctx_.events_dirty) {
    process_events();
  }
  const uint32_t primask = reg(UC_ARM_REG_PRIMASK) & PRIMASK_PM;
  constexpr uint32_t kTicking = SYST_CSR_ENABLE | SYST_CSR_TICKINT;
  const bool irq_possible =
      primask == 0 && (scs_.systick_ctrl() & kTicking) == kTicking && active_exc_ == 0;
  // Peripherals still busy (a STOP, the last frame on the line) finish before the verdict.
  const Time peripheral = device_event();
  // Error_Handler's endless loop, known by name, or without symbols by what it does: a branch to
  // itself with interrupts masked, which only a reset ends.
  const bool in_error_handler = (b.flags & kBlockErrorHandler) != 0;
  if (in_error_handler || (primask != 0 && (b.flags & kBlockSelfLoop) != 0)) {
    if (peripheral != kNever) {
      // The last bytes still leave the USART before the verdict.
      const Time target = std::min(peripheral, end_time_);
      if (target > ctx_.now) {
        stats_.skipped += target - ctx_.now;
        ++stats_.idle_skips;
        ctx_.now = target;
      }
      return;
    }
    if (primask == 0) {
      ctx_.warn("Error_Handler loops with interrupts enabled (the tick keeps running)");
    }
    fault(FaultKind::error_handler, b.address,
          in_error_handler ? (primask != 0 ? "stopped in Error_Handler with interrupts masked"
                                           : "stopped in Error_Handler")
                           : "stopped in an endless loop with interrupts masked");
    finish();
    return;
  }
  if (!irq_possible && peripheral != kNever && !reads_io) {
    const Time target = std::min(peripheral, end_time_);
    if (target > ctx_.now) {
      stats_.skipped += target - ctx_.now;
      ++stats_.idle_skips;
      ctx_.now = target;
    }
    return;
  }
  if ((!reads_io && !irq_possible) || next_event_ == kNever) {
    fault(FaultKind::hang, b.address, "endless loop that nothing can end");
    finish();
    return;
  }
  const Time target = std::min(next_event_, end_time_);
  if (target > ctx_.now) {
    stats_.skipped += target - ctx_.now;
    ++stats_.idle_skips;
    ctx_.now = target;
  }
}

void Board::sleep_until_event(const char *why) {
  if (ctx_.events_dirty) {
    process_events();
  }
  if (next_event_ == kNever) {
    fault(FaultKind::hang, ctx_.pc, std::string(why) + " with no event to come");
    return;
  }
  const Time target = std::min(next_event_, end_time_);
  if (target > ctx_.now) {
    stats_.skipped += target - ctx_.now;
    ctx_.now = target;
  }
  process_events();
}

}  // namespace emu
