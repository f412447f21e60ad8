// Idle-loop skipping: a block that recurs with the same core registers, RAM, floating-point
// state and model state is a loop that only waits, so virtual time jumps to the next event; a
// loop that nothing can end is a hang. RAM and the floating-point registers are known unchanged
// without looking when the iteration ran no block that may store and no floating-point
// instruction (the decoder marks both); only then are they copied and compared.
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
constexpr std::array<int, kFpRegs + 1> kFpIds = [] {
  std::array<int, kFpRegs + 1> ids{};
  for (int i = 0; i < kFpRegs; ++i) {
    ids[static_cast<size_t>(i)] = UC_ARM_REG_S0 + i;
  }
  ids[kFpRegs] = UC_ARM_REG_FPSCR;
  return ids;
}();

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
  if (cand_stage_ > 0 && (cand_version_ != ctx_.io_version || cand_exc_ != stats_.exceptions)) {
    // An exception or a model change during the iteration: it did something, whatever the
    // registers say. The next visit starts afresh, without the registers being read now.
    cand_stage_ = 0;
    if (++b.fails > kMaxFails) {
      b.fails = 0;
      b.backoff = kBackoff;
      cand_ = kNoCandidate;
    }
    return;
  }
  std::array<uint32_t, 19> &regs = snap_;
  void *ptrs[19];
  for (size_t i = 0; i < regs.size(); ++i) {
    ptrs[i] = &regs[i];
  }
  uc_reg_read_batch(uc_, const_cast<int *>(kSnapRegs), ptrs, static_cast<int>(regs.size()));
  snap_seq_ = seq_;
  // The first 16 are the block's entry registers the fault locator keeps.
  std::copy_n(regs.begin(), kEntryRegs, locate_.regs.begin());
  locate_.regs_seq = seq_;
  const bool same = cand_stage_ > 0 && regs == cand_regs_;
  if (!same) {
    cand_regs_ = regs;
    cand_version_ = ctx_.io_version;
    cand_exc_ = stats_.exceptions;
    cand_mmio_ = mmio_accesses_;
    cand_iter_seq_ = seq_;
    if (cand_stage_ > 0 && ++b.fails > kMaxFails) {
      b.fails = 0;
      b.backoff = kBackoff;
      cand_ = kNoCandidate;
    }
    cand_stage_ = 1;
    return;
  }
  b.fails = 0;
  // The iteration since the last visit ran the blocks from cand_iter_seq_ on. Without a block that
  // may store, RAM is as it was then; without a floating-point instruction, so are s0-s31 and
  // FPSCR (exception entry and return, which touch both, are counted apart). Otherwise both are
  // compared with a snapshot taken at the previous visit.
  const bool ram_kept = last_store_seq_ < cand_iter_seq_;
  const bool fp_kept = last_vfp_seq_ < cand_iter_seq_ || !scs_.fpu_access();
  if (!ram_kept || !fp_kept) {
    std::array<uint32_t, 33> fp{};
    if (scs_.fpu_access()) {
      void *fp_ptrs[kFpIds.size()];
      for (size_t i = 0; i < fp.size(); ++i) {
        fp_ptrs[i] = &fp[i];
      }
      uc_reg_read_batch(uc_, const_cast<int *>(kFpIds.data()), fp_ptrs,
                        static_cast<int>(kFpIds.size()));
    }
    const bool compared =
        cand_stage_ == 2 && (fp_kept || fp == cand_fp_) &&
        (ram_kept || std::memcmp(ram_snapshot_.data(), ram_.data(), ram_.size()) == 0);
    if (!compared) {
      if (!ram_kept || cand_stage_ != 2) {
        ram_snapshot_ = ram_;
      }
      cand_fp_ = fp;
      cand_stage_ = 2;
      cand_iter_seq_ = seq_;
      return;
    }
  }
  const bool reads_io = mmio_accesses_ != cand_mmio_;
  cand_mmio_ = mmio_accesses_;
  go_idle(b, reads_io);
}

// The core repeats a loop iteration with nothing changed: only an event can make a difference.
void Board::go_idle(const Block &b, bool reads_io) {
  if (profile_) {
    profile_->proven(b.address, cand_iter_seq_, active_exc_ != 0);
  }
  if (ctx_.events_dirty) {
    process_events();
  }
  const uint32_t primask =
      (snap_seq_ == seq_ ? snap_[kSnapPrimask] : reg(UC_ARM_REG_PRIMASK)) & PRIMASK_PM;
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
