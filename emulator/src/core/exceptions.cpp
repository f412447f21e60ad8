// Cortex-M exception entry and return, done by the emulator since Unicorn has neither: the
// pending exception with the best priority is taken when PRIMASK, FAULTMASK, BASEPRI and IT
// state allow; the frame (extended with s0-s15 and FPSCR when CONTROL.FPCA is set) is stacked and
// unstacked as the core does. Exceptions the core itself raises end the run as faults.
#include <algorithm>
#include <string>

#include "core/cortex_m.h"
#include "regs/core.h"

namespace emu {

using namespace regs::core;

namespace {

// Register sets read or written in one call each: an exception is taken every millisecond, and
// each call into the core costs more than the register itself.
struct RegBatch {
  static constexpr int kMax = 40;
  int ids[kMax];
  uint32_t values[kMax];
  void *ptrs[kMax];
  int n = 0;
  int add(int id, uint32_t value = 0) {
    ids[n] = id;
    values[n] = value;
    ptrs[n] = &values[n];
    return n++;
  }
  void read(uc_engine *uc) { uc_reg_read_batch(uc, ids, ptrs, n); }
  void write(uc_engine *uc) { uc_reg_write_batch(uc, ids, ptrs, n); }
};

}  // namespace

bool CortexM::try_deliver(uint32_t return_address) {
  uint32_t prio = 0;
  const unsigned exc = control_.pending(&prio);
  if (exc == 0 || active_exc_ != 0) {
    return false;
  }
  RegBatch r;
  const bool snapped = snap_.at(seq_);  // the idle check read the rest at this block
  const int faultmask = r.add(UC_ARM_REG_FAULTMASK);
  const int primask = snapped ? -1 : r.add(UC_ARM_REG_PRIMASK);
  const int basepri = snapped ? -1 : r.add(UC_ARM_REG_BASEPRI);
  const int xpsr = snapped ? -1 : r.add(UC_ARM_REG_XPSR);
  r.read(uc_);
  const uint32_t primask_v = snapped ? snap_.regs[EntrySnapshot::kPrimask] : r.values[primask];
  const uint32_t basepri_v = snapped ? snap_.regs[EntrySnapshot::kBasepri] : r.values[basepri];
  const uint32_t xpsr_v = snapped ? snap_.regs[EntrySnapshot::kXpsr] : r.values[xpsr];
  if (exc != kExcNmi) {
    if ((primask_v & PRIMASK_PM) != 0 || (r.values[faultmask] & FAULTMASK_FM) != 0) {
      return false;
    }
    const uint32_t level = basepri_v & BASEPRI_MASK;
    // The group priority: the bits above PRIGROUP + 1 (AIRCR.PRIGROUP splits each byte).
    const uint32_t group_mask = (BASEPRI_MASK << (control_.prigroup() + 1U)) & BASEPRI_MASK;
    if (level != 0 && (prio & group_mask) >= (level & group_mask)) {
      return false;
    }
  }
  if ((xpsr_v & XPSR_IT) != 0) {
    return false;  // never inside an IT block
  }
  return enter_exception(exc, return_address, true);
}

bool CortexM::enter_exception(unsigned exc, uint32_t return_address, bool at_block_start) {
  // r0-r3, r12, lr, xPSR, CONTROL and the stack pointer of thread mode, in that order.
  uint32_t v[9];
  if (at_block_start && snap_.at(seq_)) {
    // Thread mode (no exception is active): sp is the stack CONTROL.SPSEL selects.
    const size_t from[9] = {0, 1, 2, 3, 12, 14, EntrySnapshot::kXpsr, EntrySnapshot::kControl, 13};
    for (size_t i = 0; i < 9; ++i) {
      v[i] = snap_.regs[from[i]];
    }
  } else {
    RegBatch in;
    for (const int id :
         {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR,
          UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL, UC_ARM_REG_MSP, UC_ARM_REG_PSP}) {
      in.add(id);
    }
    in.read(uc_);
    std::copy_n(in.values, 8, v);
    v[8] = (in.values[7] & CONTROL_SPSEL) != 0 ? in.values[9] : in.values[8];
  }
  const uint32_t xpsr = v[6];
  const uint32_t control = v[7];
  const bool fpca = (control & CONTROL_FPCA) != 0;
  const bool psp = (control & CONTROL_SPSEL) != 0;
  uint32_t sp = v[8];
  uint32_t stacked_xpsr = (xpsr & ~XPSR_IPSR) | XPSR_T;
  if ((sp & FRAME_ALIGN_PAD) != 0) {
    sp -= FRAME_ALIGN_PAD;
    stacked_xpsr |= XPSR_STKALIGN;
  }
  const uint32_t frame = fpca ? FRAME_EXTENDED_SIZE : FRAME_BASIC_SIZE;
  sp -= frame;
  const uint32_t words[FRAME_WORDS] = {
      v[0], v[1], v[2], v[3], v[4], v[5], return_address & ~THUMB_BIT, stacked_xpsr};
  bool ok = mem_.write_words(sp, words, FRAME_WORDS);
  if (fpca) {
    if (!fp_frame_known()) {
      RegBatch fp;
      for (uint32_t i = 0; i < FRAME_FP_REGS; ++i) {
        fp.add(UC_ARM_REG_S0 + static_cast<int>(i));
      }
      fp.add(UC_ARM_REG_FPSCR);
      fp.read(uc_);
      std::copy_n(fp.values, fp_frame_.size(), fp_frame_.begin());
      // The block being preempted has not run; whatever runs next is a later block.
      fp_frame_seq_ = seq_ + 1U;
    }
    // s0-s15, then FPSCR right after them.
    static_assert(FRAME_FPSCR == FRAME_BASIC_SIZE + 4U * FRAME_FP_REGS);
    ok = ok && mem_.write_words(sp + FRAME_BASIC_SIZE, fp_frame_.data(), FRAME_FP_REGS + 1U);
  }
  if (!ok) {
    fault(FaultKind::fault_handler, sp, "exception entry stacks outside RAM (HardFault)");
    finish();
    return true;
  }
  uint32_t handler = 0;
  if (!mem_.read_word(control_.vtor() + 4U * exc, handler) || (handler & THUMB_BIT) == 0) {
    fault(FaultKind::invalid_jump, handler,
          "vector " + std::to_string(exc) + " holds no Thumb handler address");
    finish();
    return true;
  }
  // In this order: the stack pointers, then CONTROL and IPSR, then the flag write that rebuilds
  // the core's mode flags, then the handler's address.
  RegBatch out;
  out.add(psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, sp);
  if (!psp) {
    out.add(UC_ARM_REG_SP, sp);
  }
  out.add(UC_ARM_REG_LR, fpca ? (psp ? EXC_RETURN_THREAD_PSP_FP : EXC_RETURN_THREAD_MSP_FP)
                              : (psp ? EXC_RETURN_THREAD_PSP : EXC_RETURN_THREAD_MSP));
  out.add(UC_ARM_REG_CONTROL, control & ~CONTROL_FPCA);
  out.add(UC_ARM_REG_IPSR, exc);
  out.add(UC_ARM_REG_APSR_NZCV, xpsr & XPSR_NZCV);
  out.add(UC_ARM_REG_PC, handler | THUMB_BIT);
  out.write(uc_);
  control_.clear_pending(exc);
  active_exc_ = exc;
  event_register_ = true;
  ++stats_.exceptions;
  ++ctx_.exceptions_entered;
  return true;
}

void CortexM::exception_return() {
  RegBatch in;
  for (const int id : {UC_ARM_REG_PC, UC_ARM_REG_MSP, UC_ARM_REG_PSP, UC_ARM_REG_CONTROL}) {
    in.add(id);
  }
  in.read(uc_);
  const uint32_t exc_return = in.values[0] | THUMB_BIT;
  if ((exc_return & EXC_RETURN_PREFIX) != EXC_RETURN_PREFIX || active_exc_ == 0) {
    fault(FaultKind::invalid_jump, exc_return, "exception return outside a handler");
    finish();
    return;
  }
  const bool psp = (exc_return & EXC_RETURN_PSP) != 0;
  const bool fp_frame = (exc_return & EXC_RETURN_BASIC_FRAME) == 0;
  uint32_t sp = psp ? in.values[2] : in.values[1];
  uint32_t w[FRAME_WORDS];
  bool ok = mem_.read_words(sp, w, FRAME_WORDS);
  uint32_t fpw[FRAME_FP_REGS + 1] = {};  // s0-s15, FPSCR
  if (fp_frame) {
    ok = ok && mem_.read_words(sp + FRAME_BASIC_SIZE, fpw, FRAME_FP_REGS + 1U);
  }
  if (!ok) {
    fault(FaultKind::fault_handler, sp, "exception return unstacks outside RAM (HardFault)");
    finish();
    return;
  }
  RegBatch out;
  const int ids[6] = {UC_ARM_REG_R0, UC_ARM_REG_R1,  UC_ARM_REG_R2,
                      UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
  for (int i = 0; i < 6; ++i) {
    out.add(ids[i], w[i]);
  }
  // s0-s15 and FPSCR are written back unless they already hold the stacked values: no
  // floating-point instruction ran since they were last read or written, and the frame in RAM
  // still holds those values.
  if (fp_frame && !(fp_frame_known() && std::equal(fp_frame_.begin(), fp_frame_.end(), fpw))) {
    for (uint32_t i = 0; i < FRAME_FP_REGS; ++i) {
      out.add(UC_ARM_REG_S0 + static_cast<int>(i), fpw[i]);
    }
    out.add(UC_ARM_REG_FPSCR, fpw[FRAME_FP_REGS]);
    std::copy_n(fpw, fp_frame_.size(), fp_frame_.begin());
    fp_frame_seq_ = seq_ + 1U;
  }
  sp += fp_frame ? FRAME_EXTENDED_SIZE : FRAME_BASIC_SIZE;
  if ((w[FRAME_XPSR] & XPSR_STKALIGN) != 0) {
    sp += FRAME_ALIGN_PAD;
  }
  const uint32_t control = in.values[3];
  out.add(psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, sp);
  out.add(UC_ARM_REG_CONTROL, fp_frame ? (control | CONTROL_FPCA) : (control & ~CONTROL_FPCA));
  out.add(UC_ARM_REG_IPSR, 0);
  if (!psp) {
    out.add(UC_ARM_REG_SP, sp);
  }
  out.add(UC_ARM_REG_APSR_NZCVQG, w[FRAME_XPSR] & XPSR_NZCVQ_GE);
  out.add(UC_ARM_REG_APSR_NZCV, w[FRAME_XPSR] & XPSR_NZCV);
  out.add(UC_ARM_REG_PC, w[FRAME_RETURN_ADDRESS] | THUMB_BIT);
  out.write(uc_);
  active_exc_ = 0;
  event_register_ = true;
}

void CortexM::on_interrupt(uint32_t intno) {
  constexpr uint32_t EXCP_UDEF = 1, EXCP_SWI = 2, EXCP_PREFETCH_ABORT = 3, EXCP_DATA_ABORT = 4,
                     EXCP_BKPT = 7, EXCP_EXCEPTION_EXIT = 8, EXCP_NOCP = 17, EXCP_INVSTATE = 18;
  if (locate_.replaying) {
    replayed_fault(kSourceCore, intno, 0);
    uc_emu_stop(uc_);
    return;
  }
  const uint32_t pc = raw_reg(UC_ARM_REG_PC);
  const bool fresh = !ctx_.stop;
  switch (intno) {
    case EXCP_EXCEPTION_EXIT:
      exception_return();
      return;
    case EXCP_SWI:
      if (!enter_exception(kExcSvc, pc, false)) {
        finish();
      }
      return;
    case EXCP_NOCP:
      fault(FaultKind::fpu_disabled, pc, "coprocessor instruction with the FPU disabled");
      break;
    case EXCP_INVSTATE:
      fault(FaultKind::invalid_jump, pc, "branch to an address without the Thumb bit");
      break;
    case EXCP_PREFETCH_ABORT:
      fault(FaultKind::invalid_jump, pc, "instruction fetch abort");
      break;
    case EXCP_DATA_ABORT:
      fault(FaultKind::unmapped_access, pc, "data abort");
      break;
    case EXCP_BKPT:
      fault(FaultKind::cpu_exception, pc, "breakpoint instruction");
      break;
    case EXCP_UDEF:
      fault(FaultKind::cpu_exception, pc, "undefined instruction");
      break;
    default:
      fault(FaultKind::cpu_exception, pc, "core exception " + std::to_string(intno));
      break;
  }
  if (fresh && ctx_.stop) {
    note_fault_source(kSourceCore, intno, 0);
  }
  finish();
}

}  // namespace emu
