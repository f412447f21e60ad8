// Idle-loop skipping: a block that recurs with the same core registers, RAM, floating-point
// state and model state is a loop that only waits, so virtual time jumps to the next event; a
// loop that nothing can end is a hang. RAM and the floating-point registers are known unchanged
// without looking when the iteration ran no block that may store and no floating-point
// instruction (the decoder marks both); only then are they copied and compared.
#include <algorithm>
#include <cstring>

#include "core/cortex_m.h"
#include "regs/core.h"

namespace emu {
namespace {

using regs::core::PRIMASK_PM;

constexpr uint16_t kMaxFails = 64;   // failed checks of a block before it rests
constexpr uint32_t kBackoff = 4096;  // visits it then goes unchecked
constexpr uint32_t kNoCandidate = 0xFFFFFFFFU;

// The core state a waiting loop leaves unchanged.
constexpr int kSnapRegs[19] = {
    UC_ARM_REG_R0,   UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3,     UC_ARM_REG_R4,
    UC_ARM_REG_R5,   UC_ARM_REG_R6,      UC_ARM_REG_R7,      UC_ARM_REG_R8,     UC_ARM_REG_R9,
    UC_ARM_REG_R10,  UC_ARM_REG_R11,     UC_ARM_REG_R12,     UC_ARM_REG_SP,     UC_ARM_REG_LR,
    UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_CONTROL};

}  // namespace

void CortexM::idle_check(Block &b) {
  if (b.backoff > 0) {
    --b.backoff;
    return;
  }
  if (b.address != cand_.address) {
    if (seq_ - cand_.seen <= kLoopWindow) {
      return;  // the current candidate still loops
    }
    cand_.address = b.address;
    cand_.stage = 0;
  }
  cand_.seen = seq_;
  if (cand_.stage > 0 &&
      (cand_.version != ctx_.io_version || cand_.exceptions != stats_.exceptions)) {
    // An exception or a model change during the iteration: it did something, whatever the
    // registers say. The next visit starts afresh, without the registers being read now.
    cand_.stage = 0;
    if (++b.fails > kMaxFails) {
      b.fails = 0;
      b.backoff = kBackoff;
      cand_.address = kNoCandidate;
    }
    return;
  }
  std::array<uint32_t, EntrySnapshot::kRegs> &regs = snap_.regs;
  void *ptrs[19];
  for (size_t i = 0; i < regs.size(); ++i) {
    ptrs[i] = &regs[i];
  }
  if (warp_cpu_ != nullptr) {
    warp_registers(regs);
  } else {
    uc_reg_read_batch(uc_, const_cast<int *>(kSnapRegs), ptrs, static_cast<int>(regs.size()));
  }
  snap_.seq = seq_;
  // The first 16 are the block's entry registers the fault locator keeps.
  std::copy_n(regs.begin(), kEntryRegs, locate_.regs.begin());
  locate_.regs_seq = seq_;
  const bool same = cand_.stage > 0 && regs == cand_.regs;
  if (!same) {
    cand_.regs = regs;
    cand_.version = ctx_.io_version;
    cand_.exceptions = stats_.exceptions;
    cand_.mmio = mmio_accesses_;
    cand_.iter_seq = seq_;
    if (cand_.stage > 0 && ++b.fails > kMaxFails) {
      b.fails = 0;
      b.backoff = kBackoff;
      cand_.address = kNoCandidate;
    }
    cand_.stage = 1;
    return;
  }
  if (warp_cpu_ != nullptr) {
    warp_proven_ = true;
    return;
  }
  b.fails = 0;
  // The iteration since the last visit ran the blocks from cand_.iter_seq on. Without a block that
  // may store, RAM is as it was then; without a floating-point instruction, so are s0-s31 and
  // FPSCR (exception entry and return, which touch both, are counted apart). Otherwise both are
  // compared with a snapshot taken at the previous visit.
  const bool ram_kept = last_store_seq_ < cand_.iter_seq;
  const bool fp_kept = last_vfp_seq_ < cand_.iter_seq || !control_.fpu_access();
  if (!ram_kept || !fp_kept) {
    std::array<uint32_t, 33> fp{};
    if (control_.fpu_access()) {
      void *fp_ptrs[kFpIds.size()];
      for (size_t i = 0; i < fp.size(); ++i) {
        fp_ptrs[i] = &fp[i];
      }
      uc_reg_read_batch(uc_, const_cast<int *>(kFpIds.data()), fp_ptrs,
                        static_cast<int>(kFpIds.size()));
    }
    const bool compared =
        cand_.stage == 2 && (fp_kept || fp == cand_.fp) &&
        (ram_kept || std::memcmp(ram_snapshot_.data(), mem_.ram().data(), mem_.ram().size()) == 0);
    if (!compared) {
      if (!ram_kept || cand_.stage != 2) {
        ram_snapshot_ = mem_.ram();
      }
      cand_.fp = fp;
      cand_.stage = 2;
      cand_.iter_seq = seq_;
      return;
    }
  }
  const bool reads_io = mmio_accesses_ != cand_.mmio;
  cand_.mmio = mmio_accesses_;
  go_idle(b, reads_io);
}

// The core repeats a loop iteration with nothing changed: only an event can make a difference.
void CortexM::go_idle(const Block &b, bool reads_io) {
  if (profile_) {
    profile_->proven(b.address, cand_.iter_seq, active_exc_ != 0);
  }
  if (ctx_.events_dirty) {
    process_events();
  }
  const uint32_t primask =
      (snap_.at(seq_) ? snap_.regs[EntrySnapshot::kPrimask] : raw_reg(UC_ARM_REG_PRIMASK)) &
      PRIMASK_PM;
  const bool irq_possible = primask == 0 && control_.tick_interrupts() && active_exc_ == 0;
  // Peripherals still busy (a STOP, the last frame on the line) finish before the verdict.
  const Time peripheral = bus_.device_event();
  // Error_Handler's endless loop, known by name, or without symbols by what it does: a branch to
  // itself with interrupts masked, which only a reset ends.
  const bool in_error_handler = (b.flags & kBlockErrorHandler) != 0;
  if (in_error_handler || (primask != 0 && (b.flags & kBlockSelfLoop) != 0)) {
    if (peripheral != kNever) {
      // The last bytes still leave the USART before the verdict.
      skip_to(peripheral);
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
    skip_to(peripheral);
    return;
  }
  if ((!reads_io && !irq_possible) || next_event_ == kNever) {
    fault(FaultKind::hang, b.address, "endless loop that nothing can end");
    finish();
    return;
  }
  skip_to(next_event_);
}

// Virtual time jumps to `event`, or to the end of the run if that comes first.
void CortexM::skip_to(Time event) {
  const Time target = std::min(event, end_time_);
  if (target > ctx_.now) {
    stats_.skipped += target - ctx_.now;
    ++stats_.idle_skips;
    ctx_.now = target;
  }
}

}  // namespace emu
