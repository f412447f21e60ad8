// The exact faulting instruction. Unicorn reports only the start of the block that faulted, so
// each block start keeps the core registers and the MMIO reads that follow; after a fault the
// block is replayed from there one instruction at a time until the same fault comes back.
#include <array>

#include "core/cortex_m.h"
#include "regs/core.h"

namespace emu {
namespace {

using regs::core::THUMB_BIT;

constexpr int kEntryIds[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                               UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                               UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                               UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_XPSR};

void code_cb(uc_engine *, uint64_t address, uint32_t, void *user) {
  static_cast<CortexM *>(user)->on_instruction(static_cast<uint32_t>(address));
}

}  // namespace

void CortexM::prepare_fault_locate() {
  for (size_t i = 0; i < kEntryRegs; ++i) {
    locate_.ptrs[i] = &locate_.regs[i];
  }
  for (size_t i = 0; i < locate_.fp.size(); ++i) {
    locate_.fp_ptrs[i] = &locate_.fp[i];
  }
}

void CortexM::save_block_entry(const Block &b) {
  locate_.block = b.address;
  locate_.size = b.size;
  locate_.mmio_n = 0;
  locate_.single = b.instructions == 1 || b.sole != kNoSole;
  locate_.sole = b.instructions == 1 ? b.address : b.sole;
  locate_.plain = (b.flags & kBlockPlain) != 0;
  if (locate_.single || locate_.plain) {
    return;  // nothing to replay: a fault in it is at its one instruction that can fault
  }
  if (locate_.regs_seq != seq_) {  // the idle check may have read them already
    uc_reg_read_batch(uc_, const_cast<int *>(kEntryIds), locate_.ptrs.data(),
                      static_cast<int>(kEntryRegs));
  }
  // Floating-point registers only matter to blocks that use them.
  locate_.fp_saved = (b.flags & kBlockVfp) != 0;
  if (locate_.fp_saved) {
    uc_reg_read_batch(uc_, const_cast<int *>(kFpIds.data()), locate_.fp_ptrs.data(),
                      static_cast<int>(kFpIds.size()));
  }
}

void CortexM::note_fault_source(uint8_t source, uint32_t a, uint32_t b) {
  locate_.source = source;
  locate_.a = a;
  locate_.b = b;
  locate_.fault_index = ctx_.faults.size() - 1U;
}

bool CortexM::replayed_fault(uint8_t source, uint32_t a, uint32_t b) {
  const bool same = source == locate_.source && a == locate_.a && b == locate_.b;
  if (same) {
    locate_.found = true;
    uc_emu_stop(uc_);
  }
  return same;
}

// Replays the faulting block from its start, one instruction at a time, with the MMIO reads it
// saw and no model behind them, until the same fault recurs: the last instruction that started
// is the one that faulted. The run is over, so the core state left behind does not matter.
void CortexM::locate_fault() {
  const uint8_t source = locate_.source;
  locate_.source = 0;
  if (source == 0 || locate_.fault_index >= ctx_.faults.size()) {
    return;
  }
  locate_.source = source;
  Fault &f = ctx_.faults[locate_.fault_index];
  if (locate_.single && f.pc == locate_.block) {
    f.pc = locate_.sole;
    f.imprecise = false;
    locate_.source = 0;
    return;
  }
  f.imprecise = true;
  if (f.pc != locate_.block || locate_.size == 0 || locate_.plain) {
    locate_.source = 0;
    return;
  }
  uc_reg_write_batch(uc_, const_cast<int *>(kEntryIds), locate_.ptrs.data(),
                     static_cast<int>(kEntryRegs));
  if (locate_.fp_saved) {
    uc_reg_write_batch(uc_, const_cast<int *>(kFpIds.data()), locate_.fp_ptrs.data(),
                       static_cast<int>(kFpIds.size()));
  }
  raw_set_reg(UC_ARM_REG_APSR_NZCV,
              raw_reg(UC_ARM_REG_APSR_NZCV));  // rebuilds the core's mode flags
  raw_set_reg(UC_ARM_REG_PC, locate_.block | THUMB_BIT);
  locate_.replaying = true;
  locate_.entered = false;
  locate_.found = false;
  locate_.last = locate_.block;
  locate_.mmio_n = 0;
  const uint32_t last_byte = locate_.block + locate_.size - 1U;
  uc_hook h = 0;
  if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(code_cb), this, locate_.block,
                  last_byte) == UC_ERR_OK) {
    uc_ctl_remove_cache(uc_, locate_.block, last_byte + 1U);  // retranslate with the hook
    uc_emu_start(uc_, locate_.block | THUMB_BIT, kNoUntil, 0, 0);
    uc_hook_del(uc_, h);
  }
  locate_.replaying = false;
  locate_.source = 0;
  if (locate_.found) {
    f.pc = locate_.last;
    f.imprecise = false;
  }
}

}  // namespace emu
